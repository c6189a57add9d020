/*
 * Locates the application's folders, removes folder trees and keeps a private folder for run
 * scripts. removeTree opens the parent folder and hands over to removeAt, which works relative to
 * open descriptors and removes links themselves, not their targets. prepareRunScriptsFolder and
 * cleanRunScripts both take the path from runScriptsFolderPath, so they meet in the same folder
 * while the environment stays the same.
 */
#include "app/core/content_folders.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorblen {

namespace {

// True means the entry is gone, also when it was not there to begin with.
bool removeAt(int parent, const char* name) {
    struct stat info {};
    if (fstatat(parent, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (!S_ISDIR(info.st_mode)) return unlinkat(parent, name, 0) == 0 || errno == ENOENT;
    // O_NOFOLLOW: if the folder was swapped for a link since fstatat, this fails instead of
    // walking into the link's target.
    const int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    DIR* dir = fdopendir(fd);
    if (!dir) {
        close(fd);
        return false;
    }
    bool all = true;
    while (const dirent* entry = readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        // The call stands before && so that it runs even after an earlier failure; the other
        // entries are still removed.
        all = removeAt(dirfd(dir), entry->d_name) && all;
    }
    // Also closes fd, which belongs to dir since fdopendir succeeded.
    closedir(dir);
    return unlinkat(parent, name, AT_REMOVEDIR) == 0 && all;
}

}  // namespace

QString appDataFolder(const QString& name) {
    const QString base = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (base.isEmpty()) {
        throw StateError(QStringLiteral("no application data folder"));
    }
    return QDir(base).filePath(name);
}

bool removeTree(const QString& path) {
    const QFileInfo info(path);
    const QByteArray parentPath = QFile::encodeName(info.absolutePath());
    const QByteArray name = QFile::encodeName(info.fileName());
    // A path ending in a slash has an empty file name and is refused.
    if (name.isEmpty()) return false;
    const int parent = open(parentPath.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) return errno == ENOENT;
    const bool all = removeAt(parent, name.constData());
    close(parent);
    return all;
}

QString runScriptsFolderPath() {
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QDir::isAbsolutePath(QFile::decodeName(runtime))) {
        return QDir(QFile::decodeName(runtime)).filePath(QStringLiteral("vorblen-run"));
    }
    return QDir(QDir::tempPath()).filePath(QStringLiteral("vorblen-run-%1").arg(getuid()));
}

QString prepareRunScriptsFolder() {
    const QString path = runScriptsFolderPath();
    const QByteArray native = QFile::encodeName(path);
    // An existing entry is accepted for now; the checks below decide whether it can be used.
    if (mkdir(native.constData(), 0700) != 0 && errno != EEXIST) {
        throw StateError(QStringLiteral("cannot create the run scripts folder"));
    }
    struct stat info {};
    // lstat looks at a link itself, so a link at this path is no folder and is rejected.
    if (lstat(native.constData(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != getuid()) {
        throw StateError(QStringLiteral("the run scripts folder is not ours"));
    }
    // 0755 & 077 is 055, so the mode is tightened; 0700 gives 0 and needs no chmod.
    if ((info.st_mode & 077) != 0 && chmod(native.constData(), 0700) != 0) {
        throw StateError(QStringLiteral("cannot restrict the run scripts folder"));
    }
    return path;
}

void cleanRunScripts() {
    const QString path = runScriptsFolderPath();
    struct stat info {};
    if (lstat(QFile::encodeName(path).constData(), &info) != 0) return;
    if (!S_ISDIR(info.st_mode) || info.st_uid != getuid()) return;
    removeTree(path);
}

}  // namespace vorblen
