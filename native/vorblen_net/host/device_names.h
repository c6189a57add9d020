// The two texts a device chooses that the host checks: the name it pairs under and the method of
// a call. Pure and thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vorblen::net {

// Values we chose.
inline constexpr size_t kDeviceNameMaxChars = 64;
inline constexpr size_t kCallMethodMaxBytes = 64;

// Removes U+0000..U+001F and U+007F..U+009F, then keeps the first max_chars code points. Bytes
// that are not UTF-8 are kept as they are, one byte counting as one character. No trimming.
std::string sanitize_device_name(std::string_view name, size_t max_chars = kDeviceNameMaxChars);

// 1 to 64 bytes of a-z, 0-9, "_" and ".".
bool valid_call_method(std::string_view method);

}  // namespace vorblen::net
