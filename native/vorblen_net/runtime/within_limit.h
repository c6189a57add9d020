// Bounds one coroutine by a time limit. Unlike the OR of Asio's awaitable operators, a task that
// fails ends the wait at once with its own error instead of waiting out the timer. When the limit
// passes first, the task is cancelled and awaited before this returns, so nothing it refers to is
// left in use. The task must honour cancellation (every wait of the QUIC layer does).
#pragma once

#include <chrono>
#include <exception>
#include <optional>

#include <asio/awaitable.hpp>

namespace vorblen::net {
namespace within_limit_detail {

template <typename T>
struct Captured {
    std::optional<T> value;
    std::exception_ptr error;
};

// Never throws: what ends the task is kept for the caller. A value, not void: the awaitable
// operators mishandle void results.
template <typename T>
asio::awaitable<bool> capture(asio::awaitable<T> task, Captured<T>& outcome) {
    try {
        outcome.value.emplace(co_await std::move(task));
    } catch (...) {
        outcome.error = std::current_exception();
    }
    co_return true;
}

// Races the task against a timer (in within_limit.cpp, the one user of the awaitable operators
// here); true when the task ended first.
asio::awaitable<bool> race(asio::awaitable<bool> task, std::chrono::steady_clock::duration limit);

}  // namespace within_limit_detail

// The task's value, or nothing when the limit passed first; the task's exception passes through.
template <typename T, typename Rep, typename Period>
asio::awaitable<std::optional<T>> within_limit(asio::awaitable<T> task, std::chrono::duration<Rep, Period> limit) {
    within_limit_detail::Captured<T> outcome;
    const bool ended =
        co_await within_limit_detail::race(within_limit_detail::capture(std::move(task), outcome),
                                           std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit));
    if (!ended) co_return std::nullopt;
    if (outcome.error) std::rethrow_exception(outcome.error);
    co_return std::move(outcome.value);
}

}  // namespace vorblen::net
