/*
 * Checks the raw-key certificate in both directions with one fixed key. The expected bytes are
 * spelled out as hex, so a wrong prefix constant fails here even if writer and reader agree on it.
 * The refusal cases start from a valid certificate and mostly change one thing each.
 */
#include "vorblen_net/identity/raw_key_certificate.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/hex.h"
#include "vorblen_net/net_error.h"

namespace vorblen::net {
namespace {

using test::hex;
using test::unhex;

const char* const kKeyHex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

// The copy has no bounds check of its own, so kKeyHex must stay at 64 digits, the 32 bytes of a
// key.
crypto::Ed25519PublicKey some_key() {
    crypto::Ed25519PublicKey key;
    const Bytes bytes = unhex(kKeyHex);
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return key;
}

Bytes certificate_bytes() {
    const auto certificate = raw_key_certificate(some_key());
    return Bytes(certificate.begin(), certificate.end());
}

TEST(RawKeyCertificate, IsThePrefixThenTheKey) {
    std::string expected = "302a300506032b6570032100";
    expected += kKeyHex;
    EXPECT_EQ(hex(raw_key_certificate(some_key())), expected);
}

TEST(RawKeyCertificate, FormRuleOnTheChain) {
    const Bytes good = certificate_bytes();
    // Flips the lowest bit of one byte in a copy, leaving the length at 44. For example,
    // changed(8) turns 0x70 into 0x71, so only the prefix comparison can refuse it.
    auto changed = [&](size_t at) {
        Bytes out = good;
        out[at] ^= 0x01;
        return out;
    };
    struct Case {
        const char* name;
        Bytes end_entity;
        size_t intermediates;
        bool accepted;
    };
    const Case cases[] = {
        {"raw key", good, 0, true},
        {"raw key plus one intermediate", good, 1, false},
        {"45 bytes", concat({good, Bytes{0}}), 0, false},
        {"43 bytes", Bytes(good.begin(), good.end() - 1), 0, false},
        {"empty", {}, 0, false},
        {"first prefix byte", changed(0), 0, false},
        {"algorithm byte", changed(8), 0, false},
        {"unused bits byte", changed(11), 0, false},
        // An X.509 certificate starts 30 82 and is hundreds of bytes; only the length is needed.
        {"X.509-sized", concat({unhex("30820150"), Bytes(0x150, 0)}), 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto key = raw_key_of_chain(c.end_entity, c.intermediates);
        // A mismatch ends the whole test, so later cases do not run; the trace names the failing
        // one.
        ASSERT_EQ(key.has_value(), c.accepted);
        if (key) {
            EXPECT_EQ(hex(*key), kKeyHex);
        }
    }
}

TEST(RawKeyCertificate, PeerKeyComesFromTheFirstCertificate) {
    const Bytes good = certificate_bytes();
    const Bytes too_long = concat({good, Bytes{0}});
    // The second certificate is malformed on purpose: success shows that entries after the first
    // are not examined. The list holds views, so good and too_long must outlive it.
    const std::vector<ByteView> first_good = {good, too_long};
    EXPECT_EQ(hex(peer_key_of_certificates(first_good)), kKeyHex);

    // Returns the error's text, or "no error" when nothing is thrown, so a missing throw shows up
    // as a failed comparison. Other exception types pass through.
    auto error_text = [](const std::function<void()>& call) -> std::string {
        try {
            call();
        } catch (const NetError& error) {
            return error.text();
        }
        return "no error";
    };
    const std::vector<ByteView> empty;
    const std::vector<ByteView> first_bad = {too_long, good};
    EXPECT_EQ(error_text([&] { peer_key_of_certificates(empty); }), "protocol:");
    EXPECT_EQ(error_text([&] { peer_key_of_certificates(first_bad); }), "protocol:");
}

}  // namespace
}  // namespace vorblen::net
