/*
 * Turns an Ed25519 identity into GnuTLS credentials and reads a peer's key back out of the
 * certificates it presented. Both DER forms are a fixed prefix followed by 32 bytes, so encoding
 * is two copies and decoding is a comparison and a copy. The credential builders first check that
 * seed and public key match, then load the DER into GnuTLS, and hand the handle to a shared
 * TlsCredentials whose destructor frees it. Until that hand-over each failure path has to free the
 * handle itself before it throws.
 */
#include "vorblen_net/quic/tls_identity.h"

#include <algorithm>
#include <ctime>

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include "vorblen_net/net_error.h"

namespace vorblen::net::quic {
namespace {

// Borrows the bytes without copying, so they must outlive every use of the datum. The const_cast
// is there only because gnutls_datum_t has no const form; it is used for input alone.
gnutls_datum_t datum(ByteView bytes) {
    return {const_cast<unsigned char*>(bytes.data()), static_cast<unsigned int>(bytes.size())};
}

// Refuses an identity whose public key is not the one its seed gives: GnuTLS would sign with the
// seed's key and present the other, and every peer would refuse the handshake with less to go on.
void check_identity(const Ed25519Identity& identity) {
    const auto derived = crypto::ed25519_from_seed(identity.seed);
    if (derived.public_key != identity.public_key) throw NetError("key");
}

gnutls_certificate_credentials_t allocate_credentials() {
    gnutls_certificate_credentials_t credentials = nullptr;
    if (gnutls_certificate_allocate_credentials(&credentials) < 0) throw NetError("key");
    return credentials;
}

}  // namespace

std::array<uint8_t, kEd25519SpkiSize> ed25519_spki_der(const PublicKey& public_key) {
    std::array<uint8_t, kEd25519SpkiSize> der{};
    std::copy(kEd25519SpkiPrefix.begin(), kEd25519SpkiPrefix.end(), der.begin());
    std::copy(public_key.begin(), public_key.end(), der.begin() + kEd25519SpkiPrefix.size());
    return der;
}

// The result holds the seed in the clear after the prefix, which is why it is a SecretArray, like
// the seed itself, and not a plain array.
crypto::SecretArray<kEd25519Pkcs8Size> ed25519_pkcs8_der(const crypto::SecretArray<32>& seed) {
    crypto::SecretArray<kEd25519Pkcs8Size> der;
    std::copy(kEd25519Pkcs8Prefix.begin(), kEd25519Pkcs8Prefix.end(), der.begin());
    std::copy(seed.begin(), seed.end(), der.begin() + kEd25519Pkcs8Prefix.size());
    return der;
}

// Judges form only; whether the key is the expected one is left to the caller. The size is
// compared first, so the prefix comparison and the copy stay inside the 44 bytes: 12 of prefix,
// then 32 of key.
std::optional<PublicKey> peer_key_from_certificates(bool raw_public_key, std::span<const ByteView> certificates) {
    if (!raw_public_key || certificates.size() != 1) return std::nullopt;
    const ByteView certificate = certificates.front();
    if (certificate.size() != kEd25519SpkiSize ||
        !std::equal(kEd25519SpkiPrefix.begin(), kEd25519SpkiPrefix.end(), certificate.begin())) {
        return std::nullopt;
    }
    PublicKey key{};
    std::copy(certificate.begin() + kEd25519SpkiPrefix.size(), certificate.end(), key.begin());
    return key;
}

std::shared_ptr<const TlsCredentials> TlsCredentials::raw_public_key(const Ed25519Identity& identity) {
    check_identity(identity);
    const auto spki = ed25519_spki_der(identity.public_key);
    const auto pkcs8 = ed25519_pkcs8_der(identity.seed);
    gnutls_certificate_credentials_t credentials = allocate_credentials();
    // These datums point into `spki` and `pkcs8`, which therefore have to be named locals that
    // live until GnuTLS has loaded them.
    const gnutls_datum_t public_der = datum(spki);
    const gnutls_datum_t private_der = datum(pkcs8);
    if (gnutls_certificate_set_rawpk_key_mem(credentials, &public_der, &private_der, GNUTLS_X509_FMT_DER, nullptr, 0,
                                             nullptr, 0, 0) < 0) {
        // No TlsCredentials owns the handle yet, so it is freed here.
        gnutls_certificate_free_credentials(credentials);
        throw NetError("key");
    }
    // The constructor is private, so std::make_shared could not call it; the handle passes to the
    // new object.
    return std::shared_ptr<const TlsCredentials>(new TlsCredentials(credentials, false));
}

std::shared_ptr<const TlsCredentials> TlsCredentials::x509_for_testing(const Ed25519Identity& identity) {
    check_identity(identity);
    const auto pkcs8 = ed25519_pkcs8_der(identity.seed);
    const gnutls_datum_t private_der = datum(pkcs8);
    // All handles start as null, so the cleanup below can tell which were created whatever step
    // failed.
    gnutls_x509_privkey_t key = nullptr;
    gnutls_x509_crt_t certificate = nullptr;
    gnutls_certificate_credentials_t credentials = nullptr;
    // Each chain stops at its first failure and `ok` carries the result on, so no later step works
    // with a handle that was not set up.
    bool ok =
        gnutls_x509_privkey_init(&key) >= 0 &&
        gnutls_x509_privkey_import_pkcs8(key, &private_der, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN) >= 0 &&
        gnutls_x509_crt_init(&certificate) >= 0;
    const unsigned char serial[] = {1};
    const time_t now = std::time(nullptr);
    // The certificate is passed as its own issuer, which makes it self-signed. It is valid from an
    // hour ago, to allow for clocks that differ slightly, until a day from now: 25 hours in all.
    ok = ok && gnutls_x509_crt_set_version(certificate, 3) >= 0 &&
         gnutls_x509_crt_set_serial(certificate, serial, sizeof serial) >= 0 &&
         gnutls_x509_crt_set_activation_time(certificate, now - 3600) >= 0 &&
         gnutls_x509_crt_set_expiration_time(certificate, now + 86400) >= 0 &&
         gnutls_x509_crt_set_dn(certificate, "CN=test", nullptr) >= 0 &&
         gnutls_x509_crt_set_key(certificate, key) >= 0 &&
         gnutls_x509_crt_sign2(certificate, certificate, key, GNUTLS_DIG_SHA512, 0) >= 0;
    ok = ok && gnutls_certificate_allocate_credentials(&credentials) >= 0 &&
         gnutls_certificate_set_x509_key(credentials, &certificate, 1, key) >= 0;
    // Done on success too: the credentials keep their own copies of certificate and key.
    if (certificate) gnutls_x509_crt_deinit(certificate);
    if (key) gnutls_x509_privkey_deinit(key);
    if (!ok) {
        if (credentials) gnutls_certificate_free_credentials(credentials);
        throw NetError("key");
    }
    return std::shared_ptr<const TlsCredentials>(new TlsCredentials(credentials, true));
}

// Runs when the last shared reference goes. A GnuTLS session keeps only a pointer to the
// credentials, so whoever owns a session must hold a reference for as long as the session lives.
TlsCredentials::~TlsCredentials() {
    gnutls_certificate_free_credentials(credentials_);
}

}  // namespace vorblen::net::quic
