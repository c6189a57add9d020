// The time a module's timers follow, injected so that tests own it: production code takes
// steady_clock_source(), whose waits are plain Asio timers; a test hands the module its own clock
// and moves it by hand, so that a window closes or a node ages without the test sleeping.
//
// Any thread. A wait runs on the executor of the coroutine that awaits it and may be cancelled
// like a timer wait (it then throws asio::error::operation_aborted).
#pragma once

#include <chrono>
#include <memory>

#include <asio/awaitable.hpp>

namespace vorblen::net {

class Clock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::steady_clock::duration;

    virtual ~Clock() = default;
    virtual TimePoint now() const = 0;
    // Returns once now() has reached `deadline`; at once when it has already.
    virtual asio::awaitable<void> sleep_until(TimePoint deadline) = 0;
};

// std::chrono::steady_clock with Asio's steady timer. One object for the whole process.
std::shared_ptr<Clock> steady_clock_source();

}  // namespace vorblen::net
