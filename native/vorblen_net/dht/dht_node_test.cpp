// The DHT node against scripted KRPC nodes on loopback sockets.
#include "vorblen_net/dht/dht_node.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/wait_until.h"
#include "vorblen_net/dht/testing/scripted_dht_node.h"
#include "vorblen_net/runtime/runtime.h"

namespace vorblen::net {
namespace {

using namespace std::chrono_literals;
using test::ScriptedDhtNode;
using test::signed_item;
using SteadyTime = std::chrono::steady_clock;

Bytes bytes_of(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// The future is taken by value, so a named one has to be moved in and is used up by the call.
template <typename T>
T finish(std::future<T> future) {
    return test::finish_task(std::move(future));
}

// Each test drives a real node on a one-thread runtime and blocks on futures from the test's own
// thread. Most checks go through get() and put(), which turn a finished operation into a list of
// items or one short text.
class DhtNodeTest : public testing::Test {
protected:
    // Overwrites node_, so a test that starts more than one node has to call stop_node() in
    // between, as PutOutcomes does. The routers are only read for their endpoints, but must
    // outlive the node's queries to them.
    std::shared_ptr<DhtNode> start(const std::vector<const ScriptedDhtNode*>& routers,
                                   std::chrono::milliseconds query_timeout = 5s) {
        std::vector<asio::ip::udp::endpoint> endpoints;
        for (const auto* router : routers) endpoints.push_back(router->entry().endpoint);
        node_ = DhtNode::start(runtime_.executor(), endpoints, DhtNodeSettings{query_timeout});
        return node_;
    }

    // Collects the items the node hands over in the order they come, without checking or ranking
    // them. The vector is shared with the handler, so it lives as long as any copy of the handler
    // does.
    std::vector<MutableItem> get(const MutableItem& of, DhtNode::GetEnd* end = nullptr) {
        auto items = std::make_shared<std::vector<MutableItem>>();
        const auto got = finish(runtime_.spawn(
            node_->get(mutable_item_target(of.public_key), SteadyTime::now() + 60s, [items](const MutableItem& item) {
                items->push_back(item);
                // No new deadline: the walk goes on to its natural end instead of stopping soon
                // after the first item.
                return std::nullopt;
            })));
        if (end != nullptr) *end = got;
        return *items;
    }

    // Folds the three ways a put can end into one text: a count gives "stored:2", a returned
    // DhtError gives its text such as "dht:busy", and a thrown NetError gives its own, such as
    // "dht:internal" after a shutdown.
    std::string put(const MutableItem& item) {
        try {
            return outcome(finish(spawn_put(item)));
        } catch (const NetError& error) {
            return error.text();
        }
    }

    // Does not wait, so that a test can have several puts under way at once.
    std::future<DhtNode::PutOutcome> spawn_put(const MutableItem& item) {
        return runtime_.spawn(node_->put(item, SteadyTime::now() + 60s));
    }

    static std::string outcome(const DhtNode::PutOutcome& outcome) {
        if (const auto* error = std::get_if<DhtError>(&outcome)) return dht_error_to_string(*error).text();
        return "stored:" + std::to_string(std::get<uint32_t>(outcome));
    }

    void TearDown() override { stop_node(); }

    // Nothing may hold the node once it is shut down: no receive loop, no operation.
    void stop_node() {
        // Does nothing when no node was started or the test has already stopped it; TearDown comes
        // here again after PutOutcomes has stopped its last node.
        if (!node_) return;
        node_->shutdown();
        // Coroutines on the runtime thread may still be unwinding when shutdown() returns, so the
        // count is polled. One reference is node_ itself. The result of the wait is dropped, and
        // the expectation below reports a reference that stays.
        test::wait_until([&] { return node_.use_count() == 1; }, 5s);
        EXPECT_EQ(node_.use_count(), 1);
        node_.reset();
    }

    // Declared before node_, so it is destroyed after it.
    Runtime runtime_{"dht-node-test", 1};
    std::shared_ptr<DhtNode> node_;
};

TEST_F(DhtNodeTest, DropsDatagramsThatAnswerNothingItAsked) {
    const MutableItem real = signed_item(1, 1);
    const MutableItem forged_newer = signed_item(1, 9);  // validly signed: only the path is wrong
    ScriptedDhtNode storer([&](ScriptedDhtNode& self, const Bencode& query) {
        std::vector<ScriptedDhtNode::Outgoing> out;
        // Anything but a get, such as a find_node, is left without an answer.
        if (query.find_string("q") == nullptr || *query.find_string("q") != "get") return out;
        Bencode unknown_transaction = query;
        unknown_transaction.set("t", std::string("zzzz"));
        const Bencode item = ScriptedDhtNode::item_fields(Bencode::dict(), forged_newer);
        // Cut-off bencode: two dictionaries are opened and never closed, and the key "id" has no
        // value.
        out.push_back({bytes_of("d1:rd2:id")});
        // One byte over the largest datagram the node accepts.
        out.push_back({Bytes(DhtNode::kMaxDatagram + 1, 'x')});
        out.push_back({self.reply_to(unknown_transaction, item)});
        out.push_back({self.reply_to(query, item), /*from_other_socket=*/true});
        Bencode answer = ScriptedDhtNode::item_fields(Bencode::dict(), real);
        // The true reply goes last. Had one of the earlier ones been taken as the answer, the item
        // with sequence 9 would show up in place of the real one.
        out.push_back({self.reply_to(query, answer.set("token", std::string("t")))});
        return out;
    });
    // A router without a token cannot be a put target, so in the tests that count stores only the
    // nodes it names are counted.
    ScriptedDhtNode router(ScriptedDhtNode::Behaviour{.nodes = {storer.entry()}, .give_token = false});
    start({&router});

    DhtNode::GetEnd end{};
    const auto items = get(real, &end);
    EXPECT_EQ(end, DhtNode::GetEnd::finished);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0], real);
    // One for each of the four datagrams sent ahead of the true reply.
    EXPECT_GE(node_->dropped_datagrams(), 4u);
    EXPECT_TRUE(node_->reached_any_node());
}

TEST_F(DhtNodeTest, IgnoresANodeThatAnswersUnderAnotherId) {
    const MutableItem item = signed_item(2, 5);
    ScriptedDhtNode storer(ScriptedDhtNode::Behaviour{.item = item});
    NodeEntry advertised = storer.entry();
    // Flips every bit of the first byte: the address still leads to the storer, but its replies
    // carry an id other than the advertised one.
    advertised.id[0] ^= 0xff;
    ScriptedDhtNode router(ScriptedDhtNode::Behaviour{.nodes = {advertised}, .give_token = false});
    // The mismatched reply is dropped and the query stays open until it times out, so the timeout
    // is kept short.
    start({&router}, 300ms);

    DhtNode::GetEnd end{};
    EXPECT_TRUE(get(item, &end).empty());
    EXPECT_EQ(end, DhtNode::GetEnd::finished) << "its query timed out";
    EXPECT_EQ(storer.queries("get"), 1u);
    EXPECT_GE(node_->dropped_datagrams(), 1u);
    EXPECT_EQ(put(item), "dht:unreachable") << "nor does it get the item";
    EXPECT_EQ(storer.queries("put"), 0u);
}

TEST_F(DhtNodeTest, PutOutcomes) {
    using Behaviour = ScriptedDhtNode::Behaviour;
    const MutableItem item = signed_item(3, 5);
    MutableItem forged = signed_item(3, 10);
    // A single flipped bit breaks the signature. The sequence 10 would make the put of sequence 5
    // stale if the node believed it.
    forged.signature[0] ^= 0x01;
    const Behaviour stores{};
    const Behaviour refuses{.put_error = 302};
    const Behaviour ignores_puts{.answer_puts = false};
    const Behaviour no_token{.give_token = false};
    struct Case {
        const char* name;
        Behaviour storers[3];
        std::string outcome;
        size_t puts_sent;
    };
    // One store is enough for success, so a refusal shows only when nobody stored, and one refusal
    // outweighs two timeouts. A valid newer item (6 against 5) ends the put before anything is
    // sent; an equal one does not. Without a token nothing can be sent either.
    const Case cases[] = {
        {"all store", {stores, stores, stores}, "stored:3", 3},
        {"one refuses", {stores, refuses, stores}, "stored:2", 3},
        {"all refuse", {refuses, refuses, refuses}, "dht:rejected:302", 3},
        {"negative code", {{.put_error = -1}, ignores_puts, ignores_puts}, "dht:rejected:-1", 3},
        {"puts unanswered", {ignores_puts, ignores_puts, ignores_puts}, "dht:timeout", 3},
        {"newer item held", {{.item = signed_item(3, 6)}, stores, stores}, "dht:stale", 0},
        {"newer item forged", {{.item = forged}, stores, stores}, "stored:3", 3},
        {"same item held", {{.item = item}, stores, stores}, "stored:3", 3},
        {"no tokens", {no_token, no_token, no_token}, "dht:unreachable", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<ScriptedDhtNode>> storers;
        std::vector<NodeEntry> entries;
        for (const auto& behaviour : c.storers) {
            storers.push_back(std::make_unique<ScriptedDhtNode>(behaviour));
            entries.push_back(storers.back()->entry());
        }
        ScriptedDhtNode router(Behaviour{.nodes = entries, .give_token = false});
        start({&router}, 300ms);
        EXPECT_EQ(put(item), c.outcome);
        size_t puts = 0;
        for (const auto& storer : storers) {
            puts += storer->queries("put");
            for (const auto& stored : storer->stored()) EXPECT_EQ(stored, item);
        }
        EXPECT_EQ(puts, c.puts_sent);
        // The next case needs a fresh node that knows only its own router and storers.
        stop_node();
    }
}

TEST_F(DhtNodeTest, ASecondPutOfTheSameKeyWhileOneRunsIsBusy) {
    ScriptedDhtNode a(ScriptedDhtNode::Behaviour{}), b(ScriptedDhtNode::Behaviour{});
    ScriptedDhtNode router(ScriptedDhtNode::Behaviour{.nodes = {a.entry(), b.entry()}, .give_token = false});
    start({&router});
    // All three are spawned before any is waited for, so they overlap. The second shares its key
    // with the first and is turned away, while the third has a key of its own and runs beside
    // them.
    auto first = spawn_put(signed_item(4, 1));
    auto second = spawn_put(signed_item(4, 2));
    auto other_key = spawn_put(signed_item(5, 1));
    EXPECT_EQ(outcome(finish(std::move(first))), "stored:2");
    EXPECT_EQ(outcome(finish(std::move(second))), "dht:busy");
    EXPECT_EQ(outcome(finish(std::move(other_key))), "stored:2");
    EXPECT_EQ(put(signed_item(4, 3)), "stored:2") << "the key is free again";
}

TEST_F(DhtNodeTest, ANetworkThatNeverAnswersIsNotReached) {
    ScriptedDhtNode silent(ScriptedDhtNode::Behaviour{.silent = true});
    // The query timeout ends each walk long before the 60 s deadline, hence "finished" and not a
    // deadline below.
    start({&silent}, 200ms);
    const MutableItem item = signed_item(6, 1);
    DhtNode::GetEnd end{};
    EXPECT_TRUE(get(item, &end).empty());
    EXPECT_EQ(end, DhtNode::GetEnd::finished);
    EXPECT_FALSE(node_->reached_any_node());
    EXPECT_EQ(put(item), "dht:unreachable");
    EXPECT_EQ(silent.queries("find_node"), 2u) << "each walk asked the router once";
}

TEST_F(DhtNodeTest, ShutdownEndsARunningOperation) {
    ScriptedDhtNode silent(ScriptedDhtNode::Behaviour{.silent = true});
    // Query timeout and deadline are both a minute, so only the shutdown can end the get this
    // early.
    start({&silent}, 60s);
    auto pending = runtime_.spawn(node_->get(NodeId{}, SteadyTime::now() + 60s, nullptr));
    // Makes sure that the get is really waiting for a reply; otherwise the shutdown could come
    // before it had begun.
    ASSERT_TRUE(test::wait_until([&] { return silent.queries("find_node") != 0; }));
    node_->shutdown();
    try {
        finish(std::move(pending));
        ADD_FAILURE() << "the get ended normally";
    } catch (const NetError& error) {
        EXPECT_EQ(error.text(), "dht:internal");
    }
    // A put begun after the shutdown fails in the same way. TearDown then calls shutdown() a
    // second time, so that has to be harmless.
    EXPECT_EQ(put(signed_item(7, 1)), "dht:internal");
}

}  // namespace
}  // namespace vorblen::net
