/*
 * Runs the host's listening side. start_host_server builds one shared state, binds the sockets and
 * starts an accept loop per endpoint; each accepted connection gets its own coroutine, which lists
 * it among the sessions and spawns one more per stream. The pairing window is a record under a
 * mutex plus an atomic flag that the TLS key check reads, and a generation number tells a timer
 * that its window has been replaced. Code that narrows admission changes the set or the flag first
 * and drops connections afterwards. Shutdown takes the endpoints out of the server, so a later
 * call finds none.
 */
#include "vorblen_net/host/host_server.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <set>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "vorblen_net/host/device_stream.h"
#include "vorblen_net/host/host_shared.h"
#include "vorblen_net/host/rate_limiter.h"
#include "vorblen_net/identity/raw_key_certificate.h"
#include "vorblen_net/net_error.h"
#include "vorblen_net/quic/endpoint.h"
#include "vorblen_net/quic/quic_config.h"
#include "vorblen_net/remote/veil/host_veil.h"
#include "vorblen_net/remote/veil/veil_socket.h"

namespace vorblen::net {

// The handle the application holds. The mutex guards the two endpoint members; `shared` is set
// once before the handle is returned and stays valid after shutdown, so the key, the online list
// and the pairing calls still work then.
class HostServer {
public:
    std::shared_ptr<HostShared> shared;
    mutable std::mutex endpoints_mutex;
    // Empty once host_shutdown has taken it, which is how host_local_port and a second shutdown
    // recognise a stopped host.
    std::optional<quic::Endpoint> main_endpoint;
    std::vector<quic::Endpoint> ipv6_endpoints;
};

namespace {

// Values we chose.
constexpr int kRebindAttempts = 40;
// 40 attempts with 50 ms after each failure bound the pauses in host_shutdown to about 2 seconds.
constexpr std::chrono::milliseconds kRebindPause{50};

// One instance is shared by the accept loops of all endpoints, so a source is counted in one place
// whichever endpoint it dials. The mutex is needed because those loops are separate coroutines.
struct LockedLimiter {
    std::mutex mutex;
    RateLimiter limiter{std::chrono::steady_clock::now()};
};

// Serves one connection from handshake to end. It is spawned detached, so it owns its arguments by
// value and deals with the expected failures itself: a failed handshake returns before anything is
// listed.
asio::awaitable<void> serve_device_connection(quic::Incoming incoming, std::shared_ptr<HostShared> shared) {
    quic::Connection connection;
    try {
        connection = co_await incoming.accept();
    } catch (const std::exception&) {
        co_return;
    }
    // With raw public keys the peer's certificate carries just its key. No certificate, or one
    // without a readable key, closes the connection, since everything later is decided by device
    // key.
    const std::vector<Bytes> certificates = connection.peer_certificates();
    const std::optional<DeviceKey> device =
        certificates.empty() ? std::nullopt : raw_key_of_certificate(certificates.front());
    if (!device) {
        connection.close(kCloseNoIdentity, "no identity");
        co_return;
    }
    {
        // Closed entries are pruned whenever a new one is added. New entries go to the back, and
        // host_online_devices relies on that order.
        std::lock_guard lock(shared->sessions_mutex);
        std::erase_if(shared->sessions, [](const SessionEntry& entry) { return entry.connection.is_closed(); });
        shared->sessions.push_back(SessionEntry{*device, connection});
    }
    // The key was let in while the window was open; if the window closed before the connection was
    // listed, its drop missed this one, so an unadmitted key would stay connected.
    drop_unadmitted_connections(*shared, std::nullopt);
    // The drop above may have closed this very connection through its listed copy.
    if (connection.is_closed()) co_return;
    // One key cell and one watch serve all streams of this connection, so session keys agreed on
    // one stream are there for the next.
    auto cell = std::make_shared<SessionKeyCell>();
    auto watch = std::make_shared<ConnectionWatch>();
    for (;;) {
        quic::Stream stream;
        try {
            stream = co_await connection.accept_stream();
        } catch (const std::exception&) {
            break;
        }
        // Each stream runs on its own, so a request that waits long for its reply does not hold up
        // the next accept.
        asio::co_spawn(shared->executor,
                       serve_device_stream(std::move(stream), shared, connection, cell, watch, *device),
                       asio::detached);
    }
    // Stream coroutines that are still running share this watch and learn from it that the
    // connection has ended.
    watch->mark_closed();
}

// Takes connections until the endpoint yields none. A null limiter, as without remote access,
// skips both the address check and the rate check.
asio::awaitable<void> accept_device_connections(quic::Endpoint endpoint, std::shared_ptr<HostShared> shared,
                                                std::shared_ptr<LockedLimiter> limiter) {
    for (;;) {
        std::optional<quic::Incoming> incoming = co_await endpoint.accept();
        if (!incoming) break;
        if (limiter) {
            // A QUIC Retry makes the dialer come back with a token that proves its address. Doing
            // this before the rate check keeps forged source addresses from using up another
            // source's allowance, and a retried dial is counted once.
            if (!incoming->remote_address_validated()) {
                incoming->retry();
                continue;
            }
            bool admitted = false;
            {
                std::lock_guard lock(limiter->mutex);
                admitted = limiter->limiter.admission_rate_check(incoming->remote_address().address(),
                                                                 std::chrono::steady_clock::now());
            }
            if (!admitted) {
                incoming->refuse();
                continue;
            }
        }
        // The handshake runs in its own coroutine, so a slow dialer does not block this loop.
        asio::co_spawn(shared->executor, serve_device_connection(std::move(*incoming), shared), asio::detached);
    }
}

// Closes the window at its deadline. The state is held weakly, so a sleeping timer does not keep a
// finished host alive; the clock is held strongly because the sleep needs it.
asio::awaitable<void> pairing_window_timer(std::weak_ptr<HostShared> weak, std::shared_ptr<Clock> clock,
                                           uint64_t generation, Clock::TimePoint deadline) {
    co_await clock->sleep_until(deadline);
    const std::shared_ptr<HostShared> shared = weak.lock();
    if (!shared) co_return;
    {
        // A newer open or a close has raised the number. Opening twice gives 1, then 2; the first
        // timer wakes with 1, sees 2 and leaves the second window alone.
        std::lock_guard lock(shared->generation_mutex);
        if (shared->pairing_generation != generation) co_return;
    }
    {
        std::lock_guard lock(shared->pairing_mutex);
        shared->pairing.reset();
        shared->pairing_open.store(false, std::memory_order_seq_cst);
    }
    // The flag has to be false before this runs, or unknown keys could still be let in after the
    // sweep.
    drop_unadmitted_connections(*shared, std::nullopt);
}

void close_pairing(HostShared& shared) {
    {
        // Raising the generation first makes the pending timer stale, so it will not act on a
        // window opened later.
        std::lock_guard lock(shared.generation_mutex);
        ++shared.pairing_generation;
    }
    {
        std::lock_guard lock(shared.pairing_mutex);
        shared.pairing.reset();
        shared.pairing_open.store(false, std::memory_order_seq_cst);
    }
    drop_unadmitted_connections(shared, std::nullopt);
}

// Puts the socket behind the veil when there is one and sorts the errors: "key" and "tls" pass
// through, and any other area becomes "io", the one start_host_server_with_ipv6_fallback retries
// on.
quic::Endpoint make_endpoint(const asio::any_io_executor& executor, std::shared_ptr<quic::DatagramSocket> socket,
                             const std::shared_ptr<DatagramVeil>& veil, const quic::ServerConfig& config) {
    if (veil) socket = std::make_shared<VeilSocket>(std::move(socket), veil);
    try {
        return quic::Endpoint::server(executor, std::move(socket), config);
    } catch (const NetError& error) {
        if (error.area() == "key" || error.area() == "tls") throw;
        throw NetError("io", error.detail());
    }
}

// Fractions are cut off, so 1.9 ms gives 1. Negative values give 0, and values past the 32-bit
// range stick at its maximum instead of wrapping round.
uint32_t saturated_ms(std::chrono::nanoseconds rtt) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(rtt).count();
    if (ms < 0) return 0;
    return static_cast<uint32_t>(std::min<int64_t>(ms, std::numeric_limits<uint32_t>::max()));
}

}  // namespace

