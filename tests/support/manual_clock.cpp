/*
 * Parks coroutines until a time that only advance() moves. sleep_until() puts a Sleeper in the
 * shared list and awaits its channel; advance() takes the due ones out and sends each its wake.
 * One mutex guards the time and the list, and it is released before any await or send.
 */
#include "tests/support/manual_clock.h"

#include <algorithm>
#include <system_error>

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace vorblen::test {

struct ManualClock::Sleeper {
    Sleeper(const asio::any_io_executor& executor, TimePoint until) : deadline(until), wake(executor, 1) {}

    TimePoint deadline;
    // Thread-safe, and a wake given before the waiter arrives is kept. The bool is there because
    // Asio 1.22 cannot build a channel of void(error_code) alone.
    asio::experimental::concurrent_channel<void(std::error_code, bool)> wake;
};

ManualClock::TimePoint ManualClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

asio::awaitable<void> ManualClock::sleep_until(TimePoint deadline) {
    auto sleeper = std::make_shared<Sleeper>(co_await asio::this_coro::executor, deadline);
    {
        std::lock_guard lock(mutex_);
        // Checked under the same lock as the insertion, so advance() can't pass the deadline in
        // between and leave the sleeper unwoken.
        if (now_ >= deadline) co_return;
        sleepers_.push_back(sleeper);
    }
    try {
        co_await sleeper->wake.async_receive(asio::use_awaitable);
    } catch (...) {
        std::lock_guard lock(mutex_);
        // A cancelled wait must no longer count in sleepers(); if advance() already took it out,
        // this erases nothing.
        std::erase(sleepers_, sleeper);
        throw;
    }
}

void ManualClock::advance(Duration by) {
    std::vector<std::shared_ptr<Sleeper>> due;
    {
        std::lock_guard lock(mutex_);
        now_ += by;
        // With deadlines 5, 20 and 10 and the time now 10, 20 stays in front and 5 and 10 are
        // woken, in the order they were added.
        const auto woken = std::stable_partition(sleepers_.begin(), sleepers_.end(),
                                                 [&](const auto& sleeper) { return sleeper->deadline > now_; });
        due.assign(woken, sleepers_.end());
        sleepers_.erase(woken, sleepers_.end());
    }
    for (const auto& sleeper : due) sleeper->wake.try_send(std::error_code{}, true);
}

size_t ManualClock::sleepers() const {
    std::lock_guard lock(mutex_);
    return sleepers_.size();
}

}  // namespace vorblen::test
