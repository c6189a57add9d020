#include "vorblen_net/dht/routing_table.h"

#include <gtest/gtest.h>

namespace vorblen::net {
namespace {

using asio::ip::udp;

NodeEntry node(uint8_t first, uint8_t last, uint16_t port) {
    NodeEntry entry;
    entry.id[0] = first;
    entry.id[19] = last;
    entry.endpoint = udp::endpoint(asio::ip::address_v4::loopback(), port);
    return entry;
}

TEST(RoutingTable, AFullBucketKeepsItsOldNodes) {
    RoutingTable table(NodeId{});  // own id all zero: ids starting 0x80 share no bit with it
    for (uint8_t i = 0; i < RoutingTable::kBucketSize + 2; ++i) table.add(node(0x80, i, 1000 + i));
    table.add(node(0x01, 0, 2000));  // another bucket
    EXPECT_EQ(table.size(), RoutingTable::kBucketSize + 1);

    table.add(node(0x80, 3, 3003));  // an id we hold, from a new endpoint
    EXPECT_EQ(table.size(), RoutingTable::kBucketSize + 1);
    table.remove(node(0x80, 0, 0).id);
    table.add(node(0x80, 9, 1009));  // now there is room
    const auto nearest = table.closest(node(0x80, 9, 0).id, 2);
    ASSERT_EQ(nearest.size(), 2u);
    EXPECT_EQ(nearest[0], node(0x80, 9, 1009));
    EXPECT_EQ(nearest[1], node(0x80, 1, 1001)) << "not 8, which found the bucket full";
    EXPECT_EQ(table.closest(node(0x80, 3, 0).id, 1)[0].endpoint.port(), 3003);
}

TEST(RoutingTable, NeverHoldsOurOwnId) {
    const NodeId own = node(0x42, 0x42, 0).id;
    RoutingTable table(own);
    table.add(node(0x42, 0x42, 1));
    EXPECT_EQ(table.size(), 0u);
    EXPECT_TRUE(table.closest(own, 8).empty());
}

}  // namespace
}  // namespace vorblen::net
