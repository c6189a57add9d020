#include "vorblen_net/frame/frame_bucket.h"

#include <algorithm>
#include <bit>
#include <limits>

#include "vorblen_net/net_error.h"

namespace vorblen::net {
namespace {

// Fixed by the wire.
constexpr uint64_t kHeaderBytes = 8;
constexpr uint64_t kSmallestBucket = 1024;
constexpr uint64_t kMebibyte = uint64_t{1} << 20;

// The largest multiple of 1 MiB a u64 holds; beyond it the rounding up would wrap.
constexpr uint64_t kLargestBucket = std::numeric_limits<uint64_t>::max() / kMebibyte * kMebibyte;

}  // namespace

uint64_t frame_bucket_size(uint64_t payload_len) {
    if (payload_len > kLargestBucket - kHeaderBytes) throw NetError("protocol");
    const uint64_t d = payload_len + kHeaderBytes;
    if (d <= kMebibyte) return std::max(kSmallestBucket, std::bit_ceil(d));
    return (d + kMebibyte - 1) / kMebibyte * kMebibyte;
}

}  // namespace vorblen::net
