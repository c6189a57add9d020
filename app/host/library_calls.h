// The host's shared document library: the answers to the "library." host calls of paired devices
// and of the host's own chat over the one library folder of the host settings. Listing, reading,
// searching, excerpts and path resolution are the chat's folder tools applied to that folder;
// what is added here is the wire form, the chunked download ("library.fetch") and the queue that
// lets one excerpt search run at a time, with one more waiting.
//
// Guarantees: no method reaches a path outside the library folder: every path goes through the
// folder tools' resolution, and "library.fetch" serves only a regular file, compares the file's
// status before and after its read and refuses a file changed meanwhile. A refusal is an answer
// with its status and error type; an unexpected error passes to the caller. The folder is the
// caller's current setting, read anew at every call. Main thread; file work runs on workers.
#pragma once

#include <QCoroTask>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/chat/chat_request.h"
#include "app/core/app_scope.h"
#include "app/core/async/shared_completer.h"
#include "app/core/host_answer.h"

namespace vorblen {

inline constexpr int kLibraryScanLimit = 3000;
inline constexpr qsizetype kLibraryQuestionChars = 8000;
inline constexpr qint64 kLibraryFetchMaxBytes = 536'870'912;
inline constexpr qint64 kLibraryFetchChunkBytes = 778'240;
inline constexpr int kLibraryExcerptsAdmitted = 2;

// The application's excerpt searches for the library, in turn: one runs, one more may wait, a
// third at the same time is refused. Empty when idle.
class LibraryExcerptQueue : public std::enable_shared_from_this<LibraryExcerptQueue> {
public:
    using Search = std::function<QCoro::Task<std::vector<Excerpt>>()>;

    // Runs the search after the one admitted before it has finished; throws LibraryBusy when two
    // are admitted already.
    QCoro::Task<std::vector<Excerpt>> inTurn(Search search);
    int admitted() const { return m_admitted; }

private:
    int m_admitted = 0;
    int m_sequence = 0;
    std::optional<std::pair<int, SharedCompleter<void>>> m_newest;  // the last admitted one's end
};

class LibraryBusy : public std::exception {
public:
    const char* what() const noexcept override { return "library busy"; }
};

inline const Provider<LibraryExcerptQueue> libraryExcerptQueueProvider{
    "libraryExcerptQueue", [](AppScope&) { return std::make_shared<LibraryExcerptQueue>(); }};

// The reply (status and compact JSON) to one "library." call over the folder (none: no library).
QCoro::Task<HostAnswer> handleLibraryCall(std::shared_ptr<LibraryExcerptQueue> queue, std::optional<QString> folder,
                                          QString method, QString body);

}  // namespace vorblen
