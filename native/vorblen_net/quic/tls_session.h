// The GnuTLS session of one QUIC connection: TLS 1.3 only, Ed25519 raw public keys on both
// sides, no session tickets (so no resumption and no 0-RTT: every connection makes a full
// handshake and its verifier runs every time), the ALPN list, and a key-log function that
// discards the secrets so that SSLKEYLOGFILE never writes them anywhere.
//
// Internal to the QUIC layer. A session is used only on its connection's strand.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "vorblen_net/bytes.h"
#include "vorblen_net/quic/tls_identity.h"

namespace vorblen::net::quic {

struct TlsSessionSetup {
    bool server = false;
    const TlsCredentials* credentials = nullptr;
    std::vector<std::string> alpn;  // the server accepts any; the client offers them all
    std::string server_name;        // client only; empty sends none
    gnutls_certificate_verify_function* verify = nullptr;
};

// Throws NetError("tls", GnuTLS's description) when GnuTLS refuses a step.
gnutls_session_t new_tls_session(const TlsSessionSetup& setup, ngtcp2_crypto_conn_ref* conn_ref);

// RFC 5705 / RFC 8446 section 7.5 exporter with an empty context. NetError("tls") on failure.
Bytes tls_export(gnutls_session_t session, std::string_view label, size_t length);

std::optional<std::string> tls_selected_alpn(gnutls_session_t session);

struct PeerCertificates {
    bool raw_public_key = false;
    std::vector<Bytes> certificates;
};
PeerCertificates tls_peer_certificates(gnutls_session_t session);

}  // namespace vorblen::net::quic
