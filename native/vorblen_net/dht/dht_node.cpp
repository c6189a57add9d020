/*
 * Runs lookups and puts as coroutines on one strand, with a single receive loop feeding them.
 * send_query() files each query in transactions_ under its id; on_datagram() matches an answer to
 * that entry or expire() gives up on it, and both take the entry out before its callback runs. The
 * callback updates the traversal or the put's counters, and cancelling the operation's timer makes
 * the sleeping coroutine look at them again. A put first walks to collect tokens, then sends the
 * item to nodes that gave them. The maps and sets carry no lock, so they belong to the strand.
 */
#include "vorblen_net/dht/dht_node.h"

#include <algorithm>
#include <array>
#include <cctype>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "vorblen_net/crypto/random.h"

namespace vorblen::net {
namespace {

using asio::ip::udp;

NodeId random_node_id() {
    NodeId id;
    crypto::fill_random(id);
    return id;
}

uint32_t random_u32() {
    std::array<uint8_t, 4> bytes;
    crypto::fill_random(bytes);
    return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
}

std::string lowercase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

const std::string& transaction_of(const KrpcResponse& response) {
    // The spelled-out return type keeps this a reference into response; plain deduction would copy
    // the string and leave the caller a dangling reference.
    return std::visit([](const auto& r) -> const std::string& { return r.transaction; }, response);
}

}  // namespace

// One get walk or put round: its transactions and the timer it sleeps on until one of them
// ends, times out, or the node closes. Lives in the coroutine frame that owns it.
struct DhtNode::Operation {
    explicit Operation(DhtNode& node) : node(node), wake(node.strand_) { node.operations_.insert(this); }
    // The callbacks hold references into the coroutine frames, so open transactions must go before
    // those frames do; a later answer then finds no entry and is dropped.
    ~Operation() {
        node.operations_.erase(this);
        std::erase_if(node.transactions_, [this](const auto& entry) { return entry.second.operation == this; });
    }
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;

    Clock::time_point next_expiry() const {
        auto earliest = Clock::time_point::max();
        for (const auto& [_, transaction] : node.transactions_) {
            if (transaction.operation == this) earliest = std::min(earliest, transaction.expires);
        }
        return earliest;
    }

    // Returns at the given time or on a cancel without telling which, so callers check their state
    // again. A cancel with no wait pending is not remembered: nothing may suspend between those
    // checks and this call.
    asio::awaitable<void> sleep_until(Clock::time_point until) {
        wake.expires_at(until);
        asio::error_code woken;  // cancelled: something happened
        co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, woken));
    }

    DhtNode& node;
    asio::steady_timer wake;
};

std::shared_ptr<DhtNode> DhtNode::start(asio::any_io_executor executor, std::vector<udp::endpoint> routers,
                                        DhtNodeSettings settings) {
    std::shared_ptr<DhtNode> node(new DhtNode(std::move(executor), std::move(routers), settings));
    asio::error_code error;
    node->socket_.open(udp::v4(), error);
    if (!error) node->socket_.bind(udp::endpoint(asio::ip::address_v4::any(), 0), error);
    if (error) throw NetError("dht", "io:" + lowercase(error.message()));
    node->port_ = node->socket_.local_endpoint(error).port();
    asio::co_spawn(node->strand_, node->receive_loop(), asio::detached);
    return node;
}

// socket_ and table_ are built from strand_ and id_, so those must stay declared before them in
// the class.
DhtNode::DhtNode(asio::any_io_executor executor, std::vector<udp::endpoint> routers, DhtNodeSettings settings)
    : strand_(asio::make_strand(std::move(executor))),
      socket_(strand_),
      routers_(std::move(routers)),
      settings_(settings),
      id_(random_node_id()),
      table_(id_),
      next_transaction_(random_u32()) {}

DhtNode::~DhtNode() = default;

void DhtNode::shutdown() {
    asio::post(strand_, [self = shared_from_this()] { self->close(); });
}

void DhtNode::close() {
    if (closed_) return;
    closed_ = true;
    asio::error_code ignored;
    socket_.close(ignored);
    // The woken operations see closed_ and throw; closing the socket has already ended the pending
    // receive.
    for (auto* operation : operations_) operation->wake.cancel();
}

asio::awaitable<DhtNode::GetEnd> DhtNode::get(NodeId target, Clock::time_point deadline, ItemHandler on_item) {
    co_return co_await asio::co_spawn(strand_, get_on_strand(target, deadline, std::move(on_item)),
                                      asio::use_awaitable);
}

asio::awaitable<DhtNode::PutOutcome> DhtNode::put(MutableItem item, Clock::time_point deadline) {
    co_return co_await asio::co_spawn(strand_, put_on_strand(std::move(item), deadline), asio::use_awaitable);
}

