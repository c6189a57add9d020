/*
 * Feeds the parts one after another into a single libsodium hash state, so the digest does not
 * depend on where the input was split.
 */
#include "vorblen_net/crypto/hash.h"

#include <sodium.h>

#include "vorblen_net/crypto/secret.h"

namespace vorblen::net::crypto {

Sha256Digest sha256(std::initializer_list<ByteView> parts) {
    ensure_initialised();
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    for (auto part : parts) crypto_hash_sha256_update(&state, part.data(), part.size());
    Sha256Digest out;
    crypto_hash_sha256_final(&state, out.data());
    // The state may still hold input bytes; sodium_memzero is used because a plain memset of a
    // dying local can be optimised away.
    sodium_memzero(&state, sizeof state);
    return out;
}

Sha512Digest sha512(std::initializer_list<ByteView> parts) {
    ensure_initialised();
    crypto_hash_sha512_state state;
    crypto_hash_sha512_init(&state);
    for (auto part : parts) crypto_hash_sha512_update(&state, part.data(), part.size());
    Sha512Digest out;
    crypto_hash_sha512_final(&state, out.data());
    sodium_memzero(&state, sizeof state);
    return out;
}

}  // namespace vorblen::net::crypto
