#include "vorblen_net/host/wakeup.h"

#include <system_error>

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace vorblen::net {

Wakeup::Wakeup(const asio::any_io_executor& executor) : channel_(executor, 1) {}

asio::awaitable<void> Wakeup::wait() {
    // A failed receive is rethrown with the generic category: the channel's own category is a
    // static that may already be gone when a wait ends during exit, and the exception reads it.
    std::error_code error;
    co_await channel_.async_receive(asio::redirect_error(asio::use_awaitable, error));
    if (error) throw std::system_error(std::make_error_code(std::errc::operation_canceled));
}

void Wakeup::notify() {
    // A full channel already holds the one pending signal.
    channel_.try_send(std::error_code{}, true);
}

}  // namespace vorblen::net
