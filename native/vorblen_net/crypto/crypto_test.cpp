/*
 * Tests the crypto functions in two ways: fixed inputs against known outputs, and behaviour under
 * damaged input, shared buffers and a failing random source. The known-answer table calls each
 * function once and compares hex text. The other tests make their own keys from repeated bytes, so
 * they share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "tests/support/hex.h"
#include "vorblen_net/crypto/aead.h"
#include "vorblen_net/crypto/ed25519.h"
#include "vorblen_net/crypto/hash.h"
#include "vorblen_net/crypto/kdf.h"
#include "vorblen_net/crypto/random.h"
#include "vorblen_net/net_error.h"

namespace vorblen::net::crypto {
namespace {

using test::hex;
using test::unhex;

// Expected values were computed with node:crypto, an implementation independent of ours.
TEST(Crypto, KnownAnswers) {
    // The got strings are computed while the table is built, so an exception from one function
    // ends the test before any row is compared.
    struct Case {
        const char* name;
        std::string got;
        const char* want;
    };
    Bytes rfc5869_ikm(22, 0x0b);
    // The size of the output buffer sets how much is derived. 42 bytes need two 32-byte HKDF
    // blocks, the second cut to 10 bytes.
    Bytes hkdf_empty(42);
    hkdf_sha256({}, rfc5869_ikm, {}, hkdf_empty);
    Bytes hkdf_full(32);
    hkdf_sha256(as_bytes("salt"), as_bytes("secret-input-key"), as_bytes("info"), hkdf_full);
    Bytes pbkdf2_empty(32);
    pbkdf2_hmac_sha256({}, as_bytes("0123456789abcdef"), 3, pbkdf2_empty);
    const Bytes key(32, 7), nonce(12, 9);
    const auto keys = ed25519_from_seed(Bytes(32, 1));

    // An AEAD row covers ciphertext and tag together: the 5 bytes of "hello" give 21 bytes, or 42
    // hex digits. The rows fed in parts expect the value of the joined text, so "a" then "bc" must
    // hash like "abc".
    const Case cases[] = {
        {"hkdf, empty salt and info (RFC 5869 case 3)", hex(hkdf_empty),
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
        {"hkdf with salt and info", hex(hkdf_full), "ff3ec8390945a80318d0dbc7923eeb0a6abb8821c59f535c90fa4fdcf8695dfd"},
        {"hmac in two parts",
         hex(hmac_sha256(as_bytes("key"), {as_bytes("The quick brown fox "), as_bytes("jumps over the lazy dog")})),
         "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8"},
        {"pbkdf2 with an empty password", hex(pbkdf2_empty),
         "0f518ed70e06ba53aedb398b94653bb8326082940164ac938f46c650e91ef2bd"},
        {"aes-256-gcm", hex(aead_seal(Aead::Aes256Gcm, key, nonce, as_bytes("aad"), as_bytes("hello"))),
         "4fe0e8f8d1f1177e039987cd57d651b7453e9dd362"},
        {"chacha20-poly1305", hex(aead_seal(Aead::ChaCha20Poly1305, key, nonce, as_bytes("aad"), as_bytes("hello"))),
         "941c97bb8bfaa12ff8fe693a8c6963022f9230bac7"},
        {"ed25519 public key", hex(keys.public_key),
         "8a88e3dd7409f195fd52db2d3cba5d72ca6709bf1d94121bf3748801b40f6f5c"},
        {"ed25519 signature", hex(ed25519_sign(keys, as_bytes("message"))),
         "826d388801756aa414c6a674847ac6c4d03307582a0b1cdd09fd7f368c2494624af2cc68082f1e6760c80fb612107efe05327c44c75ba"
         "882d2d99f16f023f909"},
        {"sha256 in parts", hex(sha256({as_bytes("a"), as_bytes("bc")})),
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"sha512", hex(sha512(as_bytes("abc"))),
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce"
         "80e2a9ac94fa54ca49f"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.got, c.want);
    }
}

TEST(Crypto, AeadOpenRefusesAnyChangeAndLeavesNothing) {
    const Bytes key(32, 1), nonce(12, 2), aad = {'a', 'd'};
    const Bytes message(100, 'm');
    for (Aead aead : {Aead::Aes256Gcm, Aead::ChaCha20Poly1305}) {
        const Bytes sealed = aead_seal(aead, key, nonce, aad, message);
        // The untouched message must open first; otherwise the refusals below would prove nothing.
        ASSERT_EQ(aead_open(aead, key, nonce, aad, sealed), message);
        // 116 sealed bytes in steps of 7 give positions 0 to 112: those up to 98 hit the
        // ciphertext, 105 and 112 the tag.
        for (size_t i = 0; i < sealed.size(); i += 7) {
            Bytes tampered = sealed;
            tampered[i] ^= 0x01;
            // Filled with 0xee so that the zeros expected below can only come from the failed
            // open, not from a fresh buffer.
            Bytes out(message.size(), 0xee);
            EXPECT_FALSE(aead_open(aead, key, nonce, aad, tampered, out)) << i;
            EXPECT_EQ(out, Bytes(message.size(), 0)) << "plaintext left behind after a failed open";
        }
        EXPECT_FALSE(aead_open(aead, key, nonce, {}, sealed)) << "other associated data";
        EXPECT_FALSE(aead_open(aead, key, nonce, aad, ByteView(sealed).first(15))) << "shorter than a tag";
    }
}

TEST(Crypto, AeadWorksInPlace) {
    const Bytes key(32, 3), nonce(12, 4);
    Bytes buffer(64 + kAeadTagSize, 'x');
    // The expected bytes are made in a separate buffer before the in-place call overwrites the
    // plaintext they depend on.
    const Bytes expected = aead_seal(Aead::Aes256Gcm, key, nonce, {}, ByteView(buffer).first(64));
    aead_seal(Aead::Aes256Gcm, key, nonce, {}, ByteView(buffer).first(64), buffer);
    EXPECT_EQ(buffer, expected);
    // The output is the first 64 bytes of the sealed input itself; the 16-byte tag behind them
    // stays outside the output span.
    ASSERT_TRUE(aead_open(Aead::Aes256Gcm, key, nonce, {}, buffer, MutableByteView(buffer).first(64)));
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 64), Bytes(64, 'x'));
}

TEST(Crypto, Ed25519VerifyRejectsOtherMessagesAndSizes) {
    const auto keys = ed25519_from_seed(Bytes(32, 9));
    const auto signature = ed25519_sign(keys, as_bytes("record"));
    EXPECT_TRUE(ed25519_verify(keys.public_key, as_bytes("record"), signature));
    // "recorD" differs from "record" in a single bit. The two lines after it shorten the key and
    // the signature by one byte, which must give false and not an exception.
    EXPECT_FALSE(ed25519_verify(keys.public_key, as_bytes("recorD"), signature));
    EXPECT_FALSE(ed25519_verify(ByteView(keys.public_key).first(31), as_bytes("record"), signature));
    EXPECT_FALSE(ed25519_verify(keys.public_key, as_bytes("record"), ByteView(signature).first(63)));
}

TEST(Crypto, RandomSourceFailureIsReported) {
    EXPECT_EQ(random_bytes(32).size(), 32u);
    // The normal call comes first because random_bytes has to throw while this object lives. FAIL
    // is reached when nothing is thrown; an exception of another type passes the handler, and
    // gtest reports it as a failure.
    ScopedRandomFailureForTesting failing;
    try {
        random_bytes(32);
        FAIL() << "no error";
    } catch (const NetError& e) {
        EXPECT_EQ(e.text(), "random:");
    }
}

}  // namespace
}  // namespace vorblen::net::crypto
