/*
 * Checks the sealing and opening of a single datagram from both sides. Blocks built by hand and
 * sealed with the plain AEAD call fix the wire layout and reach the checks behind the tag;
 * datagrams made by the sealer are opened again under chosen minutes, sizes and damage. A
 * predictable random source makes nonce and padding known in advance, so sizes and bytes compare
 * exactly. No state passes from one test to the next.
 */
#include "vorblen_net/remote/veil/veil_datagram.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/error_text.h"
#include "tests/support/hex.h"
#include "vorblen_net/crypto/aead.h"
#include "vorblen_net/net_error.h"
#include "vorblen_net/remote/veil/testing/veil_testing.h"

namespace vorblen::net {
namespace {

using test::counting_random;
using test::hex;
using test::secret_of;

// Byte i is 7i + 1 modulo 256: 1, 8, 15 and so on. As 7 is odd, the values repeat only after 256
// bytes, so a payload shifted by a few bytes does not compare equal.
Bytes datagram_pattern(size_t length) {
    Bytes out(length);
    for (size_t i = 0; i < length; ++i) out[i] = static_cast<uint8_t>(i * 7 + 1);
    return out;
}

// A datagram built by hand from a plaintext block, for layouts the sealer never makes.
Bytes seal_block(const RemoteKey& key, ByteView block, std::string_view aad = kVeilAssociatedData) {
    const Bytes nonce(kVeilNonceSize, 0x42);
    return concat({nonce, crypto::aead_seal(crypto::Aead::ChaCha20Poly1305, key, nonce, as_bytes(aad), block)});
}

// The length field is given apart from the payload, so that a case can make the two disagree. Both
// numbers go high byte first: 100 and 0x1234 become 00 64 12 34.
Bytes block_of(size_t length_field, uint16_t minute, ByteView payload, ByteView padding) {
    const uint8_t header[] = {static_cast<uint8_t>(length_field >> 8), static_cast<uint8_t>(length_field),
                              static_cast<uint8_t>(minute >> 8), static_cast<uint8_t>(minute)};
    return concat({header, payload, padding});
}

std::optional<Bytes> open(const RemoteKey& key, ByteView datagram, uint16_t now) {
    VeilPlaintext plaintext;
    const auto opened = veil_open_datagram(key, datagram, now, plaintext);
    if (!opened) return std::nullopt;
    // The payload is a view into the local plaintext array, so it is copied out before that array
    // goes.
    return Bytes(opened->payload.begin(), opened->payload.end());
}

using test::error_text;

TEST(VeilDatagram, LayoutIsNonceThenSealedBlockUnderTheVeilLabel) {
    const RemoteKey key = secret_of(7);
    const Bytes payload = datagram_pattern(100);
    const Bytes sealed = veil_seal_datagram(key, payload, 0x1234, counting_random(0x45));
    // The first draw: counter 1 in bytes 0 to 7, then the fill; its 13th byte 0x45 gives 5 padding bytes.
    const Bytes nonce = {0, 0, 0, 0, 0, 0, 0, 1, 0x45, 0x45, 0x45, 0x45};
    const Bytes block = block_of(100, 0x1234, payload, Bytes(5, 0));
    // The label is spelled out here instead of taken from kVeilAssociatedData, so that a change of
    // the constant, which would break the wire format, fails this test.
    const Bytes expected = concat(
        {nonce, crypto::aead_seal(crypto::Aead::ChaCha20Poly1305, key, nonce, as_bytes("vorblen/veil/v2"), block)});
    EXPECT_EQ(hex(sealed), hex(expected));
    EXPECT_EQ(sealed.size(), payload.size() + 5 + 32);
}

TEST(VeilDatagram, MinuteStampOpensWithinFiveMinutesEitherSideOfTheWrap) {
    struct Case {
        const char* name;
        uint16_t stamp;
        uint16_t now;
        bool opens;
    };
    // Distance is counted the short way round the 65536 stamps: from 65533 to 2 is 3 + 2 = 5 and
    // opens, from 65533 to 3 is 6 and does not.
    const Case cases[] = {
        {"same minute", 100, 100, true},
        {"receiver 5 behind", 100, 95, true},
        {"receiver 6 behind", 100, 94, false},
        {"receiver 5 ahead", 100, 105, true},
        {"receiver 6 ahead", 100, 106, false},
        {"stamp before the wrap, receiver after", 65533, 2, true},
        {"stamp before the wrap, receiver 6 after", 65533, 3, false},
        {"stamp after the wrap, receiver before", 2, 65533, true},
        {"stamp after the wrap, receiver 6 before", 3, 65533, false},
        {"stamp 0, receiver at 65531", 0, 65531, true},
        {"stamp 0, receiver at 65530", 0, 65530, false},
        {"half the circle away", 0, 32768, false},
    };
    const RemoteKey key = secret_of(9);
    const Bytes payload = datagram_pattern(40);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes sealed = veil_seal_datagram(key, payload, c.stamp, counting_random(0));
        const auto opened = open(key, sealed, c.now);
        EXPECT_EQ(opened.has_value(), c.opens);
        if (opened) {
            EXPECT_EQ(*opened, payload);
        }
        // open() drops the stamp, so the opener is called once more to see that it reports the
        // sender's minute and not the receiver's.
        VeilPlaintext plaintext;
        if (const auto detail = veil_open_datagram(key, sealed, c.now, plaintext)) {
            EXPECT_EQ(detail->minute, c.stamp);
        }
    }
}

TEST(VeilDatagram, MinuteIsUnixMinutesModulo65536AndZeroBefore1970) {
    struct Case {
        int64_t seconds;
        uint16_t minute;
    };
    // -86400 seconds divide to -1440 minutes, which a bare cast would turn into 64096; the
    // expected 0 needs a clamp. 65535 * 60 + 59 is the last second before the stamp wraps to 0.
    const Case cases[] = {
        {-1, 0},
        {-86400, 0},
        {0, 0},
        {59, 0},
        {60, 1},
        {65535 * 60 + 59, 65535},
        {65536 * 60, 0},
        {1'700'000'000, static_cast<uint16_t>((1'700'000'000 / 60) % 65536)},
        {INT64_MAX, static_cast<uint16_t>((INT64_MAX / 60) % 65536)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(veil_minute(c.seconds), c.minute);
    }
}

