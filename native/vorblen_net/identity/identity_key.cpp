/*
 * Turns a seed into the fixed 83-byte document and back. Writing and reading use the same header
 * bytes and offsets, so the two cannot drift apart. Reading derives the public key from the seed
 * again and compares it with the one carried, and failures on either path surface as
 * NetError("key").
 */
#include "vorblen_net/identity/identity_key.h"

#include <algorithm>

#include "vorblen_net/crypto/random.h"
#include "vorblen_net/net_error.h"

namespace vorblen::net {
namespace {

// The DER around the seed and the public key: SEQUENCE of 81 bytes, version 1, algorithm
// Ed25519 (1.3.101.112), privateKey OCTET STRING { OCTET STRING of 32 }, then publicKey
// [1] IMPLICIT BIT STRING of 33 bytes with no unused bits.
constexpr std::array<uint8_t, 16> kHead = {0x30, 0x51, 0x02, 0x01, 0x01, 0x30, 0x05, 0x06,
                                           0x03, 0x2B, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
constexpr std::array<uint8_t, 3> kPublicKeyHead = {0x81, 0x21, 0x00};
constexpr size_t kSeedOffset = kHead.size();
constexpr size_t kPublicKeyHeadOffset = kSeedOffset + 32;
constexpr size_t kPublicKeyOffset = kPublicKeyHeadOffset + kPublicKeyHead.size();
// The parts add up as 16 + 32 + 3 + 32 = 83, with the seed at 16, the second header at 48 and the
// public key at 51.
static_assert(kPublicKeyOffset + 32 == kIdentityDocumentSize);

IdentityDocument encode(const crypto::Ed25519KeyPair& keys) {
    IdentityDocument document;
    std::copy(kHead.begin(), kHead.end(), document.begin());
    std::copy(keys.seed.begin(), keys.seed.end(), document.begin() + kSeedOffset);
    std::copy(kPublicKeyHead.begin(), kPublicKeyHead.end(), document.begin() + kPublicKeyHeadOffset);
    std::copy(keys.public_key.begin(), keys.public_key.end(), document.begin() + kPublicKeyOffset);
    return document;
}

}  // namespace

IdentityKey::IdentityKey(const IdentityDocument& document, const crypto::Ed25519PublicKey& public_key)
    : document_(document), public_key_(public_key) {}

// A view into this object's document, valid only while the IdentityKey lives.
ByteView IdentityKey::seed() const {
    return ByteView(document_).subspan(kSeedOffset, 32);
}

IdentityKeys generate_identity() {
    crypto::SecretArray<32> seed;
    try {
        crypto::fill_random(seed);
    } catch (const NetError&) {
        throw NetError("key");
    }
    const auto keys = crypto::ed25519_from_seed(seed);
    IdentityKeys out;
    out.secret_key = encode(keys);
    out.public_key = keys.public_key;
    return out;
}

IdentityKey identity_from_pkcs8(ByteView document) {
    // The size is tested first because the comparisons and the subspan below read at fixed
    // offsets.
    if (document.size() != kIdentityDocumentSize || !std::equal(kHead.begin(), kHead.end(), document.begin()) ||
        !std::equal(kPublicKeyHead.begin(), kPublicKeyHead.end(), document.begin() + kPublicKeyHeadOffset)) {
        throw NetError("key");
    }
    const auto keys = crypto::ed25519_from_seed(document.subspan(kSeedOffset, 32));
    // Public values: an ordinary comparison serves.
    if (!std::equal(keys.public_key.begin(), keys.public_key.end(), document.begin() + kPublicKeyOffset)) {
        throw NetError("key");
    }
    // Encoding again yields the input byte for byte, as both headers, the seed and the public key
    // have all been matched by now.
    return IdentityKey(encode(keys), keys.public_key);
}

// Runs the full check, so a document with a mismatched key throws here too.
crypto::Ed25519PublicKey identity_public_key(ByteView document) {
    return identity_from_pkcs8(document).public_key();
}

}  // namespace vorblen::net
