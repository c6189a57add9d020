// One file fetched to "<target>.part" while its bytes are counted and hashed, and renamed over
// the target only when its size and SHA-256 match: the program's update and the engine builds
// both arrive this way. The body is never held in memory.
//
// Guarantees: a failed, cancelled or mismatched download leaves no partial file; a target that
// already has the size and digest is returned without a request; one of the right size but
// another digest is removed first. The fetch decides which addresses may be reached. Nothing is
// retried. Main thread only.
#pragma once

#include <QCoroTask>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <chrono>
#include <functional>

#include "app/update/fetch_over_http.h"

namespace vorblen {

struct VerifiedDownloadRequest {
    QUrl url;
    qint64 size = 0;
    QString sha256;  // 64 lower-case hexadecimal digits
    QString target;  // in a folder that exists
    // Begins the timeout messages, "<label>: no response" and "<label>: no data".
    QString label;
    std::function<QCoro::Task<FetchedResponse>(QUrl address, QPointer<AbortSignal> abort)> fetch;
    // Opens the partial file for writing, replacing an older one; the descriptor, or throws.
    std::function<int(const QString& path)> openPartial;
    std::function<bool()> cancelled;                    // may be empty; asked at each poll and chunk
    std::function<void(qint64 received)> progress;      // may be empty
    std::chrono::milliseconds responseTimeout{30'000};  // until the response head
    std::chrono::milliseconds chunkTimeout{120'000};    // between chunks
    std::chrono::milliseconds cancelPoll{200};
};

// The target's path. Fails with UpdateCancelled, UpdateUnavailable (a status other than 200; the
// connection is closed, its body not read), UpdateFormatException "size" (more bytes than
// announced) or "sha256" (fewer, or another digest), TimeoutError "<label>: no response" or
// "<label>: no data", FileSystemError, or the fetch's own errors.
QCoro::Task<QString> downloadVerified(VerifiedDownloadRequest request);

}  // namespace vorblen
