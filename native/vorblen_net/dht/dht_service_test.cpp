// The shared DHT node behind publish and lookup, against scripted KRPC nodes on loopback.
#include "vorblen_net/dht/dht_service.h"

#include <memory>

#include <gtest/gtest.h>

#include "tests/support/manual_clock.h"
#include "tests/support/wait_until.h"
#include "vorblen_net/crypto/ed25519.h"
#include "vorblen_net/dht/bootstrap.h"
#include "vorblen_net/dht/testing/scripted_dht_node.h"
#include "vorblen_net/net_error.h"
#include "vorblen_net/runtime/runtime.h"

namespace vorblen::net {
namespace {

using namespace std::chrono_literals;
using test::finish_task;
using test::ScriptedDhtNode;
using test::signed_item;
using Behaviour = ScriptedDhtNode::Behaviour;

constexpr uint8_t kSeed = 11;
// Tests find only items signed with kSeed under this key; kSeed + 1 stands for somebody else's.
const crypto::Ed25519PublicKey kKey = crypto::ed25519_from_seed(Bytes(32, kSeed)).public_key;

// "none", "<sequence>:<value>" or the error text.
std::string lookup(const crypto::Ed25519PublicKey& key = kKey) {
    try {
        const auto item = finish_task(remote_runtime().spawn(dht_lookup(key)));
        if (!item) return "none";
        return std::to_string(item->sequence) + ":" + std::string(as_text(item->value));
    } catch (const NetError& error) {
        return error.text();
    }
}

std::string publish(const MutableItem& item) {
    try {
        return "stored:" + std::to_string(finish_task(remote_runtime().spawn(dht_publish(item))));
    } catch (const NetError& error) {
        return error.text();
    }
}

// The scripted nodes serve as bootstrap nodes themselves, so a lookup needs no separate router in
// front of them.
std::vector<std::string> addresses(const std::vector<std::unique_ptr<ScriptedDhtNode>>& nodes) {
    std::vector<std::string> texts;
    for (const auto& node : nodes) texts.push_back(node->address_text());
    return texts;
}

// An empty entry becomes a node that never answers, which keeps a lookup waiting until a timeout
// or a deadline.
std::vector<std::unique_ptr<ScriptedDhtNode>> nodes_holding(const std::vector<std::optional<MutableItem>>& items) {
    std::vector<std::unique_ptr<ScriptedDhtNode>> nodes;
    for (const auto& item : items) {
        nodes.push_back(std::make_unique<ScriptedDhtNode>(item ? Behaviour{.item = *item} : Behaviour{.silent = true}));
    }
    return nodes;
}

// Node, settings and clock belong to the whole process, so each test starts with no node running
// and puts the defaults back afterwards.
class DhtServiceTest : public testing::Test {
protected:
    void SetUp() override {
        dht_stop();
        // Keeps cases with a silent node short; the default would cost two seconds for each
        // unanswered query.
        timings_.query_timeout = 300ms;
        set_dht_timings_for_testing(timings_);
    }

    void TearDown() override {
        dht_stop();
        set_dht_bootstrap_nodes(bootstrap_nodes_owned());
        set_dht_timings_for_testing(DhtTimings{});
        set_dht_clock_for_testing(nullptr);
    }

