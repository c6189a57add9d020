/*
 * Sends and receives raw test datagrams on a blocking UDP socket that can also broadcast. Each
 * wait for a datagram is bounded by kGuard.
 */
#include "vorblen_net/discovery/testing/discovery_testing.h"

#include <array>

#include <asio/buffer.hpp>
#include <poll.h>

namespace vorblen::test {

using namespace net;

TestSocket::TestSocket(const asio::ip::udp::endpoint& local) : socket_(context_, local.protocol()) {
    socket_.set_option(asio::socket_base::broadcast(true));
    socket_.bind(local);
}

void TestSocket::send(ByteView datagram, const asio::ip::udp::endpoint& to) {
    socket_.send_to(asio::buffer(datagram.data(), datagram.size()), to);
}

std::optional<Bytes> TestSocket::receive(asio::ip::udp::endpoint* from) {
    pollfd fd{socket_.native_handle(), POLLIN, 0};
    // Polling first bounds the wait, as receive_from() alone would block until something came. A
    // timeout or a poll error returns nothing and leaves from untouched.
    const int waited = poll(&fd, 1, static_cast<int>(std::chrono::milliseconds(kGuard).count()));
    if (waited <= 0) return std::nullopt;
    std::array<uint8_t, 1500> buffer{};
    asio::ip::udp::endpoint sender;
    const size_t size = socket_.receive_from(asio::buffer(buffer), sender);
    if (from) *from = sender;
    return Bytes(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(size));
}

}  // namespace vorblen::test
