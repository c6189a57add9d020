// The desktop's picture folder pointed at `pictures` while the object lives: Qt reads it from the
// user-dirs file under XDG_CONFIG_HOME, which this writes in a folder of its own. And what a save
// left there.
#pragma once

#include <QByteArray>
#include <QDir>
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

// The bytes of the one picture saved in `pictures`, a "Vorblen-" PNG; empty, the test failed, when
// there is not exactly one.
inline QByteArray savedPicture(const QString& pictures) {
    const QStringList saved = QDir(pictures).entryList(QDir::Files);
    EXPECT_EQ(saved.size(), 1) << saved.join(QLatin1Char(' ')).toStdString();
    if (saved.size() != 1) return {};
    EXPECT_TRUE(saved.first().startsWith(QStringLiteral("Vorblen-"))) << saved.first().toStdString();
    EXPECT_TRUE(saved.first().endsWith(QStringLiteral(".png"))) << saved.first().toStdString();
    QFile file(QDir(pictures).filePath(saved.first()));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << saved.first().toStdString();
    return file.readAll();
}

}  // namespace vorblen::test
