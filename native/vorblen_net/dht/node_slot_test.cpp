/*
 * Exercises NodeSlot with a fake node and invented times, so age and idle limits are reached
 * without waiting. Each test installs a node, moves its user count with acquire and release, and
 * then asks the slot to hand it out or stop it. The tests keep their own pointer to the node,
 * which lets them read its shutdown count after the slot has let go of it.
 */
#include "vorblen_net/dht/node_slot.h"

#include <gtest/gtest.h>

namespace vorblen::net {
namespace {

using namespace std::chrono_literals;
using SteadyTime = std::chrono::steady_clock;

// shutdown() is all that NodeSlot asks of its node type; counting the calls reveals a missing or
// repeated one.
struct FakeNode {
    int shutdowns = 0;
    void shutdown() { ++shutdowns; }
};

constexpr auto kAge = 600s;
constexpr auto kIdle = 180s;
// A fixed start that stands in for now; later moments are offsets from it.
const SteadyTime::time_point t0 = SteadyTime::time_point() + 1000h;

TEST(NodeSlot, SharesTheNodeAndCountsItsUsers) {
    NodeSlot<FakeNode> slot;
    EXPECT_FALSE(slot.acquire(t0, kAge).has_value()) << "empty";
    auto node = std::make_shared<FakeNode>();
    const uint64_t generation = slot.install(node, t0);
    const auto first = slot.acquire(t0, kAge);
    const auto second = slot.acquire(t0 + 1s, kAge);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->node, node);
    EXPECT_EQ(second->generation, generation);
    EXPECT_TRUE(slot.running());

    // With users the node is neither idle nor too old to hand out.
    EXPECT_FALSE(slot.stop_if_idle(generation, t0 + 1000s, kIdle));
    // At 1000 s the node is past the 600 s limit, but its two users keep it available, and this
    // call adds a third.
    EXPECT_TRUE(slot.acquire(t0 + 1000s, kAge).has_value());
    EXPECT_EQ(node->shutdowns, 0);
}

TEST(NodeSlot, AnUnusedNodeOfTheAgeLimitIsReplaced) {
    struct Case {
        const char* name;
        SteadyTime::duration age;
        bool in_use;
        bool handed_out;
    };
    // With a limit of 600 s, an unused node is handed out at 599.999 s and refused at exactly 600
    // s.
    const Case cases[] = {
        {"just below the limit", kAge - 1ms, false, true},
        {"at the limit", kAge, false, false},
        {"well past the limit", 2 * kAge, false, false},
        {"past the limit but in use", 2 * kAge, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NodeSlot<FakeNode> slot;
        auto node = std::make_shared<FakeNode>();
        const uint64_t generation = slot.install(node, t0);
        if (c.in_use) {
            // This lease is never released, so the later acquire finds one user and skips the age
            // check.
            ASSERT_TRUE(slot.acquire(t0, kAge).has_value());
        }
        EXPECT_EQ(slot.acquire(t0 + c.age, kAge).has_value(), c.handed_out);
        EXPECT_EQ(slot.running(), c.handed_out);
        // The refusing acquire itself shuts the node down, exactly once, and leaves the slot empty
        // for the install below.
        EXPECT_EQ(node->shutdowns, c.handed_out ? 0 : 1);
        if (!c.handed_out) {
            const uint64_t next = slot.install(std::make_shared<FakeNode>(), t0 + c.age);
            EXPECT_GT(next, generation) << "a fresh node gets a new generation";
        }
    }
}

TEST(NodeSlot, TheIdleWatchStopsTheNodeOnlyAfterTheIdleTime) {
    NodeSlot<FakeNode> slot;
    auto node = std::make_shared<FakeNode>();
    const uint64_t generation = slot.install(node, t0);
    ASSERT_TRUE(slot.acquire(t0, kAge).has_value());
    const auto released = t0 + 30s;
    slot.release(generation, released);

    // Idle time runs from the release, not the start: this is 200 s after t0, already beyond
    // kIdle, yet only 170 s after the release.
    EXPECT_FALSE(slot.stop_if_idle(generation, released + 170s, kIdle)) << "still registered after 170 s";
    EXPECT_TRUE(slot.running());
    EXPECT_TRUE(slot.stop_if_idle(generation, released + 180s, kIdle)) << "gone at 180 s";
    EXPECT_FALSE(slot.running());
    EXPECT_EQ(node->shutdowns, 1);
    EXPECT_TRUE(slot.stop_if_idle(generation, released + 200s, kIdle)) << "the watch is over";
}

TEST(NodeSlot, AnOldGenerationTouchesNothing) {
    NodeSlot<FakeNode> slot;
    auto old_node = std::make_shared<FakeNode>();
    const uint64_t old_generation = slot.install(old_node, t0);
    ASSERT_TRUE(slot.acquire(t0, kAge).has_value());
    auto new_node = std::make_shared<FakeNode>();
    // Installing replaces the old node even though it still has a user.
    const uint64_t new_generation = slot.install(new_node, t0 + 1s);
    EXPECT_EQ(old_node->shutdowns, 1) << "a newly registered node replaces the old one";
    ASSERT_TRUE(slot.acquire(t0 + 1s, kAge).has_value());

    slot.release(old_generation, t0 + 2s);  // the old node's call ends late
    EXPECT_TRUE(slot.stop_if_idle(old_generation, t0 + 1000s, kIdle)) << "the old watcher ends";
    EXPECT_TRUE(slot.running()) << "without stopping the new node";
    // Had the late release counted against the new node, it would have no user and be stopped
    // here.
    EXPECT_FALSE(slot.stop_if_idle(new_generation, t0 + 1000s, kIdle)) << "its user is still counted";

    slot.release(new_generation, t0 + 3s);
    // The count must stay at 0 and not wrap around. If it wrapped, the next acquire would bring it
    // back to 0, and the idle check at 1000 s, 997 s after the release, would stop a node in use.
    slot.release(new_generation, t0 + 3s);  // one release too many stays at no users
    EXPECT_TRUE(slot.acquire(t0 + 4s, kAge).has_value());
    EXPECT_FALSE(slot.stop_if_idle(new_generation, t0 + 1000s, kIdle));
}

TEST(NodeSlot, StopEmptiesTheSlotAtOnce) {
    NodeSlot<FakeNode> slot;
    auto node = std::make_shared<FakeNode>();
    slot.install(node, t0);
    ASSERT_TRUE(slot.acquire(t0, kAge).has_value());
    // Unlike the idle check, stop() does not wait for users: the lease taken above is still open.
    slot.stop();
    EXPECT_FALSE(slot.running());
    EXPECT_FALSE(slot.generation().has_value());
    EXPECT_EQ(node->shutdowns, 1);
    slot.stop();
    EXPECT_EQ(node->shutdowns, 1);
}

}  // namespace
}  // namespace vorblen::net
