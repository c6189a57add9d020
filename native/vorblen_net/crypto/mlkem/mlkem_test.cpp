/*
 * Checks ML-KEM key generation, encapsulation and decapsulation through their public functions:
 * agreement on random keys, the layout of the decapsulation key, refusal of malformed input, and
 * the secret given for an altered ciphertext. The variants that take a fixed seed or fixed
 * randomness give repeatable results, so a test can alter one byte and say exactly what must
 * change. Values are compared as hex to keep a mismatch readable, and table rows run under a
 * SCOPED_TRACE that names the failing one.
 */
#include "vorblen_net/crypto/mlkem/mlkem.h"

#include <functional>

#include <gtest/gtest.h>

#include "tests/support/error_text.h"
#include "tests/support/hex.h"
#include "vorblen_net/crypto/mlkem/sha3.h"
#include "vorblen_net/crypto/random.h"
#include "vorblen_net/net_error.h"

namespace vorblen::net::crypto {
namespace {

using test::hex;

// Neighbouring bytes differ, so a shifted or swapped range shows up in a comparison. The value
// wraps at 256; counting(32, 100) runs from 100 to 131.
Bytes counting(size_t n, uint8_t start) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(start + i);
    return out;
}

// Sets the 12-bit coefficient `index` (0 to 1023) of an encapsulation key.
void set_coefficient(Bytes& ek, size_t index, uint16_t value) {
    // Two coefficients share three bytes: index 1023 gives 511 * 3 = 1533, so its bits sit in
    // bytes 1534 and 1535, the last two before the 32-byte seed part at 1536.
    uint8_t* p = &ek[index / 2 * 3];
    if (index % 2 == 0) {
        p[0] = static_cast<uint8_t>(value);
        // The middle byte holds the top four bits of the even coefficient in its low half and the
        // bottom four of the odd one in its high half, so each branch masks to keep its neighbour.
        // For index 0 and 3329 (0xd01), p[0] becomes 0x01 and the low half of p[1] becomes 0xd. A
        // value above 4095 would spill into the neighbour here.
        p[1] = static_cast<uint8_t>((p[1] & 0xf0) | (value >> 8));
    } else {
        p[1] = static_cast<uint8_t>((p[1] & 0x0f) | ((value & 0x0f) << 4));
        p[2] = static_cast<uint8_t>(value >> 4);
    }
}

using test::error_text;

TEST(MlKem, BothSidesAgreeOnFreshKeys) {
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        const MlKemKeyPair pair = mlkem_generate();
        ASSERT_EQ(pair.encapsulation_key.size(), kMlKemEncapsulationKeySize);
        EXPECT_TRUE(mlkem_encapsulation_key_valid(pair.encapsulation_key));
        const MlKemEncapsulation sent = mlkem_encapsulate(pair.encapsulation_key);
        ASSERT_EQ(sent.ciphertext.size(), kMlKemCiphertextSize);
        EXPECT_EQ(hex(mlkem_decapsulate(pair.decapsulation_key, sent.ciphertext)), hex(sent.shared_secret));
        // Encapsulation draws fresh randomness, so a second run on the same key must give another
        // secret.
        EXPECT_NE(hex(sent.shared_secret), hex(mlkem_encapsulate(pair.encapsulation_key).shared_secret))
            << "two encapsulations gave one secret";
    }
    EXPECT_NE(hex(mlkem_generate().encapsulation_key), hex(mlkem_generate().encapsulation_key));
}