TEST(VeilDatagram, ReceiverTakesOnly32To1500Bytes) {
    const RemoteKey key = secret_of(3);
    struct Case {
        const char* name;
        size_t payload;
        size_t wire;
        bool opens;
    };
    // Payloads over 1000 bytes get no padding, so these sizes are exact.
    const Case cases[] = {
        {"largest accepted", 1468, 1500, true},
        {"one byte over", 1469, 1501, false},
        {"far over", 4000, 4032, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The sealer itself has no 1500-byte limit, so it can make the oversized datagrams. A draw
        // of 0xFF would give 63 padding bytes if padding were applied, which the exact size check
        // would notice.
        const Bytes sealed = veil_seal_datagram(key, datagram_pattern(c.payload), 10, counting_random(0xFF));
        ASSERT_EQ(sealed.size(), c.wire);
        EXPECT_EQ(open(key, sealed, 10).has_value(), c.opens);
    }

    const Bytes empty = veil_seal_datagram(key, {}, 10, counting_random(0));
    ASSERT_EQ(empty.size(), 32u) << "no payload and a padding draw of 0";
    const auto opened = open(key, empty, 10);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->empty());
    EXPECT_FALSE(open(key, ByteView(empty).first(31), 10)) << "truncated by one byte";
    EXPECT_FALSE(open(key, {}, 10));
}

