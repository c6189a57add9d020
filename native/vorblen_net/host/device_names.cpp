/*
 * Cleans a device name and checks the method name of a call. sanitize_device_name walks the text
 * with sequence_at, which pairs each sequence with a code point, and copies the bytes of what it
 * keeps unchanged.
 */
#include "vorblen_net/host/device_names.h"

#include <cstdint>

namespace vorblen::net {
namespace {

// Length of the UTF-8 sequence starting at text[at], and its code point; an ill-formed byte is a
// sequence of one.
size_t sequence_at(std::string_view text, size_t at, uint32_t& code_point) {
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
    const uint8_t lead = byte(at);
    size_t length = 1;
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF)
        length = 3;
    else if (lead >= 0xF0 && lead <= 0xF4)
        length = 4;
    if (length == 1 || at + length > text.size()) {
        // A stray byte reports U+FFFD, not its own value: 0x85 alone would otherwise look like the
        // control character U+0085 and be removed.
        code_point = lead < 0x80 ? lead : 0xFFFD;
        return 1;
    }
    // Keeps the payload bits of the lead byte. For C3 A9, 0xC3 & 0x1F = 3, and (3 << 6) | 0x29 =
    // U+00E9.
    code_point = lead & (0x7F >> length);
    for (size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) {
            code_point = 0xFFFD;
            // Only the lead is used up, so a control character right after it is still found.
            return 1;
        }
        code_point = (code_point << 6) | (byte(at + i) & 0x3F);
    }
    return length;
}

}  // namespace

std::string sanitize_device_name(std::string_view name, size_t max_chars) {
    std::string out;
    size_t kept = 0;
    for (size_t at = 0; at < name.size() && kept < max_chars;) {
        uint32_t code_point = 0;
        const size_t length = sequence_at(name, at, code_point);
        const bool control = code_point <= 0x1F || (code_point >= 0x7F && code_point <= 0x9F);
        if (!control) {
            out.append(name.substr(at, length));
            ++kept;
        }
        at += length;
    }
    return out;
}

bool valid_call_method(std::string_view method) {
    if (method.empty() || method.size() > kCallMethodMaxBytes) return false;
    for (const char c : method) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
        if (!allowed) return false;
    }
    return true;
}

}  // namespace vorblen::net
