// Test helper: a tiny KRPC node on a UDP socket of 127.0.0.1 that answers by a script, on its
// own thread. The usual script plays a full node that hands out fixed contacts, an item, write
// tokens and a put answer; a test may give its own to send whatever bytes it likes, including
// datagrams from a second socket (another sender address).
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/run_task.h"
#include "vorblen_net/dht/bencode.h"
#include "vorblen_net/dht/mutable_item.h"
#include "vorblen_net/dht/node_id.h"

namespace vorblen::test {

class ScriptedDhtNode {
public:
    struct Outgoing {
        net::Bytes datagram;
        bool from_other_socket = false;
    };
    using Script = std::function<std::vector<Outgoing>(ScriptedDhtNode& self, const net::Bencode& query)>;

    struct Behaviour {
        bool silent = false;                     // answers nothing at all
        std::vector<net::NodeEntry> nodes{};     // handed out with every answer
        std::optional<net::MutableItem> item{};  // answered to get
        bool give_token = true;
        bool answer_puts = true;
        std::optional<int32_t> put_error{};  // answered to put instead of storing
    };

    explicit ScriptedDhtNode(Behaviour behaviour);
    explicit ScriptedDhtNode(Script script);
    ~ScriptedDhtNode();
    ScriptedDhtNode(const ScriptedDhtNode&) = delete;
    ScriptedDhtNode& operator=(const ScriptedDhtNode&) = delete;

    const net::NodeId& id() const { return id_; }
    net::NodeEntry entry() const;
    std::string address_text() const;  // "127.0.0.1:<port>"
    size_t queries(const std::string& name) const;
    std::vector<net::MutableItem> stored() const;

    // Answers to a query, for scripts: {t, y "r", r} with our id put into r, or {t, y "e", e}.
    net::Bytes reply_to(const net::Bencode& query, net::Bencode r) const;
    net::Bytes error_to(const net::Bencode& query, int64_t code, const std::string& message) const;
    static net::Bencode item_fields(net::Bencode r, const net::MutableItem& item);

private:
    std::vector<Outgoing> play(const Behaviour& behaviour, const net::Bencode& query);
    void run();

    net::NodeId id_{};
    Script script_;
    int socket_ = -1;
    int other_socket_ = -1;
    int stop_ = -1;  // eventfd
    uint16_t port_ = 0;
    mutable std::mutex mutex_;
    std::map<std::string, size_t> queries_;
    std::vector<net::MutableItem> stored_;
    std::thread thread_;
};

// A signed item under the key made from seed; value empty means 16 bytes of 'v'.
net::MutableItem signed_item(uint8_t seed, int64_t sequence, const std::string& value = {});

}  // namespace vorblen::test
