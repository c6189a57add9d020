/*
 * Plays the device's side of the link against a host under test, one step per call, so that a test
 * decides what is sent and when. connect() comes first, since the other exchanges open their
 * streams on its connection. pair() and start_session() speak in plain frames, and start_session()
 * leaves the session keys in keys_, which send_sealed() and request() then use. Both mix values
 * exported from the QUIC connection into their MACs or keys, which ties the results to that one
 * connection. A socket wrapper records how each incoming datagram begins, and saw_retry() searches
 * that record.
 */
#include "vorblen_net/host/testing/scripted_device.h"

#include <algorithm>
#include <mutex>

#include "vorblen_net/crypto/mlkem/mlkem.h"
#include "vorblen_net/frame/frame_codec.h"
#include "vorblen_net/messages/hex.h"
#include "vorblen_net/net_error.h"
#include "vorblen_net/pairing/pairing_mac.h"
#include "vorblen_net/pairing/spake2.h"
#include "vorblen_net/quic/datagram_socket.h"
#include "vorblen_net/runtime/runtime.h"
#include "vorblen_net/seal/ticket_proof.h"

namespace vorblen::test {

using namespace net;

namespace {

// The value must hold at least 32 bytes, as the length is not checked here. The view borrows them,
// so callers keep the exported Bytes in a named local for as long as the view is used.
KeyMaterialView material(const Bytes& value) {
    return KeyMaterialView(value.data(), 32);
}

// The characters behind `label` are copied when the coroutine first runs, not when it is called,
// so they must still exist when the result is awaited.
asio::awaitable<Bytes> export_32(const quic::Connection& connection, std::string_view label) {
    std::string label_text(label);
    co_return co_await connection.export_keying_material(std::move(label_text), 32);
}

// Notes the first byte of each received datagram, enough to tell a Retry packet.
class NotingSocket final : public quic::DatagramSocket {
public:
    // The byte list is shared with the device, which reads it while this socket keeps adding to
    // it.
    NotingSocket(std::shared_ptr<quic::DatagramSocket> inner, std::shared_ptr<std::vector<uint8_t>> bytes)
        : inner_(std::move(inner)), bytes_(std::move(bytes)) {}
    quic::Address local_address() const override { return inner_->local_address(); }
    asio::awaitable<std::optional<quic::ReceivedDatagram>> receive(MutableByteView buffer) override {
        auto received = co_await inner_->receive(buffer);
        // An empty datagram leaves nothing in the buffer to note, so buffer[0] is read only when
        // the size is above zero. The lock is taken after the co_await and released before
        // returning, so it is never held across a suspension.
        if (received && received->size > 0) {
            std::lock_guard lock(mutex_);
            bytes_->push_back(buffer[0]);
        }
        co_return received;
    }
    asio::awaitable<void> send(quic::Transmit transmit) override { co_await inner_->send(transmit); }
    void close() override { inner_->close(); }
    // Public because saw_retry() must lock this same mutex before it reads the shared list.
    std::mutex mutex_;

private:
    std::shared_ptr<quic::DatagramSocket> inner_;
    std::shared_ptr<std::vector<uint8_t>> bytes_;
};

}  // namespace

// Goes through the encoded document and back, so the key a test uses has passed the same checks as
// one handed in by an application.
IdentityKey new_identity_key() {
    const IdentityKeys keys = generate_identity();
    return identity_from_pkcs8(keys.secret_key);
}

ScriptedDevice::ScriptedDevice(IdentityKey identity) : identity_(std::move(identity)) {}

// The record and the socket are replaced before dialling. A failed attempt therefore still leaves
// its datagrams for saw_retry(), and a second connect() starts with an empty record.
asio::awaitable<void> ScriptedDevice::connect(quic::Address host, crypto::Ed25519PublicKey host_key,
                                              std::string source_ip) {
    host_key_ = host_key;
    auto udp =
        quic::UdpDatagramSocket::bind(net_runtime().executor(), quic::Address(asio::ip::make_address(source_ip), 0));
    // Port 0 above lets the system pick a free port, so several devices can share one source
    // address.
    first_bytes_ = std::make_shared<std::vector<uint8_t>>();
    socket_ = std::make_shared<NotingSocket>(udp, first_bytes_);
    endpoint_ = quic::Endpoint::client(net_runtime().executor(), socket_);
    quic::ClientConfig config;
    std::copy_n(identity_.seed().begin(), config.identity.seed.size(), config.identity.seed.begin());
    config.identity.public_key = identity_.public_key();
    config.alpn = {"vorblen/3"};
    config.server_name = "vorblen";
    // The host key is captured by value because the callback is kept in the config and must not
    // depend on this coroutine's parameters. A host that presents another key is not accepted.
    config.accept_peer_key = [host_key](const quic::PublicKey& key) { return key == host_key; };
    config.transport.keep_alive = std::chrono::seconds(10);
    config.transport.handshake_timeout = std::chrono::seconds(3);
    connection_ = co_await endpoint_.connect(host, config);
}

// False before the first connect(), when there is no socket to ask.
bool ScriptedDevice::saw_retry() const {
    if (!socket_) return false;
    std::lock_guard lock(static_cast<NotingSocket&>(*socket_).mutex_);
    // A QUIC version 1 long header of type Retry: 0b11 then type 3.
    return std::any_of(first_bytes_->begin(), first_bytes_->end(), [](uint8_t b) { return (b & 0xF0) == 0xF0; });
}

// Does nothing when no connection was made, so a test may call it after a failed connect().
void ScriptedDevice::close(uint64_t code, std::string_view reason) {
    if (connection_) connection_.close(code, reason);
}

// The channel gets a stream id but no keys, which is what keeps the frame plain. With `finish`
// false the sending side stays open for a further message, as pair() needs for its confirm.
asio::awaitable<ChannelStream> ScriptedDevice::send_plain(const DeviceMessage& message, bool finish) {
    ChannelStream opened;
    opened.stream = co_await connection_.open_stream();
    opened.channel.stream_id = static_cast<uint64_t>(opened.stream.id());
    co_await channel_write_payload(opened.channel, opened.stream, device_message_write(message));
    if (finish) co_await opened.stream.finish();
    co_return opened;
}

// keys_ is null until start_session() has received a kem_reply, so that call has to come first.
asio::awaitable<ChannelStream> ScriptedDevice::send_sealed(const DeviceMessage& message) {
    co_return co_await channel_send(connection_, keys_, message);
}

asio::awaitable<HostMessage> ScriptedDevice::receive(ChannelStream& stream, uint64_t max_payload) {
    co_return co_await channel_recv(stream.channel, stream.stream, max_payload);
}

// Waits for one more byte. A read of zero bytes means a clean end; an extra byte or a reset stream
// gives false. A byte read this way is consumed, so call it only after the last expected message.
asio::awaitable<bool> ScriptedDevice::at_end(ChannelStream& stream) {
    uint8_t byte = 0;
    try {
        co_return co_await stream.stream.read_some(MutableByteView(&byte, 1)) == 0;
    } catch (const std::exception&) {
        co_return false;
    }
}

// The exchange stays on one stream: pair, the host's pair_reply, the confirm, then the host's
// verdict. The SPAKE2 state is moved into the finishing step and so serves one run.
asio::awaitable<ScriptedDevice::PairOutcome> ScriptedDevice::pair(std::string code, std::string name,
                                                                  bool send_confirm) {
    Spake2Start start = pairing_spake2_start(code);
    const DeviceMessage pair{DeviceMessage::Pair{hex_encode(start.message), std::move(name)}};
    ChannelStream opened = co_await send_plain(pair, false);
    HostMessage first = co_await receive(opened, kPairingReplyMaxPayload);
    const auto* reply = std::get_if<HostMessage::PairReply>(&first.value);
    // An answer other than pair_reply, such as a refusal, ends the exchange and is handed back as
    // the last message.
    if (!reply) co_return PairOutcome{std::move(first), false};

    const std::optional<Bytes> host_spake = hex_decode(reply->spake);
    std::optional<PairingKey> pairing_key;
    if (host_spake) pairing_key = pairing_spake2_finish(std::move(start.state), *host_spake);
    if (!send_confirm) {
        // As a device that rejected the host's MAC: it finishes its side without a confirm.
        co_await opened.stream.finish();
        HostMessage last = co_await receive(opened, kPairingReplyMaxPayload);
        co_return PairOutcome{std::move(last), true};
    }
    // The transcript covers this connection's exporter and both public keys, so a MAC made for one
    // connection or pair of keys does not fit another.
    const Bytes exporter = co_await export_32(connection_, kPairingExporterLabel);
    const PairingTranscript transcript = pairing_transcript(material(exporter), host_key_, key());
    // When the host's SPAKE2 message gave no key, a default one is used so that a confirm is still
    // sent and the test sees the host's own verdict.
    PairingKey k = pairing_key.value_or(PairingKey{});
    const PairingMac mac = pairing_mac_device(k, transcript);  // wrong when the code was
    const DeviceMessage confirm{DeviceMessage::PairConfirm{hex_encode(mac)}};
    co_await write_device_message(opened.stream, confirm);
    // Finished before the read, so the host sees the end of the device's input while the device
    // waits for the verdict.
    co_await opened.stream.finish();
    HostMessage last = co_await receive(opened, kPairingReplyMaxPayload);
    co_return PairOutcome{std::move(last), true};
}

// Any answer but kem_reply is returned at once and keys_ stays as it was. On success a new key set
// replaces the pointer, so a holder of the earlier keys() result keeps the old set.
asio::awaitable<HostMessage> ScriptedDevice::start_session(TicketProofMode mode, std::optional<RemoteKey> master) {
    const crypto::MlKemKeyPair pair = crypto::mlkem_generate();
    DeviceMessage::Kem kem{hex_encode(pair.encapsulation_key), std::nullopt};
    // Declared outside the branch because both are needed again after the reply, when the ticket
    // is mixed into the channel keys.
    RemoteKey psk;
    Bytes ticket_exporter;
    if (mode != TicketProofMode::None) {
        const RemoteKey ticket = derive_ticket_key(master.value_or(RemoteKey{}), host_key_, key());
        psk = derive_session_psk(ticket);
        ticket_exporter = co_await export_32(connection_, kTicketExporterLabel);
        TicketProof proof = ticket_proof(psk, material(ticket_exporter), host_key_, key());
        // Flipping the lowest bit, for example 0x3A to 0x3B, keeps the length and the hex form
        // right, so only the comparison of the proof can fail. NotHex fails earlier, at decoding.
        if (mode == TicketProofMode::WrongValue) proof[0] ^= 1;
        kem.ticket = mode == TicketProofMode::NotHex ? std::string("zz") : hex_encode(proof);
    }
    const DeviceMessage message{kem};
    ChannelStream opened = co_await send_plain(message);
    HostMessage answer = co_await receive(opened, kKemReplyMaxPayload);
    const auto* reply = std::get_if<HostMessage::KemReply>(&answer.value);
    if (!reply) co_return answer;
    const Bytes ct = hex_decode(reply->ct).value();
    const crypto::MlKemSharedSecret secret = crypto::mlkem_decapsulate(pair.decapsulation_key, ct);
    const Bytes pq = co_await export_32(connection_, kPqExporterLabel);
    ChannelKeys keys = derive_channel_keys_pq_v2(ChannelRole::Device, material(pq), secret, host_key_, key());
    // The ticket step takes the ML-KEM keys as its input and so must follow them. It depends on
    // the host's reply, not on what was sent: when the host does not take up the ticket, the
    // device stays with the ML-KEM keys.
    if (reply->ticket) {
        keys = derive_channel_keys_v1(keys, ChannelRole::Device, psk, material(ticket_exporter), host_key_, key());
    }
    keys_ = std::make_shared<const ChannelKeys>(std::move(keys));
    co_return answer;
}

// Messages are kept in arrival order with the final one last, so the result is never empty. A
// failed receive throws, and the messages gathered until then are lost.
asio::awaitable<std::vector<HostMessage>> ScriptedDevice::request(const DeviceMessage& message) {
    ChannelStream opened = co_await send_sealed(message);
    std::vector<HostMessage> messages;
    for (;;) {
        messages.push_back(co_await receive(opened));
        if (is_final(messages.back())) break;
    }
    co_return messages;
}

// Named by exclusion: anything but a partial or a queue position ends a request. An unexpected
// kind of answer thus stops the loop in request() instead of leaving it waiting.
bool is_final(const HostMessage& message) {
    return !std::holds_alternative<HostMessage::Partial>(message.value) &&
           !std::holds_alternative<HostMessage::Queued>(message.value);
}

std::string describe(const HostMessage& message) {
    if (const auto* refused = std::get_if<HostMessage::Refused>(&message.value)) {
        return "refused:" + std::string(refuse_reason_name(refused->reason));
    }
    // Compiles only while each message type in the variant has a kTag.
    return std::visit([](const auto& value) { return std::string(value.kTag); }, message.value);
}

}  // namespace vorblen::test
