/*
 * Sets up GnuTLS sessions for ngtcp2's QUIC handshake and reads results out of them: exported key
 * material, the agreed protocol and the peer's certificates. Setup goes in steps, each passed
 * through one helper that frees the half-built session and throws when a step fails, so a caller
 * gets either a complete session or an exception. The session only points to the credentials and
 * to the connection reference, so both must outlive it. The readers copy what they find, and their
 * results stay valid after the session is gone.
 */
#include "vorblen_net/quic/tls_session.h"

#include <string>

#include <asio/ip/address.hpp>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "vorblen_net/net_error.h"

namespace vorblen::net::quic {
namespace {

bool is_ip_literal(const std::string& name) {
    std::error_code error;
    (void)asio::ip::make_address(name, error);
    return !error;
}

// %DISABLE_TLS13_COMPAT_MODE: QUIC forbids the legacy session id (RFC 9001 section 8.4).
// Ed25519 is the only signature scheme either side can use with its key.
constexpr const char* kPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CTYPE-ALL:+CTYPE-SRV-RAWPK:+CTYPE-CLI-RAWPK:"
    "-SIGN-ALL:+SIGN-EDDSA-ED25519";
// A client that presents an X.509 certificate instead, for tests only.
constexpr const char* kX509ClientPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CTYPE-ALL:+CTYPE-SRV-RAWPK:+CTYPE-CLI-X509:"
    "-SIGN-ALL:+SIGN-EDDSA-ED25519";

// Replaces GnuTLS's own handler, which writes the session secrets to the file named by the
// SSLKEYLOGFILE environment variable. Returning 0 reports success.
int discard_key_log(gnutls_session_t, const char*, const gnutls_datum_t*) {
    return 0;
}

// Frees the session before throwing, because the caller holds it as a bare pointer that nothing
// else would release. GnuTLS errors are negative; zero and above pass.
void check(int rv, const char* step, gnutls_session_t session) {
    if (rv >= 0) return;
    if (session) gnutls_deinit(session);
    throw NetError("tls", std::string(step) + ": " + gnutls_strerror(rv));
}

}  // namespace

gnutls_session_t new_tls_session(const TlsSessionSetup& setup, ngtcp2_crypto_conn_ref* conn_ref) {
    // Raw public keys are off in GnuTLS unless enabled here, even if the priority string names
    // them. QUIC does not use the EndOfEarlyData message, and with tickets off no session
    // resumption is offered.
    unsigned flags = GNUTLS_ENABLE_RAWPK | GNUTLS_NO_END_OF_EARLY_DATA | GNUTLS_NO_TICKETS;
    flags |= setup.server ? (GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET) : GNUTLS_CLIENT;
    gnutls_session_t session = nullptr;
    check(gnutls_init(&session, flags), "init", nullptr);
    gnutls_session_set_keylog_function(session, discard_key_log);
    const bool x509 = setup.credentials->x509();
    check(gnutls_priority_set_direct(session, x509 ? kX509ClientPriority : kPriority, nullptr), "priority", session);
    if (setup.server) {
        // The ngtcp2 helper reports failure without a GnuTLS code, so it is mapped to one that
        // check() can turn into text.
        check(ngtcp2_crypto_gnutls_configure_server_session(session) == 0 ? 0 : GNUTLS_E_INTERNAL_ERROR, "quic",
              session);
    } else {
        check(ngtcp2_crypto_gnutls_configure_client_session(session) == 0 ? 0 : GNUTLS_E_INTERNAL_ERROR, "quic",
              session);
    }
    // ngtcp2's callbacks find their connection through this pointer, so it has to be in place
    // before the handshake starts.
    gnutls_session_set_ptr(session, conn_ref);
    check(gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, setup.credentials->native()), "credentials", session);
    gnutls_session_set_verify_function(session, setup.verify);
    // A server does not ask for a client certificate by default. Requiring one makes the handshake
    // fail for a client that presents none.
    if (setup.server) gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUIRE);
    // The datums borrow the names in `setup.alpn`, which stay alive through the call below. The
    // mandatory flag ends the handshake when the two sides share no protocol, instead of going on
    // without one.
    std::vector<gnutls_datum_t> protocols;
    for (const auto& name : setup.alpn) {
        protocols.push_back(
            {reinterpret_cast<unsigned char*>(const_cast<char*>(name.data())), static_cast<unsigned int>(name.size())});
    }
    check(gnutls_alpn_set_protocols(session, protocols.data(), static_cast<unsigned>(protocols.size()),
                                    GNUTLS_ALPN_MANDATORY),
          "alpn", session);
    // An address is no host name: it never goes into the server name extension, which takes only
    // DNS names and which a server may refuse otherwise.
    if (!setup.server && !setup.server_name.empty() && !is_ip_literal(setup.server_name)) {
        check(gnutls_server_name_set(session, GNUTLS_NAME_DNS, setup.server_name.data(), setup.server_name.size()),
              "server name", session);
    }
    return session;
}

// Exports without a context value. Both ends of a connection get the same bytes for the same label
// and length, so the two sides have to agree on both.
Bytes tls_export(gnutls_session_t session, std::string_view label, size_t length) {
    Bytes out(length);
    const int rv = gnutls_prf_rfc5705(session, label.size(), label.data(), 0, nullptr, length,
                                      reinterpret_cast<char*>(out.data()));
    if (rv < 0) throw NetError("tls", std::string("exporter: ") + gnutls_strerror(rv));
    return out;
}

// The datum points into the session, so the name is copied. Nothing is returned while no protocol
// has been agreed.
std::optional<std::string> tls_selected_alpn(gnutls_session_t session) {
    gnutls_datum_t protocol{};
    if (gnutls_alpn_get_selected_protocol(session, &protocol) < 0 || protocol.size == 0) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(protocol.data), protocol.size);
}

// GnuTLS owns the list and returns null when the peer has presented nothing; the result is then an
// empty list, which peer_key_from_certificates refuses. The type is recorded beside the bytes
// because the same bytes count only as a raw public key.
PeerCertificates tls_peer_certificates(gnutls_session_t session) {
    PeerCertificates peer;
    peer.raw_public_key = gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) == GNUTLS_CRT_RAWPK;
    unsigned count = 0;
    const gnutls_datum_t* list = gnutls_certificate_get_peers(session, &count);
    for (unsigned i = 0; list && i < count; ++i)
        peer.certificates.emplace_back(list[i].data, list[i].data + list[i].size);
    return peer;
}

}  // namespace vorblen::net::quic
