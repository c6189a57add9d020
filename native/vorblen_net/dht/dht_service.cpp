/*
 * Runs publishes and lookups on one shared DHT node that is started on demand. A call first gets a
 * lease from run_dht_node, which reuses the node in the slot or, under the start lock, resolves
 * the routers, installs a new node and spawns its idle watcher. A guard then returns the lease
 * however the call ends. Settings are copied out under their mutex, which is therefore not held
 * across a suspension; nodes are told apart by a generation number, so watchers and late releases
 * name the one they mean.
 */
#include "vorblen_net/dht/dht_service.h"

#include <memory>
#include <mutex>
#include <set>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "vorblen_net/dht/bootstrap.h"
#include "vorblen_net/dht/dht_error.h"
#include "vorblen_net/dht/dht_node.h"
#include "vorblen_net/dht/node_slot.h"
#include "vorblen_net/net_error.h"

namespace vorblen::net {
namespace {

// The network deadlines of puts and gets.
using NetworkClock = std::chrono::steady_clock;
using Slot = NodeSlot<DhtNode>;

struct Settings {
    std::vector<std::string> bootstrap_nodes = bootstrap_nodes_owned();
    DhtTimings timings;
    std::shared_ptr<Clock> clock = steady_clock_source();
};

std::mutex& settings_mutex() {
    static std::mutex mutex;
    return mutex;
}

// The caller must hold settings_mutex() for as long as it uses the reference.
Settings& settings_locked() {
    static Settings settings;
    return settings;
}

Settings settings() {
    std::lock_guard lock(settings_mutex());
    return settings_locked();
}

// Never destroyed: a watcher or call may still run while static objects are torn down at exit.
Slot& slot() {
    static Slot* slot = new Slot;
    return *slot;
}

// Serialises node starts. Plain state: every user runs on the remote runtime's one thread.
class StartLock {
public:
    // Unlocking wakes every waiter, so each checks held_ again: the first to resume takes the lock
    // and the others go back to waiting.
    asio::awaitable<void> lock() {
        while (held_) {
            // A timer that never expires serves as a wake-up signal; only cancel() ends the wait.
            // The cancellation arrives as an error code, which is redirected so that it does not
            // throw past the erase below.
            asio::steady_timer waiter(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
            waiters_.insert(&waiter);
            asio::error_code woken;
            co_await waiter.async_wait(asio::redirect_error(asio::use_awaitable, woken));
            waiters_.erase(&waiter);
        }
        held_ = true;
    }

    // Cancelling only queues the waiters' resumption. Each removes its own timer once it runs, so
    // the set does not change during this loop.
    void unlock() {
        held_ = false;
        for (auto* waiter : waiters_) waiter->cancel();
    }

private:
    bool held_ = false;
    std::set<asio::steady_timer*> waiters_;
};

StartLock& start_lock() {
    static StartLock* lock = new StartLock;
    return *lock;
}

// Create it only once lock() has returned. It frees the lock on every way out, a throw included,
// or later starts would wait forever.
struct StartGuard {
    ~StartGuard() { start_lock().unlock(); }
};

// The node's times (its age, how long it has been idle) follow the injected clock.
struct LeaseGuard {
    // The slot may hold a newer node by the time of the release, so the lease says which one it
    // was for.
    uint64_t generation;
    std::shared_ptr<Clock> clock;
    ~LeaseGuard() { slot().release(generation, clock->now()); }
};

// Holds no reference to the node, only its generation. Timings are read afresh each round, but the
// clock stays the one the node started with. With the default times, a node whose last call ended
// 5 s after a check has been idle 175 s at the ninth check and is stopped at the tenth, after 195
// s.
asio::awaitable<void> dht_idle_watch(uint64_t generation, std::shared_ptr<Clock> clock) {
    for (;;) {
        const DhtTimings timings = settings().timings;
        co_await clock->sleep_until(clock->now() + timings.idle_check);
        if (slot().stop_if_idle(generation, clock->now(), timings.idle_limit)) co_return;
    }
}

struct RunningNode {
    Slot::Lease lease;
    std::shared_ptr<Clock> clock;
};

asio::awaitable<RunningNode> run_dht_node() {
    {
        // The usual case: a usable node is there and the start lock is not needed.
        const Settings current = settings();
        if (auto lease = slot().acquire(current.clock->now(), current.timings.age_limit)) {
            co_return RunningNode{*lease, current.clock};
        }
    }
    co_await start_lock().lock();
    const StartGuard release_start_lock;
    // Read again, as the settings may have changed while this call waited for the lock.
    const Settings current = settings();
    const auto& clock = current.clock;
    // The call that held the lock before may have installed a node. Without this second look each
    // waiter would start one more.
    if (auto lease = slot().acquire(clock->now(), current.timings.age_limit)) co_return RunningNode{*lease, clock};

    const auto routers = co_await resolve_bootstrap_nodes(current.bootstrap_nodes, current.timings.resolve_timeout);
    if (routers.empty()) throw NetError("dht", "bootstrap");
    const auto executor = co_await asio::this_coro::executor;
    std::shared_ptr<DhtNode> node;
    try {
        node = DhtNode::start(executor, routers, DhtNodeSettings{current.timings.query_timeout});
    } catch (const NetError& error) {
        // Errors that already have the area "dht" pass unchanged; all others become
        // "dht:internal", so callers see one area only.
        if (error.area() == "dht") throw;
        throw NetError("dht", "internal");
    } catch (const std::exception&) {
        throw NetError("dht", "internal");
    }
    const uint64_t generation = slot().install(node, clock->now());
    asio::co_spawn(executor, dht_idle_watch(generation, clock), asio::detached);
    // A dht_stop on another thread can come right after the install, and then there is nothing to
    // lease.
    auto lease = slot().acquire(clock->now(), current.timings.age_limit);
    if (!lease) throw NetError("dht", "internal");
    co_return RunningNode{*lease, clock};
}

}  // namespace

asio::awaitable<uint32_t> dht_publish(MutableItem item) {
    const auto [lease, clock] = co_await run_dht_node();
    const LeaseGuard release{lease.generation, clock};
    const auto deadline = NetworkClock::now() + settings().timings.publish_timeout;
    const auto outcome = co_await lease.node->put(std::move(item), deadline);
    if (const auto* error = std::get_if<DhtError>(&outcome)) throw dht_error_to_string(*error);
    co_return std::get<uint32_t>(outcome);
}

asio::awaitable<std::optional<MutableItem>> dht_lookup(crypto::Ed25519PublicKey key) {
    const auto [lease, clock] = co_await run_dht_node();
    const LeaseGuard release{lease.generation, clock};
    const DhtTimings timings = settings().timings;
    std::optional<MutableItem> best;
    // Every item is verified before it may rank: an unchecked item with a high sequence would
    // otherwise win here and fail only when the record is opened.
    const DhtNode::ItemHandler rank = [&](const MutableItem& item) -> std::optional<NetworkClock::time_point> {
        // Another key's item can be validly signed too, so the key is compared as well. Returning
        // nothing leaves the deadline as it was.
        if (item.public_key != key || !is_valid_mutable_item(item)) return std::nullopt;
        if (!best || outranks(item, *best)) best = item;
        return NetworkClock::now() + timings.lookup_settle;
    };
    const auto end =
        co_await lease.node->get(mutable_item_target(key), NetworkClock::now() + timings.lookup_timeout, rank);
    // Comes first, so that a deadline reached after a valid item still counts as success.
    if (best) co_return best;
    if (end == DhtNode::GetEnd::deadline) throw NetError("dht", "timeout");
    // Tells "nobody answered" from "those who answered hold nothing", which is the plain empty
    // result.
    if (!lease.node->reached_any_node()) throw NetError("dht", "unreachable");
    co_return std::nullopt;
}

bool dht_running() {
    return slot().running();
}

void dht_stop() {
    slot().stop();
}

void set_dht_bootstrap_nodes(std::vector<std::string> nodes) {
    std::lock_guard lock(settings_mutex());
    settings_locked().bootstrap_nodes = std::move(nodes);
}

void set_dht_timings_for_testing(const DhtTimings& timings) {
    std::lock_guard lock(settings_mutex());
    settings_locked().timings = timings;
}

void set_dht_clock_for_testing(std::shared_ptr<Clock> clock) {
    std::lock_guard lock(settings_mutex());
    settings_locked().clock = clock ? std::move(clock) : steady_clock_source();
}

std::optional<uint64_t> dht_generation_for_testing() {
    return slot().generation();
}

}  // namespace vorblen::net
