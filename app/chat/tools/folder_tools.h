// The folders a user added to a conversation, as the model sees them: display names, a scan of
// their readable files, the resolution of a display path ("Docs/sub/notes.md") to the one file it
// names inside its folder, and the tools "list_files", "read_file" and "search_files".
//
// Guarantees: a display path resolves only to a file strictly inside its folder, links resolved
// on both sides; scans list regular files only (never a link, a FIFO or a device) and pass over
// what the file system refuses; reads open without blocking and refuse anything but a regular
// file, so no special file can stall a worker. Lengths and cuts count UTF-16 code units and never
// split a surrogate pair. Nothing is cached: every call scans again.
//
// Threads: the scan, the resolution and the readers block and run on any thread; the tools run
// their file work on a thread of their own per call (onFolderWorker) and are started on the main
// thread.
#pragma once

#include <QCoroFuture>
#include <QCoroTask>
#include <QFuture>
#include <QPromise>
#include <QString>
#include <QStringList>
#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/chat/tools/pdf_text.h"
#include "app/core/chat_tool.h"

namespace vorblen {

inline constexpr int kFolderScanLimit = 3000;
inline constexpr qint64 kFolderFileMaxBytes = 20'971'520;
inline constexpr int kFolderListLines = 200;
inline constexpr qsizetype kFolderReadPartChars = 12'000;
inline constexpr int kFolderSearchHits = 40;
inline constexpr qsizetype kFolderHitLineChars = 200;

// One readable file a scan found.
struct FolderFile {
    QString path;      // display path: the folder's display name, "/", the path inside it
    QString fullPath;  // absolute
    qint64 size = 0;   // bytes
    bool operator==(const FolderFile&) const = default;
};

// Display name and folder path, in the order of the folder list.
using FolderNames = std::vector<std::pair<QString, QString>>;

// Each folder's base name (the path itself when it has none); a name already taken becomes
// "Name (2)", "Name (3)", ...
FolderNames folderNames(const QStringList& folders);

// The readable files of the folders in discovery order: a folder's own files sorted by full path,
// then its subfolders, the last in sort order first, each depth first. Stops at `limit` files.
std::vector<FolderFile> scanFolders(const QStringList& folders, int limit = kFolderScanLimit);

// A scanned file's text; none when it can no longer be read or holds no text (the search and the
// excerpts pass over such files).
std::optional<QString> scannedFileText(const FolderFile& file);

// The real path of the file a display path names; throws ToolFailure "Not a file in the added
// folders: " or "File not found: " and the path as given. Does not look at the file's kind.
QString resolveFolderPath(const QStringList& folders, const QString& displayPath);

// "list_files", "read_file", "search_files" over the folders.
std::vector<ChatTool> folderTools(QStringList folders);

// "512 B", "12.5 KB", "20.0 MB".
QString fileSizeText(qint64 bytes);

// The file's bytes up to the length its status gave when opened (at most one byte past the 20 MiB
// limit), opened without blocking; FileSystemError for anything but a regular file and for every
// failure of the file system. Any thread.
QByteArray readRegularFile(const QString& path);

// The text cut to at most `count` units from `start`, ending one unit earlier rather than inside
// a surrogate pair.
qsizetype safeCutEnd(const QString& text, qsizetype start, qsizetype count);

// Runs `work` on a fresh thread that ends with it and gives its value or exception back to the
// awaiting coroutine's thread. With `readsFiles` the thread's PDF requests go to the service the
// caller's thread uses (the port is taken here, before the thread starts). Not Qt's shared pool:
// two long searches would fill it.
template <typename Fn>
QCoro::Task<std::invoke_result_t<Fn&>> onFolderWorker(Fn work, bool readsFiles = true) {
    using T = std::invoke_result_t<Fn&>;
    struct Outcome {
        std::optional<T> value;
        std::exception_ptr error;
    };
    PdfServicePort port = readsFiles ? pdfServicePort() : PdfServicePort();
    auto promise = std::make_shared<QPromise<Outcome>>();
    QFuture<Outcome> future = promise->future();
    promise->start();
    std::thread([promise, port = std::move(port), work = std::move(work)]() mutable {
        if (port) setPdfServiceTarget(std::move(port));
        Outcome outcome;
        try {
            outcome.value.emplace(work());
        } catch (...) {
            outcome.error = std::current_exception();
        }
        promise->addResult(std::move(outcome));
        promise->finish();
    }).detach();
    Outcome outcome = co_await future;
    if (outcome.error) std::rethrow_exception(outcome.error);
    co_return std::move(*outcome.value);
}

}  // namespace vorblen
