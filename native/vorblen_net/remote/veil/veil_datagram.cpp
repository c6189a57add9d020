#include "vorblen_net/remote/veil/veil_datagram.h"

#include <algorithm>
#include <cstring>

#include "vorblen_net/crypto/aead.h"
#include "vorblen_net/net_error.h"

namespace vorblen::net {
namespace {

uint16_t read_u16(const uint8_t* at) {
    return static_cast<uint16_t>(at[0] << 8 | at[1]);
}

void write_u16(uint8_t* at, size_t value) {
    at[0] = static_cast<uint8_t>(value >> 8);
    at[1] = static_cast<uint8_t>(value);
}

}  // namespace

VeilKeyPair veil_key_pair(RemoteKeyView ticket) {
    return {veil_direction_key(ticket, VeilDirection::DeviceToHost),
            veil_direction_key(ticket, VeilDirection::HostToDevice)};
}

uint16_t veil_minute(int64_t unix_seconds) {
    if (unix_seconds < 0) return 0;
    return static_cast<uint16_t>(static_cast<uint64_t>(unix_seconds / 60) & 0xFFFF);
}

int minute_distance(uint16_t a, uint16_t b) {
    const int difference = static_cast<int16_t>(static_cast<uint16_t>(a - b));
    return difference < 0 ? -difference : difference;
}

bool minute_after(uint16_t a, uint16_t b) {
    return static_cast<int16_t>(static_cast<uint16_t>(a - b)) > 0;
}

size_t veil_padding_size(size_t payload_size, uint8_t draw) {
    return payload_size <= kVeilPaddedPayloadLimit ? draw & kVeilPaddingMask : 0;
}

void veil_seal_datagram(RemoteKeyView key, ByteView payload, uint16_t minute, const VeilRandom& random, Bytes& out) {
    out.clear();
    veil_append_sealed_datagram(key, payload, minute, random, out);
}

void veil_append_sealed_datagram(RemoteKeyView key, ByteView payload, uint16_t minute, const VeilRandom& random,
                                 Bytes& out) {
    if (payload.size() > kVeilMaxPayloadSize) throw NetError("io", "datagram too large");
    std::array<uint8_t, kVeilNonceSize + 1> draw;
    try {
        random(draw);
    } catch (const NetError&) {
        throw NetError("io", "random");
    }
    const size_t padding = veil_padding_size(payload.size(), draw[kVeilNonceSize]);
    const size_t block = kVeilHeaderSize + payload.size() + padding;
    const size_t start = out.size();
    out.resize(start + kVeilNonceSize + block + kVeilTagSize);
    std::copy_n(draw.begin(), kVeilNonceSize, out.begin() + static_cast<std::ptrdiff_t>(start));
    uint8_t* plain = out.data() + start + kVeilNonceSize;
    write_u16(plain, payload.size());
    write_u16(plain + 2, minute);
    if (!payload.empty()) std::memcpy(plain + kVeilHeaderSize, payload.data(), payload.size());
    const MutableByteView sealed(plain, block + kVeilTagSize);
    try {
        crypto::aead_seal(crypto::Aead::ChaCha20Poly1305, key, ByteView(draw).first(kVeilNonceSize),
                          as_bytes(kVeilAssociatedData), sealed.first(block), sealed);
    } catch (const NetError&) {
        out.resize(start);
        throw NetError("io", "seal");
    }
}

Bytes veil_seal_datagram(RemoteKeyView key, ByteView payload, uint16_t minute, const VeilRandom& random) {
    Bytes out;
    veil_seal_datagram(key, payload, minute, random, out);
    return out;
}

std::optional<VeilOpened> veil_open_datagram(RemoteKeyView key, ByteView datagram, uint16_t now_minute,
                                             VeilPlaintext& plaintext) {
    if (datagram.size() < kVeilMinDatagramSize || datagram.size() > kVeilMaxDatagramSize) return std::nullopt;
    const size_t block = datagram.size() - kVeilNonceSize - kVeilTagSize;
    const MutableByteView out = MutableByteView(plaintext).first(block);
    if (!crypto::aead_open(crypto::Aead::ChaCha20Poly1305, key, datagram.first(kVeilNonceSize),
                           as_bytes(kVeilAssociatedData), datagram.subspan(kVeilNonceSize), out)) {
        return std::nullopt;
    }
    const uint16_t minute = read_u16(out.data() + 2);
    if (minute_distance(minute, now_minute) > kVeilMinuteWindow) return std::nullopt;
    const size_t length = read_u16(out.data());
    if (length > block - kVeilHeaderSize) return std::nullopt;
    const auto padding = out.subspan(kVeilHeaderSize + length);
    if (std::any_of(padding.begin(), padding.end(), [](uint8_t byte) { return byte != 0; })) return std::nullopt;
    return VeilOpened{out.subspan(kVeilHeaderSize, length), minute};
}

}  // namespace vorblen::net
