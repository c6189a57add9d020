/*
 * Checks the identity encodings against GnuTLS itself, the rule for a peer's certificate list
 * against one good and several bad lists, and the refusal of an identity whose halves do not
 * match. Every test starts from a fresh random identity, so none depends on a particular key
 * value.
 */
#include "vorblen_net/quic/tls_identity.h"

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gtest/gtest.h>

#include "vorblen_net/net_error.h"
#include "vorblen_net/quic/testing/quic_testing.h"

namespace vorblen::net::quic {
namespace {

// For Ed25519 GnuTLS gives the 32-byte public key as `x` and leaves `y` without data, so `x` alone
// can be compared with our key. GnuTLS allocates the output, so it is copied before being freed;
// freeing the null `y` does nothing.
Bytes raw_point(gnutls_pubkey_t key) {
    gnutls_ecc_curve_t curve;
    gnutls_datum_t x{}, y{};
    EXPECT_EQ(gnutls_pubkey_export_ecc_raw(key, &curve, &x, &y), 0);
    EXPECT_EQ(curve, GNUTLS_ECC_CURVE_ED25519);
    Bytes point(x.data, x.data + x.size);
    gnutls_free(x.data);
    gnutls_free(y.data);
    return point;
}

// GnuTLS's own DER readers must see our key in both forms we build.
TEST(TlsIdentity, DerFormsReadBackAsTheSameKeyInGnutls) {
    const auto identity = test::new_identity();
    const Bytes expected(identity.public_key.begin(), identity.public_key.end());

    const auto spki = ed25519_spki_der(identity.public_key);
    ASSERT_EQ(spki.size(), 44u);
    gnutls_pubkey_t from_spki;
    gnutls_pubkey_init(&from_spki);
    const gnutls_datum_t spki_datum{const_cast<unsigned char*>(spki.data()), static_cast<unsigned>(spki.size())};
    ASSERT_EQ(gnutls_pubkey_import(from_spki, &spki_datum, GNUTLS_X509_FMT_DER), 0);
    EXPECT_EQ(raw_point(from_spki), expected);
    gnutls_pubkey_deinit(from_spki);

    const auto pkcs8 = ed25519_pkcs8_der(identity.seed);
    gnutls_privkey_t private_key;
    gnutls_privkey_init(&private_key);
    const gnutls_datum_t pkcs8_datum{const_cast<unsigned char*>(pkcs8.data()), static_cast<unsigned>(pkcs8.size())};
    ASSERT_EQ(gnutls_privkey_import_x509_raw(private_key, &pkcs8_datum, GNUTLS_X509_FMT_DER, nullptr, 0), 0);
    // The PKCS#8 form holds only the seed, so GnuTLS has to compute the public key. A match shows
    // that it reads the seed as we do and derives the same key.
    gnutls_pubkey_t derived;
    gnutls_pubkey_init(&derived);
    ASSERT_EQ(gnutls_pubkey_import_privkey(derived, private_key, 0, 0), 0);
    EXPECT_EQ(raw_point(derived), expected);
    gnutls_pubkey_deinit(derived);
    gnutls_privkey_deinit(private_key);
}

TEST(TlsIdentity, OnlyOneRawEd25519KeyPassesTheCertificateFormRule) {
    const auto key = test::new_identity().public_key;
    const auto spki = ed25519_spki_der(key);
    const Bytes good(spki.begin(), spki.end());
    Bytes long_form = good;
    long_form.push_back(0);
    Bytes short_form(good.begin(), good.end() - 1);
    // Still 44 bytes long, so only the prefix comparison can refuse it.
    Bytes other_algorithm = good;
    other_algorithm[8] = 0x71;  // 1.3.101.113: Ed448
    struct Case {
        const char* name;
        bool raw;
        std::vector<Bytes> chain;
        bool accepted;
    };
    // The refused rows each break one condition of the accepted first row: the type, the length,
    // the algorithm or the count. In the row with two entries both are good keys, so it is the
    // count alone that refuses them.
    const Case cases[] = {
        {"one raw key", true, {good}, true},
        {"the same bytes as X.509", false, {good}, false},
        {"45-byte key structure", true, {long_form}, false},
        {"43 bytes", true, {short_form}, false},
        {"another algorithm", true, {other_algorithm}, false},
        {"raw key plus an intermediate", true, {good, good}, false},
        {"nothing presented", true, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The views point into the case's own chain, which outlives them.
        std::vector<ByteView> views(c.chain.begin(), c.chain.end());
        const auto found = peer_key_from_certificates(c.raw, views);
        EXPECT_EQ(found.has_value(), c.accepted);
        if (found) {
            EXPECT_EQ(*found, key);
        }
    }
}

TEST(TlsIdentity, AnIdentityWhosePublicKeyIsNotItsSeedsIsRefused) {
    auto identity = test::new_identity();
    // Shows that the untouched identity loads, so the refusal below can come only from the changed
    // bit.
    EXPECT_NO_THROW(TlsCredentials::raw_public_key(identity));
    // One flipped bit is enough, since the key is compared whole with the one derived from the
    // seed.
    identity.public_key[31] ^= 1;
    try {
        TlsCredentials::raw_public_key(identity);
        // Reached only when nothing was thrown; without it the test would pass silently.
        ADD_FAILURE() << "accepted";
    } catch (const NetError& error) {
        // The error is made without a detail, so its text ends at the colon.
        EXPECT_EQ(error.text(), "key:");
    }
}

}  // namespace
}  // namespace vorblen::net::quic
