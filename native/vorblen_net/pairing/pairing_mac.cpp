/*
 * Lays out the pairing transcript as one fixed-size byte string and computes or checks a side's
 * HMAC over it. Verification goes through the same two functions that produce the MACs, so both
 * ends agree as long as their key and transcript do.
 */
#include "vorblen_net/pairing/pairing_mac.h"

#include <algorithm>

#include "vorblen_net/crypto/secret.h"
#include "vorblen_net/pairing/spake2.h"

namespace vorblen::net {

PairingTranscript pairing_transcript(std::span<const uint8_t, 32> exporter, std::span<const uint8_t, 32> host_key,
                                     std::span<const uint8_t, 32> device_key) {
    // 15 label bytes plus three 32-byte fields make 111, so the copies below fill the array
    // exactly. A label of another length fails to compile instead of overrunning the array or
    // leaving zeros at its end.
    static_assert(kPairingLabel.size() + 3 * 32 == kPairingTranscriptSize);
    PairingTranscript out{};
    auto at = std::copy(kPairingLabel.begin(), kPairingLabel.end(), out.begin());
    at = std::copy(exporter.begin(), exporter.end(), at);
    at = std::copy(host_key.begin(), host_key.end(), at);
    std::copy(device_key.begin(), device_key.end(), at);
    return out;
}

PairingMac pairing_mac_host(ByteView key, ByteView transcript) {
    return crypto::hmac_sha256(key, {as_bytes(kHostMacLabel), transcript});
}

PairingMac pairing_mac_device(ByteView key, ByteView transcript) {
    return crypto::hmac_sha256(key, {as_bytes(kDeviceMacLabel), transcript});
}

bool pairing_mac_verify(ByteView key, PairingSide side, ByteView transcript, ByteView received) {
    const PairingMac expected =
        side == PairingSide::Host ? pairing_mac_host(key, transcript) : pairing_mac_device(key, transcript);
    return crypto::equal_ct(expected, received);
}

}  // namespace vorblen::net
