/*
 * Streams a response body into a partial file while hashing it, then gives the file its final name
 * once size and digest agree. A matching target ends the work before any request. Otherwise the
 * fetch runs first and the body second, each under its own timeout, with one poll for cancellation
 * across both. The flags cancelSeen and stalled record why a transfer was stopped, because the
 * resulting exception alone does not tell; failures are stored, the timers stopped, and only then
 * is the final error chosen.
 */
#include "app/update/verified_download.h"

#include <QFile>
#include <QTimer>
#include <cerrno>
#include <memory>
#include <optional>

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/core/errors.h"
#include "app/core/sha256_of_file.h"
#include "app/update/update_errors.h"

namespace vorblen {
namespace {

// The result is ignored on purpose: the file may already be gone, and cleanup must not replace the
// error being reported.
void removeQuietly(const QString& path) {
    ::unlink(QFile::encodeName(path).constData());
}

// The partial file and its running digest; closed and, unless kept, removed when dropped.
class PartialFile {
public:
    // Takes over the descriptor. The destructor does not run for an object whose constructor
    // throws, so this failure path closes and removes by hand.
    PartialFile(QString path, int fd) : m_path(std::move(path)), m_fd(fd) {
        m_digest.reset(EVP_MD_CTX_new());
        if (!m_digest || EVP_DigestInit_ex(m_digest.get(), EVP_sha256(), nullptr) != 1) {
            closeFile();
            removeQuietly(m_path);
            throw std::bad_alloc();
        }
    }
    ~PartialFile() {
        closeFile();
        if (!m_kept) removeQuietly(m_path);
    }
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;

    void append(const QByteArray& chunk) {
        const char* data = chunk.constData();
        auto left = static_cast<size_t>(chunk.size());
        while (left > 0) {
            const ssize_t n = ::write(m_fd, data, left);
            // A signal interrupted the call before anything was written, so the same bytes are
            // tried again.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw FileSystemError(QStringLiteral("writeFrom failed"), m_path);
            // write may take only part of the data: of 10 bytes with 4 accepted, the loop goes
            // round again for the other 6.
            data += n;
            left -= size_t(n);
        }
        EVP_DigestUpdate(m_digest.get(), chunk.constData(), static_cast<size_t>(chunk.size()));
    }
    // Flushes to disk and closes; the lower-case hexadecimal digest of what was written.
    QString closeWithDigest() {
        // Flushed before the caller renames, so the final name is not given to content that the
        // disk has yet to receive.
        if (::fsync(m_fd) != 0) throw FileSystemError(QStringLiteral("flush failed"), m_path);
        closeFile();
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(m_digest.get(), digest, &length);
        return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(digest), int(length)).toHex());
    }
    void keep() { m_kept = true; }

private:
    void closeFile() {
        if (m_fd >= 0) ::close(m_fd);
        // Marks the descriptor as closed, so the destructor after closeWithDigest does not close a
        // number that may by then belong to another file.
        m_fd = -1;
    }
    QString m_path;
    int m_fd;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> m_digest{nullptr, &EVP_MD_CTX_free};
    bool m_kept = false;
};

}  // namespace