TEST(VeilDatagram, ShortPayloadsArePaddedFromTheThirteenthRandomByte) {
    struct Case {
        size_t payload;
        uint8_t draw;
        size_t padding;
    };
    // Only the low six bits of the draw count: 0xFF gives 63, 0x40 gives 0, 0x81 gives 1. The
    // limit is inclusive: 1000 bytes are padded, 1001 are not.
    const Case cases[] = {
        {0, 0x00, 0},    {0, 0x3F, 63},   {1000, 0xFF, 63}, {1000, 0x40, 0},
        {1000, 0x81, 1}, {1001, 0xFF, 0}, {1420, 0x3F, 0},  {65535, 0xFF, 0},
    };
    const RemoteKey key = secret_of(4);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.payload) + " bytes, draw " + std::to_string(c.draw));
        const Bytes sealed = veil_seal_datagram(key, datagram_pattern(c.payload), 0, counting_random(c.draw));
        EXPECT_EQ(sealed.size(), c.payload + c.padding + kVeilOverhead);
        if (sealed.size() <= kVeilMaxDatagramSize) {
            EXPECT_EQ(open(key, sealed, 0), datagram_pattern(c.payload));
        }
    }
}

TEST(VeilDatagram, AuthenticBlocksOfTheWrongLayoutAreDropped) {
    const RemoteKey key = secret_of(5);
    const Bytes payload = datagram_pattern(20);
    struct Case {
        const char* name;
        Bytes datagram;
        bool opens;
    };
    // With 20 payload bytes and 8 of padding, 28 is the largest length the block can hold. A
    // nonzero byte is tried at each end of the padding, so a check that starts late or stops short
    // fails.
    Bytes zeros(8, 0);
    Bytes last_nonzero = zeros;
    last_nonzero.back() = 1;
    Bytes first_nonzero = zeros;
    first_nonzero.front() = 0x80;
    const Case cases[] = {
        {"well formed", seal_block(key, block_of(20, 7, payload, zeros)), true},
        {"length takes the whole block", seal_block(key, block_of(28, 7, payload, zeros)), true},
        {"length one past the block", seal_block(key, block_of(29, 7, payload, zeros)), false},
        {"length field at its largest", seal_block(key, block_of(65535, 7, payload, zeros)), false},
        {"last padding byte not zero", seal_block(key, block_of(20, 7, payload, last_nonzero)), false},
        {"first padding byte not zero", seal_block(key, block_of(20, 7, payload, first_nonzero)), false},
        {"block shorter than its header: 31 bytes", seal_block(key, Bytes(3, 0)), false},
        {"another associated data", seal_block(key, block_of(20, 7, payload, zeros), "vorblen/veil/v1"), false},
        {"another key", seal_block(secret_of(6), block_of(20, 7, payload, zeros)), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(open(key, c.datagram, 7).has_value(), c.opens);
    }
    const auto whole = open(key, cases[1].datagram, 7);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->size(), 28u) << "the zero bytes are then part of the payload";
}

TEST(VeilDatagram, AnyFlippedBitIsDropped) {
    const RemoteKey key = secret_of(8);
    const Bytes sealed = veil_seal_datagram(key, datagram_pattern(60), 3, counting_random(0x07));
    // 60 payload bytes and a draw of 7 make 99 bytes: nonce 0 to 11, sealed block 12 to 82, tag 83
    // to 98. The loop flips the lowest bit of each byte in turn, so all three parts are covered.
    for (size_t i = 0; i < sealed.size(); ++i) {
        Bytes tampered = sealed;
        tampered[i] ^= 0x01;
        EXPECT_FALSE(open(key, tampered, 3)) << "byte " << i;
    }
}

TEST(VeilDatagram, SealFailuresAreIoErrors) {
    const RemoteKey key = secret_of(1);
    EXPECT_EQ(error_text([&] { veil_seal_datagram(key, Bytes(65536, 0), 0, counting_random(0)); }),
              "io:datagram too large");
    EXPECT_EQ(error_text([&] { veil_seal_datagram(key, Bytes(65535, 0), 0, counting_random(0)); }), "no error");
    // The source's own error must not come out as it is: the caller sees kind io with the detail
    // random.
    const VeilRandom broken = [](MutableByteView) { throw NetError("random"); };
    EXPECT_EQ(error_text([&] { veil_seal_datagram(key, datagram_pattern(10), 0, broken); }), "io:random");
}

}  // namespace
}  // namespace vorblen::net
