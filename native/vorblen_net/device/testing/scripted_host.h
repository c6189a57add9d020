// A QUIC server on loopback that plays the host by a script, for the device's tests of answers a
// real host never gives (a kem_reply with a short ciphertext, a pong to a kem, a pair_reply with
// odd hexadecimal). Each accepted connection runs the script; how each one ended is recorded.
// Optionally veiled like a host with a remote master, so that the race can dial it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>

#include "vorblen_net/channel/stream_channel.h"
#include "vorblen_net/identity/identity_key.h"
#include "vorblen_net/quic/endpoint.h"
#include "vorblen_net/remote/ticket/ticket_keys.h"
#include "vorblen_net/seal/channel_keys.h"

namespace vorblen::test {

// A device identity as the application would hand it in.
net::IdentityKey new_device_identity();

class ScriptedHost {
public:
    using Script = std::function<asio::awaitable<void>(net::quic::Connection)>;

    // With a master, the endpoint runs over a host veil that knows `device_key`'s ticket. Hosts
    // given one identity pass the same pin, as the addresses of one host do.
    explicit ScriptedHost(Script script, std::optional<net::RemoteKey> master = std::nullopt,
                          std::optional<net::crypto::Ed25519PublicKey> device_key = std::nullopt,
                          std::optional<net::quic::Ed25519Identity> identity = std::nullopt);
    ~ScriptedHost();  // closes, waits until idle

    net::quic::Address address() const;
    const net::crypto::Ed25519PublicKey& public_key() const { return identity_.public_key; }
    const net::quic::Ed25519Identity& identity() const { return identity_; }
    // How the connections that ended so far ended, in the order they ended.
    std::vector<net::quic::CloseReason> closes() const;
    // Waits (briefly, in real time) until `count` connections have ended.
    bool wait_for_closes(size_t count) const;

    struct Shared;

private:
    net::quic::Ed25519Identity identity_;
    std::shared_ptr<Shared> shared_;
    net::quic::Endpoint endpoint_;
};

// Host-side steps for scripts.
struct KemRequest {
    net::quic::Stream stream;
    net::DeviceMessage::Kem kem;
};
asio::awaitable<KemRequest> read_kem(net::quic::Connection connection);
// Encapsulates to the device's key and derives the host's keys; with `ticket` given and confirm
// set, also the ticket layer. Returns the host's keys and the ciphertext to send.
struct KemAnswer {
    std::shared_ptr<const net::ChannelKeys> keys;
    net::Bytes ciphertext;
};
asio::awaitable<KemAnswer> kem_answer(const net::quic::Connection& connection, const net::DeviceMessage::Kem& kem,
                                      const net::crypto::Ed25519PublicKey& host_key,
                                      const net::crypto::Ed25519PublicKey& device_key,
                                      std::optional<net::RemoteKey> ticket);
// The whole host side of a good handshake. Returns the host's keys.
asio::awaitable<std::shared_ptr<const net::ChannelKeys>> serve_kem(net::quic::Connection connection,
                                                                   net::crypto::Ed25519PublicKey host_key,
                                                                   net::crypto::Ed25519PublicKey device_key,
                                                                   std::optional<net::RemoteKey> confirm_ticket);

struct SealedRequest {
    net::quic::Stream stream;
    net::StreamChannel channel;
    net::DeviceMessage message;
};
asio::awaitable<SealedRequest> read_request(net::quic::Connection connection,
                                            std::shared_ptr<const net::ChannelKeys> keys);

}  // namespace vorblen::test
