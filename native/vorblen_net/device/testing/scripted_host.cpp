/*
 * Runs a QUIC server on loopback whose answers come from a caller's script, and supplies the
 * host's steps of the kem handshake for such scripts. The constructor starts the endpoint and an
 * accept loop; the loop spawns one coroutine per connection, which runs the script, waits for the
 * connection to end and appends its close reason. These coroutines share the script and the list
 * through a shared_ptr, so both outlive the last of them. In a good handshake serve_kem reads the
 * request, derives the keys and replies, after which read_request takes the next stream with those
 * keys.
 */
#include "vorblen_net/device/testing/scripted_host.h"

#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "tests/support/wait_until.h"
#include "vorblen_net/crypto/mlkem/mlkem.h"
#include "vorblen_net/messages/hex.h"
#include "vorblen_net/net_error.h"
#include "vorblen_net/quic/testing/quic_testing.h"
#include "vorblen_net/remote/veil/host_veil.h"
#include "vorblen_net/remote/veil/paired_keys.h"
#include "vorblen_net/remote/veil/veil_socket.h"

namespace vorblen::test {

using namespace net;

// Each call makes a different device, so a test that needs the same one twice must keep the
// result.
IdentityKey new_device_identity() {
    const IdentityKeys keys = generate_identity();
    return identity_from_pkcs8(keys.secret_key);
}

// The script is set before the accept loop starts and not changed afterwards, so the mutex has
// only `closes` to guard.
struct ScriptedHost::Shared {
    Script script;
    mutable std::mutex mutex;
    std::vector<quic::CloseReason> closes;
};

namespace {

// Takes its arguments by value because it runs detached: references could dangle once the accept
// loop moves on. A connection that fails in accept() leaves no entry in `closes`.
asio::awaitable<void> run_connection(std::shared_ptr<ScriptedHost::Shared> shared, quic::Incoming incoming) {
    quic::Connection connection;
    try {
        connection = co_await incoming.accept();
    } catch (const std::exception&) {
        co_return;  // the device gave up or was refused in the handshake
    }
    try {
        co_await shared->script(connection);
    } catch (const std::exception&) {
        // The script's end: the device closed under it, or it meant to stop.
    }
    // A script may return or throw while the connection is still open. Waiting here means that an
    // entry in `closes` stands for a connection that has really ended.
    co_await until_closed(connection);
    // Taken after the last co_await, so the mutex is not held while the coroutine is suspended.
    std::lock_guard lock(shared->mutex);
    shared->closes.push_back(connection.close_reason().value_or(quic::CloseReason{}));
}

asio::awaitable<void> accept_loop(std::shared_ptr<ScriptedHost::Shared> shared, quic::Endpoint endpoint) {
    for (;;) {
        auto incoming = co_await endpoint.accept();
        if (!incoming) co_return;
        // Spawned rather than awaited, so a script that waits for its connection to end does not
        // keep the next one from being accepted.
        asio::co_spawn(net_runtime().context(), run_connection(shared, std::move(*incoming)), asio::detached);
    }
}

asio::awaitable<void> close_endpoint(quic::Endpoint endpoint) {
    endpoint.close(0, "bye");
    co_await endpoint.wait_idle();
}

}  // namespace

ScriptedHost::ScriptedHost(Script script, std::optional<RemoteKey> master,
                           std::optional<crypto::Ed25519PublicKey> device_key,
                           std::optional<quic::Ed25519Identity> identity)
    : identity_(identity ? *identity : new_identity()), shared_(std::make_shared<Shared>()) {
    shared_->script = std::move(script);
    std::shared_ptr<quic::DatagramSocket> socket = bind_loopback();
    quic::ServerConfig config = server_config(identity_);
    config.alpn = {"vorblen/3", "h3"};
    // The socket is wrapped before the endpoint is built on it, so the endpoint's datagrams pass
    // through the veil. Without `device_key` the list of paired keys stays empty.
    if (master) {
        std::vector<crypto::Ed25519PublicKey> keys;
        if (device_key) keys.push_back(*device_key);
        auto paired = std::make_shared<PairedKeys>(keys);
        socket =
            std::make_shared<VeilSocket>(socket, std::make_shared<HostVeil>(paired, *master, identity_.public_key));
        config.transport.max_udp_payload_size = quic::kVeilMaxUdpPayloadSize;
    }
    endpoint_ = quic::Endpoint::server(net_runtime().executor(), socket, std::move(config));
    asio::co_spawn(net_runtime().context(), accept_loop(shared_, endpoint_), asio::detached);
}

ScriptedHost::~ScriptedHost() {
    run(close_endpoint(endpoint_));
}

quic::Address ScriptedHost::address() const {
    return endpoint_.local_address();
}

// Returns a copy made under the lock, so the caller can index it while further connections are
// being recorded.
std::vector<quic::CloseReason> ScriptedHost::closes() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->closes;
}

