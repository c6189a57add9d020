/*
 * Keeps known contacts in buckets chosen by how many leading id bits they share with our own id,
 * and finds those nearest to a target. add and remove must compute the bucket alike, or a contact
 * could not be found again.
 */
#include "vorblen_net/dht/routing_table.h"

#include <algorithm>

namespace vorblen::net {

void RoutingTable::add(const NodeEntry& node) {
    const size_t shared = shared_prefix_bits(own_id_, node.id);
    if (shared >= buckets_.size()) return;  // our own id
    auto& bucket = buckets_[shared];
    for (auto& held : bucket) {
        if (held.id == node.id) {
            // A known id gets its new endpoint even in a full bucket.
            held.endpoint = node.endpoint;
            return;
        }
    }
    // A full bucket drops the newcomer; held contacts are not evicted for it.
    if (bucket.size() < kBucketSize) bucket.push_back(node);
}

void RoutingTable::remove(const NodeId& id) {
    const size_t shared = shared_prefix_bits(own_id_, id);
    if (shared >= buckets_.size()) return;
    std::erase_if(buckets_[shared], [&](const NodeEntry& held) { return held.id == id; });
}

std::vector<NodeEntry> RoutingTable::closest(const NodeId& target, size_t count) const {
    std::vector<NodeEntry> all;
    // Gathers all buckets, because they are arranged around our own id and not around target.
    for (const auto& bucket : buckets_) all.insert(all.end(), bucket.begin(), bucket.end());
    const auto nearer = [&](const NodeEntry& a, const NodeEntry& b) {
        return node_distance(a.id, target) < node_distance(b.id, target);
    };
    if (all.size() > count) {
        // Only the first count places need sorting, as the rest is cut off.
        std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(count), all.end(), nearer);
        all.resize(count);
    } else {
        std::sort(all.begin(), all.end(), nearer);
    }
    return all;
}

size_t RoutingTable::size() const {
    size_t total = 0;
    for (const auto& bucket : buckets_) total += bucket.size();
    return total;
}

}  // namespace vorblen::net
