/*
 * Checks the bencode reader and writer against each other by exact comparison. A table of accepted
 * texts is read, compared with values built by hand and written back to the same bytes; a second
 * table holds texts that must give no value. The remaining tests probe the limits from both sides
 * and the key order that set() keeps.
 */
#include "vorblen_net/dht/bencode.h"

#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace vorblen::net {
namespace {

std::optional<Bencode> read(const std::string& text, const BencodeLimits& limits = {}) {
    return bencode_read(as_bytes(text), limits);
}

std::string write(const Bencode& value) {
    const Bytes bytes = bencode_write(value);
    return std::string(as_text(bytes));
}

TEST(Bencode, ReadsCanonicalFormsAndWritesThemBack) {
    Bencode::Dict nested;
    nested.emplace_back("", Bencode(int64_t{0}));
    nested.emplace_back("a", Bencode(Bencode::List{Bencode(std::string("x")), Bencode(Bencode::List{})}));
    nested.emplace_back("b\xff", Bencode(Bencode::dict()));
    struct Case {
        const char* name;
        std::string text;
        Bencode value;
    };
    // The explicit length 5 keeps the zero byte and the 0xff after it, where a plain literal would
    // end at the zero. The nested text is split after \xff because the hex escape would otherwise
    // swallow the letters of "dee". It reads as key "" with 0, key "a" with a list of "x" and an
    // empty list, then key "b\xff" with an empty dictionary.
    const Case cases[] = {
        {"zero", "i0e", Bencode(int64_t{0})},
        {"negative", "i-42e", Bencode(int64_t{-42})},
        {"largest", "i9223372036854775807e", Bencode(std::numeric_limits<int64_t>::max())},
        {"smallest", "i-9223372036854775808e", Bencode(std::numeric_limits<int64_t>::min())},
        {"empty string", "0:", Bencode(std::string())},
        {"binary string", std::string("3:a\0\xff", 5), Bencode(std::string("a\0\xff", 3))},
        {"empty list", "le", Bencode(Bencode::List{})},
        {"nested, keys in byte order",
         "d0:i0e1:al1:xlee2:b\xff"
         "dee",
         Bencode(nested)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto value = read(c.text);
        // Ends the test on failure, since the next checks dereference value.
        ASSERT_TRUE(value.has_value());
        EXPECT_EQ(*value, c.value);
        EXPECT_EQ(write(*value), c.text);
    }
}

TEST(Bencode, RefusesWhatIsNotCanonicalOrComplete) {
    struct Case {
        const char* name;
        std::string text;
    };
    // The overflow and underflow cases lie one past each end of int64_t, and the huge length
    // exceeds 64 bits, so none may wrap into an acceptable number.
    const Case cases[] = {
        {"empty input", ""},
        {"unknown lead", "x"},
        {"leading zero", "i01e"},
        {"negative zero", "i-0e"},
        {"no digits", "ie"},
        {"sign only", "i-e"},
        {"plus sign", "i+1e"},
        {"space", "i 1e"},
        {"unterminated int", "i12"},
        {"int overflow", "i9223372036854775808e"},
        {"int underflow", "i-9223372036854775809e"},
        {"length with leading zero", "01:a"},
        {"negative length", "-1:a"},
        {"length past the end", "5:abc"},
        {"huge length", "99999999999999999999:a"},
        {"unterminated list", "li1e"},
        {"unterminated dict", "d1:ai1e"},
        {"key without value", "d1:ae"},
        {"integer key", "di1ei2ee"},
        {"keys out of order", "d1:bi1e1:ai2ee"},
        {"duplicate key", "d1:ai1e1:ai2ee"},
        {"trailing bytes", "i1ei2e"},
        {"trailing newline", "0:\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(read(c.text).has_value());
    }
}

TEST(Bencode, StopsAtItsLimits) {
    const BencodeLimits limits{4, 6};
    EXPECT_TRUE(read("llllleeeee", {5, 100}).has_value());
    EXPECT_FALSE(read("llllleeeee", limits)) << "five levels deep";
    EXPECT_TRUE(read("lllleeee", limits)) << "four levels deep";
    // The list counts too: 1 + 5 integers make the six allowed.
    EXPECT_TRUE(read("li1ei2ei3ei4ei5ee", limits)) << "six values";
    EXPECT_FALSE(read("li1ei2ei3ei4ei5ei6ee", limits)) << "seven values";
    // One dictionary, three keys and three numbers make seven against a limit of six.
    EXPECT_FALSE(read("d1:ai1e1:bi2e1:ci3ee", limits)) << "keys count as values";
    // The default depth keeps a datagram of brackets from recursing without bound.
    EXPECT_FALSE(read(std::string(1000, 'l') + std::string(1000, 'e')));
}

TEST(Bencode, DictionariesKeepTheirKeysSortedWhateverTheOrderOfSetting) {
    Bencode dict = Bencode::dict();
    // The second "a" replaces the first, so three members remain.
    dict.set("y", std::string("q")).set("a", int64_t{1}).set("t", std::string("xy")).set("a", int64_t{2});
    EXPECT_EQ(write(dict), "d1:ai2e1:t2:xy1:y1:qe");
    ASSERT_NE(dict.find_int("a"), nullptr);
    EXPECT_EQ(*dict.find_int("a"), 2);
    EXPECT_EQ(dict.find_string("a"), nullptr) << "a lookup of the wrong kind";
    EXPECT_EQ(dict.find("b"), nullptr);
    EXPECT_THROW(Bencode(int64_t{1}).set("a", int64_t{1}), std::logic_error);
}

}  // namespace
}  // namespace vorblen::net
