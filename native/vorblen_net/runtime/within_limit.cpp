/*
 * Races a task that returns bool against a timer on the current coroutine's executor and reports
 * whether the task won.
 */
#include "vorblen_net/runtime/within_limit.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace vorblen::net::within_limit_detail {

asio::awaitable<bool> race(asio::awaitable<bool> task, std::chrono::steady_clock::duration limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    // The || operator waits for the first success, so the task must not throw; capture in
    // within_limit.h sees to that. Index 0 is the task, 1 the timer.
    const auto raced = co_await (std::move(task) || timer.async_wait(asio::use_awaitable));
    co_return raced.index() == 0;
}

}  // namespace vorblen::net::within_limit_detail