    // Changes made by a test count only after another set_dht_timings_for_testing, and a running
    // node keeps the query timeout it was started with.
    DhtTimings timings_;
};

TEST_F(DhtServiceTest, LookupRanksVerifiedItemsBySequenceThenValue) {
    MutableItem forged = signed_item(kSeed, 9, "forged");
    // One flipped bit spoils the signature, while the sequence 9 would still win if items were
    // ranked unchecked.
    forged.signature[10] ^= 0x40;
    // One byte over the longest allowed value, so the item is invalid although its sequence is the
    // highest.
    const MutableItem oversized = signed_item(kSeed, 9, std::string(kMaxItemValue + 1, 'o'));
    struct Case {
        const char* name;
        std::vector<std::optional<MutableItem>> held;
        std::string found;
    };
    // Equal sequences are decided by the value: "abd" beats "abc" at the third byte, and "abc"
    // beats its own prefix "ab". The last case has one node that answers with a bad item, so the
    // network counts as reached and the result is "none", not "dht:unreachable".
    const Case cases[] = {
        {"sequences 5, 7 and 6",
         {signed_item(kSeed, 5, "a"), signed_item(kSeed, 7, "b"), signed_item(kSeed, 6, "c")},
         "7:b"},
        {"same sequence, greater value",
         {signed_item(kSeed, 4, "abc"), signed_item(kSeed, 4, "abd"), signed_item(kSeed, 4, "ab")},
         "4:abd"},
        {"same sequence, longer value", {signed_item(kSeed, 4, "abc"), signed_item(kSeed, 4, "ab")}, "4:abc"},
        {"a higher sequence that does not verify", {forged, signed_item(kSeed, 3, "real")}, "3:real"},
        {"a higher sequence with too long a value", {oversized, signed_item(kSeed, 2, "real")}, "2:real"},
        {"another key's item", {signed_item(kSeed + 1, 9, "other"), signed_item(kSeed, 1, "mine")}, "1:mine"},
        {"nothing valid anywhere", {forged, std::nullopt}, "none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A node left from the previous case would be reused and would never see the new bootstrap
        // list.
        dht_stop();
        auto nodes = nodes_holding(c.held);
        set_dht_bootstrap_nodes(addresses(nodes));
        EXPECT_EQ(lookup(), c.found);
        // The walk may skip a node but must not ask the same one twice.
        for (const auto& node : nodes) EXPECT_LE(node->queries("get"), 1u);
    }
}

TEST_F(DhtServiceTest, ALookupEndsSoonAfterAValidItem) {
    // Without the shorter deadline this lookup would wait ten minutes for the silent node.
    timings_.lookup_timeout = 10min;
    timings_.query_timeout = 10min;
    timings_.lookup_settle = 50ms;
    set_dht_timings_for_testing(timings_);
    auto nodes = nodes_holding({signed_item(kSeed, 3, "soon"), std::nullopt});
    set_dht_bootstrap_nodes(addresses(nodes));
    EXPECT_EQ(lookup(), "3:soon");
}

TEST_F(DhtServiceTest, ALookupWithoutAValidItemTimesOutAtItsDeadline) {
    // An item that does not verify does not shorten the wait either.
    MutableItem forged = signed_item(kSeed, 3, "forged");
    forged.signature[0] ^= 0x01;
    timings_.lookup_timeout = 300ms;
    // With a short query timeout the walk would finish before the deadline and give "none". Ten
    // minutes keep the silent node's query open until the 300 ms lookup deadline strikes.
    timings_.query_timeout = 10min;
    set_dht_timings_for_testing(timings_);
    auto nodes = nodes_holding({forged, std::nullopt});
    set_dht_bootstrap_nodes(addresses(nodes));
    EXPECT_EQ(lookup(), "dht:timeout");
}

TEST_F(DhtServiceTest, StartFailuresAndAnUnreachableNetwork) {
    ScriptedDhtNode silent(Behaviour{.silent = true});
    struct Case {
        const char* name;
        std::vector<std::string> bootstrap;
        std::string outcome;
        bool started;
    };
    // The bad names fail in turn for being IPv6, having no port, having a port that is no number,
    // or lacking a host. These cases fail before a node is created, so none is running afterwards.
    // A silent router is found out only by a node that has started, and that node stays up.
    const Case cases[] = {
        {"no bootstrap nodes", {}, "dht:bootstrap", false},
        {"none resolves to IPv4",
         {"[::1]:6881", "::1:6881", "no-port", "127.0.0.1:notaport", ":6881", ""},
         "dht:bootstrap",
         false},
        {"nobody answers", {silent.address_text()}, "dht:unreachable", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dht_stop();
        set_dht_bootstrap_nodes(c.bootstrap);
        EXPECT_EQ(lookup(), c.outcome);
        // Publishing goes through the same start, so it fails alike; in the last case it shares
        // the node that the lookup started.
        EXPECT_EQ(publish(signed_item(kSeed, 1)), c.outcome);
        EXPECT_EQ(dht_running(), c.started);
        EXPECT_EQ(dht_generation_for_testing().has_value(), c.started);
    }
}

TEST_F(DhtServiceTest, TwoLookupsAtOnceStartOneNode) {
    auto nodes = nodes_holding({signed_item(kSeed, 8, "x")});
    set_dht_bootstrap_nodes(addresses(nodes));
    EXPECT_FALSE(dht_running());
    EXPECT_EQ(lookup(), "8:x");
    // Stopping the node does not reset the numbering, so the difference at the end tells how many
    // nodes were started since.
    const uint64_t before = dht_generation_for_testing().value();
    dht_stop();
    EXPECT_FALSE(dht_running());

    // Both are spawned before either is waited for. The one that comes second must share the first
    // one's node; two starts would give before + 2.
    auto first = remote_runtime().spawn(dht_lookup(kKey));
    auto second = remote_runtime().spawn(dht_lookup(kKey));
    EXPECT_TRUE(finish_task(std::move(first)).has_value());
    EXPECT_TRUE(finish_task(std::move(second)).has_value());
    EXPECT_EQ(dht_generation_for_testing(), before + 1);
}

TEST_F(DhtServiceTest, AnIdleNodeStopsAndTheNextCallStartsAnother) {
    // Time moves only through advance(), so the node's idle time is exact and no real minutes
    // pass.
    auto clock = std::make_shared<test::ManualClock>();
    set_dht_clock_for_testing(clock);
    auto nodes = nodes_holding({signed_item(kSeed, 8, "x")});
    set_dht_bootstrap_nodes(addresses(nodes));
    EXPECT_EQ(lookup(), "8:x");
    const auto first = dht_generation_for_testing();
    ASSERT_TRUE(first.has_value());
    // The watcher checks every idle_check; the node has been idle long enough at the ninth check.
    ASSERT_TRUE(test::wait_until([&] { return clock->sleepers() == 1; })) << "the idle watcher waits";
    // Eight checks of 20 s make 160 s, still under the limit of 180 s.
    for (int check = 1; check < 9; ++check) {
        clock->advance(timings_.idle_check);
        // The watcher has to be asleep again before the next advance, or it would set its wake
        // time from the later moment and one check would be lost.
        ASSERT_TRUE(test::wait_until([&] { return clock->sleepers() == 1; }));
        EXPECT_TRUE(dht_running()) << "after " << check << " checks";
    }
    // The ninth check finds 180 s of idleness, which just meets the limit.
    clock->advance(timings_.idle_check);
    ASSERT_TRUE(test::wait_until([] { return !dht_running(); })) << "the idle watcher stopped the node";

    EXPECT_EQ(lookup(), "8:x");
    ASSERT_TRUE(dht_generation_for_testing().has_value());
    EXPECT_GT(*dht_generation_for_testing(), *first);
}

TEST_F(DhtServiceTest, AnUnusedNodeOfTheAgeLimitIsReplacedAtTheNextCall) {
    auto clock = std::make_shared<test::ManualClock>();
    set_dht_clock_for_testing(clock);
    // Half of 20 s gives an age limit of 10 s, so the watcher's first check is still to come when
    // the test ends.
    timings_.age_limit = timings_.idle_check / 2;  // the idle watcher does not wake meanwhile
    set_dht_timings_for_testing(timings_);
    auto nodes = nodes_holding({signed_item(kSeed, 8, "x")});
    set_dht_bootstrap_nodes(addresses(nodes));
    EXPECT_EQ(lookup(), "8:x");
    const auto first = dht_generation_for_testing();
    ASSERT_TRUE(first.has_value());
    // At 9.999 s the node is still young enough. The lookup that follows does not renew its age,
    // so one more millisecond is enough to reach the limit.
    clock->advance(timings_.age_limit - 1ms);
    EXPECT_EQ(lookup(), "8:x");
    EXPECT_EQ(dht_generation_for_testing(), first) << "younger than the limit, the node is reused";
    clock->advance(1ms);  // the node grows old
    EXPECT_EQ(lookup(), "8:x");
    // Exactly one start: the old node was unused at that moment and could be replaced at once.
    EXPECT_EQ(dht_generation_for_testing(), *first + 1);
}

TEST(DhtBootstrap, TheBuiltInListHasFourRouters) {
    const auto nodes = bootstrap_nodes_owned();
    // Fatal on failure, because the fourth entry is indexed below.
    ASSERT_EQ(nodes.size(), 4u);
    int on_6881 = 0;
    // The comparison counts as 1 or 0, so the sum is the number of routers on that port.
    for (const auto& node : nodes) on_6881 += node.ends_with(":6881");
    EXPECT_EQ(on_6881, 3);
    EXPECT_TRUE(nodes[3].ends_with(":25401"));
}

TEST(DhtBootstrap, ResolvesIpv4InListOrderWithoutDuplicates) {
    const auto endpoints = finish_task(remote_runtime().spawn(resolve_bootstrap_nodes(
        {"127.0.0.2:7000", "[::1]:7001", "127.0.0.1:7002", "127.0.0.2:7000", "bad", "127.0.0.1:7003"}, 5s)));
    std::vector<std::string> texts;
    for (const auto& endpoint : endpoints) {
        texts.push_back(endpoint.address().to_string() + ":" + std::to_string(endpoint.port()));
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"127.0.0.2:7000", "127.0.0.1:7002", "127.0.0.1:7003"}));
}

}  // namespace
}  // namespace vorblen::net
