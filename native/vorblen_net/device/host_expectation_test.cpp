/*
 * Checks HostExpectation::accepts on real certificate bytes, without any TLS. The rows cross both
 * kinds with a good key, a certificate one byte too long and a chain with an intermediate, so they
 * show that Pairing relaxes the key comparison but not the form rule.
 */
#include "vorblen_net/device/host_expectation.h"

#include <gtest/gtest.h>

#include "vorblen_net/identity/raw_key_certificate.h"

namespace vorblen::net {
namespace {

// Bytes rise in steps of 3 from start: key_of(1) is 1, 4, 7 and so on, key_of(9) is 9, 12, 15, so
// the two differ in every byte.
crypto::Ed25519PublicKey key_of(uint8_t start) {
    crypto::Ed25519PublicKey key;
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(start + 3 * i);
    return key;
}

Bytes certificate_of(const crypto::Ed25519PublicKey& key) {
    const auto certificate = raw_key_certificate(key);
    return Bytes(certificate.begin(), certificate.end());
}

TEST(HostExpectation, PairingTakesAnyWellFormedKeyPinnedOnlyItsOwn) {
    const auto pinned_key = key_of(1);
    auto one_bit_off = pinned_key;
    // Byte 17 goes from 52 to 36, a single bit in the middle of the key, which a comparison of
    // only the first or last bytes would miss.
    one_bit_off[17] ^= 0x10;
    const Bytes pinned_certificate = certificate_of(pinned_key);
    // One zero byte after a valid certificate makes the 45-byte structure.
    const Bytes malformed = concat({pinned_certificate, Bytes{0}});

    struct Case {
        const char* name;
        HostExpectation expectation;
        Bytes end_entity;
        size_t intermediates;
        bool accepted;
    };
    const Case cases[] = {
        {"pairing, some key", HostExpectation::pairing(), certificate_of(key_of(9)), 0, true},
        {"pairing, the zero key", HostExpectation::pairing(), certificate_of({}), 0, true},
        {"pairing, 45-byte structure", HostExpectation::pairing(), malformed, 0, false},
        {"pairing, raw key plus an intermediate", HostExpectation::pairing(), pinned_certificate, 1, false},
        {"pinned, the pinned key", HostExpectation::pinned(pinned_key), pinned_certificate, 0, true},
        {"pinned, one bit off", HostExpectation::pinned(pinned_key), certificate_of(one_bit_off), 0, false},
        {"pinned, 45-byte structure", HostExpectation::pinned(pinned_key), malformed, 0, false},
        {"pinned, raw key plus an intermediate", HostExpectation::pinned(pinned_key), pinned_certificate, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expectation.accepts(c.end_entity, c.intermediates), c.accepted);
    }
}

}  // namespace
}  // namespace vorblen::net
