// Publishing and looking up signed address records in the public DHT through one node per
// process. The first call starts the node (the bootstrap names are resolved first); calls that
// come while it lives share it; it is stopped 180 to 200 seconds after its last call ended,
// replaced at a call that finds it unused and 600 seconds old, and stopped at once by dht_stop.
// Every call gives the node back when it ends, whatever the outcome.
//
// dht_publish and dht_lookup run on the "vorblen-remote" runtime, whose single thread the start
// lock relies on; dht_running, dht_stop and the settings may be called from any thread.
// Failures throw NetError with the area "dht".
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "vorblen_net/crypto/ed25519.h"
#include "vorblen_net/dht/mutable_item.h"
#include "vorblen_net/runtime/clock.h"

namespace vorblen::net {

// Puts an item that the caller has checked (is_valid_mutable_item) on the closest nodes of its
// key and gives how many stored it. "dht:busy", "dht:stale", "dht:unreachable",
// "dht:rejected:<code>", "dht:timeout", and the start failures below.
asio::awaitable<uint32_t> dht_publish(MutableItem item);

// The newest valid item under the key (no salt), or none when the nodes that answered hold
// nothing. "dht:timeout" when nothing valid came before the deadline, "dht:unreachable" when no
// node ever answered, and the start failures: "dht:bootstrap" (no router name resolved to an
// IPv4 address), "dht:io:<kind>" (the socket), "dht:internal".
asio::awaitable<std::optional<MutableItem>> dht_lookup(crypto::Ed25519PublicKey key);

bool dht_running();
void dht_stop();

// Replaces the "host:port" list that nodes started from now on bootstrap from; the default is
// bootstrap_nodes_owned().
void set_dht_bootstrap_nodes(std::vector<std::string> nodes);

struct DhtTimings {
    std::chrono::milliseconds resolve_timeout{8000};
    std::chrono::milliseconds publish_timeout{20000};
    std::chrono::milliseconds lookup_timeout{12000};
    std::chrono::milliseconds lookup_settle{2000};  // the lookup ends this soon after a valid item
    std::chrono::milliseconds idle_check{20000};
    std::chrono::milliseconds idle_limit{180000};
    std::chrono::milliseconds age_limit{600000};
    std::chrono::milliseconds query_timeout{2000};
};
// Shorter times for tests; taken by the calls, watchers and nodes that start afterwards.
void set_dht_timings_for_testing(const DhtTimings& timings);
// The clock that ages nodes and wakes their idle watchers (not the network deadlines, which stay
// on the steady clock); nodes that start afterwards take it. Null restores the steady clock.
void set_dht_clock_for_testing(std::shared_ptr<Clock> clock);
std::optional<uint64_t> dht_generation_for_testing();

}  // namespace vorblen::net
