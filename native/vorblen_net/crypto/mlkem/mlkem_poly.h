// Polynomials of ML-KEM (FIPS 203): arithmetic in Z_q[X]/(X^256 + 1), the NTT, compression,
// byte encoding and the two samplers. Internal to mlkem.cpp; its own test reaches it directly.
//
// Coefficients are always kept fully reduced, in [0, q). Everything that may touch a secret runs
// without branches or table lookups that depend on it: reductions, compression and the noise
// sampler are plain arithmetic. Only sample_ntt branches on its data, which is public (it comes
// from the encapsulation key's seed).
#pragma once

#include <array>
#include <cstdint>

#include "vorblen_net/bytes.h"

namespace vorblen::net::crypto::mlkem {

inline constexpr int kN = 256;
inline constexpr uint32_t kQ = 3329;

using Poly = std::array<uint16_t, kN>;

// Hides a value from the optimiser, so that a mask built from a bit that is 0 or 1 is not turned
// back into a branch.
inline uint32_t value_barrier(uint32_t x) {
    __asm__("" : "+r"(x));
    return x;
}

// x mod q for any 32-bit x.
uint16_t reduce(uint32_t x);

// round(2^d / q * x) mod 2^d, and round(q / 2^d * y), for 1 <= d <= 11.
uint16_t compress(uint16_t x, int d);
uint16_t decompress(uint16_t y, int d);
void compress(Poly& f, int d);
void decompress(Poly& f, int d);

// f + g and f - g, coefficient-wise, into f.
void add(Poly& f, const Poly& g);
void subtract(Poly& f, const Poly& g);

// In place; inverse_ntt(ntt(f)) == f.
void ntt(Poly& f);
void inverse_ntt(Poly& f);
// h += f * g, all three in the NTT domain.
void multiply_ntts_add(const Poly& f, const Poly& g, Poly& h);

// 32 * d bytes, little-endian bit order. Values must be below 2^d.
void byte_encode(const Poly& f, int d, MutableByteView out);
// The inverse; for d = 12 the values are reduced mod q, as the standard defines it.
void byte_decode(ByteView in, int d, Poly& f);
// Whether all 256 twelve-bit values in these 384 bytes are below q.
bool all_below_q(ByteView in);

// A uniform polynomial in the NTT domain from SHAKE128 of a 34-byte seed (rho, j, i).
void sample_ntt(ByteView seed, Poly& f);
// The centred binomial distribution with eta = 2, from 128 bytes of PRF output.
void sample_cbd2(ByteView bytes, Poly& f);

}  // namespace vorblen::net::crypto::mlkem
