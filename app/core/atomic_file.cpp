/*
 * Writes the bytes to a temporary file, flushes it and renames it over the target, so the target
 * holds either its old content or all of the new. Both paths must be on one file system, as
 * rename() fails across two.
 */
#include "app/core/atomic_file.h"

#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

namespace vorblen {

namespace {

[[noreturn]] void fail(int error, const char* step, const QString& path) {
    throw std::system_error(error, std::generic_category(),
                            std::string(step) + " " + QFileInfo(path).fileName().toStdString());
}

}  // namespace

void writeFileReplacing(const QString& path, const QByteArray& bytes, const QString& temporaryPath) {
    const QByteArray target = QFile::encodeName(path);
    const QByteArray temporary = QFile::encodeName(temporaryPath);
    // Owner only: these files hold sealed content and settings.
    const int fd = open(temporary.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    // A symbolic link at the temporary path also ends here, because O_NOFOLLOW refuses it.
    if (fd < 0) fail(errno, "cannot create", temporaryPath);
    const char* data = bytes.constData();
    qsizetype left = bytes.size();
    int error = 0;
    while (left > 0) {
        const ssize_t n = ::write(fd, data, static_cast<size_t>(left));
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        // write() may take less than asked: if it takes 4 of 10 bytes, the next round starts at
        // byte 4 with 6 left.
        data += n;
        left -= n;
    }
    // Flushed before the rename, or a crash could leave the target's name on content that never
    // reached the disk.
    if (error == 0 && fsync(fd) != 0) error = errno;
    // Closed even after a failure, but the first error is the one kept.
    if (close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && std::rename(temporary.constData(), target.constData()) != 0) error = errno;
    if (error != 0) {
        unlink(temporary.constData());
        fail(error, "cannot write", path);
    }
}

}  // namespace vorblen
