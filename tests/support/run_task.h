// Running a coroutine of the code under test from a test body, which may not co_await itself
// (ASSERT_* returns). Every wait has a hard limit; a task that outlives it aborts the test
// program, since it still refers to the test's locals. The limits guard against a wedged test
// and are never a measure.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <type_traits>

#include <asio/awaitable.hpp>

#include "vorblen_net/net_error.h"
#include "vorblen_net/runtime/runtime.h"

namespace vorblen::test {

inline constexpr std::chrono::seconds kTaskLimit{30};

// The task's result, or what ended it, rethrown.
template <typename T>
T finish_task(std::future<T> future, std::chrono::seconds limit = std::chrono::seconds(60)) {
    if (future.wait_for(limit) != std::future_status::ready) {
        std::fprintf(stderr, "test task did not finish within %lld s\n", static_cast<long long>(limit.count()));
        std::abort();
    }
    return future.get();
}

namespace run_detail {

// Spawns and waits in run_task.cpp, once for every result type: a task hands its value over
// through `keep`.
void run_on(net::Runtime& runtime, asio::awaitable<void> task, std::chrono::seconds limit);

template <typename T>
asio::awaitable<void> keep(asio::awaitable<T> task, std::optional<T>* value) {
    value->emplace(co_await std::move(task));
}

}  // namespace run_detail

template <typename T>
T run_on(net::Runtime& runtime, asio::awaitable<T> task, std::chrono::seconds limit = kTaskLimit) {
    if constexpr (std::is_void_v<T>) {
        run_detail::run_on(runtime, std::move(task), limit);
    } else {
        std::optional<T> value;
        run_detail::run_on(runtime, run_detail::keep(std::move(task), &value), limit);
        return std::move(*value);
    }
}

// On "vorblen-net", where the link's objects live.
template <typename T>
T run(asio::awaitable<T> task, std::chrono::seconds limit = kTaskLimit) {
    return run_on(net::net_runtime(), std::move(task), limit);
}

// The text of the NetError the task ends with, "no error" when it ends without one.
template <typename T>
std::string error_text_of(asio::awaitable<T> task) {
    try {
        run(std::move(task));
    } catch (const net::NetError& error) {
        return error.text();
    }
    return "no error";
}

}  // namespace vorblen::test
