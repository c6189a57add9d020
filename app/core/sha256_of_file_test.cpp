/*
 * Compares the digest with what the sha256sum program prints for the same file, and checks that
 * failures reach the awaiting caller as std::system_error.
 */
#include "app/core/sha256_of_file.h"

#include <QFile>
#include <QTemporaryDir>
#include <system_error>

#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/qt_loop.h"

namespace vorblen {
namespace {

using test::runTask;

// A failed ASSERT leaves only this helper, and the calling test runs on. The file is closed on
// return, so its bytes are written out before they are hashed.
void writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

TEST(Sha256OfFile, MatchesTheDigestOfTheWholeFile) {
    QTemporaryDir dir;
    QByteArray large;
    // At least 3145745 bytes: three full chunks of 1 MiB and a remainder. The rising numbers make
    // the chunks differ, so a repeated or swapped one would change the digest.
    for (int i = 0; large.size() < 3 * (1 << 20) + 17; ++i) large += QByteArray::number(i) + ',';
    struct Case {
        const char* name;
        QByteArray content;
    };
    const Case cases[] = {{"empty", ""}, {"abc", "abc"}, {"more than two read chunks", large}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = dir.filePath(QString::fromLatin1(c.name));
        writeFile(path, c.content);
        const auto reference = test::run_process({"sha256sum", path.toStdString()});
        ASSERT_EQ(reference.exit_code, 0);
        // The digest is the first 64 characters; the file name follows it.
        EXPECT_EQ(runTask(sha256OfFile(path)).toStdString(), reference.out.substr(0, 64));
    }
}

TEST(Sha256OfFile, FailsForAMissingFileAndForARefusedLink) {
    QTemporaryDir dir;
    writeFile(dir.filePath("target"), "x");
    ASSERT_TRUE(QFile::link(dir.filePath("target"), dir.filePath("link")));
    EXPECT_THROW(runTask(sha256OfFile(dir.filePath("missing"))), std::system_error);
    EXPECT_THROW(runTask(sha256OfFile(dir.filePath("link"), true)), std::system_error);
    EXPECT_EQ(runTask(sha256OfFile(dir.filePath("link"))), runTask(sha256OfFile(dir.filePath("target"))));
}

}  // namespace
}  // namespace vorblen
