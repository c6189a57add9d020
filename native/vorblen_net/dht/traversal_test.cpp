/*
 * Checks Traversal against a network simulated in memory. Network makes up the nodes and what each
 * one knows, and its run() plays the caller: it takes queries and reports an answer or silence for
 * each. Two tests compare the outcome with a plain sort of all nodes by distance, which needs no
 * lookup. The other two drive the traversal by hand, to check router handling, stray answers and
 * the order of asking.
 */
#include "vorblen_net/dht/traversal.h"

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include <gtest/gtest.h>

namespace vorblen::net {
namespace {

using asio::ip::udp;

// A simulated network: each node knows three others per bucket of its own id, as a Kademlia
// routing table would, and answers with the eight it knows closest to the target.
class Network {
public:
    explicit Network(size_t size) {
        // The fixed seed gives the same ids on every run, so a failure can be repeated.
        std::mt19937 random(7);
        for (size_t i = 0; i < size; ++i) {
            NodeEntry node;
            for (auto& b : node.id) b = static_cast<uint8_t>(random());
            node.endpoint = udp::endpoint(asio::ip::address_v4(0x0a000000u + static_cast<uint32_t>(i)), 6881);
            nodes_.push_back(node);
        }
        for (const auto& node : nodes_) {
            std::map<size_t, size_t> per_bucket;
            auto& known = known_[node.id];
            for (const auto& other : nodes_) {
                // The count is compared before it is raised, so 0, 1 and 2 pass and the fourth
                // node of a bucket is left out. Buckets near the node hold few others, so it tends
                // to know its own neighbourhood fully and the rest of the network thinly.
                if (other.id != node.id && per_bucket[shared_prefix_bits(node.id, other.id)]++ < 3)
                    known.push_back(other);
            }
        }
    }

    const std::vector<NodeEntry>& nodes() const { return nodes_; }
    // The endpoint must belong to this network, because the search result is dereferenced without
    // a check for the end.
    const NodeEntry& at(const udp::endpoint& endpoint) const {
        return *std::find_if(nodes_.begin(), nodes_.end(), [&](const NodeEntry& n) { return n.endpoint == endpoint; });
    }

    // The expected result, worked out from all nodes at once; ids in without are left out, as if
    // those nodes did not exist.
    std::vector<NodeEntry> closest(const NodeId& target, size_t count, const std::set<NodeId>& without = {}) const {
        std::vector<NodeEntry> sorted;
        for (const auto& node : nodes_) {
            if (!without.contains(node.id)) sorted.push_back(node);
        }
        std::sort(sorted.begin(), sorted.end(), [&](const NodeEntry& a, const NodeEntry& b) {
            return node_distance(a.id, target) < node_distance(b.id, target);
        });
        sorted.resize(std::min(count, sorted.size()));
        return sorted;
    }

    // Runs the traversal to its end; silent nodes never answer. Gives every endpoint asked.
    std::vector<udp::endpoint> run(Traversal& traversal, const NodeId& target, const std::set<NodeId>& silent = {}) {
        std::vector<udp::endpoint> asked;
        // The limit turns a lookup that never ends into a failed check in the test instead of a
        // hang.
        for (int round = 0; round < 1000 && !traversal.finished(); ++round) {
            const auto queries = traversal.take_queries();
            EXPECT_LE(queries.size(), Traversal::kParallel);
            for (const auto& query : queries) {
                asked.push_back(query.endpoint);
                const NodeEntry& node = at(query.endpoint);
                if (query.id) {
                    EXPECT_EQ(*query.id, node.id) << "a known node is asked under its id";
                }
                // Every query is settled within its round, so nothing is in flight when the next
                // round begins.
                if (silent.contains(node.id)) {
                    traversal.on_silence(query.endpoint);
                } else {
                    traversal.on_reply(query.endpoint, node.id, known_closest(node.id, target), "token");
                }
            }
        }
        return asked;
    }

private:
    std::vector<NodeEntry> known_closest(const NodeId& node, const NodeId& target) const {
        // This is a copy, so sorting it for one target leaves the stored list alone.
        auto known = known_.at(node);
        std::sort(known.begin(), known.end(), [&](const NodeEntry& a, const NodeEntry& b) {
            return node_distance(a.id, target) < node_distance(b.id, target);
        });
        known.resize(std::min<size_t>(8, known.size()));
        return known;
    }

