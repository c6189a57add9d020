// Bounds one coroutine by a time limit. Unlike the OR of Asio's awaitable operators, a task that
// fails ends the wait at once with its own error instead of waiting out the timer. When the limit
// passes first, the task is cancelled and awaited before this returns, so nothing it refers to is
// left in use. The task must honour cancellation (every wait of the QUIC layer does).
#pragma once

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <optional>

namespace vorblen::net {
namespace within_limit_detail {

// A struct, not a variant: the awaitable operators would flatten a variant into theirs.
template <typename T>
struct Captured {
    std::optional<T> value;
    std::exception_ptr error;
};

template <typename T>
asio::awaitable<Captured<T>> captured(asio::awaitable<T> task) {
    Captured<T> outcome;
    try {
        outcome.value.emplace(co_await std::move(task));
    } catch (...) {
        outcome.error = std::current_exception();
    }
    co_return outcome;
}

}  // namespace within_limit_detail

// The task's value, or nothing when the limit passed first; the task's exception passes through.
template <typename T, typename Rep, typename Period>
asio::awaitable<std::optional<T>> within_limit(asio::awaitable<T> task, std::chrono::duration<Rep, Period> limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto raced = co_await (within_limit_detail::captured(std::move(task)) || timer.async_wait(asio::use_awaitable));
    if (raced.index() == 1) co_return std::nullopt;
    auto& outcome = std::get<0>(raced);
    if (outcome.error) std::rethrow_exception(outcome.error);
    co_return std::move(outcome.value);
}

}  // namespace vorblen::net
