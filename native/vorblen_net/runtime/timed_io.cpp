/*
 * Runs one socket operation against a timer set to an absolute deadline and returns whichever
 * finished first as an error code, with a byte count for reads. Each function puts its timer in
 * its own coroutine frame, hands it with the not yet started operation to race_timer, and reads
 * the completion order to choose the result. Buffers, endpoint and socket are borrowed, so the
 * caller keeps them alive until the awaited call ends.
 */
#include "vorblen_net/runtime/timed_io.h"

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace vorblen::net {
namespace {

namespace ex = asio::experimental;

// Waits for the first of the operation and the timer, cancels the other and waits for it too.
template <typename Operation>
auto race_timer(Operation operation, asio::steady_timer& timer) {
    // With ex::deferred the operation has not started yet; the group starts both members itself.
    // wait_for_one counts any completion, so an early error also ends the race. The result arrives
    // once both have completed, which is why a timer and buffer in the caller's frame are enough.
    return ex::make_parallel_group(std::move(operation), timer.async_wait(ex::deferred))
        .async_wait(ex::wait_for_one(), asio::use_awaitable);
}

}  // namespace

asio::awaitable<std::pair<std::error_code, size_t>> receive_until(asio::ip::udp::socket& socket, MutableByteView out,
                                                                  Deadline until) {
    asio::steady_timer timer(socket.get_executor(), until);
    auto [order, error, size, timer_error] =
        co_await race_timer(socket.async_receive(asio::buffer(out.data(), out.size()), ex::deferred), timer);
    (void)timer_error;
    // order lists the members as they finished: 0 is the receive, 1 the timer. With the timer
    // first, the receive's own error, usually a cancellation, is replaced by timed_out.
    if (order[0] == 1) co_return std::pair<std::error_code, size_t>{asio::error::timed_out, 0};
    co_return std::pair<std::error_code, size_t>{error, size};
}

// The sender's address is written to from by the receive itself, so it must outlive the wait and
// means something only when the error is clear.
asio::awaitable<std::pair<std::error_code, size_t>> receive_from_until(asio::ip::udp::socket& socket,
                                                                       MutableByteView out,
                                                                       asio::ip::udp::endpoint& from, Deadline until) {
    asio::steady_timer timer(socket.get_executor(), until);
    auto [order, error, size, timer_error] =
        co_await race_timer(socket.async_receive_from(asio::buffer(out.data(), out.size()), from, ex::deferred), timer);
    (void)timer_error;
    if (order[0] == 1) co_return std::pair<std::error_code, size_t>{asio::error::timed_out, 0};
    co_return std::pair<std::error_code, size_t>{error, size};
}

asio::awaitable<std::error_code> connect_until(asio::ip::tcp::socket& socket, const asio::ip::tcp::endpoint& peer,
                                               Deadline until) {
    asio::steady_timer timer(socket.get_executor(), until);
    auto [order, error, timer_error] = co_await race_timer(socket.async_connect(peer, ex::deferred), timer);
    (void)timer_error;
    // The timer's place in order decides, not the error, because a cancelled connect would
    // otherwise look like operation_aborted.
    if (order[0] == 1) co_return asio::error::timed_out;
    co_return error;
}

// async_write continues until all of data is sent or an error occurs. The count is dropped, so
// after a timeout the caller can't tell how much of data went out.
asio::awaitable<std::error_code> write_until(asio::ip::tcp::socket& socket, std::string_view data, Deadline until) {
    asio::steady_timer timer(socket.get_executor(), until);
    auto [order, error, size, timer_error] =
        co_await race_timer(asio::async_write(socket, asio::buffer(data.data(), data.size()), ex::deferred), timer);
    (void)size;
    (void)timer_error;
    if (order[0] == 1) co_return asio::error::timed_out;
    co_return error;
}

// Completes with whatever bytes arrive first, which may be fewer than out holds; a peer that
// closed shows as asio::error::eof.
asio::awaitable<std::pair<std::error_code, size_t>> read_some_until(asio::ip::tcp::socket& socket, MutableByteView out,
                                                                    Deadline until) {
    asio::steady_timer timer(socket.get_executor(), until);
    auto [order, error, size, timer_error] =
        co_await race_timer(socket.async_read_some(asio::buffer(out.data(), out.size()), ex::deferred), timer);
    (void)timer_error;
    if (order[0] == 1) co_return std::pair<std::error_code, size_t>{asio::error::timed_out, 0};
    co_return std::pair<std::error_code, size_t>{error, size};
}

}  // namespace vorblen::net
