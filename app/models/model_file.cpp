/*
 * Opens, measures and reads model files through POSIX calls and turns their failures into
 * FileSystemError with the system's message. The constructor accepts only regular files and
 * records the length; reads then move forward through the one descriptor until the destructor
 * closes it.
 */
#include "app/models/model_file.h"

#include <QFile>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorblen {
namespace {

QString osError(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

}  // namespace

std::filesystem::path toFsPath(const QString& path) {
    return std::filesystem::path(QFile::encodeName(path).toStdString());
}

QString fromFsPath(const std::filesystem::path& path) {
    return QFile::decodeName(QByteArray::fromStdString(path.native()));
}

ModelFile::ModelFile(const QString& path) : m_path(path) {
    const QByteArray name = QFile::encodeName(path);
    // Non-blocking only so that opening a FIFO cannot hang a worker; such files are refused below.
    m_fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (m_fd < 0) {
        throw FileSystemError(QStringLiteral("Cannot open file (%1)").arg(osError(errno)), m_path);
    }
    // fstat asks about the open descriptor, so the file checked is the one read even if the path
    // is replaced meanwhile.
    struct stat info {};
    if (::fstat(m_fd, &info) != 0) {
        // Saved first because close may overwrite errno. Closing by hand is needed here and below,
        // as the destructor does not run when the constructor throws.
        const int error = errno;
        ::close(m_fd);
        throw FileSystemError(QStringLiteral("Cannot read file (%1)").arg(osError(error)), m_path);
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(m_fd);
        throw FileSystemError(
            S_ISDIR(info.st_mode) ? QStringLiteral("Is a directory") : QStringLiteral("Not a regular file"), m_path);
    }
    m_length = info.st_size;
}

ModelFile::~ModelFile() {
    if (m_fd >= 0) ::close(m_fd);
}

qint64 ModelFile::read(char* target, qint64 count) {
    qint64 done = 0;
    // One read may deliver less than asked, or be interrupted by a signal, so it repeats until the
    // count is reached or the file ends.
    while (done < count) {
        const ssize_t n = ::read(m_fd, target + done, static_cast<size_t>(count - done));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw FileSystemError(QStringLiteral("Cannot read file (%1)").arg(osError(errno)), m_path);
        }
        if (n == 0) break;
        done += n;
    }
    return done;
}

QByteArray ModelFile::read(qint64 count) {
    QByteArray bytes(static_cast<qsizetype>(count), Qt::Uninitialized);
    // Cuts off the uninitialized tail when the file ended early.
    bytes.truncate(static_cast<qsizetype>(read(bytes.data(), count)));
    return bytes;
}

qint64 fileLength(const QString& path) {
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0) {
        throw FileSystemError(QStringLiteral("Cannot stat file (%1)").arg(osError(errno)), path);
    }
    return info.st_size;
}

}  // namespace vorblen
