/*
 * Tests sealing and opening as a pair, with device keys on one side and host keys on the other.
 * Round trips and exact sizes cover the normal path; changed frames, wrong keys and wrong counters
 * cover the tag checks. seal_raw produces valid tags around chosen plaintexts, so the length and
 * padding checks can be reached as well. open_error turns the outcome of an opening into a string
 * that the tables can compare.
 */
#include "vorblen_net/seal/channel_seal.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/hex.h"
#include "vorblen_net/crypto/aead.h"
#include "vorblen_net/net_error.h"

namespace vorblen::net {
namespace {

using test::hex;
using Key = std::array<uint8_t, 32>;

Key filled_key(uint8_t value) {
    Key out;
    out.fill(value);
    return out;
}

// Both roles get the same fillers, so a device and a host made with equal arguments can talk.
// secret feeds only the inner layer; the ticket layer uses fixed inputs, so with two layers
// another secret leaves the outer keys matching.
ChannelKeys keys_of(ChannelRole role, size_t layers, uint8_t secret = 2) {
    const Key host = filled_key(5), device = filled_key(6);
    ChannelKeys keys = derive_channel_keys_pq_v2(role, filled_key(1), filled_key(secret), host, device);
    if (layers == 2) keys = derive_channel_keys_v1(keys, role, filled_key(3), filled_key(4), host, device);
    return keys;
}

// Gives 1, 8, 15 and so on, wrapping at 256. The step of 7 is odd, so values repeat only after 256
// bytes and a shifted payload would show.
Bytes pattern(size_t n) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 7 + 1);
    return out;
}

// Takes the frame by value because opening overwrites the buffer; the caller's copy can be tried
// again.
std::string open_error(const ChannelKeys& keys, uint64_t stream, uint32_t counter, Bytes sealed) {
    try {
        channel_open_frame(keys, stream, counter, sealed);
    } catch (const NetError& error) {
        return error.text();
    }
    return "opened";
}

// Seals a plaintext of our choosing with the sender's raw keys, to reach the checks behind the tags.
Bytes seal_raw(const ChannelKeys& sender, uint64_t stream, uint32_t counter, const Bytes& plain) {
    // Built by hand in the layout channel_seal.cpp uses, stream id then counter, both big-endian.
    // Any difference would make the tags fail before the inner checks run.
    std::array<uint8_t, 12> nonce{};
    for (int i = 0; i < 8; ++i) nonce[i] = static_cast<uint8_t>(stream >> (56 - 8 * i));
    for (int i = 0; i < 4; ++i) nonce[8 + i] = static_cast<uint8_t>(counter >> (24 - 8 * i));
    Bytes out =
        crypto::aead_seal(crypto::Aead::ChaCha20Poly1305, sender.inner.send, nonce, as_bytes("vorblen/3"), plain);
    if (sender.outer) {
        out = crypto::aead_seal(crypto::Aead::Aes256Gcm, sender.outer->send, nonce, as_bytes("vorblen/3+ticket"), out);
    }
    return out;
}

TEST(ChannelSeal, SealedPayloadFillsItsFrameBucket) {
    struct Case {
        const char* name;
        size_t layers, payload_len, sealed_len;
    };
    // Each pair sits on the two sides of a bucket edge. One layer adds 4 + 16 = 20 bytes and the
    // frame header 8, so 996 fills 1024 and 997 needs 2048. Past 1 MiB the rows step by 1 MiB: 16
    // MiB plus 44 bytes goes to 17 MiB, and 17825792 - 8 = 17825784.
    const Case cases[] = {
        {"two layers, empty", 2, 0, 1016},
        {"two layers, largest in 1 KiB", 2, 980, 1016},
        {"two layers, one more", 2, 981, 2040},
        {"one layer, largest in 1 KiB", 1, 996, 1016},
        {"one layer, one more", 1, 997, 2040},
        {"two layers, 16 KiB frame full", 2, 16340, 16376},
        {"two layers, 16 KiB payload", 2, 16384, 32760},
        {"one layer, 1 MiB frame full", 1, 1048548, 1048568},
        {"one layer, past 1 MiB", 1, 1048549, 2097144},
        {"two layers, 16 MiB payload", 2, 16777216, 17825784},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ChannelKeys device = keys_of(ChannelRole::Device, c.layers), host = keys_of(ChannelRole::Host, c.layers);
        EXPECT_EQ(channel_sealed_size(device, c.payload_len), c.sealed_len);
        const Bytes payload = pattern(c.payload_len);
        // Device seals and host opens, so the round trip also needs the two roles' keys to match.
        Bytes sealed = channel_seal_frame(device, 4, 0, payload);
        EXPECT_EQ(sealed.size(), c.sealed_len);
        EXPECT_EQ(channel_open_frame(host, 4, 0, sealed), payload);
    }
}

