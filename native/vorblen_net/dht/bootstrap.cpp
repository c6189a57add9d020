/*
 * Turns "host:port" texts into IPv4 UDP endpoints without blocking the coroutine that asks. Each
 * text goes to a blocking pool job, which posts its result back to the caller's executor; there it
 * lands in the text's own slot and wakes the waiting coroutine. The slots and the counter are
 * touched on that executor alone and carry no lock. The coroutine then merges the slots in list
 * order, whatever order the jobs ended in.
 */
#include "vorblen_net/dht/bootstrap.h"

#include <algorithm>
#include <memory>
#include <optional>

#include <arpa/inet.h>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <netdb.h>
#include <sys/socket.h>

#include "vorblen_net/runtime/runtime.h"

namespace vorblen::net {
namespace {

using asio::ip::udp;

// Public BitTorrent DHT bootstrap routers.
const char* const kBootstrapNodes[] = {
    "router.bittorrent.com:6881",
    "router.utorrent.com:6881",
    "dht.transmissionbt.com:6881",
    "dht.libtorrent.org:25401",
};

// The system resolver blocks; this runs on the blocking pool.
std::vector<udp::endpoint> resolve_ipv4(const std::string& text) {
    // Splits at the last colon, so "[::1]:6881" gives host "[::1]" and port "6881"; a text with no
    // colon, no host or no port yields nothing.
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return {};
    std::string host = text.substr(0, colon);
    const std::string port = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    // A port that is not a number fails here instead of being looked up as a service name.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* answers = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &answers) != 0) return {};
    std::vector<udp::endpoint> found;
    for (const addrinfo* a = answers; a != nullptr; a = a->ai_next) {
        if (a->ai_family != AF_INET) continue;
        const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
        // Both fields are in network byte order, which the endpoint constructor does not expect.
        const udp::endpoint endpoint(asio::ip::address_v4(ntohl(ipv4->sin_addr.s_addr)), ntohs(ipv4->sin_port));
        if (endpoint.port() != 0) found.push_back(endpoint);
    }
    freeaddrinfo(answers);
    return found;
}

// Shared with the pool jobs, which may finish after the caller has stopped waiting.
struct Resolution {
    explicit Resolution(const asio::any_io_executor& executor, size_t count) : wake(executor), answers(count) {}
    asio::steady_timer wake;
    // An empty optional means no answer yet; an empty vector means the job ended without a usable
    // address.
    std::vector<std::optional<std::vector<udp::endpoint>>> answers;
    size_t pending = 0;
};

}  // namespace

std::vector<std::string> bootstrap_nodes_owned() {
    return {std::begin(kBootstrapNodes), std::end(kBootstrapNodes)};
}

asio::awaitable<std::vector<udp::endpoint>> resolve_bootstrap_nodes(std::vector<std::string> nodes,
                                                                    std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const auto executor = co_await asio::this_coro::executor;
    const auto resolution = std::make_shared<Resolution>(executor, nodes.size());
    resolution->pending = nodes.size();
    for (size_t i = 0; i < nodes.size(); ++i) {
        asio::post(remote_blocking_pool(), [resolution, executor, i, text = nodes[i]] {
            auto found = resolve_ipv4(text);
            asio::post(executor, [resolution, i, found = std::move(found)]() mutable {
                resolution->answers[i] = std::move(found);
                --resolution->pending;
                resolution->wake.cancel();
            });
        });
    }
    // Each finished job cancels the wait, so with others still pending the loop sleeps again until
    // the same deadline.
    while (resolution->pending > 0 && std::chrono::steady_clock::now() < deadline) {
        resolution->wake.expires_at(deadline);
        asio::error_code ignored;
        co_await resolution->wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    std::vector<udp::endpoint> endpoints;
    for (const auto& answer : resolution->answers) {
        // Not answered before the deadline; its job still shares resolution and may fill the slot
        // later.
        if (!answer) continue;
        for (const auto& endpoint : *answer) {
            if (std::find(endpoints.begin(), endpoints.end(), endpoint) == endpoints.end())
                endpoints.push_back(endpoint);
        }
    }
    co_return endpoints;
}

}  // namespace vorblen::net
