// A device's connection to its paired host. connect_device dials one address: a client endpoint of
// its own, QUIC with TLS 1.3 and the pinned host key, then the session handshake under a limit of
// 10 seconds. connect_first races up to eight addresses of the remote route through the veil and
// keeps the first that completes. What they hand out, DeviceSession, is immutable and shared
// without locks by the handle and every call or chat running on it; it goes, and its endpoint
// and connection with it, when the last holder lets go.
//
// Not done here: parsing address texts (the bridge parses them and passes socket addresses),
// retrying, reconnecting. Coroutines run on the "vorblen-net" runtime; the accessors of
// DeviceConnection only read and may run on any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "vorblen_net/device/device_dial.h"
#include "vorblen_net/device/kem_handshake.h"
#include "vorblen_net/identity/identity_key.h"
#include "vorblen_net/quic/connection.h"
#include "vorblen_net/quic/endpoint.h"
#include "vorblen_net/seal/channel_keys.h"

namespace vorblen::net {

// Values we chose.
inline constexpr std::chrono::seconds kSessionHandshakeLimit{10};
inline constexpr size_t kMaxRaceAttempts = 8;
inline constexpr std::chrono::milliseconds kRaceStagger{250};

struct DeviceSession {
    quic::Endpoint endpoint;
    quic::Connection connection;
    std::shared_ptr<const ChannelKeys> keys;
};

// The dial of one address. NetError as the dialer and the session handshake give them; a session
// handshake that fails or takes longer than 10 s ("connect", "timed out") closes the connection
// with "bye" first.
asio::awaitable<std::shared_ptr<const DeviceSession>> connect_device(quic::Address target, IdentityKey identity,
                                                                     crypto::Ed25519PublicKey host_key,
                                                                     TicketUse ticket_use);

class DeviceConnection {
public:
    DeviceConnection() = default;  // an empty handle, only to be assigned to
    DeviceConnection(quic::Address address, std::shared_ptr<const DeviceSession> session)
        : address_(address), session_(std::move(session)) {}

    const quic::Address& address() const { return address_; }
    // Dotted IPv4 or bracketed compressed IPv6 with "%scope" when the scope id is not 0, a colon,
    // the port.
    std::string address_text() const;
    // 2: TLS and the post-quantum layer; 3 with the ticket layer.
    uint8_t layers() const;
    // Whole milliseconds of the round-trip estimate, saturated at 4294967295; the last estimate
    // once the connection is closed.
    uint32_t rtt_ms() const;
    bool is_closed() const;
    const std::shared_ptr<const DeviceSession>& session() const { return session_; }

private:
    quic::Address address_;
    std::shared_ptr<const DeviceSession> session_;
};

// The home route: one address, the caller's ticket offered but not required, no veil.
asio::awaitable<DeviceConnection> device_connect(quic::Address target, IdentityKey identity,
                                                 crypto::Ed25519PublicKey host_key, std::optional<RemoteKey> ticket);

// The remote route: the first eight addresses, attempt i starting i × 250 ms after the first,
// each through the veil with the ticket required. The first success wins and the other attempts
// are cancelled. When all fail: the earliest refusal, else the failure that arrived last;
// ("connect", "no address to try") for an empty list.
asio::awaitable<DeviceConnection> device_connect_first(std::vector<quic::Address> targets, IdentityKey identity,
                                                       crypto::Ed25519PublicKey host_key, RemoteKey ticket);

// Closes with code 0 "bye" and waits until the endpoint has no connection left. Never fails;
// closing a closed connection only waits.
asio::awaitable<void> device_close(std::shared_ptr<const DeviceSession> session);

// The round-trip estimate in whole milliseconds, saturated at 4294967295.
uint32_t rtt_milliseconds(std::chrono::nanoseconds rtt);

}  // namespace vorblen::net
