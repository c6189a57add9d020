#include "vorblen_net/crypto/mlkem/mlkem_poly.h"

#include <cstddef>

#include "vorblen_net/crypto/mlkem/sha3.h"

namespace vorblen::net::crypto::mlkem {
namespace {

constexpr uint32_t kZeta = 17;          // primitive 256th root of unity mod q
constexpr uint32_t kInverse128 = 3303;  // 128^-1 mod q, undoes the scaling of the inverse NTT
constexpr size_t kSampleBlock = 168;    // SHAKE128 rate
// Three blocks give 336 candidates for 256 coefficients; about one polynomial in 120 needs more,
// and the reader then squeezes again.
constexpr size_t kFirstSqueeze = 3 * kSampleBlock;

constexpr uint32_t bit_reverse7(uint32_t i) {
    uint32_t r = 0;
    for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
    return r;
}

constexpr uint32_t power_mod_q(uint32_t base, uint32_t exponent) {
    uint32_t r = 1;
    for (uint32_t e = 0; e < exponent; ++e) r = r * base % kQ;
    return r;
}

// zeta^BitRev7(i), the twiddle factors of the NTT.
constexpr auto kZetas = [] {
    std::array<uint16_t, 128> z{};
    for (uint32_t i = 0; i < 128; ++i) z[i] = static_cast<uint16_t>(power_mod_q(kZeta, bit_reverse7(i)));
    return z;
}();

// zeta^(2 BitRev7(i) + 1), the moduli of the 128 degree-one factors that products are taken in.
constexpr auto kGammas = [] {
    std::array<uint16_t, 128> g{};
    for (uint32_t i = 0; i < 128; ++i) g[i] = static_cast<uint16_t>(power_mod_q(kZeta, 2 * bit_reverse7(i) + 1));
    return g;
}();

// r - q when r >= q, for r < 2q.
inline uint16_t subtract_q_if_needed(uint32_t r) {
    const uint32_t s = r - kQ;
    const uint32_t mask = 0u - value_barrier(s >> 31);  // all ones when r < q
    return static_cast<uint16_t>(s + (mask & kQ));
}

// floor(v / q) for v < 2^23 by multiply and shift: a divide instruction may take time that
// depends on its operands. Exact because 2^36 / q > 2^23.
inline uint32_t divide_by_q(uint32_t v) {
    constexpr uint64_t kMultiplier = ((uint64_t{1} << 36) + kQ - 1) / kQ;
    return static_cast<uint32_t>((v * kMultiplier) >> 36);
}

}  // namespace

uint16_t reduce(uint32_t x) {
    // Barrett: the estimate floor(x * floor(2^32 / q) / 2^32) is floor(x / q) or one less.
    constexpr uint64_t kMultiplier = (uint64_t{1} << 32) / kQ;
    const auto estimate = static_cast<uint32_t>((x * kMultiplier) >> 32);
    return subtract_q_if_needed(x - estimate * kQ);
}

uint16_t compress(uint16_t x, int d) {
    // round(a / q) == floor((a + (q - 1) / 2) / q) for odd q; there are no ties.
    return static_cast<uint16_t>(divide_by_q((uint32_t{x} << d) + kQ / 2) & ((1u << d) - 1));
}

uint16_t decompress(uint16_t y, int d) {
    return static_cast<uint16_t>((uint32_t{y} * kQ + (1u << (d - 1))) >> d);
}

void compress(Poly& f, int d) {
    for (auto& c : f) c = compress(c, d);
}

void decompress(Poly& f, int d) {
    for (auto& c : f) c = decompress(c, d);
}

void add(Poly& f, const Poly& g) {
    for (int i = 0; i < kN; ++i) f[i] = subtract_q_if_needed(uint32_t{f[i]} + g[i]);
}

void subtract(Poly& f, const Poly& g) {
    for (int i = 0; i < kN; ++i) f[i] = subtract_q_if_needed(uint32_t{f[i]} + kQ - g[i]);
}

void ntt(Poly& f) {
    size_t k = 1;
    for (int len = 128; len >= 2; len /= 2) {
        for (int start = 0; start < kN; start += 2 * len) {
            const uint32_t zeta = kZetas[k++];
            for (int j = start; j < start + len; ++j) {
                const uint16_t t = reduce(zeta * f[j + len]);
                f[j + len] = subtract_q_if_needed(uint32_t{f[j]} + kQ - t);
                f[j] = subtract_q_if_needed(uint32_t{f[j]} + t);
            }
        }
    }
}

void inverse_ntt(Poly& f) {
    size_t k = 127;
    for (int len = 2; len <= 128; len *= 2) {
        for (int start = 0; start < kN; start += 2 * len) {
            const uint32_t zeta = kZetas[k--];
            for (int j = start; j < start + len; ++j) {
                const uint16_t t = f[j];
                f[j] = subtract_q_if_needed(uint32_t{t} + f[j + len]);
                f[j + len] = reduce(zeta * (uint32_t{f[j + len]} + kQ - t));
            }
        }
    }
    for (auto& c : f) c = reduce(uint32_t{c} * kInverse128);
}

void multiply_ntts_add(const Poly& f, const Poly& g, Poly& h) {
    for (int i = 0; i < kN / 2; ++i) {
        const uint32_t a0 = f[2 * i], a1 = f[2 * i + 1];
        const uint32_t b0 = g[2 * i], b1 = g[2 * i + 1];
        const uint16_t c0 = reduce(a0 * b0 + uint32_t{reduce(a1 * b1)} * kGammas[i]);
        const uint16_t c1 = reduce(a0 * b1 + a1 * b0);
        h[2 * i] = subtract_q_if_needed(uint32_t{h[2 * i]} + c0);
        h[2 * i + 1] = subtract_q_if_needed(uint32_t{h[2 * i + 1]} + c1);
    }
}

void byte_encode(const Poly& f, int d, MutableByteView out) {
    uint32_t pending = 0;
    int bits = 0;
    size_t o = 0;
    for (int i = 0; i < kN; ++i) {
        pending |= uint32_t{f[i]} << bits;
        bits += d;
        for (; bits >= 8; bits -= 8, pending >>= 8) out[o++] = static_cast<uint8_t>(pending);
    }
}

void byte_decode(ByteView in, int d, Poly& f) {
    const uint32_t mask = (1u << d) - 1;
    uint32_t pending = 0;
    int bits = 0;
    size_t o = 0;
    for (int i = 0; i < kN; ++i) {
        for (; bits < d; bits += 8) pending |= uint32_t{in[o++]} << bits;
        const uint32_t value = pending & mask;
        pending >>= d;
        bits -= d;
        f[i] = d == 12 ? subtract_q_if_needed(value) : static_cast<uint16_t>(value);
    }
}

bool all_below_q(ByteView in) {
    bool below = true;
    for (size_t i = 0; i < kN / 2; ++i) {
        const uint32_t b0 = in[3 * i], b1 = in[3 * i + 1], b2 = in[3 * i + 2];
        below &= (b0 | ((b1 & 0x0f) << 8)) < kQ;
        below &= ((b1 >> 4) | (b2 << 4)) < kQ;
    }
    return below;
}

void sample_ntt(ByteView seed, Poly& f) {
    Shake128Reader xof(seed, kFirstSqueeze);
    int j = 0;
    while (j < kN) {
        const ByteView c = xof.read(3);
        const uint32_t d1 = c[0] | ((uint32_t{c[1]} & 0x0f) << 8);
        const uint32_t d2 = (uint32_t{c[1]} >> 4) | (uint32_t{c[2]} << 4);
        if (d1 < kQ) f[j++] = static_cast<uint16_t>(d1);
        if (d2 < kQ && j < kN) f[j++] = static_cast<uint16_t>(d2);
    }
}

void sample_cbd2(ByteView bytes, Poly& f) {
    for (int i = 0; i < kN / 2; ++i) {
        const uint32_t byte = bytes[i];
        for (int half = 0; half < 2; ++half) {
            const uint32_t bits = byte >> (4 * half);
            const uint32_t x = (bits & 1) + ((bits >> 1) & 1);
            const uint32_t y = ((bits >> 2) & 1) + ((bits >> 3) & 1);
            f[2 * i + half] = subtract_q_if_needed(x + kQ - y);
        }
    }
}

}  // namespace vorblen::net::crypto::mlkem
