/*
 * Exercises the decoder through rawInflate() on data compressed by the test support code. The
 * cases vary how the input is cut, cut it short, add bytes after its end, damage it, and let the
 * sink throw.
 */
#include "app/core/raw_inflate.h"

#include <string>

#include <gtest/gtest.h>

#include "app/core/errors.h"
#include "tests/support/zip_writer.h"

namespace vorblen {
namespace {

// Builds at least 300,000 bytes of similar lines. 7919 and 1000 share no factor, so the numbers
// (0, 919, 838, ...) run through 1000 different values before repeating.
std::string sampleText() {
    std::string text;
    for (int i = 0; text.size() < 300'000; ++i) text += "line " + std::to_string(i * 7919 % 1000) + " of the sample\n";
    return text;
}

TEST(RawInflate, AnySliceSizeGivesTheSameBytesInBoundedPieces) {
    const std::string text = sampleText();
    const std::string deflated = test::rawDeflate(text, 9);
    // From one byte at a time, which splits codes across calls, up to the whole input in a single
    // call.
    for (const std::size_t slice : {std::size_t(1), std::size_t(7), std::size_t(16 << 10), deflated.size()}) {
        std::string out;
        std::size_t largest = 0;
        const bool ended = rawInflate(
            QByteArrayView(deflated.data(), qsizetype(deflated.size())),
            [&](const unsigned char* data, std::size_t size) {
                largest = std::max(largest, size);
                out.append(reinterpret_cast<const char*>(data), size);
            },
            slice, 4096);
        EXPECT_TRUE(ended) << slice;
        EXPECT_EQ(out, text) << slice;
        EXPECT_LE(largest, 4096u);
    }
}

TEST(RawInflate, ATruncatedStreamGivesWhatItHadAndSaysSo) {
    const std::string text = sampleText();
    const std::string deflated = test::rawDeflate(text);
    std::string out;
    const bool ended = rawInflate(
        QByteArrayView(deflated.data(), qsizetype(deflated.size() / 2)),
        [&](const unsigned char* data, std::size_t size) { out.append(reinterpret_cast<const char*>(data), size); });
    EXPECT_FALSE(ended);
    EXPECT_FALSE(out.empty());
    // Only the first out.size() characters are compared: what came out must be a prefix of the
    // text.
    EXPECT_EQ(text.compare(0, out.size(), out), 0);
}

TEST(RawInflate, InputAfterTheEndIsIgnored) {
    // The whole input fits in one default slice, so zlib meets the extra bytes in the same call as
    // the stream's end.
    const std::string deflated = test::rawDeflate("short") + "trailing garbage";
    std::string out;
    EXPECT_TRUE(rawInflate(
        QByteArrayView(deflated.data(), qsizetype(deflated.size())),
        [&](const unsigned char* data, std::size_t size) { out.append(reinterpret_cast<const char*>(data), size); }));
    EXPECT_EQ(out, "short");
}

TEST(RawInflate, ACorruptStreamIsAFormatError) {
    // The low three bits of 0x07 are all set: the first marks the final block, the other two give
    // type 3, so the block header alone is refused.
    const std::string reserved = "\x07\x00\x01";  // a final block of the reserved type
    EXPECT_THROW(rawInflate(QByteArrayView(reserved.data(), qsizetype(reserved.size())),
                            [](const unsigned char*, std::size_t) {}),
                 FormatError);
}

TEST(RawInflate, WhatTheSinkThrowsPassesThrough) {
    struct Enough {};
    const std::string deflated = test::rawDeflate(sampleText());
    std::size_t seen = 0;
    EXPECT_THROW(rawInflate(
                     QByteArrayView(deflated.data(), qsizetype(deflated.size())),
                     [&](const unsigned char*, std::size_t size) {
                         seen += size;
                         if (seen > 10'000) throw Enough{};
                     },
                     16 << 10, 4096),
                 Enough);
    // The piece that crosses 10,000 is counted before the throw and holds at most 4096 bytes, so
    // nothing above 14,096 can be seen.
    EXPECT_LE(seen, 10'000u + 4096u);
}

}  // namespace
}  // namespace vorblen
