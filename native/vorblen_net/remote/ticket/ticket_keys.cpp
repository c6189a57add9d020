/*
 * Turns a master secret into tickets, and a ticket into its working keys, through one shared
 * HKDF-SHA256 step. The salt is the same throughout, and the label that opens the info bytes keeps
 * the purposes apart. Only the ticket label goes with the master as input key; the other labels go
 * with a ticket. Changing a label, the salt or the order of the parts changes the keys, and the
 * two ends no longer agree.
 */
#include "vorblen_net/remote/ticket/ticket_keys.h"

#include <array>
#include <initializer_list>
#include <string_view>

#include "vorblen_net/crypto/kdf.h"
#include "vorblen_net/net_error.h"

namespace vorblen::net {
namespace {

// Fixed by the wire: host and device must derive alike.
constexpr std::string_view kSalt = "vorblen/remote/v1";
constexpr std::string_view kTicketLabel = "ticket";
constexpr std::string_view kSessionPskLabel = "session-psk";
constexpr std::string_view kRecordSealLabel = "record-seal";
constexpr std::string_view kLookupSignLabel = "lookup-sign";
constexpr std::string_view kVeilLabel = "veil";
constexpr std::string_view kDeviceToHost = "device->host";
constexpr std::string_view kHostToDevice = "host->device";

// The parts are joined without separators or lengths. That stays unambiguous because each label is
// followed by parts of fixed size, for example 6 + 32 + 32 bytes for a ticket.
RemoteKey derive(ByteView input_key, std::initializer_list<ByteView> info_parts) {
    RemoteKey out;
    crypto::hkdf_sha256(as_bytes(kSalt), input_key, concat(info_parts), out);
    return out;
}

}  // namespace

RemoteKey derive_ticket_key(ByteView master, PublicKeyView host_public_key, PublicKeyView device_public_key) {
    if (master.size() != kRemoteKeySize) throw NetError("remote", "ticket");
    return derive(master, {as_bytes(kTicketLabel), host_public_key, device_public_key});
}

RemoteKey derive_session_psk(RemoteKeyView ticket) {
    return derive(ticket, {as_bytes(kSessionPskLabel)});
}

RemoteKey record_seal_key(RemoteKeyView ticket) {
    return derive(ticket, {as_bytes(kRecordSealLabel)});
}

crypto::Ed25519KeyPair lookup_signing_key(RemoteKeyView ticket, uint64_t day) {
    std::array<uint8_t, 8> day_be;
    // Most significant byte first, on any platform: day 1 becomes seven zero bytes and then 01.
    for (size_t i = 0; i < day_be.size(); ++i) day_be[i] = static_cast<uint8_t>(day >> (56 - 8 * i));
    const RemoteKey seed = derive(ticket, {as_bytes(kLookupSignLabel), day_be});
    return crypto::ed25519_from_seed(seed);
}

crypto::Ed25519PublicKey lookup_public_key(RemoteKeyView ticket, uint64_t day) {
    return lookup_signing_key(ticket, day).public_key;
}

RemoteKey veil_direction_key(RemoteKeyView ticket, VeilDirection direction) {
    const auto text = direction == VeilDirection::DeviceToHost ? kDeviceToHost : kHostToDevice;
    return derive(ticket, {as_bytes(kVeilLabel), as_bytes(text)});
}

}  // namespace vorblen::net