std::vector<quic::Address> ipv6_listen_for(const quic::Address& bind) {
    if (!bind.address().is_v4()) return {};
    const asio::ip::address_v4 v4 = bind.address().to_v4();
    if (v4.is_unspecified()) return {quic::Address(asio::ip::address_v6::any(), bind.port())};
    if (v4.to_bytes()[0] == 127) return {quic::Address(asio::ip::address_v6::loopback(), bind.port())};
    return {};
}

// All sockets are bound before the first endpoint is built, and the accept loops start last, so an
// error on the way leaves no loop running.
asio::awaitable<std::shared_ptr<HostServer>> start_host_server(asio::any_io_executor executor, HostConfig config,
                                                               HostEventSender events) {
    // The state, the TLS key check and the veil share this one object. Change the set through
    // replace(): pointing shared->allowed at a new object would leave the other two on the old
    // set.
    auto allowed = std::make_shared<PairedKeys>(config.allowed);
    auto shared = std::make_shared<HostShared>();
    shared->executor = executor;
    shared->allowed = allowed;
    shared->events = std::move(events);
    shared->host_key = config.identity.public_key();
    if (config.remote) shared->remote_master = config.remote->master;
    shared->clock = config.clock ? config.clock : steady_clock_source();

    quic::ServerConfig server;
    std::copy_n(config.identity.seed().begin(), server.identity.seed.size(), server.identity.seed.begin());
    server.identity.public_key = config.identity.public_key();
    server.alpn = {std::string(kHomeAlpn)};
    // Remote access adds a second protocol name and caps the packet size to go with the veil put
    // round the sockets below.
    if (config.remote) {
        server.alpn.emplace_back(kRemoteAlpn);
        server.transport.max_udp_payload_size = quic::kVeilMaxUdpPayloadSize;
    }
    // The server configuration keeps this callback, so a weak pointer stops it from holding the
    // state alive.
    std::weak_ptr<HostShared> weak = shared;
    server.accept_peer_key = [allowed, weak](const quic::PublicKey& key) {
        // An admitted key passes whether or not the window is open. Any other key depends on the
        // atomic flag, read without taking pairing_mutex during a handshake.
        if (allowed->contains(key)) return true;
        const auto state = weak.lock();
        return state && state->pairing_open.load(std::memory_order_seq_cst);
    };

    auto main_socket = quic::UdpDatagramSocket::bind(executor, config.bind);
    std::vector<std::shared_ptr<quic::UdpDatagramSocket>> ipv6_sockets;
    if (config.remote) {
        for (const auto& address : config.remote->ipv6_listen) {
            ipv6_sockets.push_back(quic::UdpDatagramSocket::bind(executor, address));
        }
    }
    std::shared_ptr<DatagramVeil> veil;
    if (config.remote) veil = std::make_shared<HostVeil>(allowed, config.remote->master, shared->host_key);

    auto host = std::make_shared<HostServer>();
    host->shared = shared;
    host->main_endpoint = make_endpoint(executor, main_socket, veil, server);
    for (auto& socket : ipv6_sockets) host->ipv6_endpoints.push_back(make_endpoint(executor, socket, veil, server));

    std::shared_ptr<LockedLimiter> limiter;
    if (config.remote) limiter = std::make_shared<LockedLimiter>();
    // The loops hold copies of the endpoint and the state, not the HostServer, and shutdown ends
    // them by closing the endpoints.
    asio::co_spawn(executor, accept_device_connections(*host->main_endpoint, shared, limiter), asio::detached);
    for (const auto& endpoint : host->ipv6_endpoints) {
        asio::co_spawn(executor, accept_device_connections(endpoint, shared, limiter), asio::detached);
    }
    co_return host;
}

