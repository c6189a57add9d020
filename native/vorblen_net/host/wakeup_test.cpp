/*
 * Checks that a Wakeup neither loses a notify nor counts several as more than one, above all after
 * a wait that was cancelled. Each check races wait() against a timer on a one-thread runtime and
 * looks at which side finished first.
 */
#include "vorblen_net/host/wakeup.h"

#include <chrono>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "tests/support/run_task.h"
#include "vorblen_net/runtime/runtime.h"

namespace vorblen::net {
namespace {

using namespace std::chrono_literals;

// True when the wake-up came before `limit`; else the wait is cancelled by the timer.
asio::awaitable<bool> woken_within(Wakeup& wakeup, std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    // The side that finishes first cancels the other. Index 0 is the wake-up, index 1 the timer.
    const auto first = co_await (wakeup.wait() || timer.async_wait(asio::use_awaitable));
    co_return first.index() == 0;
}

// One thread: the `||` cancels its losing side from the winner's completion.
struct OneThread {
    Runtime runtime{"wakeup-test", 1};
    bool woken_within(Wakeup& wakeup, std::chrono::milliseconds limit) {
        return test::run_on(runtime, net::woken_within(wakeup, limit));
    }
};

TEST(Wakeup, ANotifyAfterAWaitThatLostARaceIsKept) {
    OneThread thread;
    Wakeup wakeup(thread.runtime.executor());
    ASSERT_FALSE(thread.woken_within(wakeup, 10ms));
    wakeup.notify();  // nobody waits now
    // The long limit is reached only on failure; a kept signal returns at once.
    EXPECT_TRUE(thread.woken_within(wakeup, 5s)) << "the notify was lost";
}

TEST(Wakeup, NotifiesWithNobodyWaitingAreOneWakeUp) {
    OneThread thread;
    // Both starting states are tried, as a cancelled receive can leave the channel in another
    // state than a fresh one.
    for (const bool cancelled_first : {false, true}) {
        SCOPED_TRACE(cancelled_first ? "after a cancelled wait" : "fresh");
        Wakeup wakeup(thread.runtime.executor());
        if (cancelled_first) {
            ASSERT_FALSE(thread.woken_within(wakeup, 10ms));
        }
        for (int i = 0; i < 3; ++i) wakeup.notify();
        EXPECT_TRUE(thread.woken_within(wakeup, 5s));
        // The first wait took the single signal, so the three notifies leave nothing for a second.
        EXPECT_FALSE(thread.woken_within(wakeup, 20ms));
    }
}

}  // namespace
}  // namespace vorblen::net
