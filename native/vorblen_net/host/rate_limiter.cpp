/*
 * Decides whether an attempt may proceed by refilling token buckets lazily from elapsed time. Each
 * check first makes room in a full table, then tests the source's bucket, then the global one.
 * Tokens are taken only after both tests pass, so a refusal costs neither bucket anything.
 */
#include "vorblen_net/host/rate_limiter.h"

#include <algorithm>
#include <functional>
#include <string_view>

namespace vorblen::net {
namespace {

double seconds_since(RateLimiter::TimePoint last, RateLimiter::TimePoint now) {
    if (now <= last) return 0;
    return std::chrono::duration<double>(now - last).count();
}

// ::ffff:a.b.c.d shares the bucket of a.b.c.d.
asio::ip::address bucket_key(const asio::ip::address& ip) {
    if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
        return asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
    }
    return ip;
}

}  // namespace

size_t RateLimiter::AddressHash::operator()(const asio::ip::address& address) const {
    if (address.is_v4()) return std::hash<uint32_t>{}(address.to_v4().to_uint());
    const auto bytes = address.to_v6().to_bytes();
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

RateLimiter::RateLimiter(TimePoint now) : global_last_(now) {}

void RateLimiter::refill(Bucket& bucket, TimePoint now) {
    // With an empty bucket, 4 seconds give 0.8 tokens, still refused; one more second makes 1.0,
    // enough for one attempt.
    bucket.tokens = std::min(bucket.tokens + seconds_since(bucket.last, now) * kSourceRefillPerSecond, kSourceBurst);
    bucket.last = now;
}

bool RateLimiter::admission_rate_check(const asio::ip::address& ip, TimePoint now) {
    if (sources_.size() >= kRateLimiterMaxSources) {
        for (auto it = sources_.begin(); it != sources_.end();) {
            refill(it->second, now);
            // Dropping a full bucket loses nothing, since a returning source starts with a full
            // one anyway.
            it = it->second.tokens >= kSourceBurst ? sources_.erase(it) : std::next(it);
        }
        if (sources_.size() >= kRateLimiterMaxSources) return false;
    }
    // An existing bucket is kept; only a new source gets the full burst.
    auto [it, inserted] = sources_.try_emplace(bucket_key(ip), Bucket{kSourceBurst, now});
    Bucket& bucket = it->second;
    refill(bucket, now);
    if (bucket.tokens < 1) return false;
    global_tokens_ = std::min(global_tokens_ + seconds_since(global_last_, now) * kGlobalRefillPerSecond, kGlobalBurst);
    global_last_ = now;
    if (global_tokens_ < 1) return false;
    bucket.tokens -= 1;
    global_tokens_ -= 1;
    return true;
}

}  // namespace vorblen::net
