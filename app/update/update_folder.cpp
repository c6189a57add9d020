/*
 * Creates the update folder and its files with POSIX calls that set the permissions at creation,
 * so there is no moment with looser ones. ensureUpdateFolder has to run before createPrivateFile,
 * which neither creates nor checks the folder.
 */
#include "app/update/update_folder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/core/errors.h"

namespace vorblen {

QString defaultUpdateFolder() {
    return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) + QStringLiteral("/update");
}

void ensureUpdateFolder(const QString& path) {
    const QString parent = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(parent)) throw StateError(QStringLiteral("cannot create ") + parent);
    const QByteArray name = QFile::encodeName(path);
    // An existing entry is no error here; the checks below decide whether it will do.
    if (::mkdir(name.constData(), 0700) != 0 && errno != EEXIST) {
        throw std::system_error(errno, std::generic_category(), "cannot create " + path.toStdString());
    }
    struct stat info {};
    // lstat looks at a link itself, so a link to a folder fails the S_ISDIR check.
    if (::lstat(name.constData(), &info) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot inspect " + path.toStdString());
    }
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
        throw StateError(QStringLiteral("update folder is not a private folder: ") + path);
    }
    // 0755 & 077 leaves 055, so the mode is tightened; 0700 leaves 0 and needs no chmod.
    if ((info.st_mode & 077) != 0 && ::chmod(name.constData(), 0700) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot protect " + path.toStdString());
    }
}

int createPrivateFile(const QString& path) {
    const QByteArray name = QFile::encodeName(path);
    if (::unlink(name.constData()) != 0 && errno != ENOENT) {
        throw std::system_error(errno, std::generic_category(), "cannot replace " + path.toStdString());
    }
    // O_EXCL makes this fail if the name has appeared again since the unlink.
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create " + path.toStdString());
    return fd;
}

}  // namespace vorblen
