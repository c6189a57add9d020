/*
 * Runs the file functions in real folders that QTemporaryDir deletes afterwards, checking both
 * what lands on disk and what a failure leaves behind. put() prepares a file, contentOf() reads
 * one back, and FileSizeLimit makes a write fail partway without needing a full disk.
 */
#include "app/core/durable_file.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <csignal>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "app/core/errors.h"

namespace vorblen {
namespace {

// A file that cannot be opened reads as empty, so a missing target fails the comparisons with
// non-empty text below.
QByteArray contentOf(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void put(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// Writes beyond `limit` bytes fail with EFBIG while it lives: a disk that fills up mid-write.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t limit) {
        getrlimit(RLIMIT_FSIZE, &m_old);
        // By default SIGXFSZ would end the whole test process; ignoring it lets write return EFBIG
        // instead.
        m_oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lowered = m_old;
        // Only the soft limit is lowered, so the destructor can raise it again without privileges.
        lowered.rlim_cur = limit;
        setrlimit(RLIMIT_FSIZE, &lowered);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &m_old);
        std::signal(SIGXFSZ, m_oldHandler);
    }

private:
    rlimit m_old{};
    void (*m_oldHandler)(int) = nullptr;
};

TEST(DurableFile, ReplacesTheTargetOwnerOnlyAndLeavesNoTemporaryFile) {
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("settings.json"));
    put(target, "old");
    writeFileReplacing(target, "new content");
    EXPECT_EQ(contentOf(target), "new content");
    struct stat info {};
    ASSERT_EQ(stat(QFile::encodeName(target).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("settings.json")});
}

TEST(DurableFile, AFailedWriteOrRenameKeepsTheTargetAndRemovesTheTemporaryFile) {
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("models.json"));
    put(target, "kept");
    {
        const FileSizeLimit full(1024);
        // The first write stores 1024 bytes and the next fails with EFBIG; writeFileSynced then
        // unlinks the partial temporary file and throws, so the rename is never reached.
        EXPECT_THROW(writeFileReplacing(target, QByteArray(4096, 'x')), FileSystemError);
    }
    EXPECT_EQ(contentOf(target), "kept");
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("models.json")});

    // A non-empty folder in place of the target cannot be renamed over.
    const QString blocked = dir.filePath(QStringLiteral("devices.json"));
    ASSERT_TRUE(QDir().mkpath(blocked + QStringLiteral("/inside")));
    try {
        writeFileReplacing(blocked, "x");
        ADD_FAILURE() << "renamed over a folder";
    } catch (const FileSystemError& error) {
        // The temporary file was written in full before the rename failed. renameFile reports its
        // destination, so the path is the folder and not the .tmp name.
        EXPECT_EQ(error.path(), blocked);
    }
    EXPECT_TRUE(QFileInfo(blocked).isDir());
    EXPECT_FALSE(QFile::exists(blocked + QStringLiteral(".tmp")));
}

TEST(DurableFile, RefusesToWriteThroughASymbolicLink) {
    QTemporaryDir dir;
    const QString elsewhere = dir.filePath(QStringLiteral("elsewhere"));
    put(elsewhere, "untouched");
    const QString link = dir.filePath(QStringLiteral("settings.json.tmp"));
    ASSERT_TRUE(QFile::link(elsewhere, link));
    // O_NOFOLLOW fails the open before O_TRUNC can empty the file that the link points to.
    EXPECT_THROW(writeFileSynced(link, "x"), FileSystemError);
    EXPECT_EQ(contentOf(elsewhere), "untouched");
}

TEST(DurableFile, SyncingAMissingFolderFails) {
    QTemporaryDir dir;
    EXPECT_THROW(syncFolder(dir.filePath(QStringLiteral("missing"))), FileSystemError);
    EXPECT_NO_THROW(syncFolder(dir.path()));
}

}  // namespace
}  // namespace vorblen