asio::awaitable<DhtNode::GetEnd> DhtNode::get_on_strand(NodeId target, Clock::time_point deadline,
                                                        ItemHandler on_item) {
    const auto self = shared_from_this();
    Traversal traversal(target, id_);
    seed(traversal, target);
    co_return co_await walk(traversal, target, deadline, on_item);
}

asio::awaitable<DhtNode::PutOutcome> DhtNode::put_on_strand(MutableItem item, Clock::time_point deadline) {
    const auto self = shared_from_this();
    if (closed_) throw NetError("dht", "internal");
    const NodeId target = mutable_item_target(item.public_key);
    if (!puts_running_.insert(target).second) co_return DhtError{DhtError::Kind::busy};
    // Created only after the insert succeeded, so a put that ends as busy does not erase the entry
    // of the put it ran into.
    struct Running {
        DhtNode& node;
        NodeId target;
        ~Running() { node.puts_running_.erase(target); }
    } running{*this, target};

    // An item on the network counts only when it verifies: anyone can claim a high sequence.
    bool stale = false;
    const ItemHandler note_newer = [&](const MutableItem& found) -> std::optional<Clock::time_point> {
        if (found.public_key == item.public_key && found.sequence > item.sequence && is_valid_mutable_item(found)) {
            stale = true;
        }
        return std::nullopt;
    };
    Traversal traversal(target, id_);
    seed(traversal, target);
    // When the deadline comes before the walk finishes, the outcome is timeout even if a newer
    // item was already seen.
    if (co_await walk(traversal, target, deadline, note_newer) == GetEnd::deadline) {
        co_return DhtError{DhtError::Kind::timeout};
    }
    if (stale) co_return DhtError{DhtError::Kind::stale};
    const auto storers = traversal.closest_with_token(Traversal::kClosest);
    if (storers.empty()) co_return DhtError{DhtError::Kind::unreachable};

    // The callbacks refer to these counters, which are declared before operation so that its
    // destructor removes the callbacks while the counters still exist.
    uint32_t stored = 0;
    size_t waiting = storers.size();
    std::optional<int32_t> refusal;
    Operation operation(*this);
    for (const auto& storer : storers) {
        send_query(
            operation, storer.node.endpoint, storer.node.id,
            [&](std::string_view transaction) { return krpc_put_write(transaction, id_, storer.token, item); },
            [&](const KrpcResponse* response) {
                --waiting;
                if (response == nullptr) return;
                if (const auto* error = std::get_if<KrpcError>(response)) {
                    if (!refusal) refusal = error->code;
                } else {
                    ++stored;
                }
            });
    }
    while (waiting > 0) {
        if (closed_) throw NetError("dht", "internal");
        if (Clock::now() >= deadline) co_return DhtError{DhtError::Kind::timeout};
        co_await operation.sleep_until(std::min(deadline, operation.next_expiry()));
        expire(operation, Clock::now());
    }
    // One success outweighs refusals and silence: with one node storing, one refusing and one
    // silent, the result is 1. Without a success the first refusal decides, and silence alone
    // gives timeout.
    if (stored > 0) co_return stored;
    if (refusal) co_return DhtError{DhtError::Kind::rejected, *refusal};
    co_return DhtError{DhtError::Kind::timeout};
}

void DhtNode::seed(Traversal& traversal, const NodeId& target) const {
    const auto known = table_.closest(target, Traversal::kClosest);
    for (const auto& node : known) traversal.add_node(node);
    // Once the table offers kClosest nodes, the lookup leaves the routers alone.
    if (known.size() < Traversal::kClosest) {
        for (const auto& router : routers_) traversal.add_router(router);
    }
}

