// A QUIC server on loopback that plays the host by a script, for the device's tests of answers a
// real host never gives (a kem_reply with a short ciphertext, a pong to a kem, a pair_reply with
// odd hexadecimal). Each accepted connection runs the script; how each one ended is recorded.
// Optionally veiled like a host with a remote master, so that the race can dial it.
#pragma once

#include <asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "vorblen_net/seal/channel_keys.h"
#include "vorblen_net/channel/stream_channel.h"
#include "vorblen_net/identity/identity_key.h"
#include "vorblen_net/quic/endpoint.h"
#include "vorblen_net/remote/ticket/ticket_keys.h"

namespace vorblen::net::testing {

// A device identity as the application would hand it in.
IdentityKey new_device_identity();

class ScriptedHost {
public:
    using Script = std::function<asio::awaitable<void>(quic::Connection)>;

    // With a master, the endpoint runs over a host veil that knows `device_key`'s ticket. Hosts
    // given one identity pass the same pin, as the addresses of one host do.
    explicit ScriptedHost(Script script, std::optional<RemoteKey> master = std::nullopt,
                          std::optional<crypto::Ed25519PublicKey> device_key = std::nullopt,
                          std::optional<quic::Ed25519Identity> identity = std::nullopt);
    ~ScriptedHost();  // closes, waits until idle

    quic::Address address() const;
    const crypto::Ed25519PublicKey& public_key() const { return identity_.public_key; }
    const quic::Ed25519Identity& identity() const { return identity_; }
    // How the connections that ended so far ended, in the order they ended.
    std::vector<quic::CloseReason> closes() const;
    // Waits (briefly, in real time) until `count` connections have ended.
    bool wait_for_closes(size_t count) const;

    struct Shared;

private:
    quic::Ed25519Identity identity_;
    std::shared_ptr<Shared> shared_;
    quic::Endpoint endpoint_;
};

// Host-side steps for scripts.
struct KemRequest {
    quic::Stream stream;
    DeviceMessage::Kem kem;
};
asio::awaitable<KemRequest> read_kem(quic::Connection connection);
// Encapsulates to the device's key and derives the host's keys; with `ticket` given and confirm
// set, also the ticket layer. Returns the host's keys and the ciphertext to send.
struct KemAnswer {
    std::shared_ptr<const ChannelKeys> keys;
    Bytes ciphertext;
};
asio::awaitable<KemAnswer> kem_answer(const quic::Connection& connection, const DeviceMessage::Kem& kem,
                                      const crypto::Ed25519PublicKey& host_key,
                                      const crypto::Ed25519PublicKey& device_key, std::optional<RemoteKey> ticket);
// The whole host side of a good handshake. Returns the host's keys.
asio::awaitable<std::shared_ptr<const ChannelKeys>> serve_kem(quic::Connection connection,
                                                              crypto::Ed25519PublicKey host_key,
                                                              crypto::Ed25519PublicKey device_key,
                                                              std::optional<RemoteKey> confirm_ticket);

struct SealedRequest {
    quic::Stream stream;
    StreamChannel channel;
    DeviceMessage message;
};
asio::awaitable<SealedRequest> read_request(quic::Connection connection, std::shared_ptr<const ChannelKeys> keys);

}  // namespace vorblen::net::testing
