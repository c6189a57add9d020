// The nodes this client has heard from, kept for the next lookup so that it need not start at
// the bootstrap routers again: k-buckets by the number of leading bits shared with our own id,
// eight nodes each. A full bucket keeps its old nodes (the ones that have lived longest are the
// likeliest to live on) and drops the newcomer. Only nodes that answered us are added.
//
// Not thread-safe: owned by one DhtNode and used on its strand.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "vorblen_net/dht/node_id.h"

namespace vorblen::net {

class RoutingTable {
public:
    static constexpr size_t kBucketSize = 8;

    explicit RoutingTable(const NodeId& own_id) : own_id_(own_id) {}

    // A node we already hold under this id moves to the endpoint it answered from.
    void add(const NodeEntry& node);
    void remove(const NodeId& id);
    std::vector<NodeEntry> closest(const NodeId& target, size_t count) const;
    size_t size() const;

private:
    NodeId own_id_;
    std::array<std::vector<NodeEntry>, 160> buckets_;
};

}  // namespace vorblen::net
