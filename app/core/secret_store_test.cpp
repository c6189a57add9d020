/*
 * Checks that secret text decodes from exactly one Base64 spelling per value, and that the decoder
 * reads back unchanged what the encoder writes.
 */
#include "app/core/secret_store.h"

#include <gtest/gtest.h>

namespace vorblen {
namespace {

TEST(SecretText, DecodesOnlyCanonicalPaddedBase64) {
    struct Case {
        const char* name;
        QString text;
        std::optional<std::string> value;
    };
    // In "AR==" the R is 17, binary 010001: its top two bits complete the byte 0x01 and its low
    // four are left over. They must be zero, so "AQ==" is the one accepted text for that byte.
    const Case cases[] = {
        {"empty", QString(), std::string()},
        {"three bytes", QStringLiteral("AQID"), std::string("\x01\x02\x03", 3)},
        {"one byte", QStringLiteral("/w=="), std::string("\xff", 1)},
        {"two bytes", QStringLiteral("AQI="), std::string("\x01\x02", 2)},
        {"unpadded", QStringLiteral("AQ"), std::nullopt},
        {"stray bits before padding", QStringLiteral("AR=="), std::nullopt},
        {"padding inside", QStringLiteral("AQ==AQID"), std::nullopt},
        {"padding only", QStringLiteral("===="), std::nullopt},
        {"three padding", QStringLiteral("A==="), std::nullopt},
        {"url alphabet", QStringLiteral("-_8="), std::nullopt},
        {"white space", QStringLiteral("AQID\n"), std::nullopt},
        {"outside ASCII", QStringLiteral("AQI\u00e9"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decodeSecretText(c.text), c.value);
    }
}

TEST(SecretText, EveryLengthRoundTrips) {
    std::string value;
    // Lengths 0 to 7 meet each remainder modulo 3, and so each amount of padding, at least twice.
    for (int length = 0; length < 8; ++length) {
        SCOPED_TRACE(length);
        EXPECT_EQ(encodeSecretText(value).size() % 4, 0);
        EXPECT_EQ(decodeSecretText(encodeSecretText(value)), value);
        value.push_back(static_cast<char>(0xf0 + length));
    }
}

}  // namespace
}  // namespace vorblen
