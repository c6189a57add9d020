// Files that survive a crash or a power cut whole: the bytes go to a temporary file beside the
// target, which is synced to disk before it is renamed over the target, and the folder is synced
// after the rename so that the new name is on disk too. A reader sees the old file or the new one,
// never a part or an empty file; after a failure the target is as it was and the temporary file
// is gone.
//
// The steps are also offered one by one for stores that rename themselves (retrying a rename,
// dropping a write that a newer one superseded). Files are made owner-only (0600): they hold
// sealed content and settings. Errors are FileSystemError naming the step and the path.
// Any thread; nothing here is shared.
#pragma once

#include <QByteArray>
#include <QString>

namespace vorblen {

// Writes the bytes to `path` (created, or emptied when it is there) and syncs them to disk. A
// symbolic link at `path` is refused. On failure the file is removed again.
void writeFileSynced(const QString& path, const QByteArray& bytes);

// Renames `from` over `to`; the caller syncs the folder afterwards.
void renameFile(const QString& from, const QString& to);

// Syncs a folder, so that names created or renamed in it are on disk.
void syncFolder(const QString& folder);

// The whole replacement: temporary file, sync, rename, folder sync.
void writeFileReplacing(const QString& path, const QByteArray& bytes, const QString& temporaryPath);

// The temporary path is the target's with ".tmp" appended.
inline void writeFileReplacing(const QString& path, const QByteArray& bytes) {
    writeFileReplacing(path, bytes, path + QStringLiteral(".tmp"));
}

// Benchmarks only: false skips both syncs, to measure what they cost.
void setSyncEnabledForTesting(bool enabled);

}  // namespace vorblen
