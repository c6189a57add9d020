#include <QByteArray>
#include <QDir>
#include <QFile>
#include <vector>

#include <gtest/gtest.h>

#include "app/chat/tools/file_text.h"
#include "app/chat/tools/office_text.h"

namespace vorblen {
namespace {

// Every seed and every crasher a fuzz run left beside its harness, as the harness reads it.
template <typename Read>
void replaySeeds(const char* name, Read read) {
    const QDir seeds(QStringLiteral(VORBLEN_TOOLS_SOURCE_DIR "/fuzz_seeds/") + QLatin1String(name));
    const QStringList files = seeds.entryList(QDir::Files, QDir::Name);
    ASSERT_FALSE(files.isEmpty()) << seeds.path().toStdString();
    for (const QString& file : files) {
        SCOPED_TRACE(file.toStdString());
        QFile input(seeds.filePath(file));
        ASSERT_TRUE(input.open(QIODevice::ReadOnly));
        // An exact-size copy, so that the sanitizer sees any read past the end.
        const QByteArray bytes = input.readAll();
        const std::vector<char> exact(bytes.begin(), bytes.end());
        read(QByteArrayView(exact.data(), qsizetype(exact.size())));
    }
}

TEST(ToolsFuzzReplay, OfficeSeedsGiveText) {
    replaySeeds("office_text", [](QByteArrayView bytes) { EXPECT_TRUE(officeText(bytes).has_value()); });
}

TEST(ToolsFuzzReplay, DecoderSeeds) {
    replaySeeds("decode_text", [](QByteArrayView bytes) {
        (void)decodeText(bytes);
        (void)sniffText(bytes);
    });
}

TEST(ToolsFuzzReplay, NotebookSeedsGiveText) {
    replaySeeds("notebook_text", [](QByteArrayView bytes) { EXPECT_TRUE(notebookText(bytes).has_value()); });
}

}  // namespace
}  // namespace vorblen
