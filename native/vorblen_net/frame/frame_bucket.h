// The size buckets of link frames: every frame on a stream is padded up to one of them, so that
// an observer of the transport learns only the bucket, not the message length.
// Buckets: powers of two from 1024 up to 1 MiB, then every whole number of MiB. Pure.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorblen::net {

// Fixed by the wire.
inline constexpr size_t kFrameHeaderSize = 8;
inline constexpr uint64_t kSmallestFrameBucket = 1024;
// Above it, buckets are its whole multiples.
inline constexpr uint64_t kFrameBucketStep = uint64_t{1} << 20;

// The bucket B of a frame whose payload is payload_len bytes (8 bytes of header come on top).
// Throws NetError("protocol") when no 64-bit bucket can hold the payload.
uint64_t frame_bucket_size(uint64_t payload_len);

}  // namespace vorblen::net
