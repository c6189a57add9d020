// HKDF-SHA256 (RFC 5869), HMAC-SHA256 and PBKDF2-HMAC-SHA256 (RFC 8018) over OpenSSL.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>

#include "vorblen_net/bytes.h"

namespace vorblen::net::crypto {

using Hmac256 = std::array<uint8_t, 32>;

// Extract and expand into out (1 to 8160 bytes). Salt and info may be empty.
// Throws NetError("derive") when the length is refused.
void hkdf_sha256(ByteView salt, ByteView input_key, ByteView info, MutableByteView out);

// HMAC over the parts taken in order, as if joined.
Hmac256 hmac_sha256(ByteView key, std::initializer_list<ByteView> parts);
inline Hmac256 hmac_sha256(ByteView key, ByteView data) {
    return hmac_sha256(key, {data});
}

// iterations must be at least 1; any password length, the empty one included.
// Throws NetError("derive") when OpenSSL refuses.
void pbkdf2_hmac_sha256(ByteView password, ByteView salt, uint64_t iterations, MutableByteView out);

}  // namespace vorblen::net::crypto
