/*
 * Translates between bytes and hex text; decoding checks the length before allocating, then gives
 * up at the first pair with a non-digit.
 */
#include "vorblen_net/messages/hex.h"

namespace vorblen::net {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // Real digits give 0 to 15, so a negative value marks a refusal.
    return -1;
}

}  // namespace

std::string hex_encode(ByteView bytes) {
    std::string text(bytes.size() * 2, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) {
        text[2 * i] = kDigits[bytes[i] >> 4];
        text[2 * i + 1] = kDigits[bytes[i] & 0x0f];
    }
    return text;
}

std::optional<Bytes> hex_decode(std::string_view text) {
    if (text.size() > kHexMaxTextSize || text.size() % 2 != 0) return std::nullopt;
    Bytes bytes(text.size() / 2);
    for (size_t i = 0; i < bytes.size(); ++i) {
        const int high = digit_value(text[2 * i]);
        const int low = digit_value(text[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        // For "aB", high is 10 and low is 11, giving 0xab. Shifting binds tighter than the bitwise
        // or.
        bytes[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return bytes;
}

}  // namespace vorblen::net
