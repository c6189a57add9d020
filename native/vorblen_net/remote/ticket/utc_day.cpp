#include "vorblen_net/remote/ticket/utc_day.h"

namespace vorblen::net {

int64_t utc_day_number(int64_t unix_seconds) {
    // C++ division truncates towards zero; move negative times with a remainder down one day.
    int64_t day = unix_seconds / kSecondsPerDay;
    if (unix_seconds % kSecondsPerDay < 0) --day;
    return day;
}

}  // namespace vorblen::net