TEST(ChannelSeal, EmptyPayloadUnderTwoLayersIs984PlainBytes) {
    const ChannelKeys device = keys_of(ChannelRole::Device, 2), host = keys_of(ChannelRole::Host, 2);
    // Every byte of the stream id and counter is different, so a swapped or little-endian nonce
    // could not open the frame below.
    const Bytes sealed = channel_seal_frame(device, 0x0102030405060708, 0x0a0b0c0d, {});
    ASSERT_EQ(sealed.size(), 1016u);
    // Peel both layers by hand: the nonce is the stream id then the counter, big-endian.
    const Bytes nonce = test::unhex("01020304050607080a0b0c0d");
    // Opens with the host's receive keys, the outer layer first, since it was put on last.
    const auto inner =
        crypto::aead_open(crypto::Aead::Aes256Gcm, host.outer->receive, nonce, as_bytes("vorblen/3+ticket"), sealed);
    ASSERT_TRUE(inner);
    const auto plain =
        crypto::aead_open(crypto::Aead::ChaCha20Poly1305, host.inner.receive, nonce, as_bytes("vorblen/3"), *inner);
    ASSERT_TRUE(plain);
    // 1016 less two 16-byte tags is 984: four length bytes of zero, then 980 bytes of padding.
    EXPECT_EQ(*plain, Bytes(984, 0));
}

TEST(ChannelSeal, EachRoleOpensWhatTheOtherSeals) {
    for (size_t layers : {1, 2}) {
        SCOPED_TRACE(layers);
        const ChannelKeys device = keys_of(ChannelRole::Device, layers), host = keys_of(ChannelRole::Host, layers);
        const Bytes request = pattern(300), answer = pattern(5000);
        // Both directions use stream 8 and counter 0, hence the same nonce; that is allowed
        // because each direction has its own key.
        Bytes up = channel_seal_frame(device, 8, 0, request);
        Bytes down = channel_seal_frame(host, 8, 0, answer);
        EXPECT_EQ(channel_open_frame(host, 8, 0, up), request);
        EXPECT_EQ(channel_open_frame(device, 8, 0, down), answer);
    }
}

TEST(ChannelSeal, OpenRefusesTamperedMisplacedOrForeignFrames) {
    // The defaults equal what the frame is sealed with: stream 4, counter 0, secret 2, opened by
    // the host. A row therefore names just what it changes.
    struct Case {
        const char* name;
        size_t sealed_layers, opening_layers;
        std::function<void(Bytes&)> tamper;
        ChannelRole opener = ChannelRole::Host;
        uint8_t opener_secret = 2;
        uint64_t stream = 4;
        uint32_t counter = 0;
    };
    const auto none = [](Bytes&) {};
    // Some rows reach a particular check. With another secret and two layers, the outer tag still
    // matches and the inner one refuses. Stream 0 with counter 4 holds the same numbers as stream
    // 4 with counter 0 but in other nonce bytes. In the one-layer padding row, size - 17 is byte
    // 999 of 1016, the last one before the tag, far beyond the 104 bytes of length and payload.
    const Case cases[] = {
        {"another stream", 2, 2, none, ChannelRole::Host, 2, 8},
        {"next counter", 2, 2, none, ChannelRole::Host, 2, 4, 1},
        {"stream id in the counter's place", 1, 1, none, ChannelRole::Host, 2, 0, 4},
        {"keys of another secret", 2, 2, none, ChannelRole::Host, 9},
        {"keys of another secret, one layer", 1, 1, none, ChannelRole::Host, 9},
        {"keys of the same role", 2, 2, none, ChannelRole::Device},
        {"keys of the same role, one layer", 1, 1, none, ChannelRole::Device},
        {"one layer opened with two", 1, 2, none},
        {"two layers opened with one", 2, 1, none},
        {"first bit flipped", 2, 2, [](Bytes& b) { b[0] ^= 1; }},
        {"middle bit flipped", 2, 2, [](Bytes& b) { b[b.size() / 2] ^= 0x10; }},
        {"outer tag bit flipped", 2, 2, [](Bytes& b) { b.back() ^= 0x80; }},
        {"inner tag bit flipped, one layer", 1, 1, [](Bytes& b) { b.back() ^= 0x80; }},
        {"padding bit flipped, one layer", 1, 1, [](Bytes& b) { b[b.size() - 17] ^= 1; }},
        {"last byte cut", 2, 2, [](Bytes& b) { b.pop_back(); }},
        {"outer tag cut", 2, 2, [](Bytes& b) { b.erase(b.end() - 16, b.end()); }},
        {"byte appended", 2, 2, [](Bytes& b) { b.push_back(0); }},
    };
    // Shows first that the unchanged frame opens, so each refusal below comes from the row's own
    // change.
    EXPECT_EQ(open_error(keys_of(ChannelRole::Host, 2), 4, 0,
                         channel_seal_frame(keys_of(ChannelRole::Device, 2), 4, 0, pattern(100))),
              "opened")
        << "the untouched frame";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ChannelKeys sender = keys_of(ChannelRole::Device, c.sealed_layers);
        Bytes sealed = channel_seal_frame(sender, 4, 0, pattern(100));
        // Changes the sealed bytes, tags included, before the opener sees them; rows that test
        // keys or nonces pass none.
        c.tamper(sealed);
        const ChannelKeys opener = keys_of(c.opener, c.opening_layers, c.opener_secret);
        EXPECT_EQ(open_error(opener, c.stream, c.counter, sealed), "protocol:");
    }
}