    std::vector<NodeEntry> nodes_;
    std::map<NodeId, std::vector<NodeEntry>> known_;
};

// The order is kept, so comparing two id lists checks the ranking as well as the membership.
std::vector<NodeId> ids(const std::vector<Traversal::Answered>& answered) {
    std::vector<NodeId> out;
    for (const auto& a : answered) out.push_back(a.node.id);
    return out;
}

std::vector<NodeId> ids(const std::vector<NodeEntry>& nodes) {
    std::vector<NodeId> out;
    for (const auto& n : nodes) out.push_back(n.id);
    return out;
}

TEST(Traversal, FindsTheClosestNodesFromOneRouter) {
    Network network(300);
    NodeId target;
    target.fill(0x5a);
    NodeId own;
    own.fill(0x00);
    Traversal traversal(target, own);
    // The lookup starts from this endpoint alone; everything else has to be learned from answers.
    traversal.add_router(network.nodes()[17].endpoint);
    const auto asked = network.run(traversal, target);

    ASSERT_TRUE(traversal.finished());
    EXPECT_EQ(ids(traversal.closest_with_token(8)), ids(network.closest(target, 8)));
    // With 300 nodes in the network, this bound fails a lookup that simply asks everyone.
    EXPECT_LT(asked.size(), 60u) << "a walk, not a flood";
    const udp::endpoint router = network.nodes()[17].endpoint;
    for (const auto& endpoint : asked) {
        // The router may be asked twice: find_node first, then get once its id is known.
        EXPECT_LE(std::count(asked.begin(), asked.end(), endpoint), endpoint == router ? 2 : 1);
    }
}

TEST(Traversal, SilentNodesLetTheNextClosestIn) {
    Network network(300);
    NodeId target;
    target.fill(0xc3);
    const auto nearest = network.closest(target, 3);
    // Once these three have failed they no longer count among the closest eight, so the result
    // should be the nodes ranked 4 to 11 by distance.
    const std::set<NodeId> silent = {nearest[0].id, nearest[1].id, nearest[2].id};
    Traversal traversal(target, NodeId{});
    // A node added with its id is asked under that id from the start, with no router step.
    traversal.add_node(network.nodes()[3]);
    network.run(traversal, target, silent);

    ASSERT_TRUE(traversal.finished());
    EXPECT_EQ(ids(traversal.closest_with_token(8)), ids(network.closest(target, 8, silent)));
}

TEST(Traversal, NeverAsksOurOwnIdAndEndsWhenNobodyAnswers) {
    const udp::endpoint router(asio::ip::make_address_v4("10.9.9.9"), 6881);
    NodeId own;
    own.fill(0x11);
    Traversal traversal(NodeId{}, own);
    // This node is dropped for its id, so it must not show up among the queries below.
    traversal.add_node({own, udp::endpoint(asio::ip::make_address_v4("10.0.0.1"), 1)});
    traversal.add_router(router);
    // The repeated router is ignored, which is why one query comes out although four could be in
    // flight.
    traversal.add_router(router);
    const auto queries = traversal.take_queries();
    ASSERT_EQ(queries.size(), 1u);
    EXPECT_FALSE(queries[0].id.has_value()) << "a router is asked without an id";
    EXPECT_FALSE(traversal.finished());
    // The address differs from the router's in its last number only. The router stays in flight,
    // so the lookup goes on waiting.
    traversal.on_reply(udp::endpoint(asio::ip::make_address_v4("10.9.9.8"), 6881), own, {}, "t");
    EXPECT_FALSE(traversal.finished()) << "an answer from an endpoint we did not ask counts for nothing";
    // The only router has now failed and there are no candidates, so nothing is left to ask or
    // wait for.
    traversal.on_silence(router);
    EXPECT_TRUE(traversal.finished());
    EXPECT_TRUE(traversal.take_queries().empty());
    EXPECT_TRUE(traversal.closest_with_token(8).empty());
}

TEST(Traversal, AsksTheNearestFirstAndStopsAtEight) {
    Network network(300);
    NodeId target;
    target.fill(0x77);
    Traversal traversal(target, NodeId{});
    // All 300 nodes are offered but only 64 are kept. None has been asked yet, so each surplus
    // entry dropped is the farthest one, and the eight nearest survive whatever the order of
    // adding.
    for (const auto& node : network.nodes()) traversal.add_node(node);
    std::vector<udp::endpoint> asked;
    while (!traversal.finished()) {
        // The first round asks the four nearest and the second the next four. The ninth lies
        // outside the closest eight, so the lookup then ends.
        for (const auto& query : traversal.take_queries()) {
            asked.push_back(query.endpoint);
            traversal.on_reply(query.endpoint, network.at(query.endpoint).id, {}, std::nullopt);
        }
    }
    const auto nearest = network.closest(target, Traversal::kClosest);
    ASSERT_EQ(asked.size(), nearest.size()) << "every answer came without closer nodes";
    // Comparing position by position also proves that nearer nodes were asked earlier.
    for (size_t i = 0; i < nearest.size(); ++i) EXPECT_EQ(network.at(asked[i]).id, nearest[i].id) << i;
    EXPECT_TRUE(traversal.closest_with_token(8).empty()) << "nobody gave a token";
}

}  // namespace
}  // namespace vorblen::net
