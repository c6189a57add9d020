// Identities: Ed25519 key pairs that the application keeps as 83-byte PKCS#8 version 2
// documents (RFC 5958 OneAsymmetricKey with the public key, RFC 8410) and hands in for each
// operation. Nothing here stores them. Pure apart from the random seed; thread-safe.
//
// Only the one DER layout that an Ed25519 key with its public key and no attributes has is
// read; anything else, PKCS#8 version 1 included, is refused with "key:".
#pragma once

#include <array>
#include <cstdint>

#include "vorblen_net/bytes.h"
#include "vorblen_net/crypto/ed25519.h"
#include "vorblen_net/crypto/secret.h"

namespace vorblen::net {

inline constexpr size_t kIdentityDocumentSize = 83;

using IdentityDocument = crypto::SecretArray<kIdentityDocumentSize>;

// A parsed identity: the document (wiped when this goes) and its checked public key.
class IdentityKey {
public:
    IdentityKey(const IdentityDocument& document, const crypto::Ed25519PublicKey& public_key);

    ByteView document() const { return document_; }
    const crypto::Ed25519PublicKey& public_key() const { return public_key_; }
    // The 32-byte private seed inside the document, for whoever builds a signing key from it.
    ByteView seed() const;

private:
    IdentityDocument document_;
    crypto::Ed25519PublicKey public_key_;
};

// What generate_identity returns to the application.
struct IdentityKeys {
    IdentityDocument secret_key;
    crypto::Ed25519PublicKey public_key{};
};

// A new identity from a fresh 32-byte seed. Throws NetError("key") when the random source fails.
IdentityKeys generate_identity();

// Accepts exactly the 83-byte layout, and only when its public key is the one its seed derives.
// Throws NetError("key") otherwise.
IdentityKey identity_from_pkcs8(ByteView document);

crypto::Ed25519PublicKey identity_public_key(ByteView document);

}  // namespace vorblen::net
