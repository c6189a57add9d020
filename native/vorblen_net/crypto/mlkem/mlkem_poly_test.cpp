/*
 * Checks the polynomial arithmetic below ML-KEM against slow formulas that are easy to verify by
 * eye. Rounding and reduction are compared with plain division, the NTT product with schoolbook
 * multiplication, and the byte encoding with its own inverse and with hand-made bytes. The inputs
 * are fixed, so a failure repeats on every run.
 */
#include "vorblen_net/crypto/mlkem/mlkem_poly.h"

#include <cstdint>

#include <gtest/gtest.h>

namespace vorblen::net::crypto::mlkem {
namespace {

// Deterministic coefficients spread over [0, q).
Poly pseudo_random_poly(uint32_t seed) {
    Poly f;
    uint32_t state = seed;
    for (auto& c : f) {
        // The state wraps mod 2^32. The shift drops the lowest bits, which repeat after short
        // periods in such a generator.
        state = state * 1664525u + 1013904223u;
        c = static_cast<uint16_t>((state >> 8) % kQ);
    }
    return f;
}

// The branch-free arithmetic against the textbook formulas, over every input that can occur.
TEST(MlKemPoly, ArithmeticMatchesExactRounding) {
    for (int d : {1, 4, 5, 10, 11}) {
        SCOPED_TRACE(d);
        const uint32_t two_d = 1u << d;
        for (uint32_t x = 0; x < kQ; ++x) {
            // round(2^d x / q) = floor((2^(d+1) x + q) / 2q)
            const uint32_t want = ((2 * two_d * x + kQ) / (2 * kQ)) % two_d;
            // The final modulus matters near q: for x = 3328 and d = 1 the rounded value is 16641
            // / 6658 = 2, which wraps to 0.
            ASSERT_EQ(compress(static_cast<uint16_t>(x), d), want) << "compress " << x;
        }
        for (uint32_t y = 0; y < two_d; ++y) {
            const uint32_t want = (2 * kQ * y + two_d) / (2 * two_d);
            ASSERT_EQ(decompress(static_cast<uint16_t>(y), d), want) << "decompress " << y;
        }
    }
    // Multiples of q and their neighbours are where an estimated quotient that is one too small
    // would show. The largest values test the top of the 32-bit range.
    const uint32_t edges[] = {0,       1,           kQ - 1,      kQ,          2 * kQ - 1, 2 * kQ,
                              kQ * kQ, 2 * kQ * kQ, 0x7fffffffu, 0xfffffff0u, 0xffffffffu};
    for (uint32_t x : edges) EXPECT_EQ(reduce(x), x % kQ) << x;
    // The counter has 64 bits because a 32-bit one could never pass the limit. As 65535 * 65537 =
    // 2^32 - 1, the last value tested is the limit itself.
    for (uint64_t x = 0; x <= 0xffffffffu; x += 65537) {
        ASSERT_EQ(reduce(static_cast<uint32_t>(x)), x % kQ) << x;
    }
}

// The NTT route must give the product in Z_q[X]/(X^256 + 1) that schoolbook multiplication gives.
TEST(MlKemPoly, NttProductIsTheNegacyclicProduct) {
    for (uint32_t seed : {1u, 2u, 99u}) {
        SCOPED_TRACE(seed);
        const Poly f = pseudo_random_poly(seed);
        const Poly g = pseudo_random_poly(seed + 1000);
        Poly want{};
        for (int i = 0; i < kN; ++i) {
            for (int j = 0; j < kN; ++j) {
                const uint32_t product = uint32_t{f[i]} * g[j] % kQ;
                // Exponents from 256 up fold back with a minus sign: i = 200 and j = 100 subtract
                // their product from coefficient 44.
                const int k = (i + j) % kN;
                const bool wraps = i + j >= kN;  // X^256 = -1
                want[k] = static_cast<uint16_t>((want[k] + (wraps ? kQ - product : product)) % kQ);
            }
        }

        // h must start at zero because the multiplication adds to it.
        Poly f_hat = f, g_hat = g, h{};
        ntt(f_hat);
        ntt(g_hat);
        multiply_ntts_add(f_hat, g_hat, h);
        inverse_ntt(h);
        EXPECT_EQ(h, want);

        inverse_ntt(f_hat);
        EXPECT_EQ(f_hat, f) << "inverse of the transform";
    }
}

TEST(MlKemPoly, ByteEncodingRoundTrips) {
    for (int d : {1, 5, 11, 12}) {
        SCOPED_TRACE(d);
        Poly f = pseudo_random_poly(7);
        if (d < 12) {
            for (auto& c : f) c = static_cast<uint16_t>(c & ((1u << d) - 1));
        }
        // Forces the largest value into the first slot. For d = 12 that is q - 1, since decoding
        // reduces larger values and they would not come back unchanged.
        f[0] = static_cast<uint16_t>(d == 12 ? kQ - 1 : (1u << d) - 1);
        Bytes encoded(32 * d);
        byte_encode(f, d, encoded);
        Poly decoded{};
        byte_decode(encoded, d, decoded);
        EXPECT_EQ(decoded, f);
    }
}

// Twelve-bit values from q up fail the range check, and decode to their residue.
TEST(MlKemPoly, TwelveBitValuesFromQUpAreCaught) {
    struct Case {
        const char* name;
        uint8_t b0, b1, b2;  // two values: b0 | (b1 & 15) << 8 and b1 >> 4 | b2 << 4
        bool below;
        uint16_t first, second;  // as decoded
    };
    // In the first row 0x00 and 0x0d form 0xd00 = 3328, and 0xd0 << 4 gives the same. A value of
    // 4095 decodes to 4095 - 3329 = 766.
    const Case cases[] = {
        {"both q - 1", 0x00, 0x0d, 0xd0, true, 3328, 3328},
        {"first q", 0x01, 0x0d, 0x00, false, 0, 0},
        {"second q", 0x00, 0x10, 0xd0, false, 0, 0},
        {"first 4095", 0xff, 0x0f, 0x00, false, 4095 - kQ, 0},
        {"second 4095", 0x00, 0xf0, 0xff, false, 0, 4095 - kQ},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes raw(384, 0);
        // Bytes 381 to 383 hold coefficients 254 and 255, so a check that ended early would miss
        // them. The zeros before them are all in range.
        raw[381] = c.b0;  // the last two values of the polynomial
        raw[382] = c.b1;
        raw[383] = c.b2;
        EXPECT_EQ(all_below_q(raw), c.below);
        Poly decoded{};
        byte_decode(raw, 12, decoded);
        EXPECT_EQ(decoded[254], c.first);
        EXPECT_EQ(decoded[255], c.second);
    }
}

}  // namespace
}  // namespace vorblen::net::crypto::mlkem
