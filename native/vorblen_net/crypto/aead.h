// AES-256-GCM (OpenSSL EVP) and ChaCha20-Poly1305 IETF (libsodium): 32-byte key, 12-byte
// nonce, 16-byte tag after the ciphertext. Thread-safe; nothing is kept between calls.
#pragma once

#include <cstddef>
#include <optional>

#include "vorblen_net/bytes.h"

namespace vorblen::net::crypto {

enum class Aead { Aes256Gcm, ChaCha20Poly1305 };

inline constexpr size_t kAeadKeySize = 32;
inline constexpr size_t kAeadNonceSize = 12;
inline constexpr size_t kAeadTagSize = 16;

// Writes ciphertext then tag, plaintext.size() + 16 bytes, into out; out may start at the
// plaintext itself (in place). Throws NetError("seal") when the cipher refuses.
// Key and nonce sizes are the caller's to check: wrong ones are a programming error.
void aead_seal(Aead aead, ByteView key, ByteView nonce, ByteView aad, ByteView plaintext, MutableByteView out);

// Checks the tag and writes sealed.size() - 16 bytes of plaintext into out (may be in place).
// On false out holds zeros only: nothing of an unauthenticated message is left behind.
[[nodiscard]] bool aead_open(Aead aead, ByteView key, ByteView nonce, ByteView aad, ByteView sealed,
                             MutableByteView out);

Bytes aead_seal(Aead aead, ByteView key, ByteView nonce, ByteView aad, ByteView plaintext);
std::optional<Bytes> aead_open(Aead aead, ByteView key, ByteView nonce, ByteView aad, ByteView sealed);

}  // namespace vorblen::net::crypto
