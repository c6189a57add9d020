// Reading and planting a file's raw bytes in tests of what programs store on disk.
#pragma once

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace vorblen::test {

inline std::optional<std::string> fileBytes(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    return file.readAll().toStdString();
}

// Makes the folders on the way.
inline void putFile(const QString& path, const std::string& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes.data(), static_cast<qint64>(bytes.size()));
}

}  // namespace vorblen::test
