#include "vorblen_net/device/pairing_client.h"

#include "vorblen_net/channel/stream_channel.h"
#include "vorblen_net/device/device_dial.h"
#include "vorblen_net/identity/raw_key_certificate.h"
#include "vorblen_net/messages/hex.h"
#include "vorblen_net/messages/link_protocol.h"
#include "vorblen_net/net_error.h"
#include "vorblen_net/pairing/pairing_mac.h"
#include "vorblen_net/pairing/spake2.h"
#include "vorblen_net/runtime/net_error_of.h"
#include "vorblen_net/runtime/within_limit.h"

namespace vorblen::net {
namespace {

// How the transport describes a handshake that the peer's TLS layer ended with an alert.
constexpr std::string_view kPeerTlsAlert = "the peer sent TLS alert";

NetError refusal(RefuseReason reason) {
    return NetError("refused", std::string(refuse_reason_name(reason)));
}

// The refusal the host answered with, or the protocol error for anything but `Expected`.
template <typename Expected>
const Expected& expect(const HostMessage& message) {
    if (const auto* refused = std::get_if<HostMessage::Refused>(&message.value)) throw refusal(refused->reason);
    const auto* expected = std::get_if<Expected>(&message.value);
    if (!expected) throw NetError("protocol");
    return *expected;
}

crypto::Ed25519PublicKey host_key_of(const quic::Connection& connection) {
    const std::vector<Bytes> certificates = connection.peer_certificates();
    std::vector<ByteView> views(certificates.begin(), certificates.end());
    return peer_key_of_certificates(views);
}

// Steps after the dial: the exchange on one stream. The connection stays the caller's to close.
asio::awaitable<crypto::Ed25519PublicKey> exchange(quic::Connection connection, const IdentityKey& identity,
                                                   const std::string& code, const std::string& device_name) {
    const crypto::Ed25519PublicKey host_key = host_key_of(connection);
    quic::Stream stream = co_await connection.open_stream();

    Spake2Start start = pairing_spake2_start(code);
    const DeviceMessage pair{DeviceMessage::Pair{hex_encode(start.message), device_name}};
    co_await write_device_message(stream, pair);

    const HostMessage reply_message = co_await read_host_message(stream, kPairingReplyMaxPayload);
    const auto& reply = expect<HostMessage::PairReply>(reply_message);
    const auto host_spake = hex_decode(reply.spake);
    if (!host_spake) throw NetError("protocol");
    const std::optional<PairingKey> key = pairing_spake2_finish(std::move(start.state), *host_spake);
    if (!key) throw refusal(RefuseReason::WrongCode);

    Bytes exported;
    try {
        exported = co_await connection.export_keying_material(std::string(kPairingExporterLabel), 32);
    } catch (const NetError&) {
        throw NetError("protocol");
    }
    if (exported.size() != 32) throw NetError("protocol");
    crypto::SecretArray<32> exporter;
    std::copy(exported.begin(), exported.end(), exporter.begin());
    crypto::wipe(exported);
    const PairingTranscript transcript = pairing_transcript(exporter, host_key, identity.public_key());

    const auto host_mac = hex_decode(reply.mac);
    if (!host_mac) throw NetError("protocol");
    if (!pairing_mac_verify(*key, PairingSide::Host, transcript, *host_mac)) {
        // No confirm for a host that could not prove the code: it learns nothing more from us.
        try {
            co_await stream.finish();
        } catch (const NetError&) {
            // The verdict stands whether or not the end of the stream gets out.
        }
        throw refusal(RefuseReason::WrongCode);
    }

    const PairingMac device_mac = pairing_mac_device(*key, transcript);
    const DeviceMessage confirm{DeviceMessage::PairConfirm{hex_encode(device_mac)}};
    co_await write_device_message(stream, confirm);

    const HostMessage done = co_await read_host_message(stream, kPairingReplyMaxPayload);
    expect<HostMessage::PairDone>(done);
    co_return host_key;
}

// The dialled link goes into `link` at once, so that the caller can close it whatever ends this.
asio::awaitable<crypto::Ed25519PublicKey> dial_and_exchange(std::shared_ptr<ClientLink> link, quic::Address host,
                                                            const IdentityKey& identity, const std::string& code,
                                                            const std::string& device_name) {
    *link = co_await build_client_endpoint(host, identity, std::nullopt, HostExpectation::pairing());
    co_return co_await exchange(link->connection, identity, code, device_name);
}

}  // namespace

bool is_pairing_refusal(const quic::CloseReason& reason) {
    if (reason.kind == quic::CloseKind::Application) return reason.code == kClosePairingClosed;
    if (reason.kind == quic::CloseKind::Transport) return quic::tls_alert_of(reason.code).has_value();
    return false;
}

asio::awaitable<crypto::Ed25519PublicKey> pair_with_host(IdentityKey identity, quic::Address host, std::string code,
                                                         std::string device_name, std::chrono::milliseconds limit) {
    auto link = std::make_shared<ClientLink>();

    std::optional<crypto::Ed25519PublicKey> host_key;
    std::exception_ptr failure;
    try {
        host_key = co_await within_limit(dial_and_exchange(link, host, identity, code, device_name), limit);
        if (!host_key) failure = std::make_exception_ptr(NetError("connect", "timed out"));
    } catch (...) {
        failure = std::current_exception();
    }
    if (!link->connection) {
        // The dial failed: nothing to close. Our transport reports the host verifier's refusal
        // of our key as a failed dial, where a closed window is what it means.
        const auto error = net_error_of(failure);
        if (error && error->area() == "connect" && error->detail().find(kPeerTlsAlert) != std::string::npos) {
            throw refusal(RefuseReason::PairingClosed);
        }
        std::rethrow_exception(failure);
    }

    std::optional<NetError> error;
    if (failure) {
        error = net_error_of(failure);
        if (error && error->area() == "connection") {
            if (const auto closed = link->connection.close_reason()) {
                error = is_pairing_refusal(*closed) ? refusal(RefuseReason::PairingClosed)
                                                    : NetError("connection", closed->description);
            }
        }
    }
    link->connection.close(0, kPairedReason);
    if (failure && !error) std::rethrow_exception(failure);  // cancelled or broken: nothing more may be awaited
    try {
        co_await link->endpoint.wait_idle();
    } catch (...) {
        // Cut short: the endpoint finishes the drain on its own.
    }
    if (error) throw *error;
    co_return *host_key;
}

}  // namespace vorblen::net
