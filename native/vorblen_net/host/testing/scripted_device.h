// A device for the host server's tests that speaks the link directly: QUIC with its own raw key,
// frames and messages written by hand, pairing, the ML-KEM step (with or without a ticket proof)
// and sealed streams, so that a test can send exactly what it wants, in or out of order.
//
// Every coroutine runs on the runtime the test uses; one coroutine drives a device at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "vorblen_net/channel/stream_channel.h"
#include "vorblen_net/crypto/ed25519.h"
#include "vorblen_net/identity/identity_key.h"
#include "vorblen_net/messages/messages.h"
#include "vorblen_net/quic/connection.h"
#include "vorblen_net/quic/endpoint.h"
#include "vorblen_net/remote/ticket/ticket_keys.h"

namespace vorblen::test {

net::IdentityKey new_identity_key();

// How the kem of ScriptedDevice::start_session proves a ticket.
enum class TicketProofMode { None, Valid, WrongValue, NotHex };

class ScriptedDevice {
public:
    explicit ScriptedDevice(net::IdentityKey identity = new_identity_key());

    const net::crypto::Ed25519PublicKey& key() const { return identity_.public_key(); }
    const net::IdentityKey& identity() const { return identity_; }
    net::quic::Connection& connection() { return connection_; }
    std::shared_ptr<const net::ChannelKeys> keys() const { return keys_; }

    // Dials the host from a socket bound to `source` (any loopback address). Throws NetError
    // ("connect") when the host refuses the handshake.
    asio::awaitable<void> connect(net::quic::Address host, net::crypto::Ed25519PublicKey host_key,
                                  std::string source_ip = "127.0.0.1");
    void close(uint64_t code = 0, std::string_view reason = "bye");
    // Whether the host answered a connection attempt of this device with a QUIC Retry.
    bool saw_retry() const;

    // A new stream carrying one plain frame with this message; the sending side is finished.
    asio::awaitable<net::ChannelStream> send_plain(const net::DeviceMessage& message, bool finish = true);
    // Sealed with the session keys (set by start_session).
    asio::awaitable<net::ChannelStream> send_sealed(const net::DeviceMessage& message);
    // The next message on that stream (opened when the channel has keys).
    asio::awaitable<net::HostMessage> receive(net::ChannelStream& stream,
                                              uint64_t max_payload = net::kDeviceAnswerMaxPayload);
    // Whether the host finished the stream after its last message.
    asio::awaitable<bool> at_end(net::ChannelStream& stream);

    // The whole pairing exchange: the host's last message (pair_done or refused), its pair_reply
    // when it sent one. `confirm_with` overrides the code the device's MAC is made from.
    struct PairOutcome {
        net::HostMessage last;
        bool got_reply = false;
    };
    asio::awaitable<PairOutcome> pair(std::string code, std::string name, bool send_confirm = true);

    // kem, kem_reply; on kem_reply sets the session keys. `master`: derives the ticket from it.
    asio::awaitable<net::HostMessage> start_session(TicketProofMode mode = TicketProofMode::None,
                                                    std::optional<net::RemoteKey> master = std::nullopt);

    // Sealed request and its messages up to and including the final one (chat, call_reply,
    // pong or refused).
    asio::awaitable<std::vector<net::HostMessage>> request(const net::DeviceMessage& message);

private:
    net::IdentityKey identity_;
    net::crypto::Ed25519PublicKey host_key_{};
    std::shared_ptr<net::quic::DatagramSocket> socket_;
    std::shared_ptr<std::vector<uint8_t>> first_bytes_;  // first byte of every received datagram
    net::quic::Endpoint endpoint_;
    net::quic::Connection connection_;
    std::shared_ptr<const net::ChannelKeys> keys_;
};

bool is_final(const net::HostMessage& message);
// The message's tag ("pong", "refused", ...) and, for refused, "refused:<reason>".
std::string describe(const net::HostMessage& message);

}  // namespace vorblen::test
