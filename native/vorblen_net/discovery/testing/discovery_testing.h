// Helpers for the discovery tests: a plain blocking UDP socket standing in for a device or a
// forger, and the guard of their waits.
#pragma once

#include <chrono>
#include <optional>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "tests/support/run_task.h"
#include "vorblen_net/bytes.h"

namespace vorblen::test {

// A guard against a wedged test, never a measure.
inline constexpr std::chrono::seconds kGuard{20};

// A blocking IPv4 UDP socket, opened in the calling thread's network namespace.
class TestSocket {
public:
    explicit TestSocket(const asio::ip::udp::endpoint& local = {asio::ip::address_v4::loopback(), 0});

    asio::ip::udp::endpoint local() const { return socket_.local_endpoint(); }
    void send(net::ByteView datagram, const asio::ip::udp::endpoint& to);
    // The next datagram, or nothing when none came within the guard.
    std::optional<net::Bytes> receive(asio::ip::udp::endpoint* from = nullptr);

private:
    asio::io_context context_;
    asio::ip::udp::socket socket_;
};

}  // namespace vorblen::test
