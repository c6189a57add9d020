/*
 * Turns the secret of each sealing layer into a send and a receive key with HKDF-SHA256. Both
 * public functions go through derive_pair and differ in label, salt and secret; the post-quantum
 * pair comes first, and the ticket pair is then added to a copy of it.
 */
#include "vorblen_net/seal/channel_keys.h"

#include "vorblen_net/crypto/kdf.h"

namespace vorblen::net {
namespace {

// Fixed by the wire: host and device must derive alike.
constexpr std::string_view kPqLabel = "vorblen pq v2";
constexpr std::string_view kTicketLabel = "vorblen ticket v1";
constexpr std::string_view kDeviceToHost = "device->host";
constexpr std::string_view kHostToDevice = "host->device";

ChannelKeyPair derive_pair(ChannelRole role, std::string_view label, KeyMaterialView salt, KeyMaterialView input_key,
                           PublicKeyView host_public_key, PublicKeyView device_public_key) {
    // The info joins label, direction, host key and device key in this order for both roles, so
    // both ends compute the same bytes.
    const auto direction_key = [&](std::string_view direction, MutableByteView out) {
        const Bytes info = concat({as_bytes(label), as_bytes(direction), host_public_key, device_public_key});
        crypto::hkdf_sha256(salt, input_key, info, out);
    };
    ChannelKeyPair pair;
    const bool device = role == ChannelRole::Device;
    // The role only picks the slot: the "device->host" key is the device's send key and the host's
    // receive key.
    direction_key(kDeviceToHost, device ? pair.send : pair.receive);
    direction_key(kHostToDevice, device ? pair.receive : pair.send);
    return pair;
}

}  // namespace

ChannelKeys derive_channel_keys_pq_v2(ChannelRole role, KeyMaterialView salt, KeyMaterialView shared_secret,
                                      PublicKeyView host_public_key, PublicKeyView device_public_key) {
    return ChannelKeys{derive_pair(role, kPqLabel, salt, shared_secret, host_public_key, device_public_key),
                       std::nullopt};
}

ChannelKeys derive_channel_keys_v1(const ChannelKeys& keys, ChannelRole role, KeyMaterialView session_psk,
                                   KeyMaterialView salt, PublicKeyView host_public_key,
                                   PublicKeyView device_public_key) {
    ChannelKeys out = keys;
    // Only outer is replaced; inner stays as derived from the ML-KEM secret.
    out.outer = derive_pair(role, kTicketLabel, salt, session_psk, host_public_key, device_public_key);
    return out;
}

}  // namespace vorblen::net
