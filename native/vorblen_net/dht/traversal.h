// One iterative lookup toward a target, as BEP 5 searches: ask the closest nodes known, learn
// closer ones from the answers, and stop once the eight closest nodes that have not failed have
// all answered. Bootstrap routers are asked first; their ids are unknown until they answer, and
// then they take part like any other node (asked again with the real query).
//
// Pure: no socket, no clock, no randomness. The caller sends what take_queries() gives, reports
// each answer or silence, and keeps time itself. Not thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <asio/ip/udp.hpp>

#include "vorblen_net/dht/node_id.h"

namespace vorblen::net {

class Traversal {
public:
    static constexpr size_t kClosest = 8;         // BEP 5's K
    static constexpr size_t kParallel = 4;        // queries in flight at once
    static constexpr size_t kMaxCandidates = 64;  // unasked nodes beyond this are forgotten, farthest first

    struct Query {
        asio::ip::udp::endpoint endpoint;
        std::optional<NodeId> id;  // none for a router: ask it find_node, since its id is unknown
    };
    struct Answered {
        NodeEntry node;
        std::string token;
    };

    Traversal(const NodeId& target, const NodeId& own_id) : target_(target), own_id_(own_id) {}

    void add_router(const asio::ip::udp::endpoint& endpoint);
    // Ignored for our own id and for an id or endpoint already known in this lookup.
    void add_node(const NodeEntry& node);

    // What to ask now; each is in flight until on_reply or on_silence names its endpoint.
    std::vector<Query> take_queries();
    void on_reply(const asio::ip::udp::endpoint& from, const NodeId& id, const std::vector<NodeEntry>& closer,
                  const std::optional<std::string>& token);
    // No answer, an error answer, or an answer that was dropped.
    void on_silence(const asio::ip::udp::endpoint& from);

    bool finished() const;
    // The closest nodes that answered with a write token, nearest first: where a put goes.
    std::vector<Answered> closest_with_token(size_t count) const;

private:
    enum class State { fresh, in_flight, answered, failed };
    struct Router {
        asio::ip::udp::endpoint endpoint;
        State state = State::fresh;
    };
    struct Candidate {
        NodeEntry node;
        NodeId distance{};
        State state = State::fresh;
        std::optional<std::string> token;
    };

    // The nearest unasked node among the kClosest that have not failed.
    std::optional<size_t> next_candidate() const;
    void forget_surplus();

    NodeId target_;
    NodeId own_id_;
    std::vector<Router> routers_;
    std::vector<Candidate> candidates_;  // nearest first
    size_t in_flight_ = 0;
};

}  // namespace vorblen::net
