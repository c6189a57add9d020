// Helpers for the discovery tests: running a task under a hard deadline, and a plain blocking
// UDP socket standing in for a device or a forger.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "vorblen_net/bytes.h"
#include "vorblen_net/runtime/runtime.h"

namespace vorblen::net::test {

// A guard against a wedged test, never a measure.
inline constexpr std::chrono::seconds kGuard{20};

// The task's value; a task that outlives the guard kills the test process, since it still
// refers to the test's locals.
template <typename T>
T run_on(Runtime& runtime, asio::awaitable<T> task) {
    auto future = runtime.spawn(std::move(task));
    if (future.wait_for(kGuard) != std::future_status::ready) {
        std::fprintf(stderr, "test task did not finish in time\n");
        std::abort();
    }
    return future.get();
}

// A blocking IPv4 UDP socket, opened in the calling thread's network namespace.
class TestSocket {
public:
    explicit TestSocket(const asio::ip::udp::endpoint& local = {asio::ip::address_v4::loopback(), 0});

    asio::ip::udp::endpoint local() const { return socket_.local_endpoint(); }
    void send(ByteView datagram, const asio::ip::udp::endpoint& to);
    // The next datagram, or nothing when none came within the guard.
    std::optional<Bytes> receive(asio::ip::udp::endpoint* from = nullptr);

private:
    asio::io_context context_;
    asio::ip::udp::socket socket_;
};

}  // namespace vorblen::net::test
