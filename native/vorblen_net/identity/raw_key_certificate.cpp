/*
 * Converts between an Ed25519 key and its certificate by comparing and copying bytes, without
 * parsing DER. Both reading paths, for a chain and for a recorded list, go through
 * raw_key_of_certificate, so the form is checked in one place.
 */
#include "vorblen_net/identity/raw_key_certificate.h"

#include <algorithm>

#include "vorblen_net/net_error.h"

namespace vorblen::net {

RawKeyCertificate raw_key_certificate(const crypto::Ed25519PublicKey& public_key) {
    RawKeyCertificate out{};
    auto at = std::copy(kRawKeyCertificatePrefix.begin(), kRawKeyCertificatePrefix.end(), out.begin());
    std::copy(public_key.begin(), public_key.end(), at);
    return out;
}

std::optional<crypto::Ed25519PublicKey> raw_key_of_certificate(ByteView certificate) {
    // The size test must come first: std::equal reads 12 bytes from the certificate without
    // checking its end.
    if (certificate.size() != kRawKeyCertificateSize ||
        !std::equal(kRawKeyCertificatePrefix.begin(), kRawKeyCertificatePrefix.end(), certificate.begin())) {
        return std::nullopt;
    }
    crypto::Ed25519PublicKey key;
    // Exactly 44 - 12 = 32 bytes remain, which fill the key.
    std::copy(certificate.begin() + kRawKeyCertificatePrefix.size(), certificate.end(), key.begin());
    return key;
}

std::optional<crypto::Ed25519PublicKey> raw_key_of_chain(ByteView end_entity, size_t intermediate_count) {
    if (intermediate_count != 0) return std::nullopt;
    return raw_key_of_certificate(end_entity);
}

crypto::Ed25519PublicKey peer_key_of_certificates(std::span<const ByteView> certificates) {
    if (certificates.empty()) throw NetError("protocol");
    const auto key = raw_key_of_certificate(certificates.front());
    if (!key) throw NetError("protocol");
    return *key;
}

}  // namespace vorblen::net
