// The house's replaceable timer: a controller that schedules work takes a TimerFactory from its
// scope and starts and stops the timers it makes; the default runs each on a QTimer, tests make
// timers that they fire by hand (tests/support/manual_timer.h). Main thread only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace vorblen {

class SeamTimer {
public:
    virtual ~SeamTimer() = default;
    // Replaces an earlier schedule.
    virtual void start(std::chrono::milliseconds delay, bool repeating) = 0;
    virtual void stop() = 0;
};

using TimerFactory = std::function<std::unique_ptr<SeamTimer>(std::function<void()> fire)>;

// A timer on a QTimer of its own, which calls `fire` on the main loop.
std::unique_ptr<SeamTimer> makeQtTimer(std::function<void()> fire);

}  // namespace vorblen
