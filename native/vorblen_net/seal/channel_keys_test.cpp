/*
 * Checks the channel key derivation by its properties, with no fixed expected keys. Inputs holds
 * one distinct filler for each salt, secret and identity and derives both layers for a role. The
 * tests compare the two roles, the keys before and after the ticket layer is added, and the keys
 * before and after one input changes.
 */
#include "vorblen_net/seal/channel_keys.h"

#include <array>
#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/hex.h"

namespace vorblen::net {
namespace {

using test::hex;
using Key = std::array<uint8_t, 32>;

Key filled(uint8_t value) {
    Key out;
    out.fill(value);
    return out;
}

// The six fillers differ, so mixing up two inputs, such as host and device, gives other keys.
struct Inputs {
    Key pq_salt = filled(1), shared_secret = filled(2), psk = filled(3), ticket_salt = filled(4);
    Key host = filled(5), device = filled(6);

    // Follows the order a connection needs: the post-quantum layer first, then the ticket layer on
    // top of that result.
    ChannelKeys derive(ChannelRole role) const {
        const ChannelKeys inner = derive_channel_keys_pq_v2(role, pq_salt, shared_secret, host, device);
        return derive_channel_keys_v1(inner, role, psk, ticket_salt, host, device);
    }
};

TEST(ChannelKeys, EachRoleSendsWithWhatTheOtherReceivesWith) {
    const Inputs inputs;
    const ChannelKeys device = inputs.derive(ChannelRole::Device);
    const ChannelKeys host = inputs.derive(ChannelRole::Host);
    // Must be an ASSERT, since the lines below dereference outer.
    ASSERT_TRUE(device.outer && host.outer);
    EXPECT_EQ(hex(device.inner.send), hex(host.inner.receive));
    EXPECT_EQ(hex(device.inner.receive), hex(host.inner.send));
    EXPECT_EQ(hex(device.outer->send), hex(host.outer->receive));
    EXPECT_EQ(hex(device.outer->receive), hex(host.outer->send));
    // A set drops duplicates, so a size of 4 shows that no key is shared between directions or
    // layers.
    const std::set<std::string> distinct = {hex(device.inner.send), hex(device.inner.receive), hex(device.outer->send),
                                            hex(device.outer->receive)};
    EXPECT_EQ(distinct.size(), 4u);
}

// Keeps the inner result apart from the two-layer one, to show that adding the ticket layer copies
// the inner keys and leaves its argument with one layer.
TEST(ChannelKeys, TicketLayerLeavesTheInnerLayerAsItWas) {
    const Inputs inputs;
    const ChannelKeys inner = derive_channel_keys_pq_v2(ChannelRole::Device, inputs.pq_salt, inputs.shared_secret,
                                                        inputs.host, inputs.device);
    EXPECT_FALSE(inner.outer);
    EXPECT_EQ(inner.layers(), 1u);
    const ChannelKeys both =
        derive_channel_keys_v1(inner, ChannelRole::Device, inputs.psk, inputs.ticket_salt, inputs.host, inputs.device);
    EXPECT_EQ(both.layers(), 2u);
    EXPECT_EQ(hex(both.inner.send), hex(inner.inner.send));
    EXPECT_EQ(hex(both.inner.receive), hex(inner.inner.receive));
    EXPECT_FALSE(inner.outer) << "the given keys are not changed";
}

// The keys bind the TLS session (salts) and both identities: change any input, both layers change.
TEST(ChannelKeys, EveryInputChangesTheKeys) {
    struct Case {
        const char* name;
        std::function<void(Inputs&)> change;
        bool inner_changes, outer_changes;
    };
    // The two flags say which layer depends on the input: a flipped bit in the psk must change
    // only the outer pair, while the host key enters both. The swap row shows that the order of
    // the identities counts too.
    const Case cases[] = {
        {"pq salt", [](Inputs& i) { i.pq_salt[0] ^= 1; }, true, false},
        {"shared secret", [](Inputs& i) { i.shared_secret[31] ^= 1; }, true, false},
        {"psk", [](Inputs& i) { i.psk[0] ^= 1; }, false, true},
        {"ticket salt", [](Inputs& i) { i.ticket_salt[31] ^= 0x80; }, false, true},
        {"host key", [](Inputs& i) { i.host[7] ^= 1; }, true, true},
        {"device key", [](Inputs& i) { i.device[7] ^= 1; }, true, true},
        {"host and device swapped", [](Inputs& i) { std::swap(i.host, i.device); }, true, true},
    };
    const ChannelKeys base = Inputs{}.derive(ChannelRole::Device);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Inputs changed;
        c.change(changed);
        const ChannelKeys keys = changed.derive(ChannelRole::Device);
        // Comparing the inequality with the flag tests both ways: keys that should change must
        // differ, and the others must stay equal.
        EXPECT_EQ(hex(keys.inner.send) != hex(base.inner.send), c.inner_changes);
        EXPECT_EQ(hex(keys.inner.receive) != hex(base.inner.receive), c.inner_changes);
        EXPECT_EQ(hex(keys.outer->send) != hex(base.outer->send), c.outer_changes);
        EXPECT_EQ(hex(keys.outer->receive) != hex(base.outer->receive), c.outer_changes);
    }
}

}  // namespace
}  // namespace vorblen::net