// dk = dk_pke || ek || H(ek) || z: d alone decides the encapsulation key, z only the tail.
TEST(MlKem, SeedDecidesTheKeysAndTheirLayout) {
    const Bytes seed = counting(kMlKemSeedSize, 0);
    const MlKemKeyPair pair = mlkem_generate_from_seed(seed);
    const ByteView dk(pair.decapsulation_key);
    EXPECT_EQ(hex(dk.subspan(1536, 1568)), hex(pair.encapsulation_key));
    std::array<uint8_t, 32> ek_hash;
    sha3_256({pair.encapsulation_key}, ek_hash);
    EXPECT_EQ(hex(dk.subspan(3104, 32)), hex(ek_hash));
    // No length is given, so this also pins the end of the key: 3136 + 32 = 3168 bytes, with z as
    // the last part.
    EXPECT_EQ(hex(dk.subspan(3136)), hex(ByteView(seed).subspan(32)));
    EXPECT_EQ(hex(mlkem_generate_from_seed(seed).decapsulation_key), hex(dk)) << "not deterministic";

    Bytes other_z = seed;
    // Byte 63 lies in the second half of the seed, which is z, so everything before offset 3136
    // must stay the same.
    other_z[63] ^= 1;
    const MlKemKeyPair same_d = mlkem_generate_from_seed(other_z);
    EXPECT_EQ(hex(same_d.encapsulation_key), hex(pair.encapsulation_key));
    EXPECT_EQ(hex(ByteView(same_d.decapsulation_key).first(3136)), hex(dk.first(3136)));

    Bytes other_d = seed;
    other_d[0] ^= 1;
    EXPECT_NE(hex(mlkem_generate_from_seed(other_d).encapsulation_key), hex(pair.encapsulation_key));

    const Bytes m = counting(32, 100);
    const auto first = mlkem_encapsulate_from_randomness(pair.encapsulation_key, m);
    const auto second = mlkem_encapsulate_from_randomness(pair.encapsulation_key, m);
    EXPECT_EQ(hex(first.ciphertext), hex(second.ciphertext));
    EXPECT_EQ(hex(first.shared_secret), hex(second.shared_secret));
}

