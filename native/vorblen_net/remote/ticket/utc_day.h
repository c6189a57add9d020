// The UTC day number that names a day's DHT lookup key. Days before 1970 are negative, and a time
// belongs to the day it falls in: -1 is day -1, not day 0. Pure.
#pragma once

#include <cstdint>

namespace vorblen::net {

inline constexpr int64_t kSecondsPerDay = 86400;

// floor(unix_seconds / 86400). Key derivations take it as the u64 of the same bits, so day -1
// is 0xFFFFFFFFFFFFFFFF there.
int64_t utc_day_number(int64_t unix_seconds);

}  // namespace vorblen::net