asio::awaitable<std::shared_ptr<HostServer>> start_host_server_with_ipv6_fallback(asio::any_io_executor executor,
                                                                                  HostConfig config,
                                                                                  HostEventSender events) {
    if (!config.remote || config.remote->ipv6_listen.empty()) {
        co_return co_await start_host_server(executor, std::move(config), std::move(events));
    }
    // Copied before the first attempt moves `config` away. `events` is passed as a copy to that
    // attempt for the same reason.
    HostConfig second = config;
    second.remote->ipv6_listen.clear();
    try {
        co_return co_await start_host_server(executor, std::move(config), events);
    } catch (const NetError& error) {
        if (error.area() != "io") throw;
    }
    // The retry stands after the try block because C++ does not allow co_await inside a catch
    // handler.
    co_return co_await start_host_server(executor, std::move(second), std::move(events));
}

uint16_t host_local_port(const HostServer& server) {
    std::lock_guard lock(server.endpoints_mutex);
    if (!server.main_endpoint) throw NetError("connect", "host stopped");
    return server.main_endpoint->local_address().port();
}

std::optional<uint16_t> host_ipv6_port(const HostServer& server) {
    std::lock_guard lock(server.endpoints_mutex);
    if (server.ipv6_endpoints.empty()) return std::nullopt;
    return server.ipv6_endpoints.front().local_address().port();
}

const crypto::Ed25519PublicKey& host_public_key(const HostServer& server) {
    return server.shared->host_key;
}

void host_set_allowed(HostServer& server, const std::vector<crypto::Ed25519PublicKey>& keys) {
    HostShared& shared = *server.shared;
    // Replaced before the sessions are walked, so a key check made from here on uses the new set.
    shared.allowed->replace(keys);
    const std::set<DeviceKey> admitted(keys.begin(), keys.end());
    std::vector<quic::Connection> removed;
    {
        // Connections are moved out under the lock and closed after it is released, which keeps
        // close() from running under sessions_mutex.
        std::lock_guard lock(shared.sessions_mutex);
        std::erase_if(shared.sessions, [&](SessionEntry& entry) {
            if (admitted.contains(entry.device)) return false;
            removed.push_back(std::move(entry.connection));
            return true;
        });
    }
    for (const auto& connection : removed) connection.close(kCloseRemoved, "removed");
}