// deadline is a reference so that on_item can shorten it while the walk sleeps; the wake after the
// answer makes the loop apply the new value.
asio::awaitable<DhtNode::GetEnd> DhtNode::walk(Traversal& traversal, const NodeId& target, Clock::time_point& deadline,
                                               const ItemHandler& on_item) {
    Operation operation(*this);
    for (;;) {
        if (closed_) throw NetError("dht", "internal");
        for (const auto& query : traversal.take_queries()) {
            // Copied because the callback outlives this pass of the loop. A query without a known
            // id goes to a router: it sends find_node instead of get, and the answering node is
            // not added to the table.
            const auto endpoint = query.endpoint;
            const auto known_id = query.id;
            send_query(
                operation, endpoint, known_id,
                [&](std::string_view transaction) {
                    return known_id ? krpc_get_write(transaction, id_, target)
                                    : krpc_find_node_write(transaction, id_, target);
                },
                [&, endpoint, known_id](const KrpcResponse* response) {
                    const auto* reply = response != nullptr ? std::get_if<KrpcReply>(response) : nullptr;
                    if (reply == nullptr) {
                        // Only silence costs a node its place in the table; an error answer shows
                        // it is alive, though the walk treats both as silence.
                        if (response == nullptr && known_id) table_.remove(*known_id);
                        traversal.on_silence(endpoint);
                        return;
                    }
                    if (known_id) table_.add({reply->id, endpoint});
                    traversal.on_reply(endpoint, reply->id, reply->nodes, reply->token);
                    if (reply->item && on_item) {
                        if (const auto sooner = on_item(*reply->item)) deadline = std::min(deadline, *sooner);
                    }
                });
        }
        if (traversal.finished()) co_return GetEnd::finished;
        if (Clock::now() >= deadline) co_return GetEnd::deadline;
        co_await operation.sleep_until(std::min(deadline, operation.next_expiry()));
        expire(operation, Clock::now());
    }
}

void DhtNode::send_query(Operation& operation, const udp::endpoint& to, std::optional<NodeId> expected_id,
                         const std::function<Bytes(std::string_view transaction)>& make,
                         std::function<void(const KrpcResponse*)> on_done) {
    // The counter's four bytes, high byte first, form the id: 0x01020304 becomes 01 02 03 04. It
    // wraps to zero after the largest value.
    const uint32_t number = next_transaction_++;
    std::string transaction = {static_cast<char>(number >> 24), static_cast<char>(number >> 16),
                               static_cast<char>(number >> 8), static_cast<char>(number)};
    // The socket does not copy the bytes, so the completion handler holds them until the send
    // ends. make must run before the id is moved into the map.
    auto datagram = std::make_shared<Bytes>(make(transaction));
    transactions_[std::move(transaction)] =
        Transaction{to, expected_id, Clock::now() + settings_.query_timeout, &operation, std::move(on_done)};
    // A failed send is left to time out like a lost datagram.
    socket_.async_send_to(asio::buffer(*datagram), to, [datagram](const asio::error_code&, size_t) {});
}

void DhtNode::expire(Operation& operation, Clock::time_point now) {
    // Collected first and called after the loop, so that a callback changing transactions_ cannot
    // invalidate the iterator.
    std::vector<Transaction> ended;
    for (auto it = transactions_.begin(); it != transactions_.end();) {
        if (it->second.operation == &operation && it->second.expires <= now) {
            ended.push_back(std::move(it->second));
            it = transactions_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& transaction : ended) transaction.on_done(nullptr);
    if (!ended.empty()) operation.wake.cancel();
}

asio::awaitable<void> DhtNode::receive_loop() {
    // Keeps the node alive while the loop runs: releasing the outside pointers does not end it,
    // shutdown() does.
    const auto self = shared_from_this();
    // One byte more than we accept, to tell an oversized datagram from a full one.
    const auto buffer = std::make_unique<std::array<uint8_t, kMaxDatagram + 1>>();
    udp::endpoint from;
    while (!closed_) {
        asio::error_code error;
        const size_t length = co_await socket_.async_receive_from(asio::buffer(*buffer), from,
                                                                  asio::redirect_error(asio::use_awaitable, error));
        if (closed_ || error == asio::error::operation_aborted) break;
        if (error) continue;  // an ICMP report about an earlier send; nothing to read
        on_datagram(ByteView(buffer->data(), length), from);
    }
}

void DhtNode::on_datagram(ByteView datagram, const udp::endpoint& from) {
    // A datagram of 3000 bytes arrives cut to 2049 and fails this size test before decoding.
    // Without a response the lookup yields end(), so response has a value past the check below.
    const auto response = datagram.size() <= kMaxDatagram ? krpc_response_read(datagram) : std::nullopt;
    const auto it = response ? transactions_.find(transaction_of(*response)) : transactions_.end();
    if (it == transactions_.end() || it->second.endpoint != from) {
        ++dropped_;
        return;
    }
    if (const auto* reply = std::get_if<KrpcReply>(&*response)) {
        const auto& expected = it->second.expected_id;
        // Only a reply has its id compared; an error passes on transaction and address alone. Our
        // own id is refused even from a router.
        if (reply->id == id_ || (expected && *expected != reply->id)) {
            ++dropped_;
            return;
        }
    }
    // Taken out first, so the callback runs once and a repeated datagram finds no entry. The
    // operation still exists, since its destructor would have removed this transaction.
    Transaction transaction = std::move(it->second);
    transactions_.erase(it);
    reached_any_node_ = true;
    transaction.on_done(&*response);
    transaction.operation->wake.cancel();
}

}  // namespace vorblen::net