// Polls for up to five seconds and returns false if fewer than `count` have ended by then; more
// than `count` also satisfies it.
bool ScriptedHost::wait_for_closes(size_t count) const {
    return wait_until([&] { return closes().size() >= count; }, std::chrono::seconds(5));
}

// Any other first message throws, which ends the calling script. The stream is returned because
// the reply belongs on it.
asio::awaitable<KemRequest> read_kem(quic::Connection connection) {
    KemRequest request;
    request.stream = co_await connection.accept_stream();
    StreamChannel plain;
    const DeviceMessage message = co_await read_device_message(plain, request.stream, kPlainFirstMessageMaxPayload);
    const auto* kem = std::get_if<DeviceMessage::Kem>(&message.value);
    if (!kem) throw NetError("protocol", "not a kem");
    request.kem = *kem;
    co_return request;
}

// Sends nothing: the ciphertext goes back to the script, which can alter it before replying.
// Whether `ticket` is given is all that decides on the second layer.
asio::awaitable<KemAnswer> kem_answer(const quic::Connection& connection, const DeviceMessage::Kem& kem,
                                      const crypto::Ed25519PublicKey& host_key,
                                      const crypto::Ed25519PublicKey& device_key, std::optional<RemoteKey> ticket) {
    const auto ek = hex_decode(kem.ek);
    if (!ek) throw NetError("protocol", "ek");
    crypto::MlKemEncapsulation encapsulated = crypto::mlkem_encapsulate(*ek);
    const Bytes pq = co_await connection.export_keying_material(std::string(kPqExporterLabel), 32);
    ChannelKeys keys = derive_channel_keys_pq_v2(ChannelRole::Host, KeyMaterialView(pq.data(), 32),
                                                 encapsulated.shared_secret, host_key, device_key);
    if (ticket) {
        const Bytes salt = co_await connection.export_keying_material(std::string(kTicketExporterLabel), 32);
        // The ticket layer is derived from the post-quantum keys just made and replaces them, so
        // it has to come second.
        keys = derive_channel_keys_v1(keys, ChannelRole::Host, derive_session_psk(*ticket),
                                      KeyMaterialView(salt.data(), 32), host_key, device_key);
    }
    co_return KemAnswer{std::make_shared<const ChannelKeys>(std::move(keys)), std::move(encapsulated.ciphertext)};
}

asio::awaitable<std::shared_ptr<const ChannelKeys>> serve_kem(quic::Connection connection,
                                                              crypto::Ed25519PublicKey host_key,
                                                              crypto::Ed25519PublicKey device_key,
                                                              std::optional<RemoteKey> confirm_ticket) {
    KemRequest request = co_await read_kem(connection);
    KemAnswer answer = co_await kem_answer(connection, request.kem, host_key, device_key, confirm_ticket);
    StreamChannel plain;
    // The confirmation flag and the derivation above both follow `confirm_ticket`, so what the
    // device is told matches the keys the host holds.
    const HostMessage reply{HostMessage::KemReply{hex_encode(answer.ciphertext), confirm_ticket.has_value()}};
    co_await send_host_message(plain, request.stream, reply);
    co_await request.stream.finish();
    co_return answer.keys;
}

asio::awaitable<SealedRequest> read_request(quic::Connection connection, std::shared_ptr<const ChannelKeys> keys) {
    SealedRequest request;
    request.stream = co_await connection.accept_stream();
    // Keys and stream id must be in the channel before the read, which uses them to open the
    // sealed message. The plain reads elsewhere pass a channel with neither set.
    request.channel.keys = std::move(keys);
    request.channel.stream_id = static_cast<uint64_t>(request.stream.id());
    request.message = co_await read_device_message(request.channel, request.stream, kSealedFirstMessageMaxPayload);
    co_return request;
}

}  // namespace vorblen::test
