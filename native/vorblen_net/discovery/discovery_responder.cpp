/*
 * Answers asks on a UDP socket and controls how long that socket lives. serve_discovery binds
 * through start(), which spawns the receive loop; the loop passes received datagrams to answer_ask
 * and sends back what it returns, while the slot holds the responder. Responder and loop share one
 * State, so the object can be destroyed while a receive is pending. Once the loop runs, socket,
 * timer and stop flag are used on the strand alone, which is why stop() posts its work.
 */
#include "vorblen_net/discovery/discovery_responder.h"

#include <array>
#include <chrono>
#include <system_error>
#include <utility>

#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "vorblen_net/address/address_scope.h"
#include "vorblen_net/net_error.h"

namespace vorblen::net {

using asio::ip::udp;

namespace {

// Far above the 29 bytes of an ask, so a longer datagram arrives with a size that fails the length
// check instead of being cut to a fitting one.
constexpr size_t kReceiveBufferSize = 1500;
constexpr std::chrono::milliseconds kReceiveErrorPause{50};
constexpr std::chrono::milliseconds kBindRetryPause{50};
constexpr int kBindRetries = 20;

// Lists what is let in, so a scope not named here, carrier-grade NAT included, is refused.
bool local_sender(const asio::ip::address& sender) {
    switch (classify_address(sender)) {
        case AddressScope::loopback:
        case AddressScope::link_local:
        case AddressScope::private_:
        case AddressScope::unique_local:
            return true;
        default:
            return false;
    }
}

}  // namespace

std::optional<AnswerDatagram> answer_ask(const DiscoveryKey& host_key, uint16_t announced_port, ByteView datagram,
                                         const asio::ip::address& sender) {
    // The plain checks come first, so a datagram of the wrong size or origin costs no HMAC.
    if (datagram.size() != kAskSize || !local_sender(sender)) return std::nullopt;
    const auto nonce = consume_ask(host_key, datagram);
    if (!nonce) return std::nullopt;
    return make_answer(host_key, *nonce, announced_port);
}

struct DiscoveryResponder::State {
    State(asio::strand<asio::any_io_executor> strand_in, udp::socket socket_in, const DiscoveryKey& key, uint16_t port)
        : strand(std::move(strand_in)),
          socket(std::move(socket_in)),
          pause(strand),
          host_key(key),
          announced_port(port) {}

    // Declared before pause, which is built from this member: strand_in has been moved from by
    // then.
    asio::strand<asio::any_io_executor> strand;
    udp::socket socket;
    asio::steady_timer pause;
    const DiscoveryKey host_key;
    const uint16_t announced_port;
    bool stopped = false;  // touched on the strand only
};

namespace {

// Forever, one datagram at a time, until stop() closes the socket.
asio::awaitable<void> run_discovery_responder(std::shared_ptr<DiscoveryResponder::State> state) {
    std::array<uint8_t, kReceiveBufferSize> buffer{};
    while (!state->stopped) {
        udp::endpoint sender;
        auto [error, size] = co_await state->socket.async_receive_from(
            asio::buffer(buffer), sender, asio::experimental::as_tuple(asio::use_awaitable));
        // Tested before error, because stop() ends a pending receive by closing the socket, and
        // that would otherwise be treated as a failure to pause on and retry.
        if (state->stopped) break;
        if (error) {
            // Keeps a lasting socket error from spinning the loop; stop() cancels the timer, so a
            // stop need not wait it out.
            state->pause.expires_after(kReceiveErrorPause);
            co_await state->pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
            continue;
        }
        const auto answer =
            answer_ask(state->host_key, state->announced_port, ByteView(buffer.data(), size), sender.address());
        if (!answer) continue;
        // The outcome does not matter: a device that missed the answer asks again.
        co_await state->socket.async_send_to(asio::buffer(*answer), sender,
                                             asio::experimental::as_tuple(asio::use_awaitable));
    }
}

}  // namespace

DiscoveryResponder::DiscoveryResponder(std::shared_ptr<State> state, uint16_t port)
    : state_(std::move(state)), port_(port) {}

DiscoveryResponder::~DiscoveryResponder() {
    stop();
}

void DiscoveryResponder::stop() {
    // The closure holds the State itself, so it can still run after the responder object is gone.
    // The flag is set before the close so that the resumed loop sees it.
    asio::post(state_->strand, [state = state_] {
        state->stopped = true;
        std::error_code ignored;
        state->socket.close(ignored);
        state->pause.cancel();
    });
}

asio::awaitable<std::unique_ptr<DiscoveryResponder>> DiscoveryResponder::start(asio::ip::address ip,
                                                                               uint16_t discovery_port,
                                                                               DiscoveryKey host_key,
                                                                               uint16_t announced_port) {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    const udp::endpoint local(ip, discovery_port);
    udp::socket socket(strand);
    std::error_code error;
    asio::steady_timer pause(strand);
    for (int attempt = 0;; ++attempt) {
        socket.open(local.protocol(), error);
        if (!error) socket.bind(local, error);
        if (!error) break;
        std::error_code ignored;
        // A socket left open would make the next open() fail as already open.
        socket.close(ignored);
        // attempt runs from 0 to 20, so a busy port gets 21 binds with 20 pauses, 1 second in all.
        // Port 0 asks the system for a free port, so waiting would gain nothing.
        if (discovery_port == 0 || attempt == kBindRetries) throw NetError("io", error.message());
        pause.expires_after(kBindRetryPause);
        co_await pause.async_wait(asio::use_awaitable);
    }
    const auto bound = socket.local_endpoint(error);
    if (error) throw NetError("io", error.message());

    auto state = std::make_shared<State>(strand, std::move(socket), host_key, announced_port);
    asio::co_spawn(strand, run_discovery_responder(state), asio::detached);
    co_return std::make_unique<DiscoveryResponder>(std::move(state), bound.port());
}

void DiscoverySlot::replace(std::unique_ptr<DiscoveryResponder> responder) {
    std::unique_ptr<DiscoveryResponder> previous;
    {
        std::lock_guard lock(mutex_);
        previous = std::exchange(responder_, std::move(responder));
    }
    // previous stops as it goes, outside the lock
}

void DiscoverySlot::stop() {
    // Declared before the lock, so destroyed after the mutex is released, to the same effect as
    // the block in replace().
    std::unique_ptr<DiscoveryResponder> previous;
    std::lock_guard lock(mutex_);
    previous = std::move(responder_);
}

std::optional<uint16_t> DiscoverySlot::port() const {
    std::lock_guard lock(mutex_);
    if (!responder_) return std::nullopt;
    return responder_->port();
}

asio::awaitable<uint16_t> serve_discovery(std::shared_ptr<DiscoverySlot> slot,
                                          std::optional<udp::endpoint> main_endpoint, DiscoveryKey host_key,
                                          uint16_t discovery_port) {
    if (!main_endpoint) throw NetError("connect", "host stopped");
    // An earlier responder in the slot is still bound here, so serving again on its own address
    // and port runs out of retries; stop the slot first for that.
    auto responder =
        co_await DiscoveryResponder::start(main_endpoint->address(), discovery_port, host_key, main_endpoint->port());
    const uint16_t port = responder->port();
    slot->replace(std::move(responder));
    co_return port;
}

}  // namespace vorblen::net
