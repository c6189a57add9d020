/*
 * Checks how typed pairing codes are reduced to one canonical text. One table compares complete
 * codes with their results, and another goes through the separators one by one, together with
 * similar characters that must not split. The last two tests check that normalising twice changes
 * nothing and that a code made of separators alone counts as empty.
 */
#include "vorblen_net/pairing/pairing_code.h"

#include <string>

#include <gtest/gtest.h>

namespace vorblen::net {
namespace {

// UTF-8 of one code point, so that tables can name characters by number.
std::string utf8(char32_t c) {
    // The leading byte carries the length mark and the top bits, and the bytes after it carry six
    // bits each. The value is not checked, so callers must pass a valid code point.
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        // U+00B7 gives 0xC0 | 2 = 0xC2, then 0x80 | 0x37 = 0xB7.
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        // U+2014 gives 0xE2, 0x80, 0x94.
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

TEST(PairingCode, NormalisesTypedCodes) {
    struct Case {
        const char* name;
        std::string code;
        std::string canonical;
    };
    // Lowering can change the length: U+0130 becomes "i" and a combining dot. A capital sigma
    // takes its final form when it ends a group after another letter, but alone in its group it
    // becomes the ordinary small one. The ill-formed code is written as two literals because B is
    // a hex digit and would otherwise be read as part of the \xFF escape.
    const Case cases[] = {
        {"spaces around, mixed case, low line", "  AB12 cd_34  ", "ab12-cd-34"},
        {"a run of hyphens", "ab--cd", "ab-cd"},
        {"spaces around a hyphen", "ab - cd", "ab-cd"},
        {"separators at both ends", "-.,_ab_,.-", "ab"},
        {"middle dot", "AB\u00B7CD", "ab-cd"},
        {"em dash", "AB\u2014CD", "ab-cd"},
        {"ideographic full stop", "AB\u3002CD", "ab-cd"},
        {"fullwidth comma", "AB\uFF0CCD", "ab-cd"},
        {"en dash is part of the group", "AB\u2013CD", "ab\u2013cd"},
        {"empty", "", ""},
        {"only spaces", "    ", ""},
        {"only separators of several kinds", " \t-\u00B7\u3000\u2014.\n", ""},
        {"final sigma ends a word", "\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C2"},
        {"sigma inside a word", "\u03A3\u0391\u03A3", "\u03C3\u03B1\u03C2"},
        {"final sigma before a space", "\u0391\u03A3 \u0392\u0393", "\u03B1\u03C2-\u03B2\u03B3"},
        // Unicode counts "." and U+00B7 as inside a word; here they end one, like every separator.
        {"final sigma before a full stop", "\u0391\u03A3.\u0392\u0393", "\u03B1\u03C2-\u03B2\u03B3"},
        {"final sigma before a middle dot", "\u0391\u03A3\u00B7\u0392\u0393", "\u03B1\u03C2-\u03B2\u03B3"},
        {"a lone sigma after a full stop", "\u0391.\u03A3", "\u03B1-\u03C3"},
        {"full mapping: dotted capital I", "\u0130X", "i\u0307x"},
        {"capital sharp s", "\u1E9E", "\u00DF"},
        {"fullwidth letters", "\uFF21\uFF22", "\uFF41\uFF42"},
        {"no lower case form", "\u65E5\u672C 42", "\u65E5\u672C-42"},
        {"outside the BMP", "\U00010400x", "\U00010428x"},
        {"ill-formed UTF-8 becomes U+FFFD",
         "A\xFF"
         "B",
         "a\uFFFDb"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pairing_code_normalize(c.code), c.canonical);
    }
}

TEST(PairingCode, SplitsAtExactlyTheSeparators) {
    // Has to match is_separator entry for entry: a separator added there is not tested until it is
    // listed here too.
    const char32_t separators[] = {
        0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680, 0x2000, 0x2001, 0x2002,
        0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F,
        0x3000, 0x002C, 0x002D, 0x002E, 0x005F, 0x00B7, 0x2014, 0x3001, 0x3002, 0xFF0C, 0xFF0D,
    };
    for (const char32_t c : separators) {
        // The cast makes the trace show the code point as a hex number, as in U+200b.
        SCOPED_TRACE(testing::Message() << "U+" << std::hex << static_cast<uint32_t>(c));
        EXPECT_EQ(pairing_code_normalize("AB" + utf8(c) + "CD"), "ab-cd");
        // Puts the character at both ends and doubles it in the middle: ".AB..CD." must give
        // "ab-cd", with no hyphen for the empty groups.
        EXPECT_EQ(pairing_code_normalize(utf8(c) + "AB" + utf8(c) + utf8(c) + "CD" + utf8(c)), "ab-cd");
    }
    // Look-alikes and former white space that stay inside their group.
    const char32_t kept[] = {
        0x2013,  // en dash
        0x2012,  // figure dash
        0x2212,  // minus sign
        0x200B,  // zero width space
        0xFEFF,  // zero width no-break space
        0x180E,  // Mongolian vowel separator
        0xFF0E,  // fullwidth full stop
        0x0027,  // apostrophe
        0x002F,  // solidus
    };
    for (const char32_t c : kept) {
        SCOPED_TRACE(testing::Message() << "U+" << std::hex << static_cast<uint32_t>(c));
        // The letters on both sides are lowered while the character itself comes through
        // unchanged, which shows that it neither splits the group nor gets dropped.
        EXPECT_EQ(pairing_code_normalize("AB" + utf8(c) + "CD"), "ab" + utf8(c) + "cd");
    }
}

// Holds because the joining hyphen is itself a separator, so a second pass splits at the same
// places, and the lowered groups have nothing left to lower.
TEST(PairingCode, CanonicalFormIsAFixedPoint) {
    const std::string codes[] = {"  AB12 cd_34  ", "\u0391\u03A3.\u0392\u0393", "\u0130X\u2013y", "x"};
    for (const auto& code : codes) {
        SCOPED_TRACE(code);
        const std::string once = pairing_code_normalize(code);
        EXPECT_EQ(pairing_code_normalize(once), once);
    }
}

TEST(PairingCode, EmptyCodesAreRecognised) {
    struct Case {
        const char* name;
        std::string code;
        bool empty;
    };
    // The en dash alone is not empty because it is no separator and so forms a group of its own.
    const Case cases[] = {
        {"empty", "", true},
        {"spaces and tabs", " \t \t", true},
        {"separators only", "-\u00B7\u2014_.,\u3002", true},
        {"one letter", " a ", false},
        {"an en dash alone", "\u2013", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pairing_code_is_empty(c.code), c.empty);
    }
}

}  // namespace
}  // namespace vorblen::net
