// Why a connection ended, as the connection records it when it leaves the open states: who
// closed it, how, and a text for people. Texts carry the words the application looks for:
// "timed out" for timeouts, "handshake" for failed handshakes (with "certificate" when our
// verifier refused the peer's key), "crypto" for failures inside the TLS layer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vorblen::net::quic {

enum class CloseKind {
    Application,       // closed with an application error code, by either side
    Transport,         // a transport error code, by either side; TLS alerts are 0x100 + alert
    IdleTimeout,       // no packet within the idle timeout
    HandshakeTimeout,  // the handshake did not finish in time
    StatelessReset,    // the peer no longer knows the connection
};

struct CloseReason {
    CloseKind kind = CloseKind::Application;
    bool by_peer = false;
    uint64_t code = 0;
    std::string reason;       // the reason phrase that travelled (at most 1024 bytes)
    std::string description;  // the text for people

    static CloseReason local_application(uint64_t code, std::string reason);
    static CloseReason peer_application(uint64_t code, std::string reason);
    static CloseReason peer_transport(uint64_t code, std::string reason);
    // A failure found here that ends the connection with a transport error code.
    static CloseReason local_transport(uint64_t code, std::string description);
    static CloseReason timeout(CloseKind kind);
    static CloseReason stateless_reset();
};

// The TLS alert inside a transport error code, if it is one.
std::optional<uint8_t> tls_alert_of(uint64_t transport_code);

}  // namespace vorblen::net::quic
