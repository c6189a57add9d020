/*
 * Tracks which nodes a lookup has still to ask, is asking, or is done with. take_queries() moves
 * entries from fresh to in flight, and on_reply() or on_silence() moves them on to answered or
 * failed; no entry goes back to fresh. in_flight_ equals the number of routers and candidates in
 * that state, so each change of state must adjust it exactly once. Candidates stay sorted by
 * distance, and both the choice of the next query and the final result rely on that order.
 */
#include "vorblen_net/dht/traversal.h"

#include <algorithm>

namespace vorblen::net {

void Traversal::add_router(const asio::ip::udp::endpoint& endpoint) {
    for (const auto& router : routers_) {
        if (router.endpoint == endpoint) return;
    }
    routers_.push_back({endpoint});
}

void Traversal::add_node(const NodeEntry& node) {
    if (node.id == own_id_) return;
    for (const auto& known : candidates_) {
        // Answers are matched to candidates by endpoint, so two candidates must not share one.
        if (known.node.id == node.id || known.node.endpoint == node.endpoint) return;
    }
    Candidate candidate{node, node_distance(node.id, target_), State::fresh, std::nullopt};
    const auto at = std::upper_bound(candidates_.begin(), candidates_.end(), candidate.distance,
                                     [](const NodeId& d, const Candidate& c) { return d < c.distance; });
    // Inserting shifts later entries and may reallocate, so no index, reference or iterator into
    // candidates_ may be kept across add_node().
    candidates_.insert(at, std::move(candidate));
    forget_surplus();
}

// Only fresh entries can go, since the others hold a pending query or its outcome; the list may
// therefore stay above the limit. With 65 entries of which the two farthest have answered, the
// third from the end is erased.
void Traversal::forget_surplus() {
    for (size_t i = candidates_.size(); i > 0 && candidates_.size() > kMaxCandidates; --i) {
        if (candidates_[i - 1].state == State::fresh) {
            candidates_.erase(candidates_.begin() + static_cast<std::ptrdiff_t>(i - 1));
        }
    }
}

std::optional<size_t> Traversal::next_candidate() const {
    size_t alive = 0;
    for (size_t i = 0; i < candidates_.size(); ++i) {
        if (candidates_[i].state == State::failed) continue;
        // Failed nodes do not use up a place among the eight, but in-flight and answered ones do.
        // If the three nearest have failed, the search reaches index 10.
        if (++alive > kClosest) break;
        if (candidates_[i].state == State::fresh) return i;
    }
    return std::nullopt;
}

std::vector<Traversal::Query> Traversal::take_queries() {
    std::vector<Query> queries;
    while (in_flight_ < kParallel) {
        const auto router =
            std::find_if(routers_.begin(), routers_.end(), [](const Router& r) { return r.state == State::fresh; });
        if (router != routers_.end()) {
            // Marking the entry here keeps the next turn of the loop from picking it again.
            router->state = State::in_flight;
            queries.push_back({router->endpoint, std::nullopt});
        } else if (const auto next = next_candidate()) {
            Candidate& candidate = candidates_[*next];
            candidate.state = State::in_flight;
            queries.push_back({candidate.node.endpoint, candidate.node.id});
        } else {
            break;
        }
        ++in_flight_;
    }
    return queries;
}

void Traversal::on_reply(const asio::ip::udp::endpoint& from, const NodeId& id, const std::vector<NodeEntry>& closer,
                         const std::optional<std::string>& token) {
    bool known = false;
    for (auto& router : routers_) {
        // The state check makes a second answer from the same endpoint count for nothing, so
        // in_flight_ cannot be lowered twice for one query.
        if (router.endpoint == from && router.state == State::in_flight) {
            router.state = State::answered;
            known = true;
            // The router becomes a fresh candidate under the id it just gave, and is asked again
            // if it ranks among the closest.
            add_node({id, from});
            break;
        }
    }
    if (!known) {
        for (auto& candidate : candidates_) {
            if (candidate.node.endpoint == from && candidate.state == State::in_flight) {
                candidate.state = State::answered;
                candidate.token = token;
                known = true;
                break;
            }
        }
    }
    // An answer that matches no pending query adds no nodes either.
    if (!known) return;
    --in_flight_;
    for (const auto& node : closer) add_node(node);
}

void Traversal::on_silence(const asio::ip::udp::endpoint& from) {
    for (auto& router : routers_) {
        if (router.endpoint == from && router.state == State::in_flight) {
            router.state = State::failed;
            --in_flight_;
            return;
        }
    }
    for (auto& candidate : candidates_) {
        if (candidate.node.endpoint == from && candidate.state == State::in_flight) {
            candidate.state = State::failed;
            --in_flight_;
            return;
        }
    }
}

bool Traversal::finished() const {
    if (in_flight_ > 0) return false;
    for (const auto& router : routers_) {
        if (router.state == State::fresh) return false;
    }
    return !next_candidate();
}

std::vector<Traversal::Answered> Traversal::closest_with_token(size_t count) const {
    std::vector<Answered> answered;
    // This search may go past the eight nearest live nodes: those without a token are skipped.
    // Fewer than count come back when too few qualify.
    for (const auto& candidate : candidates_) {
        if (answered.size() == count) break;
        if (candidate.state == State::answered && candidate.token)
            answered.push_back({candidate.node, *candidate.token});
    }
    return answered;
}

}  // namespace vorblen::net
