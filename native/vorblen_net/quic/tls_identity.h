// An Ed25519 identity as the TLS layer takes it (seed and public key, so that this layer does
// not depend on the identity document's parser), the TLS credential made from it, and the
// certificate form rule that both sides apply to the peer's certificates: exactly one
// certificate, the 44-byte DER SubjectPublicKeyInfo of an Ed25519 key (RFC 7250, RFC 8410).
//
// Credentials are immutable once built and shared by reference count between the connections
// that present them; GnuTLS reads them from any thread. The DER forms are built here because the
// identity never exists as a file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "vorblen_net/bytes.h"
#include "vorblen_net/crypto/ed25519.h"
#include "vorblen_net/crypto/secret.h"

struct gnutls_certificate_credentials_st;

namespace vorblen::net::quic {

// Fixed by RFC 8410: SEQUENCE { SEQUENCE { OID 1.3.101.112 }, BIT STRING of 33 bytes }.
inline constexpr std::array<uint8_t, 12> kEd25519SpkiPrefix = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                                               0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
inline constexpr size_t kEd25519SpkiSize = kEd25519SpkiPrefix.size() + 32;
// PKCS#8 version 1 (RFC 5208) of an Ed25519 seed, without the public key.
inline constexpr std::array<uint8_t, 16> kEd25519Pkcs8Prefix = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                                                0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
inline constexpr size_t kEd25519Pkcs8Size = kEd25519Pkcs8Prefix.size() + 32;

using PublicKey = crypto::Ed25519PublicKey;

struct Ed25519Identity {
    crypto::SecretArray<32> seed;
    PublicKey public_key{};
};

std::array<uint8_t, kEd25519SpkiSize> ed25519_spki_der(const PublicKey& public_key);
crypto::SecretArray<kEd25519Pkcs8Size> ed25519_pkcs8_der(const crypto::SecretArray<32>& seed);

// The key of a peer that presented `certificates`: only a raw public key certificate list of one
// 44-byte Ed25519 SubjectPublicKeyInfo passes. An X.509 list never does, whatever its content.
std::optional<PublicKey> peer_key_from_certificates(bool raw_public_key, std::span<const ByteView> certificates);

class TlsCredentials {
public:
    // The raw-public-key credential of an identity. Throws NetError("key") when the public key
    // is not the seed's or GnuTLS does not load the key.
    static std::shared_ptr<const TlsCredentials> raw_public_key(const Ed25519Identity& identity);
    // A self-signed X.509 certificate of the same key, for tests of a peer that offers one.
    static std::shared_ptr<const TlsCredentials> x509_for_testing(const Ed25519Identity& identity);

    ~TlsCredentials();
    TlsCredentials(const TlsCredentials&) = delete;
    TlsCredentials& operator=(const TlsCredentials&) = delete;

    gnutls_certificate_credentials_st* native() const { return credentials_; }
    bool x509() const { return x509_; }

private:
    TlsCredentials(gnutls_certificate_credentials_st* credentials, bool x509)
        : credentials_(credentials), x509_(x509) {}

    gnutls_certificate_credentials_st* credentials_;
    bool x509_;
};

}  // namespace vorblen::net::quic
