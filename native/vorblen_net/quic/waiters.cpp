/*
 * Parks coroutines on a timer that never fires, so cancelling the timer is the wake-up.
 */
#include "vorblen_net/quic/waiters.h"

#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace vorblen::net::quic {

Waiters::Waiters(const asio::any_io_executor& strand) : timer_(strand, asio::steady_timer::time_point::max()) {}

asio::awaitable<void> Waiters::wait() {
    asio::error_code ignored;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    // notify_all() and a cancelled coroutine both end the wait with operation_aborted; the
    // coroutine's own cancellation state tells them apart.
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
        throw asio::system_error(asio::error::operation_aborted);
    }
}

void Waiters::notify_all() {
    timer_.cancel();
}

}  // namespace vorblen::net::quic
