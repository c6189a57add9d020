// The application's monotonic "now", for ages and waits that must not jump with the wall clock
// (how long a link has been silent, when a search last ran). Tests replace it and move it by hand
// together with their manual timers. Main thread only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "app/core/app_scope.h"

namespace vorblen {

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

inline const Provider<SteadyClock> steadyClockProvider{
    "steadyClock",
    [](AppScope&) { return std::make_shared<SteadyClock>([] { return std::chrono::steady_clock::now(); }); }};

}  // namespace vorblen
