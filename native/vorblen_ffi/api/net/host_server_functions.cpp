/*
 * Carries the application's calls on a host server over to the network library and keeps the
 * requests still to be answered. HostServer_start checks its arguments, builds one or two
 * configurations and lets run_start try them in order; the handle joins the running server to the
 * receiving end of its notice queue. A forwarder takes that end once and files reply and update
 * ends in two maps it shares with HostServer, where HostServer_reply, _partial and _queued find
 * them by request id. Shutdown gives the signal first, then stops the server, then empties both
 * maps, even when the stop failed.
 */
#include "vorblen_ffi/api/net/host_server_functions.h"

#include <algorithm>
#include <exception>
#include <future>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "vorblen_ffi/api/net/socket_address.h"
#include "vorblen_ffi/runtime/bridge_runtime.h"
#include "vorblen_ffi/wire/error_text.h"
#include "vorblen_net/identity/identity_key.h"
#include "vorblen_net/net_error.h"
#include "vorblen_net/runtime/runtime.h"

namespace vorblen::ffi {
namespace {

using net::crypto::Ed25519PublicKey;

// Every key is checked before any is used, so one bad key changes nothing.
std::vector<Ed25519PublicKey> device_keys(const std::vector<net::Bytes>& keys) {
    std::vector<Ed25519PublicKey> checked(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
        // Checked before the copy: a longer key would run past the fixed-size array, a shorter one
        // would leave its tail unfilled. An empty list passes and gives an empty result.
        if (keys[i].size() != checked[i].size()) throw net::NetError("key", "public key must be 32 bytes");
        std::copy(keys[i].begin(), keys[i].end(), checked[i].begin());
    }
    return checked;
}

net::HostConfig make_host_config(net::ByteView identity, const net::quic::Address& bind,
                                 const std::vector<Ed25519PublicKey>& allowed,
                                 const std::optional<net::RemoteKey>& master,
                                 std::vector<net::quic::Address> extra_addresses) {
    std::optional<net::RemoteSettings> remote;
    // Without a master key `remote` stays empty and the extra addresses are ignored.
    if (master) remote = net::RemoteSettings{std::move(extra_addresses), *master};
    return net::HostConfig{net::identity_from_pkcs8(identity), bind, allowed, std::move(remote)};
}

// Only an I/O failure of the first attempt (the extra IPv6 endpoint may be what cannot be bound)
// leads to the next one.
asio::awaitable<std::shared_ptr<net::HostServer>> start_attempts(std::vector<net::HostConfig> attempts,
                                                                 net::HostEventSender events) {
    // Ends only by returning or throwing, so `attempts` must not be empty. With two attempts, an
    // "io" error at i = 0 moves on to i = 1, where i + 1 == 2 makes the same error final. Each
    // configuration is moved from and used once, while `events` is not moved because a second
    // attempt needs it.
    for (size_t i = 0;; ++i) {
        try {
            co_return co_await net::start_host_server(net::net_runtime().executor(), std::move(attempts[i]), events);
        } catch (const net::NetError& e) {
            if (e.area() != "io" || i + 1 == attempts.size()) throw;
        }
    }
}

asio::awaitable<NewHandle<HostServer>> run_start(std::vector<net::HostConfig> attempts, net::HostEventQueue queue,
                                                 net::quic::Address bind, uint16_t discovery_port) {
    std::shared_ptr<net::HostServer> server = co_await start_attempts(std::move(attempts), queue.sender);
    auto discovery = std::make_shared<net::DiscoverySlot>();
    try {
        // The port is asked of the running server, because `bind` may hold port 0, which leaves
        // the choice to the system.
        const net::quic::Address main_endpoint(bind.address(), net::host_local_port(*server));
        co_await net::serve_discovery(discovery, main_endpoint, net::host_public_key(*server), discovery_port);
    } catch (...) {
        // The server runs without LAN discovery; devices still reach it at a known address.
    }
    { net::HostEventSender made_with_queue = std::move(queue.sender); }  // the server keeps its own
    co_return NewHandle<HostServer>{
        std::make_shared<HostServer>(std::move(server), std::move(queue.receiver), std::move(discovery))};
}

asio::awaitable<void> stop_server(std::shared_ptr<HostServer> server) {
    // Discovery stops first, so it no longer points devices at a host that is going down.
    server->discovery()->stop();
    co_await net::host_shutdown(server->server());
}

asio::awaitable<void> finish_shutdown(std::shared_ptr<HostServer> server) {
    std::exception_ptr failure;
    try {
        co_await asio::co_spawn(net::net_runtime().executor(), stop_server(server), asio::use_awaitable);
    } catch (...) {
        // Kept rather than rethrown at once, so that the requests are cleared before the caller
        // hears of the failure.
        failure = std::current_exception();
    }
    // Even after a failed stop: no session may be left waiting for an answer that cannot come.
    server->clear_requests();
    if (failure) throw net_task_failure(describe_task_failure(failure));
}

// Runs `work` on a thread of "vorblen-net" and waits for it: the pairing window's expiry timer
// must belong to that runtime.
template <typename Work>
void run_inside_net(Work work) {
    auto& runtime = net::net_runtime();
    // A thread of the runtime runs the work directly: blocking it on work posted to its own
    // context could leave no thread to do that work.
    if (runtime.context().get_executor().running_in_this_thread()) {
        work();
        return;
    }
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    // Capturing locals by reference holds only because this function blocks below until the
    // promise is fulfilled.
    asio::post(runtime.context(), [&done, &work] {
        try {
            work();
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    // Rethrows in the calling thread whatever `work` threw.
    finished.get();
}

}  // namespace

// The maps and the signal are shared pointers because the forwarder holds them too and may outlive
// this object.
HostServer::HostServer(std::shared_ptr<net::HostServer> server, net::HostEventReceiver notice_rx,
                       std::shared_ptr<net::DiscoverySlot> discovery)
    : server_(std::move(server)),
      replies_(std::make_shared<ReplyMap>()),
      updates_(std::make_shared<UpdateMap>()),
      shutdown_signal_(std::make_shared<ShutdownSignal>(net::net_runtime().executor())),
      notice_rx_(std::move(notice_rx)),
      discovery_(std::move(discovery)) {}

std::optional<net::HostEventReceiver> HostServer::take_notice_rx() {
    std::lock_guard lock(notice_rx_mutex_);
    // A plain move would leave the optional engaged with a moved-from receiver, and a second
    // caller would take that for a real one. The exchange leaves it empty, and under the lock only
    // one of two simultaneous callers gets the queue.
    return std::exchange(notice_rx_, std::nullopt);
}

void HostServer::clear_requests() {
    // Dropped outside the locks: a dropped end wakes the session that waits on it.
    std::unordered_map<uint64_t, net::ReplySender> replies;
    {
        std::lock_guard lock(replies_->mutex);
        // The swap empties the shared map in one short step, so a reply arriving at the same time
        // either took its entry before or finds none.
        replies.swap(replies_->entries);
    }
    replies.clear();
    std::unordered_map<uint64_t, net::UpdateSender> updates;
    {
        std::lock_guard lock(updates_->mutex);
        updates.swap(updates_->entries);
    }
}

namespace functions {

// An ordinary function, not a coroutine: bad arguments throw from the call itself, before there is
// anything to await or any server has started.
asio::awaitable<NewHandle<HostServer>> HostServer_start(net::Bytes identity, std::string bind,
                                                        std::vector<net::Bytes> allowed, uint16_t discovery_port,
                                                        std::optional<net::Bytes> remote_master) {
    const net::quic::Address bind_address = net::parse_socket_address_argument(bind);
    std::optional<net::RemoteKey> master;
    if (remote_master) {
        master.emplace();
        if (remote_master->size() != master->size()) throw net::NetError("remote", "ticket");
        std::copy(remote_master->begin(), remote_master->end(), master->begin());
    }
    const std::vector<Ed25519PublicKey> allowed_keys = device_keys(allowed);
    net::HostEventQueue queue = net::make_host_event_queue(net::net_runtime().executor(), kNoticeQueueCapacity);
    std::vector<net::HostConfig> attempts;
    if (!master) {
        attempts.push_back(make_host_config(identity, bind_address, allowed_keys, std::nullopt, {}));
    } else {
        // The first attempt also listens on the extra IPv6 addresses; the second leaves them out,
        // so a host that cannot bind them still starts with its remote settings.
        attempts.push_back(
            make_host_config(identity, bind_address, allowed_keys, master, net::ipv6_listen_for(bind_address)));
        attempts.push_back(make_host_config(identity, bind_address, allowed_keys, master, {}));
    }
    return run_start(std::move(attempts), std::move(queue), bind_address, discovery_port);
}

asio::awaitable<void> HostServer_shutdown(std::shared_ptr<HostServer> server) {
    // Given before the stop, so the notices stream ends whatever the stop does.
    server->shutdown_signal()->give();
    return finish_shutdown(std::move(server));
}

uint16_t HostServer_port(std::shared_ptr<HostServer> server) {
    return net::host_local_port(*server->server());
}

std::optional<uint16_t> HostServer_ipv6_port(std::shared_ptr<HostServer> server) {
    return net::host_ipv6_port(*server->server());
}

net::Bytes HostServer_public_key(std::shared_ptr<HostServer> server) {
    const Ed25519PublicKey& key = net::host_public_key(*server->server());
    return net::Bytes(key.begin(), key.end());
}

void HostServer_open_pairing(std::shared_ptr<HostServer> server, std::string code, uint32_t lifetime) {
    // The lambda may refer to the parameters, since run_inside_net returns only after it has run.
    run_inside_net([&] { net::host_open_pairing(*server->server(), code, lifetime); });
}

void HostServer_close_pairing(std::shared_ptr<HostServer> server) {
    net::host_close_pairing(*server->server());
}

bool HostServer_pairing_open(std::shared_ptr<HostServer> server) {
    return net::host_pairing_open(*server->server());
}

void HostServer_set_allowed(std::shared_ptr<HostServer> server, std::vector<net::Bytes> keys) {
    // The keys are converted before the call is made, so a key of the wrong size throws and the
    // present list stays in force.
    net::host_set_allowed(*server->server(), device_keys(keys));
}

std::vector<OnlineDevice> HostServer_online_devices(std::shared_ptr<HostServer> server) {
    std::vector<OnlineDevice> list;
    for (const auto& device : net::host_online_devices(*server->server())) {
        list.push_back(OnlineDevice{net::Bytes(device.device.begin(), device.device.end()), device.rtt_ms});
    }
    return list;
}

// Taking the entries out of the maps makes an answer final: a second reply with the same id, like
// an unknown id, finds nothing and does nothing. The update end goes before the answer is sent, so
// no partial text can follow it.
void HostServer_reply(std::shared_ptr<HostServer> server, int64_t id, uint16_t status, std::string body) {
    const auto key = static_cast<uint64_t>(id);
    std::optional<net::UpdateSender> updates;  // dropped after the lock: that ends the chat's updates
    {
        std::lock_guard lock(server->updates()->mutex);
        if (auto node = server->updates()->entries.extract(key)) updates = std::move(node.mapped());
    }
    updates.reset();
    std::optional<net::ReplySender> reply;
    {
        std::lock_guard lock(server->replies()->mutex);
        if (auto node = server->replies()->entries.extract(key)) reply = std::move(node.mapped());
    }
    // A session that has gone takes nothing; the answer is dropped without a report.
    if (reply) (void)reply->send(net::RequestReply{status, std::move(body)});
}

void HostServer_partial(std::shared_ptr<HostServer> server, int64_t id, std::string content, std::string reasoning) {
    // Held during the send as well, so HostServer_reply cannot take the update end away in the
    // middle of it. After the reply, or for a request without an update end, the text is dropped
    // silently.
    std::lock_guard lock(server->updates()->mutex);
    const auto it = server->updates()->entries.find(static_cast<uint64_t>(id));
    if (it != server->updates()->entries.end()) {
        (void)it->second.send(net::RequestUpdate{std::move(content), std::move(reasoning), std::nullopt});
    }
}

void HostServer_queued(std::shared_ptr<HostServer> server, int64_t id, uint32_t position) {
    std::lock_guard lock(server->updates()->mutex);
    const auto it = server->updates()->entries.find(static_cast<uint64_t>(id));
    // Uses the same update type as partial text, with both texts empty and only the position set.
    if (it != server->updates()->entries.end()) (void)it->second.send(net::RequestUpdate{{}, {}, position});
}

void HostServer_notices(std::shared_ptr<HostServer> server, std::shared_ptr<StreamSink> sink) {
    // Runs in the caller's thread, so a second subscription fails here as an exception instead of
    // inside the forwarder.
    subscribe_notices(*server, std::move(sink));
}

}  // namespace functions
}  // namespace vorblen::ffi
