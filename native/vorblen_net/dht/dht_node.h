// A read-only DHT node (BEP 5, 43 and 44) on one IPv4 UDP socket: it looks mutable items up
// with an iterative get and puts a signed item on the closest nodes that gave it write tokens.
// It answers no query (BEP 43's read-only mode): other nodes drop it from their tables, and it
// cannot be used to reflect traffic.
//
// Datagrams that are too large or do not decode, that answer no query of ours (transaction and
// sender address must both match), or that come from a node with another id than the one we
// asked are dropped and counted; the query they pretend to answer stays open until it times out.
// Found items are handed on unverified: the caller decides what to believe.
//
// All work runs on the node's strand; get() and put() may be awaited from any coroutine, and
// shutdown() may be called from any thread. Operations running when the node shuts down, and
// any started afterwards, fail with NetError("dht", "internal").
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "vorblen_net/dht/dht_error.h"
#include "vorblen_net/dht/krpc.h"
#include "vorblen_net/dht/mutable_item.h"
#include "vorblen_net/dht/routing_table.h"
#include "vorblen_net/dht/traversal.h"

namespace vorblen::net {

struct DhtNodeSettings {
    std::chrono::milliseconds query_timeout{2000};  // one query's wait for its answer
};

class DhtNode : public std::enable_shared_from_this<DhtNode> {
public:
    using Clock = std::chrono::steady_clock;
    // Sees every item that arrives during a get; may give a new deadline (only an earlier one
    // takes effect).
    using ItemHandler = std::function<std::optional<Clock::time_point>(const MutableItem&)>;
    enum class GetEnd { finished, deadline };
    // The number of nodes that stored the item, or why none did.
    using PutOutcome = std::variant<uint32_t, DhtError>;

    static constexpr size_t kMaxDatagram = 2048;

    // Binds a socket on an ephemeral port of every IPv4 interface; a failure throws
    // NetError("dht", "io:" + the lowercase system message). Lookups start at the routers
    // until the routing table holds enough nodes that answered.
    static std::shared_ptr<DhtNode> start(asio::any_io_executor executor, std::vector<asio::ip::udp::endpoint> routers,
                                          DhtNodeSettings settings = {});

    DhtNode(const DhtNode&) = delete;
    DhtNode& operator=(const DhtNode&) = delete;
    ~DhtNode();

    // Walks toward target with BEP 44 get (no salt, no minimum sequence) until the walk ends or
    // the deadline passes.
    asio::awaitable<GetEnd> get(NodeId target, Clock::time_point deadline, ItemHandler on_item);
    // Looks the item's key up first: a valid item with a higher sequence there gives stale.
    // Then puts without cas to the closest nodes that gave tokens and waits for all of them.
    // A second put of the same key while one runs gives busy.
    asio::awaitable<PutOutcome> put(MutableItem item, Clock::time_point deadline);

    void shutdown();

    bool reached_any_node() const { return reached_any_node_; }
    uint64_t dropped_datagrams() const { return dropped_; }
    uint16_t port() const { return port_; }

private:
    struct Operation;
    struct Transaction {
        asio::ip::udp::endpoint endpoint;
        std::optional<NodeId> expected_id;
        Clock::time_point expires;
        Operation* operation = nullptr;
        std::function<void(const KrpcResponse*)> on_done;  // nullptr: no usable answer in time
    };

    DhtNode(asio::any_io_executor executor, std::vector<asio::ip::udp::endpoint> routers, DhtNodeSettings settings);

    asio::awaitable<GetEnd> get_on_strand(NodeId target, Clock::time_point deadline, ItemHandler on_item);
    asio::awaitable<PutOutcome> put_on_strand(MutableItem item, Clock::time_point deadline);
    asio::awaitable<GetEnd> walk(Traversal& traversal, const NodeId& target, Clock::time_point& deadline,
                                 const ItemHandler& on_item);
    void seed(Traversal& traversal, const NodeId& target) const;
    void send_query(Operation& operation, const asio::ip::udp::endpoint& to, std::optional<NodeId> expected_id,
                    const std::function<Bytes(std::string_view transaction)>& make,
                    std::function<void(const KrpcResponse*)> on_done);
    void expire(Operation& operation, Clock::time_point now);
    asio::awaitable<void> receive_loop();
    void on_datagram(ByteView datagram, const asio::ip::udp::endpoint& from);
    void close();

    asio::strand<asio::any_io_executor> strand_;
    asio::ip::udp::socket socket_;
    std::vector<asio::ip::udp::endpoint> routers_;
    DhtNodeSettings settings_;
    NodeId id_{};
    RoutingTable table_;
    uint32_t next_transaction_ = 0;
    std::unordered_map<std::string, Transaction> transactions_;
    std::set<Operation*> operations_;
    std::set<NodeId> puts_running_;  // targets
    bool closed_ = false;
    uint16_t port_ = 0;
    std::atomic<bool> reached_any_node_{false};
    std::atomic<uint64_t> dropped_{0};
};

}  // namespace vorblen::net
