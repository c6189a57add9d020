/*
 * Checks frame_bucket_size() on both sides of its bucket edges and at the top of the 64-bit range.
 * Payload lengths are given without the 8-byte header, which is why the edges lie 8 below a bucket
 * size.
 */
#include "vorblen_net/frame/frame_bucket.h"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "vorblen_net/net_error.h"

namespace vorblen::net {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

TEST(FrameBucket, RoundsUpToPowersOfTwoThenWholeMebibytes) {
    struct Case {
        const char* name;
        uint64_t payload_len;
        uint64_t bucket;
    };
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    // For example 1016 + 8 fills 1024 exactly, while 1017 + 8 = 1025 moves up to 2048. A 16 MiB
    // payload needs 17 MiB because of its header.
    const Case cases[] = {
        {"empty", 0, 1024},
        {"fills the smallest bucket", 1016, 1024},
        {"one past it", 1017, 2048},
        {"fills 4 KiB", 4088, 4096},
        {"one past 4 KiB", 4089, 8192},
        {"fills 1 MiB", 1048568, kMiB},
        {"one past 1 MiB", 1048569, 2 * kMiB},
        {"fills 3 MiB, not a power of two", 3 * kMiB - 8, 3 * kMiB},
        {"one past 3 MiB", 3 * kMiB - 7, 4 * kMiB},
        {"16 MiB payload", 16777216, 17 * kMiB},
        {"largest bucket exactly", kMax / kMiB * kMiB - 8, kMax / kMiB * kMiB},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(frame_bucket_size(c.payload_len), c.bucket);
    }
}

TEST(FrameBucket, RefusesPayloadsNoBucketHolds) {
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    // Without the check these wrap around to tiny buckets.
    for (uint64_t len : {kMax / kMiB * kMiB - 7, kMax - 8, kMax - 7, kMax}) {
        SCOPED_TRACE(len);
        try {
            frame_bucket_size(len);
            ADD_FAILURE() << "no error";
        } catch (const NetError& error) {
            EXPECT_EQ(error.text(), "protocol:");
        }
    }
}

}  // namespace
}  // namespace vorblen::net
