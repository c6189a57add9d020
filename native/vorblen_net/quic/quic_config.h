// What QUIC endpoints and connections are configured with. The defaults are the link's: a
// 120-second idle timeout, at most 16 bidirectional streams that the peer may have open at once
// and no unidirectional ones, path MTU discovery capped at 1452 bytes (1420 under the veil).
// Keep-alive is the client's choice (devices send one every 10 seconds; hosts send none).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vorblen_net/quic/tls_identity.h"

namespace vorblen::net::quic {

// Values the wire fixes.
inline constexpr uint32_t kQuicVersion1 = 0x00000001;

// Values we chose.
inline constexpr size_t kHomeMaxUdpPayloadSize = 1452;
inline constexpr size_t kVeilMaxUdpPayloadSize = 1420;
inline constexpr uint64_t kMaxConcurrentStreams = 16;
inline constexpr std::chrono::milliseconds kIdleTimeout{120'000};
inline constexpr std::chrono::milliseconds kHandshakeTimeout{10'000};

// Decides whether a peer that presented this raw public key may complete the handshake: the
// pinned-key or any-key expectation of a client, the admission rule of a server. Runs on the
// connection's strand inside the handshake; must not block or throw.
using PeerKeyCheck = std::function<bool(const PublicKey& key)>;

struct TransportConfig {
    std::chrono::milliseconds idle_timeout = kIdleTimeout;
    std::chrono::milliseconds keep_alive{0};  // zero: send none
    std::chrono::milliseconds handshake_timeout = kHandshakeTimeout;
    // Upper bound of path MTU discovery: no datagram we send is larger.
    size_t max_udp_payload_size = kHomeMaxUdpPayloadSize;
    uint64_t max_concurrent_streams = kMaxConcurrentStreams;
    // Receive windows: what the peer may send before we read. They start at the first value and
    // grow up to the second while the application keeps reading, and they bound what a peer that
    // we do not read from can make us buffer.
    uint64_t stream_window = 1 << 20;
    uint64_t max_stream_window = 8 << 20;
    uint64_t connection_window = 2 << 20;
    uint64_t max_connection_window = 16 << 20;
    // Unacknowledged data a stream's writer may have queued before a write waits.
    uint64_t send_buffer = 4 << 20;
};

struct ClientConfig {
    Ed25519Identity identity;
    std::vector<std::string> alpn;  // offered in this order; the server's choice must be one
    std::string server_name;        // sent as the TLS server name
    PeerKeyCheck accept_peer_key;
    TransportConfig transport;
    bool offer_x509_for_testing = false;  // present a self-signed X.509 certificate instead
};

struct ServerConfig {
    Ed25519Identity identity;
    std::vector<std::string> alpn;  // accepted protocols
    PeerKeyCheck accept_peer_key;   // the admission rule
    TransportConfig transport;
};

}  // namespace vorblen::net::quic
