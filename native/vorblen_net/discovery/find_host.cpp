/*
 * Asks the local network for a host and waits for the answer on one IPv4 UDP socket. find_host
 * starts the search coroutine on a fresh strand and returns its result. The coroutine sends one
 * ask to each target that HostSearch lists, starts the wait, then feeds it datagrams until it
 * reports that it is done. HostSearch holds the rules and the result; the socket, timer and buffer
 * live in the coroutine.
 */
#include "vorblen_net/discovery/find_host.h"

#include <array>
#include <chrono>
#include <system_error>

#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "vorblen_net/crypto/random.h"
#include "vorblen_net/discovery/host_search.h"
#include "vorblen_net/net_error.h"

namespace vorblen::net {
namespace {

namespace ex = asio::experimental;
using asio::ip::udp;

constexpr size_t kAnswerBufferSize = 1500;
constexpr std::chrono::milliseconds kAnswerErrorPause{10};

// Runs on a strand: the receive and the deadline timer race each other, and their handlers
// must not run at the same time on the runtime's two threads.
asio::awaitable<std::optional<udp::endpoint>> search(DiscoveryKey host_key, std::optional<udp::endpoint> last_known,
                                                     uint16_t discovery_port) {
    const auto executor = co_await asio::this_coro::executor;
    udp::socket socket(executor);
    std::error_code error;
    // Each step runs only if the one before it worked, so error keeps the first failure. Without
    // the broadcast option the system refuses sends to 255.255.255.255.
    socket.open(udp::v4(), error);
    if (!error) socket.set_option(asio::socket_base::broadcast(true), error);
    if (!error) socket.bind(udp::endpoint(asio::ip::address_v4::any(), 0), error);
    if (error) co_return std::nullopt;

    DiscoveryNonce nonce{};
    try {
        crypto::fill_random(nonce);
    } catch (const NetError&) {
        co_return std::nullopt;
    }

    HostSearch host_search(host_key, last_known, discovery_port, nonce);
    for (const auto& target : host_search.targets()) {
        // One failed target (an IPv6 one on this IPv4 socket, an unreachable network) spoils no other.
        co_await socket.async_send_to(asio::buffer(host_search.ask()), target,
                                      asio::experimental::as_tuple(asio::use_awaitable));
    }
    // Until this call the deadline is time_point::max(), so slow sends take nothing from the wait.
    host_search.on_asks_sent(HostSearch::Clock::now());

    std::array<uint8_t, kAnswerBufferSize> buffer{};
    asio::steady_timer timer(executor);
    while (!host_search.done(HostSearch::Clock::now())) {
        udp::endpoint sender;
        // The deadline is absolute, so ignored datagrams do not lengthen the wait. It is set anew
        // each round because the pause below moves the timer.
        timer.expires_at(host_search.deadline());
        // Index 0 is the receive, 1 the timer. The first to finish cancels the other, and the
        // group completes only when both have ended, so buffer and sender are no longer being
        // written.
        auto [order, receive_error, size, timer_error] =
            co_await ex::make_parallel_group(socket.async_receive_from(asio::buffer(buffer), sender, ex::deferred),
                                             timer.async_wait(ex::deferred))
                .async_wait(ex::wait_for_one(), asio::use_awaitable);
        (void)timer_error;
        if (order[0] == 1) break;  // the wait ran out
        if (receive_error) {
            // Keeps an error that returns at once from spinning the loop until the deadline.
            timer.expires_after(kAnswerErrorPause);
            co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
            continue;
        }
        host_search.receive(ByteView(buffer.data(), size), sender, HostSearch::Clock::now());
    }
    co_return host_search.result();
}

}  // namespace

asio::awaitable<std::optional<udp::endpoint>> find_host(DiscoveryKey host_key, std::optional<udp::endpoint> last_known,
                                                        uint16_t discovery_port) {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_return co_await asio::co_spawn(strand, search(host_key, last_known, discovery_port), asio::use_awaitable);
}

}  // namespace vorblen::net
