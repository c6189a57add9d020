/*
 * Drives ReplayWindow through accept() and checks its answers together with size(), floor() and
 * the table size. Most scenarios are rows of nonce, stamp and clock minute fed in order to one
 * window, so a row's answer depends on the rows before it. Small capacities bring on overflow
 * after a few calls, while the last test compares a long mixed run with a plain map. The clock is
 * just the now argument, so nothing here waits.
 */
#include "vorblen_net/remote/veil/replay_window.h"

#include <map>
#include <optional>

#include <gtest/gtest.h>

namespace vorblen::net {
namespace {

// Writes value big-endian into bytes 4 to 11 and leaves the rest zero, so different values give
// different nonces; 1 sets only byte 11.
VeilNonce nonce_of(uint64_t value) {
    VeilNonce nonce{};
    for (size_t i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(value >> (56 - 8 * i));
    return nonce;
}

struct Step {
    const char* name;
    uint64_t nonce;
    uint16_t stamp;
    uint16_t now;
    bool accepted;
};

// The window keeps its state between rows and between calls, so reordering rows changes the
// answers. The trace names the row that failed.
void run_steps(ReplayWindow& window, std::initializer_list<Step> steps) {
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        EXPECT_EQ(window.accept(nonce_of(step.nonce), step.stamp, step.now), step.accepted);
    }
}

TEST(ReplayWindow, AcceptsEachNonceOnce) {
    ReplayWindow window;
    // A refused repeat changes nothing: stamp 101 does not replace 100 for nonce 1. At minute 105
    // the distance to 100 is 5, one short of being forgotten.
    run_steps(window, {
                          {"first", 1, 100, 100, true},
                          {"repeat", 1, 100, 100, false},
                          {"repeat with another stamp", 1, 101, 100, false},
                          {"another nonce", 2, 100, 100, true},
                          {"repeat a minute later", 1, 100, 101, false},
                          {"repeat five minutes later", 1, 100, 105, false},
                      });
    EXPECT_EQ(window.size(), 2u);
}

TEST(ReplayWindow, ForgetsNoncesOnceTheClockIsSixMinutesFromTheirStamp) {
    struct Case {
        const char* name;
        uint16_t stamp;
        uint16_t kept_until;  // last minute at which the nonce is still known
        uint16_t forgotten_at;
    };
    // Distances go round the 16-bit circle: from 65533 to 2 is 5 minutes and to 3 is 6.
    const Case cases[] = {
        {"plain", 100, 105, 106},
        {"across the wrap", 65533, 2, 3},
        {"stamp ahead of the clock", 10, 15, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReplayWindow window;
        ASSERT_TRUE(window.accept(nonce_of(1), c.stamp, c.stamp));
        EXPECT_FALSE(window.accept(nonce_of(1), c.stamp, c.kept_until));
        // Stale entries are dropped at the start of accept(), so it takes another call to remove
        // nonce 1; only nonce 2 then counts towards the size.
        EXPECT_TRUE(window.accept(nonce_of(2), static_cast<uint16_t>(c.forgotten_at - 1), c.forgotten_at));
        EXPECT_EQ(window.size(), 1u) << "the stale nonce went when the next one came";
        // accept() does not compare the stamp with the clock itself, and without an overflow there
        // is no floor, so a stamp 6 minutes old gets in. Refusing it is the job of
        // veil_open_datagram.
        EXPECT_TRUE(window.accept(nonce_of(1), c.stamp, c.forgotten_at));
    }
}

TEST(ReplayWindow, OverflowForgetsTheOldestAndRefusesStampsUpToItsMinute) {
    ReplayWindow window(3);
    run_steps(window, {
                          {"oldest, 3 minutes back", 1, 497, 500, true},
                          {"2 back", 2, 498, 500, true},
                          {"1 back", 3, 499, 500, true},
                          {"fourth pushes the oldest out", 4, 500, 500, true},
                      });
    EXPECT_EQ(window.size(), 3u);
    EXPECT_EQ(window.floor(), std::optional<uint16_t>(497));
    // Nonce 1 is no longer in the table; the floor refuses it, as it does unknown nonces stamped
    // 497 or earlier. Stamp 498 passes and pushes out nonce 2, whose minute becomes the floor.
    run_steps(window, {
                          {"the forgotten nonce again", 1, 497, 500, false},
                          {"a new nonce at the floor", 10, 497, 500, false},
                          {"a new nonce before the floor", 11, 496, 500, false},
                          {"just after the floor", 12, 498, 500, true},
                      });
    EXPECT_EQ(window.floor(), std::optional<uint16_t>(498)) << "raised to the minute of the next one pushed out";
    // At 503 the floor 498 is 5 minutes back and still holds. At 504 it is 6 back and is cleared,
    // then nonce 14 pushes out nonce 3 and sets a new floor of 499.
    run_steps(window, {
                          {"floor still within 5 minutes", 13, 498, 503, false},
                          {"floor 6 minutes back is cleared", 14, 499, 504, true},
                      });
    EXPECT_EQ(window.floor(), std::optional<uint16_t>(499)) << "the overflow went on";
}

TEST(ReplayWindow, OverflowKeepsCurrentTrafficFlowing) {
    struct Case {
        const char* name;
        uint16_t oldest_stamp;
        uint16_t now;
        uint16_t floor;
    };
    // A forgotten stamp at or after the clock would refuse this minute's datagrams as a floor.
    const Case cases[] = {
        {"stamp of the current minute", 700, 700, 699},
        {"stamp ahead of the clock", 703, 700, 699},
        {"current minute at the wrap", 0, 0, 65535},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReplayWindow window(1);
        // With capacity 1 the second nonce pushes out the first. A forgotten stamp of 700 or 703
        // at minute 700 is lowered to now - 1 = 699, and at minute 0 that wraps to 65535.
        ASSERT_TRUE(window.accept(nonce_of(1), c.oldest_stamp, c.now));
        ASSERT_TRUE(window.accept(nonce_of(2), c.now, c.now));
        EXPECT_EQ(window.floor(), std::optional<uint16_t>(c.floor));
        EXPECT_TRUE(window.accept(nonce_of(3), c.now, c.now));
        EXPECT_FALSE(window.accept(nonce_of(4), c.floor, c.now));
    }
}

TEST(ReplayWindow, FloorNeverMovesBack) {
    ReplayWindow window(1);
    // Stamp 496 is accepted because no floor exists until that same call pushes out 499. When 496
    // is pushed out in turn, it lies before the floor and leaves it alone.
    run_steps(window, {
                          {"late stamp first", 1, 499, 500, true},
                          {"pushes out 499", 2, 496, 500, true},
                          {"pushes out 496", 3, 500, 500, true},
                      });
    EXPECT_EQ(window.floor(), std::optional<uint16_t>(499));
}

TEST(ReplayWindow, MemoryStaysAtItsCapacityUnderAFlood) {
    ReplayWindow window;
    const uint64_t flood = kReplayWindowCapacity + 5000;
    uint64_t accepted = 0;
    // The first 524288 nonces fill the window and the other 5000 push out one each. Every stamp
    // forgotten is the clock's own minute, so the floor stays at 999 and stamp 1000 keeps passing.
    for (uint64_t i = 0; i < flood; ++i) accepted += window.accept(nonce_of(i), 1000, 1000);
    EXPECT_EQ(window.size(), kReplayWindowCapacity);
    EXPECT_EQ(window.floor(), std::optional<uint16_t>(999));
    EXPECT_EQ(accepted, flood) << "a flood within one minute is not refused";
    // The floor of 999 would let stamp 1000 through, so this refusal comes from the table.
    EXPECT_FALSE(window.accept(nonce_of(flood - 1), 1000, 1000)) << "the newest are remembered";
}

TEST(ReplayWindow, AnswersLikeASetOfTheLastSixMinutesWhileItGrowsAndShrinks) {
    // Bursts and quiet minutes move the table through growing, erasing runs and shrinking; nonces
    // come from a small range so that many repeat. No overflow: the capacity is larger than any burst.
    ReplayWindow window(1 << 16);
    std::map<uint64_t, uint16_t> accepted;  // nonce -> stamp, the last six minutes
    uint64_t state = 7;
    auto next = [&state] {
        // A linear congruential generator with a fixed seed, so each run sees the same nonces. The
        // shift drops the low bits, which repeat with short periods.
        state = state * 6364136223846793005u + 1442695040888963407u;
        return state >> 33;
    };
    size_t largest = 0;
    for (uint16_t minute = 100; minute < 140; ++minute) {
        // Same cut-off as the window's own. Plain subtraction is enough because minutes 100 to 139
        // do not wrap.
        std::erase_if(accepted, [minute](const auto& entry) { return minute - entry.second >= 6; });
        // Three burst minutes in a row, such as 104 to 106, then five quiet ones, so a burst's
        // nonces age out before the next burst ends.
        const size_t burst = minute % 8 < 3 ? 3000 : 20;
        for (size_t i = 0; i < burst; ++i) {
            const uint64_t nonce = next() % 12000;
            const bool fresh = accepted.count(nonce) == 0;
            // Stops at the first difference, since the map and the window would disagree from
            // there on.
            ASSERT_EQ(window.accept(nonce_of(nonce), minute, minute), fresh) << "nonce " << nonce << " at " << minute;
            if (fresh) accepted[nonce] = minute;
        }
        ASSERT_EQ(window.size(), accepted.size());
        largest = std::max(largest, window.slots_for_testing());
    }
    // The table doubles when it would be more than half full, so 16384 slots need over 4096 nonces
    // held at once.
    EXPECT_GE(largest, 16384u) << "the bursts grew the table";
    // A call halves the table at most once, and only when it is under an eighth full, so going
    // from 16384 to 1024 takes four calls after the bursts have aged out. These nonces lie above
    // the 12000 range and cannot be repeats.
    for (uint16_t minute = 140; minute < 160; ++minute) window.accept(nonce_of(100000 + minute), minute, minute);
    EXPECT_EQ(window.slots_for_testing(), 1024u) << "quiet minutes gave the memory back";
}

}  // namespace
}  // namespace vorblen::net
