/*
 * Tests hex encoding against literal text and a separate helper, and decoding against a table of
 * accepted and refused texts.
 */
#include "vorblen_net/messages/hex.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/hex.h"

namespace vorblen::net {
namespace {

TEST(Hex, EncodesLowerCaseHighNibbleFirst) {
    EXPECT_EQ(hex_encode(Bytes{0x00, 0xab, 0xff}), "00abff");
    EXPECT_EQ(hex_encode(Bytes{}), "");
    // Covers all 256 values, hence each digit in both the high and the low position.
    Bytes every_byte(256);
    for (size_t i = 0; i < every_byte.size(); ++i) every_byte[i] = static_cast<uint8_t>(i);
    // The fixture helper is a separate implementation.
    EXPECT_EQ(hex_encode(every_byte), test::hex(every_byte));
}

TEST(Hex, DecodesOnlyWholeTextsOfDigitPairs) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> want_hex;  // lower-case hex of the bytes, nothing for a refusal
    };
    // Most bad-digit texts have even length, so the digit check has to refuse them, not the length
    // check. The NUL case passes its size explicitly, as a plain literal would end at the zero. Of
    // the long texts, 4097 is also odd; only 4098 tests the size limit alone.
    const Case cases[] = {
        {"empty", "", ""},
        {"lower case", "00abff", "00abff"},
        {"upper case gives the same bytes", "00ABFF", "00abff"},
        {"mixed case", "aBcD", "abcd"},
        {"odd length", "abc", std::nullopt},
        {"single digit", "a", std::nullopt},
        {"letter past f", "0g", std::nullopt},
        {"letter past F", "G0", std::nullopt},
        {"prefix", "0x00", std::nullopt},
        {"space", "00 1", std::nullopt},
        {"separator", "00:1", std::nullopt},
        {"sign", "+1", std::nullopt},
        {"NUL byte", std::string("0\0", 2), std::nullopt},
        {"two-byte character", "00\xc3\xa9", std::nullopt},
        {"character cut by a pair",
         "0\xc3\xa9"
         "0",
         std::nullopt},
        {"bad digit at the end", "000000zz", std::nullopt},
        {"4096 characters", std::string(4096, 'f'), std::string(4096, 'f')},
        {"4097 characters", std::string(4097, 'f'), std::nullopt},
        {"4098 characters", std::string(4098, 'f'), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = hex_decode(c.text);
        // Must stop the test on a mismatch: the comparison below dereferences want_hex, which
        // holds a value only if both sides agree.
        ASSERT_EQ(got.has_value(), c.want_hex.has_value());
        if (got) {
            EXPECT_EQ(test::hex(*got), *c.want_hex);
        }
    }
}

}  // namespace
}  // namespace vorblen::net
