#include "vorblen_net/host/wakeup.h"

#include <system_error>

#include <asio/detached.hpp>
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
    if (channel_.try_send(std::error_code{}, true)) return;
    // A full channel already holds the one pending signal. Asio 1.22 also refuses try_send on an
    // empty channel whose waiting receive was cancelled, until the next receive starts; a waiting
    // send reaches that receive, and while it waits the channel reads ready.
    if (!channel_.ready()) channel_.async_send(std::error_code{}, true, asio::detached);
}

}  // namespace vorblen::net
