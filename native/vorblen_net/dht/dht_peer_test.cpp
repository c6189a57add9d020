// Publishing and lookup against an independent DHT: eight bittorrent-dht nodes on 127.0.0.1
// that know only each other (tests/peers/dht_peer.mjs), and a client of that library that
// reads and writes items as any other DHT user would.
#include <chrono>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/hex.h"
#include "vorblen_net/crypto/ed25519.h"
#include "vorblen_net/dht/bootstrap.h"
#include "vorblen_net/dht/dht_service.h"
#include "vorblen_net/dht/testing/dht_peer_swarm.h"
#include "vorblen_net/dht/testing/scripted_dht_node.h"
#include "vorblen_net/net_error.h"
#include "vorblen_net/runtime/runtime.h"

namespace vorblen::net {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::hex;
using test::PeerSwarm;
using test::signed_item;

std::string publish(const MutableItem& item) {
    try {
        return "stored:" + std::to_string(test::finish_task(remote_runtime().spawn(dht_publish(item))));
    } catch (const NetError& error) {
        return error.text();
    }
}

std::optional<MutableItem> lookup(const crypto::Ed25519PublicKey& key) {
    return test::finish_task(remote_runtime().spawn(dht_lookup(key)));
}

class DhtPeerTest : public testing::Test {
protected:
    void SetUp() override {
        dht_stop();
        DhtTimings timings;
        // Every node of the swarm answers: a reply is only ever late (on a loaded machine by more
        // than a second), never lost, so a query waits long for it.
        timings.query_timeout = 10s;
        set_dht_timings_for_testing(timings);
        set_dht_bootstrap_nodes({swarm_.nodes()[0], swarm_.nodes()[3]});
    }

    void TearDown() override {
        dht_stop();
        set_dht_bootstrap_nodes(bootstrap_nodes_owned());
        set_dht_timings_for_testing(DhtTimings{});
    }

    PeerSwarm swarm_;
};

TEST_F(DhtPeerTest, ThePeerReadsWhatWePublish) {
    const MutableItem item = signed_item(21, 1700000000, std::string(248, 'r'));
    const std::string stored = publish(item);
    ASSERT_EQ(stored.rfind("stored:", 0), 0u) << stored;
    EXPECT_GE(std::stoi(stored.substr(7)), 4) << "most of the eight nodes took it";

    const json found = swarm_.get(item.public_key);
    ASSERT_EQ(found.value("found", false), true) << found.dump();
    EXPECT_EQ(found["seq"], item.sequence);
    EXPECT_EQ(found["value"], hex(item.value));
    EXPECT_EQ(found["sig"], hex(item.signature));
    EXPECT_EQ(found["valid"], true);
}

TEST_F(DhtPeerTest, WeFindWhatThePeerPuts) {
    const json put = swarm_.put(22, 12, "an item signed by the peer");
    ASSERT_GE(put.value("stored", 0), 1) << put.dump();
    const auto key = crypto::ed25519_from_seed(Bytes(32, 22)).public_key;

    const auto found = lookup(key);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->public_key, key);
    EXPECT_EQ(found->sequence, 12);
    EXPECT_EQ(as_text(found->value), "an item signed by the peer");
    EXPECT_TRUE(is_valid_mutable_item(*found));
    EXPECT_FALSE(lookup(crypto::ed25519_from_seed(Bytes(32, 23)).public_key).has_value())
        << "nothing under a key nobody published";
}

TEST_F(DhtPeerTest, ANewerSequenceWinsAndAnOlderOneIsStale) {
    const uint8_t seed = 24;
    const auto key = crypto::ed25519_from_seed(Bytes(32, seed)).public_key;
    ASSERT_EQ(publish(signed_item(seed, 5, "five")).rfind("stored:", 0), 0u);
    ASSERT_EQ(publish(signed_item(seed, 6, "six")).rfind("stored:", 0), 0u);
    const auto found = lookup(key);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->sequence, 6);
    EXPECT_EQ(as_text(found->value), "six");
    EXPECT_EQ(swarm_.get(key)["seq"], 6);

    EXPECT_EQ(publish(signed_item(seed, 4, "four")), "dht:stale");
    // bittorrent-dht refuses an equal sequence with BEP 44's code 302; nothing newer is out
    // there, so the refusals are the outcome.
    EXPECT_EQ(publish(signed_item(seed, 6, "six")), "dht:rejected:302");
    EXPECT_EQ(swarm_.get(key)["seq"], 6);
}

TEST_F(DhtPeerTest, TwoPutsOfOneKeyAtOnceGiveBusy) {
    ASSERT_TRUE(lookup(crypto::ed25519_from_seed(Bytes(32, 26)).public_key) == std::nullopt) << "the node is up";
    auto first = remote_runtime().spawn(dht_publish(signed_item(25, 1, "first")));
    const std::string second = publish(signed_item(25, 2, "second"));
    EXPECT_EQ(second, "dht:busy");
    EXPECT_GE(test::finish_task(std::move(first)), 1u);
    EXPECT_EQ(swarm_.get(crypto::ed25519_from_seed(Bytes(32, 25)).public_key)["seq"], 1);
}

}  // namespace
}  // namespace vorblen::net
