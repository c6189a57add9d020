/*
 * Hashes a file with blocking POSIX reads on a thread pool thread and hands the result to a
 * coroutine. A failed open or read crosses the future as an errno value in Outcome, and becomes an
 * exception only once the coroutine has resumed.
 */
#include "app/core/sha256_of_file.h"

#include <QCoroFuture>
#include <QFile>
#include <QFuture>
#include <cerrno>
#include <memory>
#include <system_error>
#include <vector>

#include <QtConcurrent/QtConcurrentRun>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

namespace vorblen {

namespace {

constexpr size_t kChunk = 1 << 20;

struct Outcome {
    QString digest;
    int error = 0;  // errno of the failure, 0 on success
};

Outcome digestOf(const QString& path, bool noFollow) {
    const QByteArray name = QFile::encodeName(path);
    // O_NOFOLLOW refuses a link only in the last part of the path; links among the parent folders
    // are still followed.
    const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0));
    if (fd < 0) return {{}, errno};
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        ::close(fd);
        // OpenSSL sets no errno, so a failed setup is given one here to fit Outcome.
        return {{}, ENOMEM};
    }
    std::vector<unsigned char> buffer(kChunk);
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        // A signal interrupted the read before it delivered bytes, so repeating it loses nothing.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first because close may overwrite errno.
            const int failure = errno;
            ::close(fd);
            return {{}, failure};
        }
        // Only zero means the end of the file; a short read is hashed for its n bytes and the loop
        // goes on.
        if (n == 0) break;
        EVP_DigestUpdate(context.get(), buffer.data(), static_cast<size_t>(n));
    }
    ::close(fd);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    return {QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(digest), length).toHex()), 0};
}

QString valueOrThrow(const Outcome& outcome, const QString& path) {
    if (outcome.error != 0) {
        throw std::system_error(outcome.error, std::generic_category(), "cannot read " + path.toStdString());
    }
    return outcome.digest;
}

}  // namespace

QCoro::Task<QString> sha256OfFile(QString path, bool noFollow) {
    // Named first: GCC 12 frees a capturing lambda inside a co_await statement twice (see
    // app/core/async/completer.h).
    QFuture<Outcome> future = QtConcurrent::run([path, noFollow] { return digestOf(path, noFollow); });
    co_await qCoro(future).waitForFinished();
    QString digest = valueOrThrow(future.result(), path);
    co_return digest;
}

}  // namespace vorblen
