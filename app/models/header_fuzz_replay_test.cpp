#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include "app/models/header_fuzz_checks.h"

namespace vorblen {
namespace {

// Every seed and every crasher a fuzz run found, through the same checks as the harnesses.
void replay(const char* name, void (*once)(const uint8_t*, size_t)) {
    const QDir seeds(QStringLiteral(VORBLEN_MODELS_SOURCE_DIR "/fuzz_seeds/") + QLatin1String(name));
    const QStringList files = seeds.entryList(QDir::Files, QDir::Name);
    ASSERT_FALSE(files.isEmpty()) << seeds.path().toStdString();
    for (const QString& file : files) {
        SCOPED_TRACE(file.toStdString());
        QFile input(seeds.filePath(file));
        ASSERT_TRUE(input.open(QIODevice::ReadOnly));
        // An exact-size copy, so that the sanitizer sees any read past the end.
        const QByteArray bytes = input.readAll();
        std::vector<uint8_t> exact(bytes.begin(), bytes.end());
        once(exact.data(), exact.size());
    }
}

TEST(HeaderFuzzReplay, GgufHeaderSeedsAndCrashers) {
    replay("gguf_header", &fuzz::ggufHeaderOnce);
}

TEST(HeaderFuzzReplay, SafetensorsHeaderSeedsAndCrashers) {
    replay("safetensors_header", &fuzz::safetensorsHeaderOnce);
}

}  // namespace
}  // namespace vorblen
