// The bridge's own threads, built together by the first call that needs them and never shut
// down: the bridge runtime, whose tasks carry the asynchronous calls (they only wait and post;
// network work goes to the named runtimes), and the worker pool for jobs that may block a thread
// (password key stretching, opening a stream). Each grows with the processor count; the named
// runtimes of vorblen_net ("vorblen-net", "vorblen-remote") keep their fixed sizes.
//
// run_on_net and run_on_remote hand a body to a named runtime and wait for it without blocking a
// thread. A NetError from the body is the call's error; anything else that ends it, or its
// cancellation, becomes an internal error, so a failed task never reaches the application as a
// panic.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include "vorblen_ffi/runtime/worker_pool.h"
#include "vorblen_ffi/wire/error_text.h"
#include "vorblen_net/net_error.h"
#include "vorblen_net/runtime/runtime.h"

namespace vorblen::ffi {

inline constexpr std::string_view kBridgeThreadName = "vorblen-bridge";
inline constexpr std::string_view kPoolThreadName = "vorblen-pool";

// Where a function of the table does its own work.
enum class Work : uint8_t {
    caller,   // the thread that called dispatch_sync
    pool,     // a job of the worker pool
    net,      // "vorblen-net"
    dht,      // "vorblen-remote", failing as "dht:internal"
    portmap,  // "vorblen-remote", failing as "portmap:internal"
};

net::Runtime& bridge_runtime();
WorkerPool& worker_pool();

// What ended a task without a result, in words: "task panicked: ..." or "task was cancelled".
std::string describe_task_failure(std::exception_ptr failure);

template <typename T>
asio::awaitable<T> run_on_net(asio::awaitable<T> body) {
    std::exception_ptr failure;
    try {
        co_return co_await asio::co_spawn(net::net_runtime().executor(), std::move(body), asio::use_awaitable);
    } catch (const net::NetError&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    throw net_task_failure(describe_task_failure(failure));
}

// area names the failure: "dht" or "portmap".
template <typename T>
asio::awaitable<T> run_on_remote(std::string area, asio::awaitable<T> body) {
    try {
        co_return co_await asio::co_spawn(net::remote_runtime().executor(), std::move(body), asio::use_awaitable);
    } catch (const net::NetError&) {
        throw;
    } catch (...) {
    }
    throw remote_task_failure(area);
}

// The hand-over of an asynchronous function's body to the runtime its work belongs on.
template <typename T>
asio::awaitable<T> hand_over(Work work, asio::awaitable<T> body) {
    switch (work) {
        case Work::dht:
            return run_on_remote("dht", std::move(body));
        case Work::portmap:
            return run_on_remote("portmap", std::move(body));
        default:
            return run_on_net(std::move(body));
    }
}

}  // namespace vorblen::ffi
