// Byte strings as the native library passes them around.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorblen::net {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;
using MutableByteView = std::span<uint8_t>;

// The bytes of a text (labels, passwords: their UTF-8 form) without a copy.
inline ByteView as_bytes(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

inline std::string_view as_text(ByteView bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Joins byte strings in order into one fresh buffer.
inline Bytes concat(std::initializer_list<ByteView> parts) {
    size_t total = 0;
    for (auto part : parts) total += part.size();
    Bytes out;
    out.reserve(total);
    for (auto part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

}  // namespace vorblen::net
