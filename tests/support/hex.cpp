/*
 * Converts fixture bytes to and from hexadecimal text. unhex() drops spaces and newlines before it
 * pairs the digits, so fixtures may be grouped and wrapped freely; hex() writes lower case without
 * separators.
 */
#include "tests/support/hex.h"

#include <stdexcept>

namespace vorblen::test {
namespace {

// Takes both cases; anything else, a tab included, throws.
int nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("unhex: not a hex digit");
}

}  // namespace

net::Bytes unhex(std::string_view hex) {
    net::Bytes out;
    std::string digits;
    for (char c : hex) {
        if (c != ' ' && c != '\n') digits.push_back(c);
    }
    if (digits.size() % 2 != 0) throw std::invalid_argument("unhex: odd length");
    for (size_t i = 0; i < digits.size(); i += 2) {
        // The first digit is the high half: "a3" gives 10 << 4 | 3 = 163.
        out.push_back(static_cast<uint8_t>(nibble(digits[i]) << 4 | nibble(digits[i + 1])));
    }
    return out;
}

std::string hex(net::ByteView bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

}  // namespace vorblen::test
