#include "vorblen_net/host/rate_limiter.h"

#include <gtest/gtest.h>

namespace vorblen::net {
namespace {

using namespace std::chrono_literals;
const RateLimiter::TimePoint kStart{std::chrono::hours(1)};

asio::ip::address v4(uint32_t value) {
    return asio::ip::address_v4(value);
}

TEST(RateLimiter, OneSourceGetsEightThenOneEveryFiveSeconds) {
    RateLimiter limiter(kStart);
    const auto ip = asio::ip::make_address("203.0.113.9");
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(limiter.admission_rate_check(ip, kStart)) << i;
    EXPECT_FALSE(limiter.admission_rate_check(ip, kStart));
    EXPECT_FALSE(limiter.admission_rate_check(ip, kStart + 4s));
    EXPECT_TRUE(limiter.admission_rate_check(ip, kStart + 5s));
    EXPECT_FALSE(limiter.admission_rate_check(ip, kStart + 5s));
    // A clock that steps back refills nothing.
    EXPECT_FALSE(limiter.admission_rate_check(ip, kStart));
}

TEST(RateLimiter, MappedAddressSharesTheIpv4Bucket) {
    RateLimiter limiter(kStart);
    for (int i = 0; i < 8; ++i)
        EXPECT_TRUE(limiter.admission_rate_check(asio::ip::make_address("198.51.100.1"), kStart));
    EXPECT_FALSE(limiter.admission_rate_check(asio::ip::make_address("::ffff:198.51.100.1"), kStart));
    EXPECT_TRUE(limiter.admission_rate_check(asio::ip::make_address("2001:db8::1"), kStart));
}

TEST(RateLimiter, AllSourcesTogetherGetSixtyFourThenFourPerSecond) {
    RateLimiter limiter(kStart);
    for (uint32_t i = 0; i < 64; ++i) EXPECT_TRUE(limiter.admission_rate_check(v4(0x0A000000 + i), kStart)) << i;
    EXPECT_FALSE(limiter.admission_rate_check(v4(0x0A000100), kStart));
    // The refused source was not charged: its bucket is still full.
    int passed = 0;
    for (uint32_t i = 0; i < 8; ++i) passed += limiter.admission_rate_check(v4(0x0A000100), kStart + 2s);
    EXPECT_EQ(passed, 8);
}

TEST(RateLimiter, FullTableDropsTheBucketsThatAreFullAgain) {
    RateLimiter limiter(kStart);
    auto now = kStart;
    // 4096 sources, one attempt each, at the pace the global bucket allows.
    for (uint32_t i = 0; i < kRateLimiterMaxSources; ++i) {
        now += 250ms;
        ASSERT_TRUE(limiter.admission_rate_check(v4(0x0B000000 + i), now)) << i;
    }
    EXPECT_EQ(limiter.sources(), kRateLimiterMaxSources);
    // Only the sources of the last 5 seconds have not refilled; the rest go, and the newcomer gets in.
    EXPECT_TRUE(limiter.admission_rate_check(v4(0x0C000000), now));
    EXPECT_EQ(limiter.sources(), 21u);
    // A pruned source starts again with a full bucket.
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(limiter.admission_rate_check(v4(0x0B000000), now + 2s * (i + 1)));
}

}  // namespace
}  // namespace vorblen::net
