/*
 * Runs one sleeping coroutine against both the real and the hand-moved clock. It sets a flag on
 * waking and returns whether the deadline had been reached, so a test can see both that it woke
 * and that it did not wake early.
 */
#include "vorblen_net/runtime/clock.h"

#include <atomic>
#include <chrono>
#include <memory>

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "tests/support/manual_clock.h"
#include "tests/support/run_task.h"
#include "tests/support/wait_until.h"
#include "vorblen_net/runtime/runtime.h"

namespace vorblen::net {
namespace {

using namespace std::chrono_literals;

// Shared pointers are taken by value, so clock and flag outlive a test that returns early while
// the task still sleeps.
asio::awaitable<bool> sleep_then_flag(std::shared_ptr<Clock> clock, Clock::TimePoint deadline,
                                      std::shared_ptr<std::atomic<bool>> woken) {
    co_await clock->sleep_until(deadline);
    *woken = true;
    co_return clock->now() >= deadline;
}

TEST(SteadyClock, AWaitEndsAtItsDeadline) {
    const auto clock = steady_clock_source();
    EXPECT_EQ(clock, steady_clock_source());
    const auto deadline = clock->now() + 2ms;
    auto woken = std::make_shared<std::atomic<bool>>(false);
    EXPECT_TRUE(test::run(sleep_then_flag(clock, deadline, woken)));
    EXPECT_GE(clock->now(), deadline);
}

TEST(ManualClock, AWaitEndsOnlyWhenTheClockReachesItsDeadline) {
    auto clock = std::make_shared<test::ManualClock>();
    const auto start = clock->now();
    auto woken = std::make_shared<std::atomic<bool>>(false);
    auto task = net_runtime().spawn(sleep_then_flag(clock, start + 10s, woken));
    // The task starts on another thread; without this wait the clock could move before the sleeper
    // has registered.
    ASSERT_TRUE(test::wait_until([&] { return clock->sleepers() == 1; }));
    clock->advance(9s);
    EXPECT_EQ(clock->sleepers(), 1u);
    EXPECT_FALSE(*woken);
    // 9 s + 1 s lands exactly on the 10 s deadline, which already counts as reached.
    clock->advance(1s);
    EXPECT_TRUE(test::finish_task(std::move(task)));
    EXPECT_EQ(clock->sleepers(), 0u);
}

TEST(ManualClock, ADeadlineThatHasPassedReturnsAtOnce) {
    auto clock = std::make_shared<test::ManualClock>();
    auto woken = std::make_shared<std::atomic<bool>>(false);
    // A deadline equal to now and one in the past must both return without the clock being moved.
    EXPECT_TRUE(test::run(sleep_then_flag(clock, clock->now(), woken)));
    EXPECT_TRUE(test::run(sleep_then_flag(clock, clock->now() - 1s, woken)));
    EXPECT_EQ(clock->sleepers(), 0u);
}

}  // namespace
}  // namespace vorblen::net
