/*
 * Runs the device's half of the key agreement inside an established QUIC connection and returns
 * the channel keys. One stream carries the exchange: an ML-KEM encapsulation key goes out, with a
 * proof if there is a ticket, and a ciphertext or a refusal comes back. The shared secret and a
 * TLS exporter value give the base keys, and a ticket that the host confirms adds a further
 * derivation on top.
 */
#include "vorblen_net/device/kem_handshake.h"

#include "vorblen_net/channel/stream_channel.h"
#include "vorblen_net/crypto/mlkem/mlkem.h"
#include "vorblen_net/crypto/secret.h"
#include "vorblen_net/messages/hex.h"
#include "vorblen_net/net_error.h"
#include "vorblen_net/seal/ticket_proof.h"

namespace vorblen::net {
namespace {

constexpr size_t kExporterSize = 32;

// Exporter values belong to this TLS session, so keys derived from them do not carry over to
// another connection. A failed export and a wrong length both surface as "protocol".
asio::awaitable<crypto::SecretArray<kExporterSize>> exporter(const quic::Connection& connection,
                                                             std::string_view label) {
    Bytes value;
    try {
        value = co_await connection.export_keying_material(std::string(label), kExporterSize);
    } catch (const NetError&) {
        throw NetError("protocol");
    }
    if (value.size() != kExporterSize) throw NetError("protocol");
    crypto::SecretArray<kExporterSize> out;
    std::copy(value.begin(), value.end(), out.begin());
    // The plain buffer held the same secret as out, so it is cleared before it is freed.
    crypto::wipe(value);
    co_return out;
}

}  // namespace

NetError ticket_refusal() {
    return NetError("refused", std::string(refuse_reason_name(RefuseReason::Ticket)));
}

asio::awaitable<ChannelKeys> kem_handshake(quic::Connection connection, const IdentityKey& identity,
                                           crypto::Ed25519PublicKey host_key, const TicketUse& ticket_use) {
    const crypto::Ed25519PublicKey device_key = identity.public_key();

    // The ticket exporter comes first, before any stream exists.
    std::optional<crypto::SecretArray<kExporterSize>> ticket_exporter;
    std::optional<RemoteKey> session_psk;
    std::optional<std::string> proof_hex;
    if (ticket_use.ticket) {
        ticket_exporter = co_await exporter(connection, kTicketExporterLabel);
        session_psk = derive_session_psk(*ticket_use.ticket);
        const TicketProof proof = ticket_proof(*session_psk, *ticket_exporter, host_key, device_key);
        proof_hex = hex_encode(proof);
    }

    // Made anew for each handshake, so no decapsulation key is shared between connections.
    const crypto::MlKemKeyPair key_pair = crypto::mlkem_generate();

    quic::Stream stream = co_await connection.open_stream();
    const DeviceMessage kem{DeviceMessage::Kem{hex_encode(key_pair.encapsulation_key), proof_hex}};
    co_await write_device_message(stream, kem);
    // Ends the device's sending side only; the reply is still read from the same stream.
    co_await stream.finish();
    const HostMessage reply = co_await read_host_message(stream, kKemReplyMaxPayload);

    if (const auto* refused = std::get_if<HostMessage::Refused>(&reply.value)) {
        throw NetError("refused", std::string(refuse_reason_name(refused->reason)));
    }
    const auto* kem_reply = std::get_if<HostMessage::KemReply>(&reply.value);
    if (!kem_reply) throw NetError("protocol");
    const auto ciphertext = hex_decode(kem_reply->ct);
    if (!ciphertext) throw NetError("protocol");

    const bool ticket_layer = kem_reply->ticket;
    // A host that confirms a ticket it was never shown is not the host we think.
    if (ticket_layer && !ticket_use.ticket) throw ticket_refusal();
    // Offered on the home route and not taken: the session goes on without the layer.
    if (!ticket_layer && ticket_use.require_ticket) throw ticket_refusal();

    if (ciphertext->size() != crypto::kMlKemCiphertextSize) throw NetError("protocol");
    const crypto::MlKemSharedSecret shared = crypto::mlkem_decapsulate(key_pair.decapsulation_key, *ciphertext);
    const auto pq_exporter = co_await exporter(connection, kPqExporterLabel);

    ChannelKeys keys = derive_channel_keys_pq_v2(ChannelRole::Device, pq_exporter, shared, host_key, device_key);
    if (ticket_layer) {
        // Both optionals are set here: a confirmed ticket without one in ticket_use has already
        // thrown above. The base keys are an input, so this layer adds to the ML-KEM layer and
        // does not replace it.
        keys = derive_channel_keys_v1(keys, ChannelRole::Device, *session_psk, *ticket_exporter, host_key, device_key);
    }
    co_return keys;
}

}  // namespace vorblen::net
