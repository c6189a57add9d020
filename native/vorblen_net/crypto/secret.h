// Wiping and constant-time comparison for keys, tags and other secrets.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "vorblen_net/bytes.h"

namespace vorblen::net::crypto {

// Overwrites the bytes in a way the compiler may not drop.
void wipe(MutableByteView bytes) noexcept;

// Equal length and equal content, in time that depends only on the length.
bool equal_ct(ByteView a, ByteView b) noexcept;

// A fixed-size secret that wipes itself when it goes out of scope.
template <size_t N>
struct SecretArray : std::array<uint8_t, N> {
    SecretArray() : std::array<uint8_t, N>{} {}
    SecretArray(const SecretArray&) = default;
    SecretArray& operator=(const SecretArray&) = default;
    ~SecretArray() { wipe(*this); }
};

// Makes the library's crypto back-ends ready; cheap after the first call, safe from any thread.
void ensure_initialised();

}  // namespace vorblen::net::crypto
