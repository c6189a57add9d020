// DHT node ids and the XOR metric of BEP 5, and a contact as the compact node format carries it.
// Header-only values; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include <asio/ip/udp.hpp>

namespace vorblen::net {

using NodeId = std::array<uint8_t, 20>;

// Distances compare as big-endian numbers, which is std::array's lexicographic order.
inline NodeId node_distance(const NodeId& a, const NodeId& b) {
    NodeId d;
    for (size_t i = 0; i < d.size(); ++i) d[i] = a[i] ^ b[i];
    return d;
}

// Number of leading bits a and b share (160 when equal).
inline size_t shared_prefix_bits(const NodeId& a, const NodeId& b) {
    for (size_t i = 0; i < a.size(); ++i) {
        const uint8_t x = a[i] ^ b[i];
        if (x != 0) return i * 8 + static_cast<size_t>(__builtin_clz(x) - 24);
    }
    return a.size() * 8;
}

struct NodeEntry {
    NodeId id{};
    asio::ip::udp::endpoint endpoint;
    bool operator==(const NodeEntry&) const = default;
};

}  // namespace vorblen::net