TEST(MlKem, RefusesMalformedInput) {
    const MlKemKeyPair pair = mlkem_generate_from_seed(counting(64, 1));
    const Bytes& ek = pair.encapsulation_key;
    const Bytes dk(pair.decapsulation_key.begin(), pair.decapsulation_key.end());
    const Bytes ct = mlkem_encapsulate(ek).ciphertext;
    const Bytes m(32, 5);
    auto with_coefficient = [&](size_t index, uint16_t value) {
        Bytes out = ek;
        set_coefficient(out, index, value);
        return out;
    };
    auto flipped = [](Bytes bytes, size_t at) {
        bytes[at] ^= 0x01;
        return bytes;
    };
    auto resized = [](Bytes bytes, size_t size) {
        bytes.resize(size);
        return bytes;
    };

    // The calls run inside the loop below, while the locals they capture by reference still exist.
    // A call that is expected to return has "no error" as its text.
    struct Case {
        const char* name;
        std::function<void()> call;
        const char* error;
    };
    // Coefficients must be below q = 3329; the rows probe the first, an odd one and the last, so a
    // check that stops early or looks at one half of each pair fails. In the decapsulation key,
    // byte 2000 is in the embedded key (1536 to 3103) and 3110 in its hash (3104 to 3135), so
    // either change breaks their match. Byte 10 is in the secret part, which the hash does not
    // cover, so decapsulation returns normally.
    const Case cases[] = {
        {"empty key", [&] { mlkem_encapsulate(Bytes{}); }, "protocol:"},
        {"key of 1567 bytes", [&] { mlkem_encapsulate(resized(ek, 1567)); }, "protocol:"},
        {"key of 1569 bytes", [&] { mlkem_encapsulate(resized(ek, 1569)); }, "protocol:"},
        {"first coefficient q", [&] { mlkem_encapsulate(with_coefficient(0, 3329)); }, "protocol:"},
        {"odd coefficient 4095", [&] { mlkem_encapsulate(with_coefficient(513, 4095)); }, "protocol:"},
        {"last coefficient q", [&] { mlkem_encapsulate(with_coefficient(1023, 3329)); }, "protocol:"},
        {"every coefficient q - 1 is a key",
         [&] {
             Bytes key = ek;
             for (size_t i = 0; i < 1024; ++i) set_coefficient(key, i, 3328);
             mlkem_encapsulate(key);
         },
         "no error"},
        {"the seed part is never out of range", [&] { mlkem_encapsulate(resized(resized(ek, 1536), 1568)); },
         "no error"},
        {"fixed randomness of 31 bytes", [&] { mlkem_encapsulate_from_randomness(ek, resized(m, 31)); }, "protocol:"},
        {"bad key with fixed randomness", [&] { mlkem_encapsulate_from_randomness(with_coefficient(7, 4000), m); },
         "protocol:"},
        {"seed of 63 bytes", [&] { mlkem_generate_from_seed(Bytes(63)); }, "protocol:"},
        {"seed of 65 bytes", [&] { mlkem_generate_from_seed(Bytes(65)); }, "protocol:"},
        {"empty ciphertext", [&] { mlkem_decapsulate(dk, Bytes{}); }, "protocol:"},
        {"ciphertext of 1567 bytes", [&] { mlkem_decapsulate(dk, resized(ct, 1567)); }, "protocol:"},
        {"ciphertext of 1569 bytes", [&] { mlkem_decapsulate(dk, resized(ct, 1569)); }, "protocol:"},
        {"decapsulation key of 3167 bytes", [&] { mlkem_decapsulate(resized(dk, 3167), ct); }, "protocol:"},
        {"decapsulation key with another hash", [&] { mlkem_decapsulate(flipped(dk, 3110), ct); }, "protocol:"},
        {"decapsulation key with another embedded key", [&] { mlkem_decapsulate(flipped(dk, 2000), ct); }, "protocol:"},
        {"decapsulation key with another secret part", [&] { mlkem_decapsulate(flipped(dk, 10), ct); }, "no error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_text(c.call), c.error);
    }
}

// An altered ciphertext gives J(z || c'), the same every time, and never the sender's secret. A
// change to a lowest bit of u leaves the decrypted message as it was, so only the full comparison
// with the re-encryption catches it.
TEST(MlKem, AlteredCiphertextGivesTheRejectionSecret) {
    const Bytes seed = counting(64, 9);
    const MlKemKeyPair pair = mlkem_generate_from_seed(seed);
    const MlKemEncapsulation sent = mlkem_encapsulate_from_randomness(pair.encapsulation_key, Bytes(32, 3));

    struct Case {
        const char* name;
        size_t at;
        uint8_t mask;
    };
    // u fills bytes 0 to 1407 and v the 160 bytes from 1408 on. v has 256 coefficients of 5 bits,
    // so the last one starts at bit 1275, which is bit 3 of byte 1567: mask 0x08 flips its lowest
    // bit and 0x80 its highest.
    const Case cases[] = {
        {"lowest bit of the first byte", 0, 0x01},
        {"inside u", 700, 0x80},
        {"last byte of u", 1407, 0x10},
        {"first byte of v", 1408, 0x01},
        {"last byte", 1567, 0x80},
        // Small enough to decrypt to the same message: only the comparison of the last byte
        // tells this ciphertext from the one the re-encryption gives.
        {"lowest bit of the last coefficient of v", 1567, 0x08},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes altered = sent.ciphertext;
        altered[c.at] ^= c.mask;
        Bytes want(32);
        // Works out the expected secret apart from decapsulation: z is the second half of the
        // seed, and shake256 fills the 32 bytes that want holds.
        shake256({ByteView(seed).subspan(32), altered}, want);
        const std::string got = hex(mlkem_decapsulate(pair.decapsulation_key, altered));
        EXPECT_EQ(got, hex(want));
        EXPECT_NE(got, hex(sent.shared_secret));
        EXPECT_EQ(hex(mlkem_decapsulate(pair.decapsulation_key, altered)), got);
    }
    EXPECT_EQ(hex(mlkem_decapsulate(pair.decapsulation_key, sent.ciphertext)), hex(sent.shared_secret));
}

// A broken random source must stop the operation, never let it go on with unset seed bytes.
TEST(MlKem, RandomSourceFailureStopsGenerationAndEncapsulation) {
    const MlKemKeyPair pair = mlkem_generate_from_seed(counting(64, 2));
    // The failure counter is per thread and stays raised until the end of this test, so the key
    // above is made first, from a fixed seed.
    ScopedRandomFailureForTesting failing;
    EXPECT_EQ(error_text([] { mlkem_generate(); }), "protocol:");
    EXPECT_EQ(error_text([&] { mlkem_encapsulate(pair.encapsulation_key); }), "protocol:");
    EXPECT_EQ(error_text([] { mlkem_encapsulate(Bytes(10)); }), "protocol:");
}

}  // namespace
}  // namespace vorblen::net::crypto
