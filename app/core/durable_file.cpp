/*
 * Replaces files through POSIX calls: writeFileReplacing fills the temporary file with
 * writeFileSynced, renames it over the target and then syncs the folder that holds the new name.
 * Failures become FileSystemError through fail(), and one process-wide flag turns both the file
 * and the folder sync on or off.
 */
#include "app/core/durable_file.h"

#include <QFile>
#include <QFileInfo>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "app/core/errors.h"

namespace vorblen {

namespace {

std::atomic<bool> g_sync{true};

// Takes the error number as an argument so that callers can save errno before a later close or
// unlink overwrites it.
[[noreturn]] void fail(int error, const char* step, const QString& path) {
    throw FileSystemError(QString::fromUtf8(step) + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(error)),
                          path);
}

}  // namespace

void writeFileSynced(const QString& path, const QByteArray& bytes) {
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) fail(errno, "Cannot create file", path);
    const char* data = bytes.constData();
    qsizetype left = bytes.size();
    int error = 0;
    // A write may take fewer bytes than asked: with 10 bytes and a first result of 4, data moves
    // on by 4 and left becomes 6. Empty input skips the loop and leaves an empty file.
    while (left > 0) {
        const ssize_t n = ::write(fd, data, static_cast<size_t>(left));
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        data += n;
        left -= n;
    }
    // Without the sync a power cut after the rename can leave the new name on an empty file.
    if (error == 0 && g_sync.load(std::memory_order_relaxed) && ::fsync(fd) != 0) error = errno;
    // The descriptor is closed even after an error, and the first error is the one reported.
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) {
        ::unlink(name.constData());
        fail(error, "Cannot write file", path);
    }
}

void renameFile(const QString& from, const QString& to) {
    if (std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0) {
        fail(errno, "Cannot rename file", to);
    }
}

void syncFolder(const QString& folder) {
    if (!g_sync.load(std::memory_order_relaxed)) return;
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) fail(errno, "Cannot open folder", folder);
    int error = 0;
    if (::fsync(fd) != 0) error = errno;
    ::close(fd);
    if (error != 0) fail(error, "Cannot sync folder", folder);
}

void writeFileReplacing(const QString& path, const QByteArray& bytes, const QString& temporaryPath) {
    writeFileSynced(temporaryPath, bytes);
    // A failed write has already removed its temporary file, so only a failed rename needs
    // cleaning up here.
    try {
        renameFile(temporaryPath, path);
    } catch (...) {
        ::unlink(QFile::encodeName(temporaryPath).constData());
        throw;
    }
    syncFolder(QFileInfo(path).absolutePath());
}

void setSyncEnabledForTesting(bool enabled) {
    g_sync.store(enabled, std::memory_order_relaxed);
}

}  // namespace vorblen
