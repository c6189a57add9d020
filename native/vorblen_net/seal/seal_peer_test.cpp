// Sealed frames, channel keys and ticket proofs against an independent implementation on
// node:crypto (tests/peers/seal_peer.mjs): the peer derives its keys from the raw inputs, opens
// what we seal (insisting on the exact padding rule) and seals what we open.
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/hex.h"
#include "tests/support/peers.h"
#include "vorblen_net/seal/channel_seal.h"
#include "vorblen_net/seal/ticket_proof.h"

namespace vorblen::net {
namespace {

using nlohmann::json;
using test::hex;
using test::unhex;
using Key = std::array<uint8_t, 32>;

// Fills a key with an arithmetic sequence reduced modulo 256 by the cast, so the values are the
// same on every run: counting(100, 7) goes 100, 107 and so on to 254 at index 22, then wraps to 5.
Key counting(uint8_t start, uint8_t step) {
    Key out;
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(start + step * i);
    return out;
}

// One TLS session's inputs to both layers.
const Key kPqSalt = counting(1, 3), kSharedSecret = counting(100, 7), kPsk = counting(9, 11),
          kTicketSalt = counting(200, 5), kHost = counting(50, 1), kDevice = counting(77, 2);

// Stays below the keys it reads, since objects at namespace scope in one file are initialised in
// the order of their definitions.
const json kKeys = {{"pq_salt", hex(kPqSalt)}, {"shared_secret", hex(kSharedSecret)},
                    {"psk", hex(kPsk)},        {"ticket_salt", hex(kTicketSalt)},
                    {"host", hex(kHost)},      {"device", hex(kDevice)}};

// Both frame tests use the device's end, so the peer has to take the host's: it opens with the key
// the device sends under and seals with the one the device receives under.
ChannelKeys device_keys(size_t layers) {
    ChannelKeys keys = derive_channel_keys_pq_v2(ChannelRole::Device, kPqSalt, kSharedSecret, kHost, kDevice);
    if (layers == 2) keys = derive_channel_keys_v1(keys, ChannelRole::Device, kPsk, kTicketSalt, kHost, kDevice);
    return keys;
}

// Repeats the text and cuts it at n bytes, even inside a multi-byte character, as only the bytes
// matter. The result depends on n alone, so the tests rebuild the expected payload instead of
// keeping it.
Bytes json_like(size_t n) {
    const std::string text = R"({"t":"chat","content":"h\u00e9llo ✓"})";
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(text[i % text.size()]);
    return out;
}

// A payload fills its bucket when it, 4 more plaintext bytes, 16 per layer and 8 outside the
// sealed body add up to the bucket size: 996 + 4 + 16 + 8 = 1024 for one layer, 980 + 4 + 32 + 8 =
// 1024 for two. One byte more needs a larger bucket.
struct Frame {
    const char* name;
    size_t layers;
    uint64_t stream;
    uint32_t counter;
    size_t payload_len;
};
// Bucket edges of both layer counts, and stream ids and counters that need every nonce byte.
const Frame kFrames[] = {
    {"one layer, empty", 1, 0, 0, 0},
    {"one layer, fills 1 KiB", 1, 4, 1, 996},
    {"one layer, one past", 1, (uint64_t{1} << 62) - 1, 0xffffffff, 997},
    {"one layer, 16 KiB frame", 1, 0x0102030405060708, 0x0a0b0c0d, 16356},
    {"two layers, empty", 2, 0, 0, 0},
    {"two layers, fills 1 KiB", 2, 8, 2, 980},
    {"two layers, one past", 2, std::numeric_limits<uint64_t>::max(), 0xfffffffe, 981},
    {"two layers, past 1 MiB", 2, 0x8000000000000001, 0x80000001, 1048576},
};

json ask_peer(const json& request) {
    const auto result = test::run_peer("seal_peer.mjs", {}, request.dump());
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return json::parse(result.out.empty() ? "{}" : result.out);
}

TEST(SealPeer, PeerOpensWhatWeSeal) {
    json request = {{"keys", kKeys}, {"open", json::array()}};
    for (const auto& f : kFrames) {
        const Bytes sealed = channel_seal_frame(device_keys(f.layers), f.stream, f.counter, json_like(f.payload_len));
        // Stream ids travel as decimal strings because a JavaScript number holds every integer
        // exactly only up to 2^53 and ids here reach 2^64 - 1; a 32-bit counter fits.
        request["open"].push_back({{"layers", f.layers},
                                   {"stream", std::to_string(f.stream)},
                                   {"counter", f.counter},
                                   {"sealed", hex(sealed)}});
    }
    const json answer = ask_peer(request);
    ASSERT_EQ(answer["opened"].size(), std::size(kFrames));
    for (size_t i = 0; i < std::size(kFrames); ++i) {
        SCOPED_TRACE(kFrames[i].name);
        EXPECT_EQ(answer["opened"][i], hex(json_like(kFrames[i].payload_len)));
    }
}

TEST(SealPeer, WeOpenWhatThePeerSeals) {
    struct Sealing {
        Frame frame;
        std::optional<size_t> pad_to;  // plaintext length, when longer than the rule asks
    };
    std::vector<Sealing> sealings;
    for (const auto& f : kFrames) sealings.push_back({f, std::nullopt});
    // Payloads of 10 bytes need 14 of plaintext: this case pads far beyond that to 4000, the next
    // stops at exactly 14. Opening has to accept both.
    sealings.push_back({{"two layers, more padding than needed", 2, 12, 5, 10}, 4000});
    sealings.push_back({{"one layer, no padding", 1, 12, 6, 10}, 14});

    json request = {{"keys", kKeys}, {"seal", json::array()}};
    for (const auto& s : sealings) {
        json item = {{"layers", s.frame.layers},
                     {"stream", std::to_string(s.frame.stream)},
                     {"counter", s.frame.counter},
                     {"payload", hex(json_like(s.frame.payload_len))}};
        if (s.pad_to) item["pad_to"] = *s.pad_to;
        request["seal"].push_back(item);
    }
    const json answer = ask_peer(request);
    ASSERT_EQ(answer["sealed"].size(), sealings.size());
    for (size_t i = 0; i < sealings.size(); ++i) {
        const Frame& f = sealings[i].frame;
        SCOPED_TRACE(f.name);
        Bytes sealed = unhex(answer["sealed"][i].get<std::string>());
        // A forced plaintext length departs from the padding rule, so the size is compared only
        // when the peer chose the padding itself.
        if (!sealings[i].pad_to) {
            EXPECT_EQ(sealed.size(), channel_sealed_size(device_keys(f.layers), f.payload_len));
        }
        EXPECT_EQ(hex(channel_open_frame(device_keys(f.layers), f.stream, f.counter, sealed)),
                  hex(json_like(f.payload_len)));
    }
}

TEST(SealPeer, TicketProofsAgree) {
    struct Proof {
        Key psk, exporter, host, device;
    };
    // The last entry exercises wrapping and repetition: counting(255, 255) runs down 255, 254,
    // 253, and counting(0, 128) alternates 0 and 128.
    const Proof proofs[] = {
        {kPsk, kTicketSalt, kHost, kDevice},
        {kPsk, kTicketSalt, kDevice, kHost},
        {Key{}, Key{}, Key{}, Key{}},
        {counting(255, 255), counting(0, 128), counting(3, 3), counting(4, 4)},
    };
    json request = {{"proof", json::array()}};
    for (const auto& p : proofs) {
        request["proof"].push_back(
            {{"psk", hex(p.psk)}, {"exporter", hex(p.exporter)}, {"host", hex(p.host)}, {"device", hex(p.device)}});
    }
    const json answer = ask_peer(request);
    ASSERT_EQ(answer["proofs"].size(), std::size(proofs));
    for (size_t i = 0; i < std::size(proofs); ++i) {
        SCOPED_TRACE(i);
        const auto& p = proofs[i];
        EXPECT_EQ(hex(ticket_proof(p.psk, p.exporter, p.host, p.device)), answer["proofs"][i]);
        EXPECT_TRUE(
            ticket_proof_verify(p.psk, p.exporter, p.host, p.device, unhex(answer["proofs"][i].get<std::string>())));
    }
}

}  // namespace
}  // namespace vorblen::net
