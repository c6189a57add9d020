// One veiled datagram of the remote route: a whole QUIC datagram sealed with ChaCha20-Poly1305
// under the key of its direction, stamped with the sender's Unix minute and padded when short,
// so that the path sees random-looking bytes of varying length.
//
// Pure: the caller passes the minute and the random source; nothing is kept between calls, any
// thread. Opening checks authenticity, the minute window and the layout, but remembers nothing:
// refusing replays is the host's ReplayWindow's part, and the device keeps no such state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "vorblen_net/bytes.h"
#include "vorblen_net/remote/ticket/ticket_keys.h"

namespace vorblen::net {

// Fixed by the wire.
inline constexpr std::string_view kVeilAssociatedData = "vorblen/veil/v2";
inline constexpr size_t kVeilNonceSize = 12;
inline constexpr size_t kVeilTagSize = 16;
inline constexpr size_t kVeilHeaderSize = 4;  // payload length (u16), minute stamp (u16)
inline constexpr size_t kVeilOverhead = kVeilNonceSize + kVeilHeaderSize + kVeilTagSize;
inline constexpr size_t kVeilMinDatagramSize = kVeilOverhead;
inline constexpr size_t kVeilMaxDatagramSize = 1500;
inline constexpr size_t kVeilMaxPayloadSize = 65535;
inline constexpr size_t kVeilPaddedPayloadLimit = 1000;  // longer payloads get no padding
inline constexpr uint8_t kVeilPaddingMask = 0x3F;
inline constexpr int kVeilMinuteWindow = 5;  // largest accepted distance between stamp and clock

// Fills the buffer with cryptographic random bytes or throws.
using VeilRandom = std::function<void(MutableByteView)>;

// The device's keys from its ticket: it seals with "device->host" and opens "host->device".
struct VeilKeyPair {
    RemoteKey send;
    RemoteKey receive;
};
VeilKeyPair veil_key_pair(RemoteKeyView ticket);

// Unix minutes modulo 65536; 0 for a clock before 1970.
uint16_t veil_minute(int64_t unix_seconds);
// Distance of two stamps on the 16-bit circle, 0 to 32768.
int minute_distance(uint16_t a, uint16_t b);
// a lies after b on the circle (a - b as a signed 16-bit number is positive).
bool minute_after(uint16_t a, uint16_t b);
// Padding bytes for a payload of this size, from one random byte.
size_t veil_padding_size(size_t payload_size, uint8_t draw);

// Writes nonce | ciphertext | tag into out (replacing what it held). NetError("io", detail) with
// "datagram too large" for a payload over 65535 bytes, "random" when the random source fails,
// "seal" when the cipher refuses.
void veil_seal_datagram(RemoteKeyView key, ByteView payload, uint16_t minute, const VeilRandom& random, Bytes& out);
// The same appended to what out holds; on failure out is as it was.
void veil_append_sealed_datagram(RemoteKeyView key, ByteView payload, uint16_t minute, const VeilRandom& random,
                                 Bytes& out);
Bytes veil_seal_datagram(RemoteKeyView key, ByteView payload, uint16_t minute, const VeilRandom& random);

// Room for the plaintext block of the largest datagram a receiver accepts.
using VeilPlaintext = std::array<uint8_t, kVeilMaxDatagramSize - kVeilNonceSize - kVeilTagSize>;

struct VeilOpened {
    ByteView payload;  // inside the caller's VeilPlaintext
    uint16_t minute = 0;
};

// Nothing unless the datagram is 32 to 1500 bytes, authentic under the key, stamped within 5
// minutes of now_minute, and its length field and zero padding fit the decrypted block.
// Costs at most one AEAD open and allocates nothing.
std::optional<VeilOpened> veil_open_datagram(RemoteKeyView key, ByteView datagram, uint16_t now_minute,
                                             VeilPlaintext& plaintext);

}  // namespace vorblen::net
