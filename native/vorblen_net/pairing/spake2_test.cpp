/*
 * Plays both roles of the exchange with our own code: equal codes must lead to one key and MACs
 * that verify, different codes to two keys and MACs that fail. Altered and hand-built peer
 * messages then check what the finish step turns away. The remaining tests cover the random
 * scalar, empty codes, a failing random source and the single use of a state.
 */
#include "vorblen_net/pairing/spake2.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <sodium.h>

#include "tests/support/error_text.h"
#include "tests/support/hex.h"
#include "vorblen_net/crypto/random.h"
#include "vorblen_net/net_error.h"
#include "vorblen_net/pairing/pairing_mac.h"

namespace vorblen::net {
namespace {

using test::hex;
using test::unhex;

using test::error_text;

Bytes message_bytes(const Spake2Message& message) {
    return Bytes(message.begin(), message.end());
}

// The point is not checked, so a row can join a wrong side byte to a good point, or the right byte
// to a bad point.
Bytes with_side(uint8_t side, ByteView point) {
    Bytes out{side};
    out.insert(out.end(), point.begin(), point.end());
    return out;
}

// Each side's own result, empty when its finish step refused the other's message.
struct Exchange {
    std::optional<PairingKey> host_key;
    std::optional<PairingKey> device_key;
};

// Both starts come before either finish, because each finish needs the other side's message.
// Moving host.state away leaves host.message untouched, so the second finish can still read it.
Exchange run_exchange(const std::string& host_code, const std::string& device_code) {
    auto host = pairing_spake2_start(host_code);
    auto device = pairing_spake2_start(device_code);
    Exchange out;
    out.host_key = pairing_spake2_finish(std::move(host.state), device.message);
    out.device_key = pairing_spake2_finish(std::move(device.state), host.message);
    return out;
}

// A transcript as the two sides would fill it on one connection.
PairingTranscript some_transcript() {
    std::array<uint8_t, 32> exporter;
    std::array<uint8_t, 32> host_key;
    std::array<uint8_t, 32> device_key;
    // Three ranges that don't overlap. The tests use one such transcript for both sides, so only
    // the keys can make a MAC check fail.
    for (size_t i = 0; i < 32; ++i) {
        exporter[i] = static_cast<uint8_t>(i);
        host_key[i] = static_cast<uint8_t>(0x40 + i);
        device_key[i] = static_cast<uint8_t>(0x80 + i);
    }
    return pairing_transcript(exporter, host_key, device_key);
}

TEST(Spake2, SameCodeGivesOneKeyAndBothMacsVerify) {
    struct Case {
        const char* name;
        std::string host_code;
        std::string device_code;
    };
    // The last three rows pass only if both spellings normalise to one text: "Tiger Lamp_42" and "
    // TIGER.lamp--42 " have to give the same password, or w and the keys would differ.
    const Case cases[] = {
        {"identical", "tiger-lamp-42", "tiger-lamp-42"},
        {"case and separators", "Tiger Lamp_42", "  TIGER.lamp--42 "},
        {"middle dot and em dash", "ab\u00B7cd", "AB\u2014CD"},
        {"greek with final sigma", "\u039F\u0394\u039F\u03A3 7", "\u03BF\u03B4\u03BF\u03C2-7"},
    };
    const auto transcript = some_transcript();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto keys = run_exchange(c.host_code, c.device_code);
        ASSERT_TRUE(keys.host_key && keys.device_key);
        EXPECT_EQ(hex(*keys.host_key), hex(*keys.device_key));
        const auto host_mac = pairing_mac_host(*keys.host_key, transcript);
        const auto device_mac = pairing_mac_device(*keys.device_key, transcript);
        // Each MAC is made under one side's key and checked under the other's, as in a real
        // pairing; checking it under the maker's key would say nothing about agreement.
        EXPECT_TRUE(pairing_mac_verify(*keys.device_key, PairingSide::Host, transcript, host_mac));
        EXPECT_TRUE(pairing_mac_verify(*keys.host_key, PairingSide::Device, transcript, device_mac));
    }
}

TEST(Spake2, DifferentCodesGiveDifferentKeysAndBothMacsFail) {
    struct Case {
        const char* name;
        std::string host_code;
        std::string device_code;
    };
    // These pairs look alike but must stay distinct: a separator can't be dropped, the en dash is
    // not folded as the em dash is in the test above, and an ordinary sigma does not match a final
    // one.
    const Case cases[] = {
        {"one letter", "tiger-lamp-42", "tiger-lamp-43"},
        {"a separator left out", "tiger-lamp", "tigerlamp"},
        {"en dash is not a hyphen", "tiger-lamp", "tiger\u2013lamp"},
        {"ordinary sigma at the end", "\u03BF\u03B4\u03BF\u03C2", "\u03BF\u03B4\u03BF\u03C3"},
    };
    const auto transcript = some_transcript();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto keys = run_exchange(c.host_code, c.device_code);
        // A wrong code does not fail the finish step; it shows in the first MAC check.
        ASSERT_TRUE(keys.host_key && keys.device_key);
        EXPECT_NE(hex(*keys.host_key), hex(*keys.device_key));
        const auto host_mac = pairing_mac_host(*keys.host_key, transcript);
        const auto device_mac = pairing_mac_device(*keys.device_key, transcript);
        EXPECT_FALSE(pairing_mac_verify(*keys.device_key, PairingSide::Host, transcript, host_mac));
        EXPECT_FALSE(pairing_mac_verify(*keys.host_key, PairingSide::Device, transcript, device_mac));
    }
}

