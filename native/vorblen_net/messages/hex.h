// Byte strings as they travel inside link messages: lower-case hexadecimal text, two digits per
// byte, high nibble first. Stateless and thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "vorblen_net/bytes.h"

namespace vorblen::net {

// Longest text hex_decode accepts: it bounds every decoded byte string to 2048 bytes, whatever
// the frame size. The link's longest byte strings (the ML-KEM key and ciphertext) take 3136.
inline constexpr size_t kHexMaxTextSize = 4096;

std::string hex_encode(ByteView bytes);

// Nothing for a text longer than kHexMaxTextSize, of odd length, or holding anything but the
// digits 0-9, a-f, A-F; never a partial result.
std::optional<Bytes> hex_decode(std::string_view text);

}  // namespace vorblen::net
