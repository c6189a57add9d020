/*
 * Runs the name and call method rules over tables of inputs, with most weight on the limits of 64
 * and on the difference between bytes and characters.
 */
#include "vorblen_net/host/device_names.h"

#include <gtest/gtest.h>

namespace vorblen::net {
namespace {

TEST(DeviceNames, NameLosesControlCharactersThenIsCut) {
    struct Case {
        const char* name;
        std::string input;
        std::string expected;
    };
    // The 70 letters show that a removed tab uses up no place: 30 a and 34 b make 64. Some
    // literals are split because a hex escape takes every hex digit after it, and "\x01b" would be
    // one character.
    const Case cases[] = {
        {"plain", "Anna's phone", "Anna's phone"},
        {"tab in 70 letters", std::string(30, 'a').append("\t").append(40, 'b'),
         std::string(30, 'a') + std::string(34, 'b')},
        {"C0, DEL and C1 removed",
         "a\x01"
         "b\x7f"
         "c\xc2\x85"
         "d\xc2\x9f"
         "e",
         "abcde"},
        {"U+00A0 kept",
         "a\xc2\xa0"
         "b",
         "a\xc2\xa0"
         "b"},
        {"characters, not bytes",
         std::string(70 * 0 + 0, 'x') +
             [] {
                 std::string s;
                 // 65 characters of two bytes each are cut to 64 characters, which is 128 bytes; a
                 // limit in bytes would leave 32.
                 for (int i = 0; i < 65; ++i) s += "\xc3\xa9";
                 return s;
             }(),
         [] {
             std::string s;
             for (int i = 0; i < 64; ++i) s += "\xc3\xa9";
             return s;
         }()},
        {"four-byte characters", "\xf0\x9f\x93\xb1 phone", "\xf0\x9f\x93\xb1 phone"},
        {"no trimming", "  x  ", "  x  "},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sanitize_device_name(c.input), c.expected);
    }
}

TEST(DeviceNames, CallMethodRule) {
    struct Case {
        std::string method;
        bool valid;
    };
    // 64 and 65 letters sit on both sides of the length limit.
    const Case cases[] = {
        {"models.list", true}, {"a", true},
        {"x_9.y", true},       {std::string(64, 'm'), true},
        {"", false},           {std::string(65, 'm'), false},
        {"Models", false},     {"a-b", false},
        {"a b", false},        {"a/b", false},
        {"\xc3\xa9", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        EXPECT_EQ(valid_call_method(c.method), c.valid);
    }
}

}  // namespace
}  // namespace vorblen::net
