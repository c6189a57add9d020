/*
 * Pins the wire bytes of the ask and the answer, and the cases in which a datagram is refused.
 * Fixed vectors come first, then randomly drawn keys and nonces checked against a separate peer
 * script, both making and consuming. The refusal tests are tables built largely from one valid
 * datagram with a byte or the length changed, so a row that is accepted points at the check that
 * did not act.
 */
#include "vorblen_net/discovery/discovery_datagram.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/hex.h"
#include "tests/support/peers.h"
#include "vorblen_net/crypto/random.h"

namespace vorblen::net {
namespace {

using test::hex;
using test::unhex;

// Decodes hex into N bytes. A wrong length is recorded but does not stop the code, so the copy
// takes the shorter length: 15 bytes of text for N = 16 leave a zero at the end.
template <size_t N>
std::array<uint8_t, N> fixed(const std::string& text) {
    const Bytes bytes = unhex(text);
    std::array<uint8_t, N> out{};
    EXPECT_EQ(bytes.size(), N);
    std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
    return out;
}

const DiscoveryKey kKey = fixed<32>("202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f");
// Differs from kKey in one bit of the first byte, 0x21 against 0x20, so a tag made with it shows
// that a near miss is refused too.
const DiscoveryKey kOtherKey = fixed<32>("212122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f");
const DiscoveryNonce kNonce = fixed<16>("000102030405060708090a0b0c0d0e0f");

// Worked out with Python's hmac module, independently of this code.
TEST(DiscoveryDatagram, KnownBytes) {
    struct Case {
        const char* name;
        const char* nonce;
        int port;  // -1: the ask
        const char* datagram;
    };
    // After 5 magic bytes come 16 nonce bytes, then in an answer the port, high byte first, and
    // last the 8 tag bytes. Port 18251 reads 474b: 0x47 * 256 + 0x4b = 18176 + 75. Port 0 must
    // come back as a port, not as an empty result.
    const Case cases[] = {
        {"ask", "000102030405060708090a0b0c0d0e0f", -1, "56424e323f000102030405060708090a0b0c0d0e0fba54381a5e27731d"},
        {"ask, all-ones nonce", "ffffffffffffffffffffffffffffffff", -1,
         "56424e323fffffffffffffffffffffffffffffffff39c16b67c581ffd5"},
        {"answer", "000102030405060708090a0b0c0d0e0f", 18251,
         "56424e3221000102030405060708090a0b0c0d0e0f474ba5b614a3ed36ebee"},
        {"answer, port 0", "ffffffffffffffffffffffffffffffff", 0,
         "56424e3221ffffffffffffffffffffffffffffffff0000275880c7d7f48ae0"},
        {"answer, port 65535", "ffffffffffffffffffffffffffffffff", 65535,
         "56424e3221ffffffffffffffffffffffffffffffffffffbd63b69a8fec0dc4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto nonce = fixed<16>(c.nonce);
        const Bytes datagram = unhex(c.datagram);
        if (c.port < 0) {
            EXPECT_EQ(hex(make_ask(kKey, nonce)), c.datagram);
            EXPECT_EQ(consume_ask(kKey, datagram), nonce);
        } else {
            const auto port = static_cast<uint16_t>(c.port);
            EXPECT_EQ(hex(make_answer(kKey, nonce, port)), c.datagram);
            EXPECT_EQ(consume_answer(kKey, nonce, datagram), port);
        }
    }
}

TEST(DiscoveryDatagram, AgreesWithAnIndependentPeer) {
    struct Drawn {
        DiscoveryKey key;
        DiscoveryNonce nonce;
        uint16_t port;
    };
    std::vector<Drawn> drawn(8);
    nlohmann::json requests = nlohmann::json::array();
    for (size_t i = 0; i < drawn.size(); ++i) {
        crypto::fill_random(drawn[i].key);
        crypto::fill_random(drawn[i].nonce);
        // Runs from 1 to 7 * 9001 + 1 = 63008, so the eight ports differ and fit in 16 bits.
        drawn[i].port = static_cast<uint16_t>(i * 9001 + 1);
        requests.push_back({{"key", hex(drawn[i].key)}, {"nonce", hex(drawn[i].nonce)}, {"port", drawn[i].port}});
    }
    // All requests go out in one call and the replies are matched by index, so the peer has to
    // keep their order.
    const auto answers = test::ask_peer("discovery_peer.mjs", requests);
    for (size_t i = 0; i < drawn.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& d = drawn[i];
        EXPECT_EQ(answers[i].value("ask", ""), hex(make_ask(d.key, d.nonce)));
        EXPECT_EQ(answers[i].value("answer", ""), hex(make_answer(d.key, d.nonce, d.port)));
        EXPECT_EQ(consume_ask(d.key, unhex(answers[i].value("ask", ""))), d.nonce);
        EXPECT_EQ(consume_answer(d.key, d.nonce, unhex(answers[i].value("answer", ""))), d.port);
    }
}

Bytes changed(ByteView datagram, const std::function<void(Bytes&)>& change) {
    Bytes out(datagram.begin(), datagram.end());
    change(out);
    return out;
}

TEST(DiscoveryDatagram, AsksThatAreNotForThisHostAreRefused) {
    const auto ask = make_ask(kKey, kNonce);
    struct Case {
        const char* name;
        Bytes datagram;
    };
    // In an ask, b[4] ends the magic, b[5] starts the nonce and b[28] ends the tag. The flipped
    // nonce bit leaves length and magic right, so that row is refused only if the tag covers the
    // nonce.
    const Case cases[] = {
        {"28 bytes", Bytes(ask.begin(), ask.end() - 1)},
        {"30 bytes", changed(ask, [](Bytes& b) { b.push_back(0); })},
        {"answer magic", changed(ask, [](Bytes& b) { b[4] = '!'; })},
        {"lower-case magic", changed(ask, [](Bytes& b) { b[0] = 'v'; })},
        {"nonce bit flipped", changed(ask, [](Bytes& b) { b[5] ^= 0x01; })},
        {"tag bit flipped", changed(ask, [](Bytes& b) { b[28] ^= 0x80; })},
        {"tagged with another host's key",
         [] {
             const auto other = make_ask(kOtherKey, kNonce);
             return Bytes(other.begin(), other.end());
         }()},
        {"empty", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(consume_ask(kKey, c.datagram).has_value());
    }
}

TEST(DiscoveryDatagram, AnswersNotBoundToOurAskAreRefused) {
    DiscoveryNonce flipped = kNonce;
    flipped[15] ^= 0x01;
    const auto answer = make_answer(kKey, kNonce, 18251);
    struct Case {
        const char* name;
        Bytes datagram;
    };
    const auto bytes_of = [](const AnswerDatagram& a) { return Bytes(a.begin(), a.end()); };
    // In an answer the port is at 21 and 22 and the tag starts at 23. Flipping the low bit of
    // b[22] turns 18251 (0x474b) into 18250 under the old tag, which shows that the tag covers the
    // port.
    const Case cases[] = {
        {"30 bytes", Bytes(answer.begin(), answer.end() - 1)},
        {"32 bytes", changed(answer, [](Bytes& b) { b.push_back(0); })},
        {"ask magic", changed(answer, [](Bytes& b) { b[4] = '?'; })},
        {"port changed", changed(answer, [](Bytes& b) { b[22] ^= 0x01; })},
        {"tag bit flipped", changed(answer, [](Bytes& b) { b[23] ^= 0x01; })},
        // A valid answer, but to an ask we never sent.
        {"other nonce, tag over it with the right key", bytes_of(make_answer(kKey, flipped, 18251))},
        {"tagged with another host's key", bytes_of(make_answer(kOtherKey, kNonce, 18251))},
        {"an ask",
         [] {
             const auto ask = make_ask(kKey, kNonce);
             return Bytes(ask.begin(), ask.end());
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(consume_answer(kKey, kNonce, c.datagram).has_value());
    }
}

}  // namespace
}  // namespace vorblen::net
