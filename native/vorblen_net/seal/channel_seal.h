// Sealing and opening of one frame payload on a keyed stream: the inner ChaCha20-Poly1305 layer,
// and the outer AES-256-GCM layer when the keys have one. Both layers use the same nonce, the
// stream id and the frame's counter, so each (stream, direction, counter) must seal at most one
// frame: keeping counters unique is the stream's job, not this file's.
// The plaintext carries its own length and zero padding, so that the sealed payload fills its
// frame bucket exactly and the frame needs no padding of its own.
// Stateless; any thread, any number of streams at once on the same keys.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vorblen_net/bytes.h"
#include "vorblen_net/seal/channel_keys.h"

namespace vorblen::net {

// Length of the sealed payload of a payload_len-byte payload under these keys: its frame bucket
// minus the frame header. NetError("protocol") when no frame can carry it.
size_t channel_sealed_size(const ChannelKeys& keys, size_t payload_len);

// Seals into out, which must be exactly channel_sealed_size() bytes (the frame writer can pass
// the part of its frame buffer after the header). The payload may already sit at out[4..].
// NetError("protocol") when the payload is too large or the cipher fails.
void channel_seal_frame(const ChannelKeys& keys, uint64_t stream_id, uint32_t counter, ByteView payload,
                        MutableByteView out);
Bytes channel_seal_frame(const ChannelKeys& keys, uint64_t stream_id, uint32_t counter, ByteView payload);

// Opens in place (the buffer is overwritten) and returns a copy of the payload. NetError("protocol")
// for a payload too short for its layers, a tag that does not match, a bad length or non-zero
// padding. Any amount of zero padding is accepted.
Bytes channel_open_frame(const ChannelKeys& keys, uint64_t stream_id, uint32_t counter, MutableByteView sealed);

// The frame reader's limit on a keyed stream whose payloads may be up to max_payload bytes: the
// sealed size under two layers, never below 1016. NetError("protocol") when no bucket holds it.
uint64_t sealed_padded_len(uint64_t max_payload);

}  // namespace vorblen::net
