// The desktop's picture folder pointed at `pictures` while the object lives: Qt reads it from the
// user-dirs file under XDG_CONFIG_HOME, which this writes in a folder of its own.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace vorblen::test {

class PicturesFolder {
public:
    explicit PicturesFolder(const QString& pictures) : m_old(qgetenv("XDG_CONFIG_HOME")) {
        QFile dirs(m_config.filePath(QStringLiteral("user-dirs.dirs")));
        EXPECT_TRUE(dirs.open(QIODevice::WriteOnly));
        dirs.write("XDG_PICTURES_DIR=\"" + pictures.toUtf8() + "\"\n");
        dirs.close();
        qputenv("XDG_CONFIG_HOME", m_config.path().toUtf8());
    }
    ~PicturesFolder() { qputenv("XDG_CONFIG_HOME", m_old); }
    PicturesFolder(const PicturesFolder&) = delete;
    PicturesFolder& operator=(const PicturesFolder&) = delete;

private:
    QTemporaryDir m_config;
    QByteArray m_old;
};

}  // namespace vorblen::test
