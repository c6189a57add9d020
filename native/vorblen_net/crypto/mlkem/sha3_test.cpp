/*
 * Pins the four hash functions to fixed vectors and checks Shake128Reader against a single long
 * shake128 output. The reader must return the same bytes whatever its first squeeze and read
 * sizes, so each case compares every read with the matching range of that output.
 */
#include "vorblen_net/crypto/mlkem/sha3.h"

#include <gtest/gtest.h>

#include "tests/support/hex.h"

namespace vorblen::net::crypto {
namespace {

using test::hex;

// Expected values were computed with node:crypto.
TEST(Sha3, KnownAnswers) {
    std::array<uint8_t, 32> empty_256, abc_256;
    sha3_256({}, empty_256);
    // "abc" is cut differently here and in the SHA3-512 call, so the values hold only if the parts
    // are hashed as one joined input.
    sha3_256({as_bytes("a"), as_bytes("bc")}, abc_256);
    std::array<uint8_t, 64> abc_512;
    sha3_512({as_bytes("ab"), as_bytes("c")}, abc_512);
    Bytes shake128_empty(32), shake256_abc(64);
    shake128({}, shake128_empty);
    shake256({as_bytes("abc")}, shake256_abc);

    struct Case {
        const char* name;
        std::string got;
        const char* want;
    };
    const Case cases[] = {
        {"sha3-256 of nothing", hex(empty_256), "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a"},
        {"sha3-256 in parts", hex(abc_256), "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"},
        {"sha3-512 in parts", hex(abc_512),
         "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e10e116e9192af3c91a7ec57647e3934057340b4cf408d"
         "5a56592f8274eec53f0"},
        {"shake128 of nothing", hex(shake128_empty),
         "7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26"},
        {"shake256", hex(shake256_abc),
         "483366601360a8771c6863080cc4114d8db44530f8f1e1ee4f94ea37e78b5739d5a15bef186a5386c75744c0527e1faa9f8726e462a12"
         "a4feb06bd8801e751e4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.got, c.want);
    }
}

// Reads that run past what was squeezed must continue the same stream, however short the first
// squeeze was and however the reads are cut.
TEST(Shake128Reader, ContinuesTheStreamPastTheFirstSqueeze) {
    const Bytes input = {'r', 'h', 'o', 0, 1};
    // As long as the largest total that a case reads, 1000 + 1000.
    Bytes whole(2000);
    shake128({input}, whole);

    struct Case {
        const char* name;
        size_t first_squeeze;
        std::vector<size_t> reads;
    };
    // With 168 bytes squeezed, the second read of 100 finds 68 left and grows the output to
    // max(336, 200) = 336; the read of 1000 then needs 1200. In the last case no read squeezes
    // again.
    const Case cases[] = {
        {"one byte squeezed, reads of three", 1, std::vector<size_t>(600, 3)},
        {"a read across the block end", 168, {100, 100, 1000, 1}},
        {"a read longer than twice the squeeze", 504, {3, 1500, 3}},
        {"everything in the first squeeze", 2000, {1000, 1000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Shake128Reader reader(input, c.first_squeeze);
        size_t offset = 0;
        for (size_t n : c.reads) {
            const ByteView got = reader.read(n);
            ASSERT_EQ(got.size(), n);
            // Compared before the next read, which may move the buffer that got points into.
            ASSERT_EQ(hex(got), hex(ByteView(whole).subspan(offset, n))) << "at " << offset;
            offset += n;
        }
    }
}

}  // namespace
}  // namespace vorblen::net::crypto
