// Blocking reads of model files for the header readers and scans. They run on worker threads
// (see worker_task.h), never on the main loop. Failures of the file system (a missing file, no
// permission, a folder where a file was expected, a read error) are FileSystemError; the callers
// turn them into "unreadable" or skip the file.
#pragma once

#include <QByteArray>
#include <QString>
#include <filesystem>

#include "app/core/errors.h"

namespace vorblen {

// Paths in records are QString; the file system sees the bytes the locale gives them.
std::filesystem::path toFsPath(const QString& path);
QString fromFsPath(const std::filesystem::path& path);

// One open file, read from the start. Closed when destroyed, whatever happened.
class ModelFile {
public:
    explicit ModelFile(const QString& path);  // throws FileSystemError
    ~ModelFile();
    ModelFile(const ModelFile&) = delete;
    ModelFile& operator=(const ModelFile&) = delete;

    qint64 length() const { return m_length; }
    // Reads up to `count` bytes into `target`; fewer only at the end of the file.
    qint64 read(char* target, qint64 count);
    QByteArray read(qint64 count);

private:
    QString m_path;
    int m_fd = -1;
    qint64 m_length = 0;
};

qint64 fileLength(const QString& path);  // throws FileSystemError

}  // namespace vorblen
