// The clock of the remote route: record times, lookup keys and freshness all come from it, so
// tests can put the route on any day.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "app/core/app_scope.h"

namespace vorblen {

using RemoteClock = std::function<std::chrono::system_clock::time_point()>;

inline const Provider<RemoteClock> remoteClockProvider{
    "remoteClock",
    [](AppScope&) { return std::make_shared<RemoteClock>([] { return std::chrono::system_clock::now(); }); }};

}  // namespace vorblen
