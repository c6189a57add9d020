/*
 * Answers UDP queries on a background thread for tests. The constructor opens two sockets and an
 * eventfd and starts run(), which decodes each datagram, counts it by query name, calls the script
 * and sends whatever the script returns back to the sender. A node built from a Behaviour uses
 * play() as its script. The test's thread reads the counters and stored items while the node's
 * thread writes them, so both are guarded by mutex_; the id, port and script are set before the
 * thread starts and stay fixed.
 */
#include "vorblen_net/dht/testing/scripted_dht_node.h"

#include <array>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "vorblen_net/crypto/ed25519.h"
#include "vorblen_net/crypto/random.h"

namespace vorblen::test {

using namespace net;
namespace {

// The port is left at 0, so the kernel picks a free one and getsockname reads it back; many nodes
// can then run side by side. Pass null when the port number is not needed.
int loopback_socket(uint16_t* port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("scripted node: socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(fd);
        throw std::runtime_error("scripted node: bind failed");
    }
    if (port != nullptr) *port = ntohs(address.sin_port);
    return fd;
}

}  // namespace

// The script holds its own copy of the behaviour, so the caller's object may go away while the
// thread runs.
ScriptedDhtNode::ScriptedDhtNode(Behaviour behaviour)
    : ScriptedDhtNode(
          [behaviour](ScriptedDhtNode& self, const Bencode& query) { return self.play(behaviour, query); }) {}

ScriptedDhtNode::ScriptedDhtNode(Script script) : script_(std::move(script)) {
    crypto::fill_random(id_);
    socket_ = loopback_socket(&port_);
    other_socket_ = loopback_socket(nullptr);
    stop_ = eventfd(0, EFD_CLOEXEC);
    // The thread starts last because run() uses both sockets, the eventfd and the script at once.
    thread_ = std::thread([this] { run(); });
}

// The order matters: the write wakes poll, join waits for run() to return, and only then are the
// descriptors closed. Closing them earlier would let the thread use a closed descriptor, or one
// already reused for something else.
ScriptedDhtNode::~ScriptedDhtNode() {
    const uint64_t one = 1;
    (void)!write(stop_, &one, sizeof one);
    thread_.join();
    close(socket_);
    close(other_socket_);
    close(stop_);
}

NodeEntry ScriptedDhtNode::entry() const {
    return {id_, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), port_)};
}

std::string ScriptedDhtNode::address_text() const {
    return "127.0.0.1:" + std::to_string(port_);
}

size_t ScriptedDhtNode::queries(const std::string& name) const {
    std::lock_guard lock(mutex_);
    const auto it = queries_.find(name);
    return it == queries_.end() ? 0 : it->second;
}

std::vector<MutableItem> ScriptedDhtNode::stored() const {
    std::lock_guard lock(mutex_);
    return stored_;
}

Bytes ScriptedDhtNode::reply_to(const Bencode& query, Bencode r) const {
    // An id that the script has already put into r is kept, so a test can answer under a different
    // one.
    if (r.find("id") == nullptr) r.set("id", Bencode(id_));
    Bencode message = Bencode::dict();
    message.set("r", std::move(r));
    // The transaction id is echoed so that the asker can match the answer to its query; a query
    // without one gets an empty string.
    message.set("t", query.find("t") != nullptr ? *query.find("t") : Bencode(std::string()));
    message.set("y", std::string("r"));
    return bencode_write(message);
}

Bytes ScriptedDhtNode::error_to(const Bencode& query, int64_t code, const std::string& message) const {
    Bencode out = Bencode::dict();
    out.set("e", Bencode(Bencode::List{Bencode(code), Bencode(message)}));
    out.set("t", query.find("t") != nullptr ? *query.find("t") : Bencode(std::string()));
    out.set("y", std::string("e"));
    return bencode_write(out);
}

// The fields are added to the r passed in, so contacts and a token set earlier stay in the answer.
Bencode ScriptedDhtNode::item_fields(Bencode r, const MutableItem& item) {
    r.set("k", Bencode(item.public_key));
    r.set("seq", item.sequence);
    r.set("sig", Bencode(item.signature));
    r.set("v", Bencode(item.value));
    return r;
}