QCoro::Task<QString> downloadVerified(VerifiedDownloadRequest request) {
    const QString target = request.target;
    const QString partial = target + QStringLiteral(".part");
    const QByteArray targetName = QFile::encodeName(target);

    struct stat existing {};
    // lstat and S_ISREG keep a link from counting as a finished download, and comparing sizes
    // first spares hashing a file that cannot match.
    if (::lstat(targetName.constData(), &existing) == 0 && S_ISREG(existing.st_mode) &&
        existing.st_size == request.size) {
        auto hashing = sha256OfFile(target, true);
        const QString digest = co_await std::move(hashing);
        if (digest == request.sha256) co_return target;
        removeQuietly(target);
    }

    const auto userCancelled = [&request] { return request.cancelled && request.cancelled(); };
    AbortSignal abort;
    bool cancelSeen = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &abort, [&] {
        if (userCancelled()) {
            // Set before the signal fires, since the response timeout uses the same signal and
            // only this flag tells the two apart.
            cancelSeen = true;
            abort.fire();
        }
    });
    poll.start(request.cancelPoll);
    QTimer responseTimer;
    responseTimer.setSingleShot(true);
    QObject::connect(&responseTimer, &QTimer::timeout, &abort, &AbortSignal::fire);
    responseTimer.start(request.responseTimeout);

    std::optional<FetchedResponse> response;
    std::exception_ptr failure;
    try {
        auto fetching = request.fetch(request.url, &abort);
        response = co_await std::move(fetching);
    } catch (...) {
        failure = std::current_exception();
    }
    responseTimer.stop();
    if (failure) {
        poll.stop();
        // The order matters: a cancellation also fires the signal, so it is tested first. A fired
        // signal without it means the response timeout, and anything else is the fetch's own
        // error.
        if (cancelSeen) throw UpdateCancelled();
        if (abort.isFired()) throw TimeoutError(request.label + QStringLiteral(": no response"));
        std::rethrow_exception(failure);
    }
    if (response->status != 200) {
        // Closed rather than read to its end: an error body has no limit and nothing reads it.
        poll.stop();
        response->cancel();
        abort.fire();
        throw UpdateUnavailable(response->status);
    }

    QString digest;
    qint64 received = 0;
    bool stalled = false;
    std::unique_ptr<PartialFile> file;
    try {
        file = std::make_unique<PartialFile>(partial, request.openPartial(partial));
        QTimer chunkTimer;
        chunkTimer.setSingleShot(true);
        auto body = response->body;
        QObject::connect(&chunkTimer, &QTimer::timeout, &abort, [&stalled, body] {
            stalled = true;
            body->abort();
        });
        // Started before the first chunk and restarted after each one, so it limits the gap
        // between chunks, not the whole transfer. A long download passes as long as data keeps
        // arriving.
        chunkTimer.start(request.chunkTimeout);
        body->setBodySink([&](QByteArray chunk) {
            // Asked here as well as in the poll, so that a cancellation takes effect at the next
            // chunk.
            if (cancelSeen || userCancelled()) {
                cancelSeen = true;
                throw UpdateCancelled();
            }
            received += chunk.size();
            // Checked before writing, so the file never outgrows the announced size: with 1000
            // announced and 900 received, a chunk of 200 makes 1100 and is refused unwritten.
            if (received > request.size) throw UpdateFormatException(QStringLiteral("size"));
            file->append(chunk);
            chunkTimer.start(request.chunkTimeout);
            if (request.progress) request.progress(received);
        });
        co_await body->finished();
        chunkTimer.stop();
        digest = file->closeWithDigest();
    } catch (...) {
        failure = std::current_exception();
    }
    poll.stop();
    abort.fire();
    if (failure) {
        file.reset();  // closes and removes the partial file
        if (cancelSeen) throw UpdateCancelled();
        if (stalled) throw TimeoutError(request.label + QStringLiteral(": no data"));
        std::rethrow_exception(failure);
    }
    // Surplus bytes were refused in the sink, so a size mismatch here means the body ended early.
    if (received != request.size || digest != request.sha256) {
        file.reset();
        throw UpdateFormatException(QStringLiteral("sha256"));
    }
    removeQuietly(target);
    // The partial file lies beside the target, so the rename stays within one folder and no data
    // is copied.
    if (::rename(QFile::encodeName(partial).constData(), targetName.constData()) != 0) {
        file.reset();
        throw FileSystemError(QStringLiteral("Rename failed"), target);
    }
    // Only after the rename: until here, every way out lets the destructor remove the partial
    // file.
    file->keep();
    co_return target;
}

}  // namespace vorblen