TEST(Spake2, RefusesPeerMessagesThatAreNotAPointOfTheGroup) {
    crypto::ensure_initialised();
    const auto genuine = pairing_spake2_start("tiger-lamp-42").message;
    const ByteView genuine_point = ByteView(genuine).subspan(1);

    // w·S, which would make K the identity: our message with x = 1 is G + w·S.
    uint8_t one[32] = {1};
    uint8_t base[32];
    ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(base, one), 0);
    const auto with_one = pairing_spake2_start_with_scalar_ForTesting("tiger-lamp-42", one).message;
    uint8_t w_s[32];
    // The + 1 skips the side byte. (G + w·S) − G leaves w·S, a valid point of the group, so the
    // finish step can refuse it only after taking the blinding off.
    ASSERT_EQ(crypto_core_ed25519_sub(w_s, with_one.data() + 1, base), 0);

    struct Case {
        const char* name;
        Bytes message;
        bool accepted;
    };
    // The genuine row shows that the refusals come from the bytes and not from the setup. A point
    // is y in little-endian order with the sign of x in the top bit. The field prime is ed ff … ff
    // 7f, so ee ff … ff 7f is one more than it, a second spelling of y = 1; a final 80 gives a
    // zero x a negative sign. The base point plus a point of order 8 is on the curve and not of
    // small order, so it takes the subgroup check to catch it.
    const Case cases[] = {
        {"a genuine message", message_bytes(genuine), true},
        {"32 bytes", Bytes(genuine.begin(), genuine.end() - 1), false},
        {"34 bytes", concat({genuine, Bytes{0}}), false},
        {"empty", {}, false},
        {"side byte 0x41", with_side(0x41, genuine_point), false},
        {"side byte 0x42", with_side(0x42, genuine_point), false},
        {"side byte 0x00", with_side(0x00, genuine_point), false},
        {"y that is on no point", with_side(0x53, unhex("02" + std::string(62, '0'))), false},
        {"identity", with_side(0x53, unhex("01" + std::string(62, '0'))), false},
        {"identity, non-canonical y", with_side(0x53, unhex("ee" + std::string(60, 'f') + "7f")), false},
        {"identity, negative zero x", with_side(0x53, unhex("01" + std::string(60, '0') + "80")), false},
        {"point of order 8", with_side(0x53, unhex("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a")),
         false},
        {"base point plus a point of order 8",
         with_side(0x53, unhex("98519eadf35b995233b51b5cd23e9cc5a28b639b5a4af0ec903cb960d81b7819")), false},
        {"w times S", with_side(0x53, ByteView(w_s)), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A state serves one finish, so each row starts its own. The random scalar doesn't affect
        // the outcome: w·S unblinds to the identity whatever x is.
        auto own = pairing_spake2_start("tiger-lamp-42");
        EXPECT_EQ(pairing_spake2_finish(std::move(own.state), c.message).has_value(), c.accepted);
    }
}

TEST(Spake2, EachStartDrawsAFreshScalar) {
    const auto first = pairing_spake2_start("tiger-lamp-42");
    const auto second = pairing_spake2_start("tiger-lamp-42");
    // The same code gives the same w·S, so the messages can differ only through x.
    EXPECT_NE(hex(first.message), hex(second.message));
    EXPECT_EQ(first.message[0], kSpake2Side);

    // The seam itself is deterministic, so it really replaces the draw.
    const Bytes scalar = unhex("0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f00");
    EXPECT_EQ(hex(pairing_spake2_start_with_scalar_ForTesting("tiger-lamp-42", scalar).message),
              hex(pairing_spake2_start_with_scalar_ForTesting("Tiger Lamp 42", scalar).message));
}

TEST(Spake2, EmptyCodeIsRefusedAsAWrongCode) {
    // Separators alone count as empty: the last string is a hyphen, a middle dot, an underscore, a
    // full stop and an ideographic space.
    const std::string codes[] = {"", "   ", "-\u00B7_.\u3000"};
    // 32 bytes of 0x01 are a valid scalar, so the refusal can only come from the code.
    const Bytes scalar(32, 1);
    for (const auto& code : codes) {
        SCOPED_TRACE(code);
        EXPECT_EQ(error_text([&] { pairing_spake2_start(code); }), "refused:wrong_code");
        EXPECT_EQ(error_text([&] { pairing_spake2_start_with_scalar_ForTesting(code, scalar); }), "refused:wrong_code");
    }
}

TEST(Spake2, BrokenRandomSourceStopsTheStart) {
    crypto::ScopedRandomFailureForTesting failing;
    // The scalar is drawn before the code is looked at, so the random error comes first whatever
    // the code is.
    EXPECT_EQ(error_text([] { pairing_spake2_start("tiger-lamp-42"); }), "random:");
}

TEST(Spake2, StateIsUsedOnce) {
    auto own = pairing_spake2_start("tiger-lamp-42");
    const auto peer = pairing_spake2_start("tiger-lamp-42");
    // This move marks own.state as used. The last finish below gets the same good peer message as
    // the first, so it can fail only because of the state.
    Spake2State taken = std::move(own.state);
    EXPECT_TRUE(pairing_spake2_finish(std::move(taken), peer.message).has_value());
    // rfind from position 0 is a prefix test: it pins the kind of error and leaves its wording
    // free.
    EXPECT_EQ(error_text([&] { pairing_spake2_finish(std::move(own.state), peer.message); }).rfind("internal:", 0), 0u);
}

}  // namespace
}  // namespace vorblen::net
