/*
 * Packs a payload into a plaintext of length, payload and zero padding, seals it in place with one
 * or two AEAD layers, and undoes this on the receiving side. channel_sealed_size fixes the layout
 * before anything is written, and make_nonce gives both layers and both ends the same nonce.
 * Opening peels the outer layer first and looks at the length and padding only after the tags have
 * matched.
 */
#include "vorblen_net/seal/channel_seal.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string_view>

#include "vorblen_net/crypto/aead.h"
#include "vorblen_net/frame/frame_bucket.h"
#include "vorblen_net/net_error.h"

namespace vorblen::net {
namespace {

// Fixed by the wire.
constexpr std::string_view kInnerAad = "vorblen/3";
constexpr std::string_view kOuterAad = "vorblen/3+ticket";
constexpr size_t kLengthSize = 4;
constexpr size_t kTagSize = crypto::kAeadTagSize;
// The largest bucket a frame's u32 size field can announce.
constexpr uint64_t kLargestFrameBucket = std::numeric_limits<uint32_t>::max() / kFrameBucketStep * kFrameBucketStep;
// sealed_padded_len counts two layers whatever the keys.
constexpr uint64_t kTwoLayerOverhead = kLengthSize + 2 * kTagSize;

using Nonce = std::array<uint8_t, crypto::kAeadNonceSize>;

// Big-endian stream id in bytes 0 to 7, counter in bytes 8 to 11: stream 4, counter 1 gives 00 00
// 00 00 00 00 00 04 00 00 00 01.
Nonce make_nonce(uint64_t stream_id, uint32_t counter) {
    Nonce nonce;
    for (size_t i = 0; i < 8; ++i) nonce[i] = static_cast<uint8_t>(stream_id >> (56 - 8 * i));
    for (size_t i = 0; i < 4; ++i) nonce[8 + i] = static_cast<uint8_t>(counter >> (24 - 8 * i));
    return nonce;
}

[[noreturn]] void fail() {
    throw NetError("protocol");
}

// ORs the bytes together without stopping early; an empty view counts as zero, so a plaintext
// without padding passes.
bool all_zero(ByteView bytes) {
    uint8_t acc = 0;
    for (uint8_t b : bytes) acc |= b;
    return acc == 0;
}

}  // namespace

size_t channel_sealed_size(const ChannelKeys& keys, size_t payload_len) {
    const uint64_t overhead = kLengthSize + kTagSize * keys.layers();
    // The overhead is taken from the limit, not added to payload_len, so a size near the top of
    // size_t can't wrap past the check.
    if (payload_len > kLargestFrameBucket - kFrameHeaderSize - overhead) fail();
    // With two layers, 980 + 4 + 32 = 1016, which with the 8-byte header just fills 1024; a
    // payload of 981 moves to the 2048 bucket and seals to 2040.
    return static_cast<size_t>(frame_bucket_size(payload_len + overhead) - kFrameHeaderSize);
}

void channel_seal_frame(const ChannelKeys& keys, uint64_t stream_id, uint32_t counter, ByteView payload,
                        MutableByteView out) {
    const size_t sealed_size = channel_sealed_size(keys, payload.size());
    if (out.size() != sealed_size) throw std::invalid_argument("channel_seal_frame: output size");
    const size_t plain_size = sealed_size - kTagSize * keys.layers();

    // Fits: the payload is below the largest u32 bucket.
    const auto length = static_cast<uint32_t>(payload.size());
    // Written before the payload is moved, so a payload that overlaps out must not touch its first
    // four bytes.
    for (size_t i = 0; i < kLengthSize; ++i) out[i] = static_cast<uint8_t>(length >> (24 - 8 * i));
    // memmove allows the payload to lie inside out already; an empty view may have a null pointer,
    // which memmove must not get.
    if (!payload.empty()) std::memmove(out.data() + kLengthSize, payload.data(), payload.size());
    // Also clears old buffer contents, since the opener refuses non-zero padding.
    std::fill(out.begin() + kLengthSize + payload.size(), out.begin() + plain_size, uint8_t{0});

    const Nonce nonce = make_nonce(stream_id, counter);
    try {
        // Each layer encrypts a prefix of out in place and puts its tag right behind it, so the
        // outer layer covers the inner tag as well.
        crypto::aead_seal(crypto::Aead::ChaCha20Poly1305, keys.inner.send, nonce, as_bytes(kInnerAad),
                          out.first(plain_size), out.first(plain_size + kTagSize));
        if (keys.outer) {
            crypto::aead_seal(crypto::Aead::Aes256Gcm, keys.outer->send, nonce, as_bytes(kOuterAad),
                              out.first(plain_size + kTagSize), out);
        }
    } catch (const NetError&) {
        // A failed cipher may leave plaintext in the caller's buffer, so it is wiped before the
        // error is raised.
        crypto::wipe(out);
        fail();
    }
}

Bytes channel_seal_frame(const ChannelKeys& keys, uint64_t stream_id, uint32_t counter, ByteView payload) {
    Bytes out(channel_sealed_size(keys, payload.size()));
    channel_seal_frame(keys, stream_id, counter, payload, out);
    return out;
}

Bytes channel_open_frame(const ChannelKeys& keys, uint64_t stream_id, uint32_t counter, MutableByteView sealed) {
    const Nonce nonce = make_nonce(stream_id, counter);
    MutableByteView rest = sealed;
    if (keys.outer) {
        // Checked before the subtraction, which would wrap for fewer than 16 bytes.
        if (rest.size() < kTagSize) fail();
        const auto opened = rest.first(rest.size() - kTagSize);
        if (!crypto::aead_open(crypto::Aead::Aes256Gcm, keys.outer->receive, nonce, as_bytes(kOuterAad), rest,
                               opened)) {
            fail();
        }
        rest = opened;
    }
    if (rest.size() < kTagSize) fail();
    const auto plain = rest.first(rest.size() - kTagSize);
    if (!crypto::aead_open(crypto::Aead::ChaCha20Poly1305, keys.inner.receive, nonce, as_bytes(kInnerAad), rest,
                           plain)) {
        fail();
    }

    if (plain.size() < kLengthSize) fail();
    uint64_t length = 0;
    for (size_t i = 0; i < kLengthSize; ++i) length = length << 8 | plain[i];
    // Compares with the bytes behind the length field: a length of 4 with 3 bytes left is refused
    // before subspan is called.
    if (length > plain.size() - kLengthSize) fail();
    const auto payload = plain.subspan(kLengthSize, static_cast<size_t>(length));
    if (!all_zero(plain.subspan(kLengthSize + payload.size()))) fail();
    return Bytes(payload.begin(), payload.end());
}

uint64_t sealed_padded_len(uint64_t max_payload) {
    // Keeps the 64-bit sum from wrapping to a small limit. Two layers cost 36 bytes, so one-layer
    // frames, at 20, fit under the same limit.
    if (max_payload > std::numeric_limits<uint64_t>::max() - kTwoLayerOverhead) fail();
    return frame_bucket_size(max_payload + kTwoLayerOverhead) - kFrameHeaderSize;
}

}  // namespace vorblen::net
