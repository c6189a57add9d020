// Our pairing cryptography against an independent one on @noble/curves and node:crypto
// (tests/peers/spake2_peer.mjs).
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/hex.h"
#include "tests/support/peers.h"
#include "vorblen_net/pairing/pairing_code.h"
#include "vorblen_net/pairing/pairing_mac.h"
#include "vorblen_net/pairing/spake2.h"

namespace vorblen::net {
namespace {

using nlohmann::json;
using test::hex;
using test::unhex;

// Sends the whole batch at once; the tests read the reply as an array with one answer per request,
// in the same order.
json ask_noble(const json& requests) {
    return test::ask_peer("spake2_peer.mjs", requests);
}

// Scalars below the group order L, little-endian.
const char* const kOne = "0100000000000000000000000000000000000000000000000000000000000000";
const char* const kTwo = "0200000000000000000000000000000000000000000000000000000000000000";
// L − 1, the top of the range: L begins with 0xed in little-endian order, so this begins with
// 0xec.
const char* const kOrderMinusOne = "ecd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";
// Counts from 00 to 1e but ends in 0f, because a top byte of 0x1f would put the value above L.
const char* const kCounting = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e0f";
const char* const kStepping = "3b7a19c4d2e8f05617a9b3c5d7e9f10204162840526476889aacbed0e2f4060a";

// Fixing both scalars lets messages and keys be compared byte for byte with the peer's, which
// shows more than that two ends of our own code agree.
TEST(Spake2Peer, SameMessagesAndKeysFromFixedScalars) {
    struct Case {
        const char* name;
        std::string our_code;  // as typed: normalised on our side only
        std::string noble_password;
        const char* our_scalar;
        const char* noble_scalar;
    };
    // The peer receives the canonical password ready-made, so a slip in our normalisation shows as
    // a different message: the Greek row types capitals and spaces and expects lower case, a final
    // sigma and a hyphen. In the last row both messages are identical, which exercises the tie in
    // the message ordering.
    const Case cases[] = {
        {"smallest scalars", "tiger-lamp-42", "tiger-lamp-42", kOne, kTwo},
        {"largest scalar", "Tiger Lamp_42", "tiger-lamp-42", kOrderMinusOne, kCounting},
        {"multi-byte UTF-8 password", " \u039F\u0394\u039F\u03A3 \u65E5\u672C ",
         "\u03BF\u03B4\u03BF\u03C2-\u65E5\u672C", kStepping, kOne},
        {"same scalar on both sides", "ab-cd", "ab-cd", kCounting, kCounting},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ours = pairing_spake2_start_with_scalar_ForTesting(c.our_code, unhex(c.our_scalar));
        const json requests = json::array({
            // noble with our scalar: the same message proves the same w and S
            {{"op", "spake2"}, {"password", c.noble_password}, {"scalar", c.our_scalar}},
            {{"op", "spake2"}, {"password", c.noble_password}, {"scalar", c.noble_scalar}, {"peer", hex(ours.message)}},
        });
        const json answers = ask_noble(requests);
        ASSERT_FALSE(answers[1].contains("error")) << answers[1].dump();
        EXPECT_EQ(answers[0].value("message", ""), hex(ours.message));
        // The second answer is the peer's half of the exchange: its message completes ours, and
        // the key it derived from our message must equal the one we derive from its message.
        const auto key = pairing_spake2_finish(std::move(ours.state), unhex(answers[1].value("message", "")));
        // This has to stop the test, because the next line dereferences the optional.
        ASSERT_TRUE(key.has_value());
        EXPECT_EQ(hex(*key), answers[1].value("key", ""));
    }
}

// Our scalar is random here, so there is no expected message to compare with; the exchange is
// judged by the final key alone.
TEST(Spake2Peer, RandomStartAgreesWithNobleAndWrongCodesDoNot) {
    struct Case {
        const char* name;
        std::string our_code;
        std::string noble_password;
        bool same_key;
    };
    const Case cases[] = {
        {"same code", "  Tiger LAMP 42 ", "tiger-lamp-42", true},
        {"other code", "tiger-lamp-42", "tiger-lamp-43", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ours = pairing_spake2_start(c.our_code);
        const json answers = ask_noble(json::array(
            {{{"op", "spake2"}, {"password", c.noble_password}, {"scalar", kStepping}, {"peer", hex(ours.message)}}}));
        ASSERT_FALSE(answers[0].contains("error")) << answers[0].dump();
        const auto key = pairing_spake2_finish(std::move(ours.state), unhex(answers[0].value("message", "")));
        // A key is expected in both rows. The peer's message is a valid point even under the other
        // code, so the difference shows only when the keys are compared.
        ASSERT_TRUE(key.has_value());
        EXPECT_EQ(hex(*key) == answers[0].value("key", ""), c.same_key);
    }
}

// No exchange runs here. The two scalar strings serve merely as 32 arbitrary bytes each for the
// key and the exporter value.
TEST(Spake2Peer, SameTranscriptAndMacs) {
    const Bytes key = unhex(kStepping);
    const Bytes exporter = unhex(kCounting);
    const Bytes host_key = unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    const Bytes device_key = unhex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
    const json answers = ask_noble(json::array({{{"op", "mac"},
                                                 {"key", hex(key)},
                                                 {"exporter", hex(exporter)},
                                                 {"host_key", hex(host_key)},
                                                 {"device_key", hex(device_key)}}}));
    ASSERT_FALSE(answers[0].contains("error")) << answers[0].dump();
    // Bytes knows its length only at run time, so the fixed-size spans are built by hand. They
    // don't check the length: each value has to hold 32 bytes, which the 64 hex digits above give.
    const auto transcript = pairing_transcript(std::span<const uint8_t, 32>(exporter.data(), 32),
                                               std::span<const uint8_t, 32>(host_key.data(), 32),
                                               std::span<const uint8_t, 32>(device_key.data(), 32));
    // Comparing the transcript as well tells a layout difference apart from a difference in the
    // MAC step.
    EXPECT_EQ(hex(transcript), answers[0].value("transcript", ""));
    EXPECT_EQ(hex(pairing_mac_host(key, transcript)), answers[0].value("host", ""));
    EXPECT_EQ(hex(pairing_mac_device(key, transcript)), answers[0].value("device", ""));
}

}  // namespace
}  // namespace vorblen::net
