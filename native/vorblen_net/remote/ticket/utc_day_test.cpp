/*
 * Checks that the day number is rounded down over the whole int64_t range, with most rows placed
 * on either side of a day boundary.
 */
#include "vorblen_net/remote/ticket/utc_day.h"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace vorblen::net {
namespace {

TEST(UtcDay, RoundsDownAlsoBeforeTheEpoch) {
    struct Case {
        const char* name;
        int64_t unix_seconds;
        int64_t day;
    };
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    // -86400 divides evenly and stays day -1, while -86401 leaves remainder -1 and drops to day
    // -2. 1718236805 is 19887 full days and five seconds.
    const Case cases[] = {
        {"epoch", 0, 0},
        {"last second of day 0", 86399, 0},
        {"first second of day 1", 86400, 1},
        {"one second before the epoch", -1, -1},
        {"first second of day -1", -86400, -1},
        {"last second of day -2", -86401, -2},
        {"a day in 2024", 1718236800 + 5, 19887},
        {"largest time", kMax, kMax / 86400},
        // Truncation would give kMin / 86400, one day too late.
        {"smallest time", kMin, kMin / 86400 - 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(utc_day_number(c.unix_seconds), c.day);
    }
}

}  // namespace
}  // namespace vorblen::net
