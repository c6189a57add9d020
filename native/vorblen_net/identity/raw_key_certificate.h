// The only certificate either side of the link presents or accepts: the 44-byte DER
// SubjectPublicKeyInfo of an Ed25519 key (RFC 7250 raw public key, RFC 8410). These are the
// checks on a peer's certificates that need no TLS session; pure and thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "vorblen_net/bytes.h"
#include "vorblen_net/crypto/ed25519.h"

namespace vorblen::net {

// Fixed by RFC 8410: SEQUENCE { SEQUENCE { OID 1.3.101.112 }, BIT STRING of 33, no unused bits }.
inline constexpr std::array<uint8_t, 12> kRawKeyCertificatePrefix = {0x30, 0x2A, 0x30, 0x05, 0x06, 0x03,
                                                                     0x2B, 0x65, 0x70, 0x03, 0x21, 0x00};
inline constexpr size_t kRawKeyCertificateSize = kRawKeyCertificatePrefix.size() + 32;

using RawKeyCertificate = std::array<uint8_t, kRawKeyCertificateSize>;

RawKeyCertificate raw_key_certificate(const crypto::Ed25519PublicKey& public_key);

// The key of a certificate that is exactly 44 bytes and begins with the prefix; else nothing.
// The key bytes are not checked to be a point: the TLS handshake signature proves the key.
std::optional<crypto::Ed25519PublicKey> raw_key_of_certificate(ByteView certificate);

// The certificate form rule that both verifiers apply: no intermediate certificates, and an
// end-entity certificate of the raw-key form. The key, or nothing.
std::optional<crypto::Ed25519PublicKey> raw_key_of_chain(ByteView end_entity, size_t intermediate_count);

// The key a peer presented, from the certificate list its handshake recorded: the first
// certificate must have the raw-key form. Throws NetError("protocol") for an empty list or a
// malformed first certificate.
crypto::Ed25519PublicKey peer_key_of_certificates(std::span<const ByteView> certificates);

}  // namespace vorblen::net