TEST(ChannelSeal, ReplayedOrReorderedFramesDoNotOpen) {
    const ChannelKeys device = keys_of(ChannelRole::Device, 2), host = keys_of(ChannelRole::Host, 2);
    Bytes frames[3];
    // Payloads of 10, 11 and 12 bytes tell the three frames apart, each sealed under its own index
    // as counter.
    for (uint32_t i = 0; i < 3; ++i) frames[i] = channel_seal_frame(device, 0, i, pattern(10 + i));
    // The receiver opens each frame with its own next counter, as the stream does.
    Bytes copy = frames[0];
    EXPECT_EQ(channel_open_frame(host, 0, 0, copy), pattern(10));
    // frames[0] is still intact, as the opening above worked on a copy. It was sealed with counter
    // 0, so the nonce for counter 1 does not fit.
    EXPECT_EQ(open_error(host, 0, 1, frames[0]), "protocol:") << "frame 0 replayed";
    EXPECT_EQ(open_error(host, 0, 1, frames[2]), "protocol:") << "frame 2 before frame 1";
    // The refused tries leave no state behind, so frame 1 still opens with counter 1.
    copy = frames[1];
    EXPECT_EQ(channel_open_frame(host, 0, 1, copy), pattern(11));
    copy = frames[2];
    EXPECT_EQ(channel_open_frame(host, 0, 2, copy), pattern(12));
}

// Reaches the length and padding checks behind valid tags.
TEST(ChannelSeal, OpenChecksTheLengthAndPaddingInside) {
    struct Case {
        const char* name;
        Bytes plain;
        std::string result;  // hex payload, or the error
    };
    // Writes the claimed length as given, whatever the size of rest, so a row can state a false
    // one.
    const auto with_length = [](uint32_t length, Bytes rest) {
        Bytes plain = {static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                       static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
        plain.insert(plain.end(), rest.begin(), rest.end());
        return plain;
    };
    Bytes bad_padding = with_length(3, Bytes(980, 0));
    // Byte 507: 4 of length, 3 of payload, then 500 into the padding. Together with the changed
    // last byte below, it shows that the check covers the padding up to its end.
    bad_padding[4 + 3 + 500] = 1;
    Bytes last_padding_byte = with_length(3, Bytes(980, 0));
    last_padding_byte.back() = 0x80;
    // Rows that open give the payload in hex: 5000 zero bytes with length 2 give "0000", the rest
    // being padding. A length of 4 before 3 bytes is refused, as is 0xffffffff before 100, which
    // must not wrap in the comparison.
    const Case cases[] = {
        {"empty plaintext", {}, "protocol:"},
        {"three bytes", {0, 0, 0}, "protocol:"},
        {"length only", with_length(0, {}), ""},
        {"no padding at all", with_length(3, {0xaa, 0xbb, 0xcc}), "aabbcc"},
        {"more padding than the rule gives", with_length(2, Bytes(5000, 0)), "0000"},
        {"length one past the rest", with_length(4, {1, 2, 3}), "protocol:"},
        {"largest length", with_length(0xffffffff, Bytes(100, 0)), "protocol:"},
        {"non-zero padding byte", bad_padding, "protocol:"},
        {"last padding byte non-zero", last_padding_byte, "protocol:"},
    };
    for (size_t layers : {1, 2}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (layers == 1 ? ", one layer" : ", two layers"));
            const ChannelKeys host = keys_of(ChannelRole::Host, layers);
            Bytes sealed = seal_raw(keys_of(ChannelRole::Device, layers), 12, 3, c.plain);
            // One expected string serves both outcomes: a payload where an error is due, or an
            // error where a payload is due, fails the comparison.
            try {
                EXPECT_EQ(hex(channel_open_frame(host, 12, 3, sealed)), c.result);
            } catch (const NetError& error) {
                EXPECT_EQ(error.text(), c.result);
            }
        }
    }
}

