/*
 * Checks the address table at the borders of its ranges, then the port rule of is_global_address,
 * then the number and name of the scopes. The cases are plain rows run in a loop, with the address
 * as the trace text, so a failure names its row.
 */
#include "vorblen_net/address/address_scope.h"

#include <gtest/gtest.h>

namespace vorblen::net {
namespace {

using S = AddressScope;

TEST(AddressScope, ClassifiesEachRangeAndItsEdges) {
    struct Case {
        const char* address;
        AddressScope scope;
    };
    const Case cases[] = {
        // IPv4: every row of the table, with the addresses just outside each test.
        {"0.1.2.3", S::other},
        {"0.0.0.0", S::other},
        {"10.0.0.1", S::private_},
        {"10.255.255.255", S::private_},
        {"100.63.255.255", S::global},
        {"100.64.0.0", S::carrier_nat},
        {"100.127.255.255", S::carrier_nat},
        {"100.128.0.0", S::global},
        {"127.0.0.1", S::loopback},
        {"127.255.0.9", S::loopback},
        {"169.254.1.1", S::link_local},
        {"169.253.0.1", S::global},
        {"172.15.255.255", S::global},
        {"172.16.0.0", S::private_},
        {"172.31.255.255", S::private_},
        {"172.32.0.0", S::global},
        {"192.0.0.8", S::other},
        {"192.0.2.5", S::other},
        {"192.0.1.1", S::global},
        {"192.0.3.1", S::global},
        {"192.168.1.1", S::private_},
        {"192.169.0.1", S::global},
        {"192.88.99.1", S::global},
        {"198.17.255.255", S::global},
        {"198.18.0.1", S::other},
        {"198.19.255.255", S::other},
        {"198.20.0.0", S::global},
        {"198.51.100.7", S::other},
        {"198.51.101.1", S::global},
        {"203.0.113.9", S::other},
        {"203.0.114.1", S::global},
        {"8.8.8.8", S::global},
        {"223.255.255.255", S::global},
        {"224.0.0.1", S::other},
        {"240.0.0.1", S::other},
        {"255.255.255.255", S::other},
        // IPv6, with the mapped form unwrapped and the compatible form not.
        {"::ffff:192.168.1.1", S::private_},
        {"::ffff:8.8.8.8", S::global},
        {"::ffff:127.0.0.1", S::loopback},
        {"::ffff:0.0.0.0", S::other},
        {"::ffff:100.64.0.1", S::carrier_nat},
        {"::", S::other},
        {"::1", S::loopback},
        {"::2", S::other},
        {"::127.0.0.1", S::other},
        {"::1:0:0:1", S::other},
        {"64:ff9b::808:808", S::other},
        {"fe80::1", S::link_local},
        {"febf::1", S::link_local},
        {"fec0::1", S::other},
        {"fc00::1", S::unique_local},
        {"fd12:3456::1", S::unique_local},
        {"fe00::1", S::other},
        {"ff02::1", S::other},
        {"2002::1", S::other},
        {"2001::1", S::other},
        {"2001:0:1::1", S::other},
        {"2001:db8::1", S::other},
        {"2001:db9::1", S::global},
        {"2001:1::1", S::global},
        {"2001:4860::8888", S::global},
        {"2400::1", S::global},
        {"3fff::1", S::global},
        {"4000::1", S::other},
        {"1fff::1", S::other},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        // Comparing names instead of enumerators makes a failure print readable words.
        // make_address throws on a malformed text, so a mistyped row fails instead of being
        // skipped.
        EXPECT_EQ(address_scope_name(classify_address(asio::ip::make_address(c.address))), address_scope_name(c.scope));
    }
}

TEST(AddressScope, GlobalNeedsAPort) {
    struct Case {
        const char* address;
        uint16_t port;
        bool global;
    };
    const Case cases[] = {
        {"8.8.8.8", 0, false},        {"8.8.8.8", 443, true},   {"2001:db8::1", 443, false},
        {"192.168.1.10", 443, false}, {"2400::1", 18251, true}, {"2400::1", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(is_global_address({asio::ip::make_address(c.address), c.port}), c.global);
    }
}

// The numbers are part of the format, so an enumerator put in the middle shifts the later ones and
// fails here. A new one at the end needs its name in the list and a higher loop bound.
TEST(AddressScope, IndexAndNameAreTheWireForms) {
    const char* names[] = {"loopback", "link_local", "private", "carrier_nat", "unique_local", "global", "other"};
    for (uint8_t i = 0; i < 7; ++i) EXPECT_EQ(address_scope_name(static_cast<AddressScope>(i)), names[i]);
}

}  // namespace
}  // namespace vorblen::net
