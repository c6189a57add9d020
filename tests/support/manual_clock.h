// A clock the test moves by hand, for the modules that take a net::Clock: advance() wakes every
// wait whose deadline it reached, each on its own executor. Nothing else moves it.
//
// Any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include <asio/awaitable.hpp>

#include "vorblen_net/runtime/clock.h"

namespace vorblen::test {

class ManualClock final : public net::Clock {
public:
    TimePoint now() const override;
    asio::awaitable<void> sleep_until(TimePoint deadline) override;

    void advance(Duration by);
    // Waits not woken yet: a test lets the module fall asleep before it moves the clock.
    size_t sleepers() const;

private:
    struct Sleeper;

    mutable std::mutex mutex_;
    TimePoint now_ = TimePoint() + std::chrono::hours(24);
    std::vector<std::shared_ptr<Sleeper>> sleepers_;
};

}  // namespace vorblen::test