TEST(ChannelSeal, OpenRefusesPayloadsTooShortForTheirLayers) {
    const ChannelKeys device = keys_of(ChannelRole::Device, 2);
    for (size_t layers : {1, 2}) {
        const ChannelKeys host = keys_of(ChannelRole::Host, layers);
        // The smallest layouts are 16 + 4 = 20 bytes for one layer and 32 + 4 = 36 for two. The
        // sizes lie around the tag and length boundaries; those long enough for the size checks
        // are refused by the tag.
        for (size_t size : {0, 1, 15, 16, 17, 19, 20, 31, 32, 35}) {
            SCOPED_TRACE(std::to_string(layers) + " layers, " + std::to_string(size) + " bytes");
            EXPECT_EQ(open_error(host, 0, 0, pattern(size)), "protocol:");
        }
    }
    // Valid outer tag around less than an inner tag.
    ChannelKeys outer_only = device;
    // Twelve zero bytes are the nonce of stream 0, counter 0. The outer layer opens and leaves 15
    // bytes, one fewer than an inner tag needs, so the second size check has to refuse.
    Bytes short_inner = crypto::aead_seal(crypto::Aead::Aes256Gcm, outer_only.outer->send, Bytes(12, 0),
                                          as_bytes("vorblen/3+ticket"), Bytes(15, 0));
    EXPECT_EQ(open_error(keys_of(ChannelRole::Host, 2), 0, 0, short_inner), "protocol:");
}

TEST(ChannelSeal, RefusesPayloadsNoFrameCanCarry) {
    // A frame announces its size in a u32: its largest bucket is 4095 MiB.
    constexpr size_t kLargestBucket = size_t{4095} << 20;
    for (size_t layers : {1, 2}) {
        SCOPED_TRACE(layers);
        const ChannelKeys keys = keys_of(ChannelRole::Device, layers);
        // Takes off the 8-byte header, the 4-byte length and a tag per layer: with two layers,
        // 4293918720 - 44 = 4293918676.
        const size_t largest = kLargestBucket - 8 - 4 - 16 * layers;
        EXPECT_EQ(channel_sealed_size(keys, largest), kLargestBucket - 8);
        // Beyond the first size past the edge, 2^32 would become 0 if cut to a u32, and the size_t
        // maximum would wrap if the overhead were added to it.
        for (size_t size : {largest + 1, size_t{1} << 32, std::numeric_limits<size_t>::max()}) {
            try {
                channel_sealed_size(keys, size);
                ADD_FAILURE() << size << " accepted";
            } catch (const NetError& error) {
                EXPECT_EQ(error.text(), "protocol:");
            }
        }
    }
}

TEST(ChannelSeal, SealsInPlaceIntoTheCallersBuffer) {
    const ChannelKeys device = keys_of(ChannelRole::Device, 2), host = keys_of(ChannelRole::Host, 2);
    const Bytes payload = pattern(700);
    // The payload already sits where the plaintext wants it, as a frame writer may build it.
    Bytes buffer(channel_sealed_size(device, payload.size()), 0xee);
    std::memcpy(buffer.data() + 4, payload.data(), payload.size());
    // Payload and output overlap here, and the copy lands on itself. The 0xee bytes left behind
    // the payload must be turned into zero padding, or the opening below would refuse the frame.
    channel_seal_frame(device, 16, 2, ByteView(buffer).subspan(4, payload.size()), buffer);
    EXPECT_EQ(channel_open_frame(host, 16, 2, buffer), payload);

    Bytes wrong(buffer.size() - 1);
    // A buffer one byte short is the caller's mistake, so it gives std::invalid_argument and not a
    // NetError.
    EXPECT_THROW(channel_seal_frame(device, 16, 3, payload, wrong), std::invalid_argument);
}

TEST(ChannelSeal, SealedPaddedLenIsTheTwoLayerSealedSize) {
    struct Case {
        uint64_t max_payload, limit;
    };
    // 980 and 981 lie on the two sides of the first bucket edge. 48 MiB plus 44 bytes of overhead
    // and header goes to 49 MiB, and 51380224 - 8 = 51380216.
    const Case cases[] = {
        {0, 1016}, {980, 1016}, {981, 2040}, {4096, 8184}, {16384, 32760}, {16777216, 17825784}, {50331648, 51380216},
    };
    const ChannelKeys two = keys_of(ChannelRole::Device, 2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.max_payload);
        EXPECT_EQ(sealed_padded_len(c.max_payload), c.limit);
        // Ties the reader's limit to the sender's size, so the two can't drift apart.
        EXPECT_EQ(sealed_padded_len(c.max_payload), channel_sealed_size(two, c.max_payload));
    }
    // The maximum less 35 is the first value for which adding the 36 bytes of two layers would
    // wrap, to 0.
    for (uint64_t max : {std::numeric_limits<uint64_t>::max() - 35, std::numeric_limits<uint64_t>::max()}) {
        SCOPED_TRACE(max);
        EXPECT_THROW(sealed_padded_len(max), NetError);
    }
}

}  // namespace
}  // namespace vorblen::net
