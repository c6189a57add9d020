// Admission rate limits of the remote route: a token bucket per source address (8 at once, then
// one every 5 seconds) and one for all sources together (64 at once, then 4 per second). Address
// validation by Retry comes first, so a spoofed source cannot drain another's bucket.
//
// Pure: no clock of its own, no lock (the server holds one around each check). The table is
// bounded: at 4096 sources it drops the full buckets and refuses new sources while it stays full.
#pragma once

#include <chrono>
#include <cstddef>
#include <unordered_map>

#include <asio/ip/address.hpp>

namespace vorblen::net {

// Values we chose.
inline constexpr double kSourceBurst = 8;
inline constexpr double kSourceRefillPerSecond = 0.2;
inline constexpr double kGlobalBurst = 64;
inline constexpr double kGlobalRefillPerSecond = 4;
inline constexpr size_t kRateLimiterMaxSources = 4096;

class RateLimiter {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    explicit RateLimiter(TimePoint now);

    // Whether an attempt from ip may go on at now; charges both buckets when it may.
    bool admission_rate_check(const asio::ip::address& ip, TimePoint now);
    size_t sources() const { return sources_.size(); }

private:
    struct Bucket {
        double tokens = kSourceBurst;
        TimePoint last;
    };
    struct AddressHash {
        size_t operator()(const asio::ip::address& address) const;
    };

    static void refill(Bucket& bucket, TimePoint now);

    std::unordered_map<asio::ip::address, Bucket, AddressHash> sources_;
    double global_tokens_ = kGlobalBurst;
    TimePoint global_last_;
};

}  // namespace vorblen::net
