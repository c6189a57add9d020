/*
 * Checks both directions of the conversion, the round trip, and which input is refused or ignored.
 */
#include "app/core/hex.h"

#include <gtest/gtest.h>

#include "app/core/errors.h"

namespace vorblen {
namespace {

using namespace std::string_literals;

TEST(Hex, WritesTwoLowerCaseDigitsPerByte) {
    // The s suffix keeps the leading zero byte; a plain literal would end there and give empty
    // text.
    EXPECT_EQ(hexOf("\x00\x0a\xff"s), QStringLiteral("000aff"));
    EXPECT_EQ(hexOf(""), QString());
    std::string key(32, '\0');
    // Values run from 7 to 255 in steps of 8, so bytes above 0x7f are covered.
    for (int i = 0; i < 32; ++i) key[static_cast<size_t>(i)] = static_cast<char>(i * 8 + 7);
    EXPECT_EQ(hexOf(key).size(), 64);
    EXPECT_EQ(bytesOfHex(hexOf(key)), key);
}

TEST(Hex, ReadsPairsOfEitherCaseAndIgnoresAnOddLastDigit) {
    struct Case {
        const char* name;
        const char16_t* text;
        std::string bytes;
    };
    const Case cases[] = {
        {"odd last digit", u"0aff1", "\x0a\xff"s},
        {"upper case", u"0AFF", "\x0a\xff"s},
        {"empty", u"", ""s},
        {"one digit", u"f", ""s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bytesOfHex(QString::fromUtf16(c.text)), c.bytes);
    }
}

TEST(Hex, APairThatIsNotHexadecimalIsAFormatError) {
    // In "00 1" the first pair is valid and " 1" fails, so later pairs are checked too.
    for (const char16_t* text : {u"zz", u"0g", u"00 1", u"+1", u"\u0661\u0662"}) {
        SCOPED_TRACE(QString::fromUtf16(text).toStdString());
        EXPECT_THROW(bytesOfHex(QString::fromUtf16(text)), FormatError);
    }
}

}  // namespace
}  // namespace vorblen
