// Ed25519 (RFC 8032) over libsodium: key pairs from a 32-byte seed, signing, verifying.
#pragma once

#include <array>
#include <cstdint>

#include "vorblen_net/bytes.h"
#include "vorblen_net/crypto/secret.h"

namespace vorblen::net::crypto {

using Ed25519PublicKey = std::array<uint8_t, 32>;
using Ed25519Signature = std::array<uint8_t, 64>;

struct Ed25519KeyPair {
    SecretArray<32> seed;
    Ed25519PublicKey public_key{};
    SecretArray<64> secret_key;  // libsodium's form: seed then public key
};

// Throws std::invalid_argument when the seed is not 32 bytes.
Ed25519KeyPair ed25519_from_seed(ByteView seed);
Ed25519Signature ed25519_sign(const Ed25519KeyPair& keys, ByteView message);
// False for a key or signature of the wrong size, a non-canonical encoding, or a bad signature.
bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature);

}  // namespace vorblen::net::crypto
