// How a device dials its host: the QUIC client configuration of one connection attempt and the
// client endpoint that carries it. Every attempt gets a fresh endpoint on its own UDP socket
// (through the veil on the remote route), so closing one connection never disturbs another.
//
// The host's certificate is checked against the HostExpectation only: no authority, no name and
// no time check. Pairing accepts any well-formed raw key; the pairing transcript authenticates it.
// Coroutines run on any executor of the "vorblen-net" runtime; the results are shared handles.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include <asio/awaitable.hpp>

#include "vorblen_net/device/host_expectation.h"
#include "vorblen_net/identity/identity_key.h"
#include "vorblen_net/messages/link_protocol.h"
#include "vorblen_net/quic/connection.h"
#include "vorblen_net/quic/endpoint.h"
#include "vorblen_net/quic/quic_config.h"
#include "vorblen_net/remote/ticket/ticket_keys.h"

namespace vorblen::net {

// The TLS server name of the home route; the remote route names the target's IP address instead.
inline constexpr std::string_view kHomeServerName = "vorblen";

// Values we chose.
inline constexpr std::chrono::seconds kDeviceKeepAlive{10};
inline constexpr std::chrono::seconds kPinnedHandshakeLimit{10};
inline constexpr std::chrono::seconds kPairingHandshakeLimit{45};

// The configuration of one attempt; the server name is the dialer's to set. Builds nothing that
// can fail: an identity that TLS cannot load fails the connect ("key").
quic::ClientConfig device_dial(const IdentityKey& identity, const HostExpectation& expectation, bool veil);

struct ClientLink {
    quic::Endpoint endpoint;
    quic::Connection connection;
};

// A new endpoint for the target's address family and a completed QUIC and TLS handshake with the
// host. With a veil ticket every datagram goes through the veil keyed from it. NetError("io")
// when the socket cannot be made; "connect" with the transport's description when the handshake
// fails ("timed out" after 10 s, 45 s with Pairing); "key" or "tls" from the TLS set-up.
asio::awaitable<ClientLink> build_client_endpoint(quic::Address target, IdentityKey identity,
                                                  std::optional<RemoteKey> veil_ticket, HostExpectation expectation);

}  // namespace vorblen::net
