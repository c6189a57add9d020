// The SHA-256 digest of a whole file, read in chunks on a worker thread so that a large download
// never blocks the event loop or sits in memory.
#pragma once

#include <QCoroTask>
#include <QString>

namespace vorblen {

// 64 lower-case hexadecimal digits. Fails with std::system_error when the file cannot be opened
// or read (a symbolic link is not followed when noFollow is set).
QCoro::Task<QString> sha256OfFile(QString path, bool noFollow = false);

}  // namespace vorblen
