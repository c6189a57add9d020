// Running a coroutine of the code under test from a test body, which may not co_await itself
// (ASSERT_* returns). Every wait has a hard limit; a task that outlives it aborts the test
// program, since it still refers to the test's locals. The limits guard against a wedged test
// and are never a measure. Header-only.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>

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

template <typename T>
T run_on(net::Runtime& runtime, asio::awaitable<T> task, std::chrono::seconds limit = kTaskLimit) {
    return finish_task(runtime.spawn(std::move(task)), limit);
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
