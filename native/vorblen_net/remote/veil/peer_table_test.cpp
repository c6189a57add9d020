/*
 * Checks the peer table alone, with time passed in as plain seconds: replacement and removal,
 * which entries go when the table overflows, and its bound under many sources.
 */
#include "vorblen_net/remote/veil/peer_table.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "vorblen_net/remote/veil/testing/veil_testing.h"

namespace vorblen::net {
namespace {

using test::endpoint;
using test::key_of;

PeerTable::TimePoint at(int64_t seconds) {
    return PeerTable::TimePoint(std::chrono::seconds(seconds));
}

// Distinct addresses of both families, each with its own port.
PeerTable::Address source_address(uint32_t i) {
    // Even numbers share one IPv4 address and differ in port; odd ones vary the last IPv6 group
    // and move to the next port after 60000. So 1 gives group 2 on port 1, and 60001 gives group 2
    // on port 2.
    if (i % 2 == 0) return endpoint("203.0.113.1", static_cast<uint16_t>(1 + i / 2));
    char group[8];
    std::snprintf(group, sizeof group, "%x", 1 + i % 60000);
    return endpoint(std::string("2001:db8::") + group, static_cast<uint16_t>(1 + i / 60000));
}

TEST(PeerTable, RemembersTheLatestDevicePerAddressAndPort) {
    PeerTable table;
    const auto a = endpoint("198.51.100.7", 4000);
    const auto same_ip_other_port = endpoint("198.51.100.7", 4001);
    table.note(a, key_of(1), at(0));
    EXPECT_EQ(table.device_at(a), key_of(1));
    EXPECT_FALSE(table.device_at(same_ip_other_port));
    table.note(a, key_of(2), at(1));
    EXPECT_EQ(table.device_at(a), key_of(2)) << "the address now belongs to another device";
    EXPECT_EQ(table.size(), 1u);
    table.remove(a);
    EXPECT_FALSE(table.device_at(a));
    // Removing an address that is not there has no effect.
    table.remove(a);
    EXPECT_EQ(table.size(), 0u);
}

TEST(PeerTable, AFullTableSheds) {
    struct Case {
        const char* name;
        int quiet;   // entries last seen at second 0
        int recent;  // entries seen one per second from second 400 on, the last one noted last
        size_t left;
    };
    // In the last case the 257th entry arrives at second 646 and drops the 10 quiet ones, leaving
    // 247. Ten more reach 257 again with nothing quiet, so 128 go and 129 stay; the remaining 43
    // make 172.
    const Case cases[] = {
        {"256 entries stay", 0, 256, 256},
        {"the 257th drops those quiet for 5 minutes", 200, 57, 57},
        {"the 257th drops the 128 seen longest ago when none is quiet", 0, 257, 129},
        {"quiet ones first, then the oldest 128 of the rest", 10, 300, 172},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PeerTable table;
        uint32_t next = 0;
        for (int i = 0; i < c.quiet; ++i) table.note(source_address(next++), key_of(1), at(0));
        const uint32_t first_recent = next;
        for (int i = 0; i < c.recent; ++i) table.note(source_address(next++), key_of(2), at(400 + i));
        EXPECT_EQ(table.size(), c.left);
        EXPECT_TRUE(table.device_at(source_address(next - 1))) << "the address just noted";
        // Holds only where recent entries were evicted, which is the last two cases; the first of
        // them noted must then be among those gone.
        if (c.left < static_cast<size_t>(c.recent)) {
            EXPECT_FALSE(table.device_at(source_address(first_recent))) << "the oldest recent one went";
        }
    }
}

TEST(PeerTable, StaysBoundedUnderAFloodOfDistinctSources) {
    PeerTable table;
    size_t largest = 0;
    for (uint32_t i = 0; i < 100000; ++i) {
        // The whole run spans 99 seconds, short of the quiet limit, so only eviction by age rank
        // can keep the table down. With 1000 entries to a second, ties are common, and the check
        // below makes sure the newest entry survives them.
        table.note(source_address(i), key_of(static_cast<uint8_t>(i)), at(i / 1000));  // many share an instant
        largest = std::max(largest, table.size());
        ASSERT_TRUE(table.device_at(source_address(i)));
    }
    EXPECT_LE(largest, kPeerTableTarget);
}

}  // namespace
}  // namespace vorblen::net
