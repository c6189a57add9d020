// The host computer's listening side of the device link: a QUIC endpoint on the link port (and,
// with remote access, usually a second one on the same port over IPv6, both behind the veil),
// TLS 1.3 with raw public keys that admits only known device keys unless the pairing window is
// open, the pairing window itself, the live device connections, and one task per stream that a
// device opens. Chats, calls and pairings reach the application as HostEvent values.
//
// Guarantees: the admitted set is one set, shared with the TLS verifier, the stream handlers,
// the online list and the veil; removing a key closes that device's connections ("removed").
// After host_shutdown the port is normally free again when it returns.
// Not guaranteed: delivery of events once the event queue's receiving end is gone.
//
// All tasks run on the executor the server was started on ("vorblen-net" in production). The
// synchronous operations below may be called from any thread; each takes short locks only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "vorblen_net/crypto/ed25519.h"
#include "vorblen_net/host/host_event.h"
#include "vorblen_net/identity/identity_key.h"
#include "vorblen_net/messages/link_protocol.h"
#include "vorblen_net/quic/datagram_socket.h"
#include "vorblen_net/remote/ticket/ticket_keys.h"
#include "vorblen_net/runtime/clock.h"

namespace vorblen::net {

// Values we chose.
inline constexpr size_t kMaxPairedDevices = 5;  // a new device may pair only below this count

struct RemoteSettings {
    std::vector<quic::Address> ipv6_listen;  // zero or one extra endpoint
    RemoteKey master;
};

struct HostConfig {
    IdentityKey identity;
    quic::Address bind;
    std::vector<crypto::Ed25519PublicKey> allowed;
    std::optional<RemoteSettings> remote;                  // present while remote access is on
    std::shared_ptr<Clock> clock = steady_clock_source();  // the pairing window's time
};

struct OnlineDevice {
    crypto::Ed25519PublicKey device{};
    uint32_t rtt_ms = 0;  // saturated
};

class HostServer;

// The extra IPv6 endpoint for remote access: [::] for 0.0.0.0, [::1] for 127.x.y.z, none for
// any other address; always on the bind port.
std::vector<quic::Address> ipv6_listen_for(const quic::Address& bind);

// Binds, builds the endpoints and starts their accept loops on `executor`. Errors: "key:" for
// an identity the TLS layer refuses, "tls:" for the TLS set-up, "io:" for a socket or endpoint.
asio::awaitable<std::shared_ptr<HostServer>> start_host_server(asio::any_io_executor executor, HostConfig config,
                                                               HostEventSender events);
// With remote settings that hold an IPv6 listener: when that start fails with "io:", starts
// again without the IPv6 endpoint; only the second error is reported.
asio::awaitable<std::shared_ptr<HostServer>> start_host_server_with_ipv6_fallback(asio::any_io_executor executor,
                                                                                  HostConfig config,
                                                                                  HostEventSender events);

// "connect:host stopped" after shutdown.
uint16_t host_local_port(const HostServer& server);
std::optional<uint16_t> host_ipv6_port(const HostServer& server);
const crypto::Ed25519PublicKey& host_public_key(const HostServer& server);
// Replaces the admitted set; live connections of keys no longer in it are closed ("removed").
void host_set_allowed(HostServer& server, const std::vector<crypto::Ed25519PublicKey>& keys);
// `code` is already normalized. Replaces any open window; it closes by itself after `lifetime_seconds`.
void host_open_pairing(HostServer& server, std::string_view code, uint32_t lifetime_seconds);
void host_close_pairing(HostServer& server);
bool host_pairing_open(const HostServer& server);
// Newest connection first, one entry per admitted device with an open connection.
std::vector<OnlineDevice> host_online_devices(const HostServer& server);
// Closes the pairing window, every connection ("bye") and the endpoints, waits until they are
// idle and until the port can be bound again (briefly). A second call returns at once.
asio::awaitable<void> host_shutdown(std::shared_ptr<HostServer> server);

}  // namespace vorblen::net
