// Socket operations that end by a deadline: each races the operation against a timer and
// cancels the loser, so nothing is left pending when it returns. A lost race gives
// asio::error::timed_out. Nothing here throws for an I/O failure; the error code is the result.
//
// Runs on the socket's executor; the socket must outlive the call (it always does: callers own it).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string_view>
#include <system_error>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "vorblen_net/bytes.h"

namespace vorblen::net {

using PortMapClock = std::chrono::steady_clock;
using Deadline = PortMapClock::time_point;

inline Deadline deadline_in(std::chrono::milliseconds limit, Deadline cap = Deadline::max()) {
    return std::min(PortMapClock::now() + limit, cap);
}

inline bool passed(Deadline deadline) {
    return PortMapClock::now() >= deadline;
}

asio::awaitable<std::pair<std::error_code, size_t>> receive_until(asio::ip::udp::socket& socket, MutableByteView out,
                                                                  Deadline until);
asio::awaitable<std::pair<std::error_code, size_t>> receive_from_until(asio::ip::udp::socket& socket,
                                                                       MutableByteView out,
                                                                       asio::ip::udp::endpoint& from, Deadline until);
asio::awaitable<std::error_code> connect_until(asio::ip::tcp::socket& socket, const asio::ip::tcp::endpoint& peer,
                                               Deadline until);
asio::awaitable<std::error_code> write_until(asio::ip::tcp::socket& socket, std::string_view data, Deadline until);
asio::awaitable<std::pair<std::error_code, size_t>> read_some_until(asio::ip::tcp::socket& socket, MutableByteView out,
                                                                    Deadline until);

}  // namespace vorblen::net
