#include "vorblen_net/host/wakeup.h"

#include <asio/use_awaitable.hpp>

namespace vorblen::net {

Wakeup::Wakeup(const asio::any_io_executor& executor) : channel_(executor, 1) {}

asio::awaitable<void> Wakeup::wait() {
    co_await channel_.async_receive(asio::use_awaitable);
}

void Wakeup::notify() {
    // A full channel already holds the one pending signal.
    channel_.try_send(std::error_code{}, true);
}

}  // namespace vorblen::net