void host_open_pairing(HostServer& server, std::string_view code, uint32_t lifetime_seconds) {
    HostShared& shared = *server.shared;
    uint64_t generation = 0;
    {
        std::lock_guard lock(shared.generation_mutex);
        // Taken before the new window is stored, so the timer of an earlier window is stale by
        // then.
        generation = ++shared.pairing_generation;
    }
    // The window record and the timer get the same deadline, so both agree on when the code runs
    // out.
    const Clock::TimePoint deadline = shared.clock->now() + std::chrono::seconds(lifetime_seconds);
    {
        std::lock_guard lock(shared.pairing_mutex);
        shared.pairing = PairingWindow{std::string(code), deadline};
        shared.pairing_open.store(true, std::memory_order_seq_cst);
    }
    asio::co_spawn(shared.executor, pairing_window_timer(server.shared, shared.clock, generation, deadline),
                   asio::detached);
}

void host_close_pairing(HostServer& server) {
    close_pairing(*server.shared);
}

bool host_pairing_open(const HostServer& server) {
    return server.shared->pairing_open.load(std::memory_order_seq_cst);
}

// Walks the sessions from the back and skips a device already listed. Sessions A, B, A give A, B,
// with A's round-trip time taken from its newer connection.
std::vector<OnlineDevice> host_online_devices(const HostServer& server) {
    const HostShared& shared = *server.shared;
    std::vector<OnlineDevice> online;
    // The cast lets this read-only call lock the mutex, which it needs because connections are
    // added and removed concurrently.
    std::lock_guard lock(const_cast<HostShared&>(shared).sessions_mutex);
    for (auto it = shared.sessions.rbegin(); it != shared.sessions.rend(); ++it) {
        if (it->connection.is_closed() || !is_device_admitted(shared, it->device)) continue;
        const bool listed = std::any_of(online.begin(), online.end(),
                                        [&](const OnlineDevice& device) { return device.device == it->device; });
        if (listed) continue;
        online.push_back(OnlineDevice{it->device, saturated_ms(it->connection.rtt())});
    }
    return online;
}

// The order matters: take the endpoints, close them, let go of the listed connections, wait until
// idle, destroy the endpoints, and then test that the addresses can be bound.
asio::awaitable<void> host_shutdown(std::shared_ptr<HostServer> server) {
    HostShared& shared = *server->shared;
    close_pairing(shared);
    std::optional<quic::Endpoint> main;
    std::vector<quic::Endpoint> ipv6;
    {
        std::lock_guard lock(server->endpoints_mutex);
        // Exchanging under the lock gives the endpoints to one caller. Another caller returns at
        // once, without waiting for the first to finish.
        main = std::exchange(server->main_endpoint, std::nullopt);
        ipv6 = std::exchange(server->ipv6_endpoints, {});
    }
    if (!main) co_return;
    // Every address the server held, so that a server started next on the same port finds each free.
    std::vector<quic::Address> locals;
    // Reading an address may throw. The addresses gathered up to then are kept, and those are the
    // ones tested below.
    try {
        locals.push_back(main->local_address());
        for (const auto& endpoint : ipv6) locals.push_back(endpoint.local_address());
    } catch (const std::exception&) {
    }
    main->close(kCloseBye, "bye");
    for (const auto& endpoint : ipv6) endpoint.close(kCloseBye, "bye");
    {
        // Swapping the list out lets the connection handles be destroyed after sessions_mutex is
        // released.
        std::vector<SessionEntry> sessions;
        {
            std::lock_guard lock(shared.sessions_mutex);
            sessions.swap(shared.sessions);
        }
    }
    co_await main->wait_idle();
    for (const auto& endpoint : ipv6) co_await endpoint.wait_idle();
    // The endpoints hold the sockets, so they go before the bind test, which would otherwise
    // collide with them.
    main.reset();
    ipv6.clear();
    if (locals.empty()) co_return;

    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer pause(executor);
    // Each round binds and closes every address, and one failure repeats the whole list after a
    // pause. When the rounds run out, the function returns normally without an error.
    for (int attempt = 0; attempt < kRebindAttempts; ++attempt) {
        try {
            for (const quic::Address& local : locals) quic::UdpDatagramSocket::bind(executor, local)->close();
            co_return;
        } catch (const std::exception&) {
        }
        pause.expires_after(kRebindPause);
        co_await pause.async_wait(asio::use_awaitable);
    }
}

}  // namespace vorblen::net
