/*
 * Makes one live QUIC connection from an identity, a host expectation and an optional veil ticket.
 * device_dial only fills in a config; build_client_endpoint binds the socket, adds the server name
 * and awaits the connect. Whether a ticket is present decides the socket wrapper, the ALPN, the
 * payload limit and the server name together, so the two routes never mix their settings.
 */
#include "vorblen_net/device/device_dial.h"

#include <algorithm>

#include "vorblen_net/net_error.h"
#include "vorblen_net/remote/veil/ticket_veil.h"
#include "vorblen_net/remote/veil/veil_socket.h"
#include "vorblen_net/runtime/runtime.h"

namespace vorblen::net {

quic::ClientConfig device_dial(const IdentityKey& identity, const HostExpectation& expectation, bool veil) {
    quic::ClientConfig config;
    const ByteView seed = identity.seed();
    std::copy(seed.begin(), seed.end(), config.identity.seed.begin());
    config.identity.public_key = identity.public_key();
    config.alpn = {std::string(veil ? kRemoteAlpn : kHomeAlpn)};
    // Captures the expectation by value, because the config and this callback outlive the caller's
    // reference.
    config.accept_peer_key = [expectation](const quic::PublicKey& key) {
        // The quic layer has applied the certificate form rule already; what is left is the pin.
        return expectation.kind == HostExpectation::Kind::Pairing || key == expectation.key;
    };
    config.transport.keep_alive = kDeviceKeepAlive;
    config.transport.idle_timeout = quic::kIdleTimeout;
    config.transport.handshake_timeout =
        expectation.kind == HostExpectation::Kind::Pairing ? kPairingHandshakeLimit : kPinnedHandshakeLimit;
    config.transport.max_udp_payload_size = veil ? quic::kVeilMaxUdpPayloadSize : quic::kHomeMaxUdpPayloadSize;
    return config;
}

asio::awaitable<ClientLink> build_client_endpoint(quic::Address target, IdentityKey identity,
                                                  std::optional<RemoteKey> veil_ticket, HostExpectation expectation) {
    // The wildcard address must be of the target's family, since an IPv4 socket cannot send to an
    // IPv6 peer. Port 0 lets the system pick a free one.
    const quic::Address local = target.address().is_v6() ? quic::Address(asio::ip::address_v6::any(), 0)
                                                         : quic::Address(asio::ip::address_v4::any(), 0);
    const auto executor = net_runtime().executor();
    std::shared_ptr<quic::DatagramSocket> socket = quic::UdpDatagramSocket::bind(executor, local);
    // The veil wraps the bound socket behind the same interface, so the endpoint below is built
    // alike on both routes.
    if (veil_ticket) socket = std::make_shared<VeilSocket>(socket, std::make_shared<TicketVeil>(*veil_ticket));

    quic::ClientConfig config = device_dial(identity, expectation, veil_ticket.has_value());
    config.server_name = veil_ticket ? target.address().to_string() : std::string(kHomeServerName);

    ClientLink link;
    link.endpoint = quic::Endpoint::client(executor, socket);
    link.connection = co_await link.endpoint.connect(target, std::move(config));
    co_return link;
}

}  // namespace vorblen::net