// An empty result means that nothing is sent. The query has been counted by then, so queries()
// also shows what a silent node was asked.
std::vector<ScriptedDhtNode::Outgoing> ScriptedDhtNode::play(const Behaviour& behaviour, const Bencode& query) {
    if (behaviour.silent) return {};
    const auto* name = query.find_string("q");
    if (name == nullptr) return {};
    std::string compact;
    for (const auto& node : behaviour.nodes) {
        // Each contact takes 26 bytes: 20 of id, 4 of IPv4 address and 2 of port, high byte first.
        // Port 6881 is 0x1ae1 and is written as 0x1a, 0xe1.
        compact.append(node.id.begin(), node.id.end());
        const auto address = node.endpoint.address().to_v4().to_bytes();
        compact.append(address.begin(), address.end());
        compact.push_back(static_cast<char>(node.endpoint.port() >> 8));
        compact.push_back(static_cast<char>(node.endpoint.port() & 0xff));
    }
    Bencode r = Bencode::dict();
    if (!compact.empty()) r.set("nodes", compact);
    if (*name == "find_node") return {{reply_to(query, std::move(r))}};
    if (*name == "get") {
        // The port makes tokens differ between nodes: a node on port 40001 hands out "tok-40001".
        if (behaviour.give_token) r.set("token", std::string("tok-") + std::to_string(port_));
        if (behaviour.item) r = item_fields(std::move(r), *behaviour.item);
        return {{reply_to(query, std::move(r))}};
    }
    if (*name == "put") {
        if (!behaviour.answer_puts) return {};
        if (behaviour.put_error) return {{error_to(query, *behaviour.put_error, "refused")}};
        const auto* a = query.find("a");
        const auto* k = a->find_string("k");
        const auto* sig = a->find_string("sig");
        const auto* v = a->find_string("v");
        const auto* seq = a->find_int("seq");
        // The size checks keep the copies below inside the fixed 32-byte key and 64-byte
        // signature. A put that fails them is not stored, yet it still gets the ordinary reply.
        if (k != nullptr && sig != nullptr && v != nullptr && seq != nullptr && k->size() == 32 && sig->size() == 64) {
            MutableItem item;
            std::copy(k->begin(), k->end(), item.public_key.begin());
            std::copy(sig->begin(), sig->end(), item.signature.begin());
            item.sequence = *seq;
            item.value.assign(v->begin(), v->end());
            std::lock_guard lock(mutex_);
            stored_.push_back(item);
        }
        return {{reply_to(query, Bencode::dict())}};
    }
    return {};
}

void ScriptedDhtNode::run() {
    // No UDP payload is larger than this, so a datagram is never cut short.
    std::array<uint8_t, 65536> buffer;
    for (;;) {
        pollfd fds[2] = {{socket_, POLLIN, 0}, {stop_, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) continue;
        // Stop is looked at before the socket, so datagrams still queued at shutdown go
        // unanswered.
        if (fds[1].revents != 0) return;
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t n =
            recvfrom(socket_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n <= 0) continue;
        const auto query = bencode_read(ByteView(buffer.data(), static_cast<size_t>(n)));
        if (!query) continue;
        if (const auto* name = query->find_string("q")) {
            // The lock must end with this block, before the script runs: play() locks mutex_ again
            // to store an item, and so do queries() and stored() when a script calls them. A
            // std::mutex locked twice by one thread would deadlock.
            std::lock_guard lock(mutex_);
            ++queries_[*name];
        }
        for (const auto& out : script_(*this, *query)) {
            // The second socket has the same address but another port, so to the asker the answer
            // comes from an endpoint it never asked.
            sendto(out.from_other_socket ? other_socket_ : socket_, out.datagram.data(), out.datagram.size(), 0,
                   reinterpret_cast<const sockaddr*>(&from), sizeof from);
        }
    }
}

MutableItem signed_item(uint8_t seed, int64_t sequence, const std::string& value) {
    // The same seed gives the same key pair, so a test can make several versions of one item by
    // changing only the sequence.
    const auto keys = crypto::ed25519_from_seed(Bytes(32, seed));
    MutableItem item;
    item.public_key = keys.public_key;
    item.sequence = sequence;
    const std::string text = value.empty() ? std::string(16, 'v') : value;
    item.value.assign(text.begin(), text.end());
    // The signature covers the sequence and the value, so both must be final before this step.
    item.signature = crypto::ed25519_sign(keys, mutable_item_signing_input(sequence, item.value));
    return item;
}

}  // namespace vorblen::test
