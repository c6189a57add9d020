/*
 * Wraps libsodium's detached signatures: a seed is expanded into a key pair, whose secret half
 * then signs.
 */
#include "vorblen_net/crypto/ed25519.h"

#include <algorithm>
#include <stdexcept>

#include <sodium.h>

namespace vorblen::net::crypto {

Ed25519KeyPair ed25519_from_seed(ByteView seed) {
    if (seed.size() != 32) throw std::invalid_argument("ed25519: seed must be 32 bytes");
    ensure_initialised();
    Ed25519KeyPair keys;
    std::copy(seed.begin(), seed.end(), keys.seed.begin());
    crypto_sign_seed_keypair(keys.public_key.data(), keys.secret_key.data(), keys.seed.data());
    return keys;
}

Ed25519Signature ed25519_sign(const Ed25519KeyPair& keys, ByteView message) {
    ensure_initialised();
    Ed25519Signature signature;
    crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), keys.secret_key.data());
    return signature;
}

bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature) {
    // libsodium takes both as bare pointers of fixed length, so sizes must be settled before the
    // call. A wrong size is an ordinary refusal here, while a wrong seed size throws.
    if (public_key.size() != 32 || signature.size() != 64) return false;
    ensure_initialised();
    return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), public_key.data()) == 0;
}

}  // namespace vorblen::net::crypto
