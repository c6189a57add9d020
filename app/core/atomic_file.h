// Replacing a small file in one step: the bytes go to a temporary file beside it, are flushed to
// disk, and the temporary file is renamed over the target. A reader sees the old file or the new
// one, never a part; after a failure the target is as it was and the temporary file is gone.
#pragma once

#include <QByteArray>
#include <QString>

namespace vorblen {

// Throws std::system_error naming the step and the file's name.
void writeFileReplacing(const QString& path, const QByteArray& bytes, const QString& temporaryPath);

// The temporary path is the target's with ".tmp" appended.
inline void writeFileReplacing(const QString& path, const QByteArray& bytes) {
    writeFileReplacing(path, bytes, path + QStringLiteral(".tmp"));
}

}  // namespace vorblen
