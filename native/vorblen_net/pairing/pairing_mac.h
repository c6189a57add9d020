// The pairing transcript and the two confirmation MACs that prove, each way, knowledge of the
// same code, the same TLS session and the same two keys. Pure and thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "vorblen_net/bytes.h"
#include "vorblen_net/crypto/kdf.h"

namespace vorblen::net {

// Fixed by the wire.
inline constexpr size_t kPairingTranscriptSize = 111;
inline constexpr std::string_view kPairingExporterLabel = "EXPORTER-vorblen-pair-v1";
// Ours, the same on host and device: they keep the two MACs apart, so neither can be reflected.
inline constexpr std::string_view kHostMacLabel = "host";
inline constexpr std::string_view kDeviceMacLabel = "device";

using PairingTranscript = std::array<uint8_t, kPairingTranscriptSize>;
using PairingMac = crypto::Hmac256;

enum class PairingSide { Host, Device };

// The pairing label, then the connection's exporter value, the host key and the device key.
PairingTranscript pairing_transcript(std::span<const uint8_t, 32> exporter, std::span<const uint8_t, 32> host_key,
                                     std::span<const uint8_t, 32> device_key);

// HMAC-SHA256 under the pairing key of the side's label then the transcript.
PairingMac pairing_mac_host(ByteView key, ByteView transcript);
PairingMac pairing_mac_device(ByteView key, ByteView transcript);

// Recomputes the named side's MAC and compares in constant time; received bytes of any length
// but 32 are simply a mismatch.
bool pairing_mac_verify(ByteView key, PairingSide side, ByteView transcript, ByteView received);

}  // namespace vorblen::net
