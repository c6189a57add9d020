/*
 * Implements ML-KEM-1024 on top of the polynomial and SHA-3 helpers. An inner public-key scheme
 * generates keys, encrypts a 32-byte message and decrypts it; the outer functions hash that
 * message with the key's hash to get the shared secret and the encryption coins. Because
 * encryption is deterministic once the coins are known, decapsulation can encrypt again and
 * compare. The public functions check sizes and keys before the inner ones slice their views at
 * fixed offsets.
 */
#include "vorblen_net/crypto/mlkem/mlkem.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "vorblen_net/crypto/mlkem/mlkem_poly.h"
#include "vorblen_net/crypto/mlkem/sha3.h"
#include "vorblen_net/crypto/random.h"
#include "vorblen_net/net_error.h"

namespace vorblen::net::crypto {
namespace {

using mlkem::Poly;

// ML-KEM-1024.
constexpr int kK = 4;
constexpr int kDu = 11;
constexpr int kDv = 5;
// Sampling with eta 2 uses 4 bits for each of 256 coefficients: 128 bytes.
constexpr size_t kPrfSize = 64 * 2;  // eta1 = eta2 = 2

constexpr size_t kPolySize = 384;  // one polynomial at 12 bits a coefficient
constexpr size_t kVectorSize = kK * kPolySize;
// 256 coefficients of d bits fill 32 * d bytes: 352 for one polynomial of u, 1408 for four, and
// 160 for v.
constexpr size_t kUPolySize = 32 * kDu;
constexpr size_t kUSize = kK * kUPolySize;
constexpr size_t kVSize = 32 * kDv;
// The decapsulation key is dk_pke || ek || H(ek) || z.
constexpr size_t kDkEkOffset = kVectorSize;
constexpr size_t kDkHashOffset = kDkEkOffset + kMlKemEncapsulationKeySize;
constexpr size_t kDkZOffset = kDkHashOffset + 32;

// Ties the public sizes to the layout. The encapsulation key is 1536 + 32 = 1568 bytes, so the
// decapsulation key has its hash at 3104, z at 3136 and ends at 3168.
static_assert(kVectorSize + 32 == kMlKemEncapsulationKeySize);
static_assert(kDkZOffset + 32 == kMlKemDecapsulationKeySize);
static_assert(kUSize + kVSize == kMlKemCiphertextSize);

using PolyVector = std::array<Poly, kK>;
using PolyMatrix = std::array<PolyVector, kK>;

// A working value that holds secrets: zero at the start, wiped at the end of its scope.
template <typename T>
struct Wiped : T {
    // The zeros matter beyond hygiene: multiply_ntts_add adds to its target, so sums such as u, v
    // and w must start from 0.
    Wiped() : T{} {}
    // Not copyable, so a secret cannot be duplicated by copying the wrapper.
    Wiped(const Wiped&) = delete;
    Wiped& operator=(const Wiped&) = delete;
    ~Wiped() { wipe({reinterpret_cast<uint8_t*>(static_cast<T*>(this)), sizeof(T)}); }
};

ByteView poly_bytes(ByteView bytes, int i) {
    return bytes.subspan(i * kPolySize, kPolySize);
}

// A[i][j] = SampleNTT(rho || j || i).
void expand_matrix(ByteView rho, PolyMatrix& a) {
    std::array<uint8_t, 34> seed{};
    std::copy(rho.begin(), rho.end(), seed.begin());
    for (int i = 0; i < kK; ++i) {
        for (int j = 0; j < kK; ++j) {
            // The column goes before the row. Both sides must keep this order, or they would
            // expand different matrices from the same rho.
            seed[32] = static_cast<uint8_t>(j);
            seed[33] = static_cast<uint8_t>(i);
            mlkem::sample_ntt(seed, a[i][j]);
        }
    }
}

// SamplePolyCBD(PRF(seed, n)).
void sample_noise(ByteView seed, uint8_t n, Poly& f) {
    // For one seed, n must differ between calls; a repeated value would give the same noise
    // polynomial twice.
    SecretArray<kPrfSize> bytes;
    const uint8_t nonce[] = {n};
    shake256({seed, nonce}, bytes);
    mlkem::sample_cbd2(bytes, f);
}

void pke_generate(ByteView d, MutableByteView ek, MutableByteView dk_pke) {
    SecretArray<64> rho_sigma;
    const uint8_t rank[] = {kK};  // domain separation from the other parameter sets
    sha3_512({d, rank}, rho_sigma);
    const ByteView rho = ByteView(rho_sigma).first(32);
    const ByteView sigma = ByteView(rho_sigma).subspan(32);

    PolyMatrix a;
    expand_matrix(rho, a);
    Wiped<PolyVector> s, e;
    // Nonces 0 to 3 go to s and 4 to 7 to e.
    uint8_t n = 0;
    for (auto& p : s) sample_noise(sigma, n++, p);
    for (auto& p : e) sample_noise(sigma, n++, p);
    // From here on all is in the NTT domain, and both keys are stored in that form, so no inverse
    // transform is needed.
    for (auto& p : s) mlkem::ntt(p);
    for (auto& p : e) mlkem::ntt(p);

    for (int i = 0; i < kK; ++i) {
        Wiped<Poly> t;  // holds e[i] until the sum is complete
        std::copy(e[i].begin(), e[i].end(), t.begin());
        for (int j = 0; j < kK; ++j) mlkem::multiply_ntts_add(a[i][j], s[j], t);
        mlkem::byte_encode(t, 12, ek.subspan(i * kPolySize, kPolySize));
        mlkem::byte_encode(s[i], 12, dk_pke.subspan(i * kPolySize, kPolySize));
    }
    std::copy(rho.begin(), rho.end(), ek.begin() + kVectorSize);
}

// The key must have passed the modulus check.
void pke_encrypt(ByteView ek, ByteView m, ByteView r, MutableByteView c) {
    PolyVector t;
    for (int i = 0; i < kK; ++i) mlkem::byte_decode(poly_bytes(ek, i), 12, t[i]);
    PolyMatrix a;
    expand_matrix(ek.subspan(kVectorSize), a);

    Wiped<PolyVector> y, e1, u;
    Wiped<Poly> e2, v, mu;
    // The nonces run on across the vectors: 0 to 3 for y, 4 to 7 for e1 and 8 for e2.
    // Decapsulation repeats this call and needs the same assignment.
    uint8_t n = 0;
    for (auto& p : y) sample_noise(r, n++, p);
    for (auto& p : e1) sample_noise(r, n++, p);
    sample_noise(r, n++, e2);
    for (auto& p : y) mlkem::ntt(p);

    for (int i = 0; i < kK; ++i) {
        for (int j = 0; j < kK; ++j) mlkem::multiply_ntts_add(a[j][i], y[j], u[i]);  // A transposed
        // e1 was never transformed, so the product has to leave the NTT domain before the two are
        // added. Compression loses precision and therefore comes after the sum.
        mlkem::inverse_ntt(u[i]);
        mlkem::add(u[i], e1[i]);
        mlkem::compress(u[i], kDu);
        mlkem::byte_encode(u[i], kDu, c.subspan(i * kUPolySize, kUPolySize));
    }

    // Each message bit becomes one coefficient: 0 stays 0 and 1 becomes about half the modulus,
    // far enough apart to survive the noise.
    mlkem::byte_decode(m, 1, mu);
    mlkem::decompress(mu, 1);
    for (int j = 0; j < kK; ++j) mlkem::multiply_ntts_add(t[j], y[j], v);
    mlkem::inverse_ntt(v);
    mlkem::add(v, e2);
    mlkem::add(v, mu);
    mlkem::compress(v, kDv);
    mlkem::byte_encode(v, kDv, c.subspan(kUSize, kVSize));
}

void pke_decrypt(ByteView dk_pke, ByteView c, MutableByteView m) {
    Wiped<PolyVector> s, u;
    Wiped<Poly> v, w;
    for (int i = 0; i < kK; ++i) {
        mlkem::byte_decode(c.subspan(i * kUPolySize, kUPolySize), kDu, u[i]);
        mlkem::decompress(u[i], kDu);
        mlkem::ntt(u[i]);
        mlkem::byte_decode(poly_bytes(dk_pke, i), 12, s[i]);
        // s is stored in the NTT domain, so u is transformed to match. The four products add up in
        // w, and one inverse transform then serves them all.
        mlkem::multiply_ntts_add(s[i], u[i], w);
    }
    mlkem::inverse_ntt(w);
    mlkem::byte_decode(c.subspan(kUSize), kDv, v);
    mlkem::decompress(v, kDv);
    // Leaves the scaled message plus small noise. Compressing to 1 bit rounds it: values near 0
    // give 0, values near half the modulus give 1.
    mlkem::subtract(v, w);
    mlkem::compress(v, 1);
    mlkem::byte_encode(v, 1, m);
}

// 0xff when the two differ, 0 when they are equal, in time that depends only on the length.
uint8_t difference_mask(ByteView a, ByteView b) {
    uint32_t difference = 0;
    // Runs to the end without an early exit; b must be at least as long as a. If the bytes differ
    // by 0x02, 0 - 2 has its top bit set, the shift gives 1 and the negation 0xff. With no
    // difference each step stays 0.
    for (size_t i = 0; i < a.size(); ++i) difference |= uint32_t{a[i]} ^ b[i];
    return static_cast<uint8_t>(0u - mlkem::value_barrier((0u - difference) >> 31));
}

MlKemEncapsulation encapsulate(ByteView ek, ByteView m) {
    MlKemEncapsulation out;
    out.ciphertext.resize(kMlKemCiphertextSize);
    std::array<uint8_t, 32> ek_hash;
    sha3_256({ek}, ek_hash);
    SecretArray<64> key_and_coins;
    // The first 32 bytes become the shared secret and the last 32 the coins. Hashing in ek_hash
    // binds both to this key; decapsulation must split the same way.
    sha3_512({m, ek_hash}, key_and_coins);
    pke_encrypt(ek, m, ByteView(key_and_coins).subspan(32), out.ciphertext);
    std::copy_n(key_and_coins.begin(), kMlKemSharedSecretSize, out.shared_secret.begin());
    return out;
}

// The link knows no "random" failure: a session step whose randomness fails is a failed
// protocol step, never one that goes on with unset bytes.
void fill_random_or_protocol(MutableByteView out) {
    try {
        fill_random(out);
    } catch (const NetError&) {
        throw NetError("protocol");
    }
}

}  // namespace

MlKemKeyPair mlkem_generate() {
    SecretArray<kMlKemSeedSize> seed;
    fill_random_or_protocol(seed);
    return mlkem_generate_from_seed(seed);
}

MlKemKeyPair mlkem_generate_from_seed(ByteView seed) {
    if (seed.size() != kMlKemSeedSize) throw NetError("protocol");
    MlKemKeyPair pair;
    pair.encapsulation_key.resize(kMlKemEncapsulationKeySize);
    const MutableByteView dk(pair.decapsulation_key);
    // Taken after the resize, which may move the buffer. It views the storage that pke_generate
    // fills, so the copy and the hash must come after that call.
    const ByteView ek(pair.encapsulation_key);
    pke_generate(seed.first(32), pair.encapsulation_key, dk.first(kVectorSize));
    std::copy(ek.begin(), ek.end(), dk.begin() + kDkEkOffset);
    sha3_256({ek}, dk.subspan(kDkHashOffset).first<32>());
    // The second half of the seed is z. It takes no part in key generation and is stored for the
    // rejection key.
    std::copy(seed.begin() + 32, seed.end(), dk.begin() + kDkZOffset);
    return pair;
}

MlKemEncapsulation mlkem_encapsulate(ByteView encapsulation_key) {
    // Also guarantees the length, which the slicing in pke_encrypt relies on.
    if (!mlkem_encapsulation_key_valid(encapsulation_key)) throw NetError("protocol");
    SecretArray<kMlKemRandomnessSize> m;
    fill_random_or_protocol(m);
    return encapsulate(encapsulation_key, m);
}

MlKemEncapsulation mlkem_encapsulate_from_randomness(ByteView encapsulation_key, ByteView randomness) {
    if (!mlkem_encapsulation_key_valid(encapsulation_key) || randomness.size() != kMlKemRandomnessSize) {
        throw NetError("protocol");
    }
    return encapsulate(encapsulation_key, randomness);
}

MlKemSharedSecret mlkem_decapsulate(ByteView decapsulation_key, ByteView ciphertext) {
    if (ciphertext.size() != kMlKemCiphertextSize || !mlkem_decapsulation_key_valid(decapsulation_key)) {
        throw NetError("protocol");
    }
    const ByteView dk_pke = decapsulation_key.first(kVectorSize);
    const ByteView ek = decapsulation_key.subspan(kDkEkOffset, kMlKemEncapsulationKeySize);
    const ByteView ek_hash = decapsulation_key.subspan(kDkHashOffset, 32);
    const ByteView z = decapsulation_key.subspan(kDkZOffset);

    SecretArray<kMlKemRandomnessSize> m;
    pke_decrypt(dk_pke, ciphertext, m);
    SecretArray<64> key_and_coins;
    sha3_512({m, ek_hash}, key_and_coins);
    // Computed before the comparison and whatever its result, so both outcomes do the same work. z
    // is secret, so a sender cannot predict this key.
    MlKemSharedSecret rejection;
    shake256({z, ciphertext}, rejection);
    SecretArray<kMlKemCiphertextSize> again;
    pke_encrypt(ek, m, ByteView(key_and_coins).subspan(32), again);

    // Which key comes out must not show in timing: select by mask, never by branch.
    const uint8_t differs = difference_mask(ciphertext, again);
    MlKemSharedSecret key;
    for (size_t i = 0; i < key.size(); ++i) {
        // With differs at 0 the byte of the real key stays. With 0xff the XOR swaps in the
        // rejection byte: 0x5a ^ (0x5a ^ 0x3c) = 0x3c. An altered ciphertext thus yields a
        // different key, not an error.
        key[i] = static_cast<uint8_t>(key_and_coins[i] ^ (differs & (key_and_coins[i] ^ rejection[i])));
    }
    return key;
}

bool mlkem_encapsulation_key_valid(ByteView encapsulation_key) {
    if (encapsulation_key.size() != kMlKemEncapsulationKeySize) return false;
    for (int i = 0; i < kK; ++i) {
        // Covers the four encoded polynomials. The 32 bytes of rho after them are a hash seed, for
        // which any value is allowed.
        if (!mlkem::all_below_q(poly_bytes(encapsulation_key, i))) return false;
    }
    return true;
}

bool mlkem_decapsulation_key_valid(ByteView decapsulation_key) {
    if (decapsulation_key.size() != kMlKemDecapsulationKeySize) return false;
    std::array<uint8_t, 32> ek_hash;
    sha3_256({decapsulation_key.subspan(kDkEkOffset, kMlKemEncapsulationKeySize)}, ek_hash);
    // Decapsulation uses the stored hash without computing it again, so it must match the embedded
    // encapsulation key.
    return equal_ct(ek_hash, decapsulation_key.subspan(kDkHashOffset, 32));
}

}  // namespace vorblen::net::crypto
