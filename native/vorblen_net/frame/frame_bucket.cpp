#include "vorblen_net/frame/frame_bucket.h"

#include <algorithm>
#include <bit>
#include <limits>

#include "vorblen_net/net_error.h"

namespace vorblen::net {
namespace {

// The largest multiple of 1 MiB a u64 holds; beyond it the rounding up would wrap.
constexpr uint64_t kLargestBucket = std::numeric_limits<uint64_t>::max() / kFrameBucketStep * kFrameBucketStep;

}  // namespace

uint64_t frame_bucket_size(uint64_t payload_len) {
    if (payload_len > kLargestBucket - kFrameHeaderSize) throw NetError("protocol");
    const uint64_t d = payload_len + kFrameHeaderSize;
    if (d <= kFrameBucketStep) return std::max(kSmallestFrameBucket, std::bit_ceil(d));
    return (d + kFrameBucketStep - 1) / kFrameBucketStep * kFrameBucketStep;
}

}  // namespace vorblen::net
