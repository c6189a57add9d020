// Our ML-KEM-1024 against @noble/post-quantum (tests/peers/mlkem_peer.mjs).
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/error_text.h"
#include "tests/support/hex.h"
#include "tests/support/peers.h"
#include "vorblen_net/crypto/mlkem/mlkem.h"
#include "vorblen_net/net_error.h"

namespace vorblen::net::crypto {
namespace {

using nlohmann::json;
using test::hex;
using test::unhex;

// One run of the peer: a list of requests in, a result for each out.
json ask_noble(const json& requests) {
    return test::ask_peer("mlkem_peer.mjs", requests);
}

// Byte i is start + step * i, cut to its low eight bits. pattern(64, 11, 37) begins 11, 48, 85,
// and its eighth byte is 270 - 256 = 14. The inputs are therefore varied but the same on every
// run.
Bytes pattern(size_t n, uint8_t start, uint8_t step) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(start + step * i);
    return out;
}

using test::error_text;

// Both sides work from the same seed and message, so keys, ciphertext and secret can be compared
// byte for byte instead of only checking that the two sides agree on a secret.
TEST(MlKemPeer, SameKeysCiphertextAndSecretFromFixedSeeds) {
    struct Case {
        const char* name;
        Bytes seed;  // d || z
        Bytes m;
    };
    const Case cases[] = {
        // With d all zero one entry of the matrix needs more than the first SHAKE128 squeeze.
        {"zero seed and randomness", Bytes(64, 0), Bytes(32, 0)},
        {"all ones", Bytes(64, 0xff), Bytes(32, 0xff)},
        {"counting", pattern(64, 0, 1), pattern(32, 0, 1)},
        {"stepping", pattern(64, 11, 37), pattern(32, 200, 13)},
        {"d of 0x09, which also squeezes twice",
         [] {
             // Byte 40 is byte 8 of z, the second half of the seed. d stays 0x09 throughout, and
             // the matrix depends on d alone, so the second squeeze still happens.
             Bytes seed(64, 0x09);
             seed[40] = 0x77;
             return seed;
         }(),
         pattern(32, 1, 3)},
    };
    // Each case adds two requests, key generation and then encapsulation, so its answers sit at 2
    // * i and 2 * i + 1. Adding a request per case means changing that arithmetic too.
    json requests = json::array();
    for (const auto& c : cases) {
        requests.push_back({{"op", "keygen"}, {"seed", hex(c.seed)}});
        requests.push_back({{"op", "encapsulate"},
                            {"ek", hex(mlkem_generate_from_seed(c.seed).encapsulation_key)},
                            {"msg", hex(c.m)}});
    }
    const json answers = ask_noble(requests);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        const json& keys = answers[2 * i];
        const json& sent = answers[2 * i + 1];
        // This has to stop the test before the lookups below: operator[] on a const json object
        // has undefined behaviour when the key is absent.
        ASSERT_FALSE(keys.contains("error") || sent.contains("error")) << keys.dump() << sent.dump();
        const MlKemKeyPair ours = mlkem_generate_from_seed(c.seed);
        EXPECT_EQ(hex(ours.encapsulation_key), keys["ek"]);
        EXPECT_EQ(hex(ours.decapsulation_key), keys["dk"]);
        const MlKemEncapsulation encapsulation = mlkem_encapsulate_from_randomness(ours.encapsulation_key, c.m);
        EXPECT_EQ(hex(encapsulation.ciphertext), sent["ct"]);
        EXPECT_EQ(hex(encapsulation.shared_secret), sent["ss"]);
    }
}

// Fresh keys and randomness on both sides: each decapsulates what the other encapsulated.
TEST(MlKemPeer, EachSideDecapsulatesTheOthersCiphertext) {
    constexpr size_t kRounds = 8;
    std::vector<MlKemKeyPair> ours;
    json requests = json::array();
    // Each round sends our key for noble to encapsulate to and asks noble for a key pair of its
    // own. One run of the peer thus serves both directions.
    for (size_t i = 0; i < kRounds; ++i) {
        ours.push_back(mlkem_generate());
        requests.push_back({{"op", "encapsulate"}, {"ek", hex(ours.back().encapsulation_key)}});
        requests.push_back({{"op", "keygen"}});
    }
    const json first = ask_noble(requests);

    // The other direction needs a second run, because our ciphertexts can only be made once
    // noble's encapsulation keys are known. Noble's decapsulation key is sent back with each
    // ciphertext, and our secrets are kept in the same order for the comparison at the end.
    json decapsulations = json::array();
    std::vector<std::string> our_secrets;
    for (size_t i = 0; i < kRounds; ++i) {
        SCOPED_TRACE(i);
        const json& sent = first[2 * i];
        const json& keys = first[2 * i + 1];
        ASSERT_FALSE(sent.contains("error") || keys.contains("error")) << sent.dump() << keys.dump();
        EXPECT_EQ(hex(mlkem_decapsulate(ours[i].decapsulation_key, unhex(sent["ct"].get<std::string>()))), sent["ss"]);
        const MlKemEncapsulation to_noble = mlkem_encapsulate(unhex(keys["ek"].get<std::string>()));
        our_secrets.push_back(hex(to_noble.shared_secret));
        decapsulations.push_back({{"op", "decapsulate"}, {"dk", keys["dk"]}, {"ct", hex(to_noble.ciphertext)}});
    }
    const json second = ask_noble(decapsulations);
    for (size_t i = 0; i < kRounds; ++i) {
        SCOPED_TRACE(i);
        // When there is no "ss", value() falls back to the whole answer as text, so a failed
        // comparison prints what the peer said instead of throwing.
        EXPECT_EQ(second[i].value("ss", second[i].dump()), our_secrets[i]);
    }
}

// For an altered ciphertext the secret is derived from z and the ciphertext itself, so both sides
// can be compared on it although decapsulation has failed inside.
TEST(MlKemPeer, AlteredCiphertextGivesTheSameRejectionSecretOnBothSides) {
    const Bytes seed = pattern(64, 3, 5);
    const MlKemKeyPair pair = mlkem_generate_from_seed(seed);
    const MlKemEncapsulation sent = mlkem_encapsulate_from_randomness(pair.encapsulation_key, pattern(32, 9, 1));

    struct Case {
        const char* name;
        std::function<void(Bytes&)> alter;
    };
    // The ciphertext is u, four polynomials of 352 bytes, then v in 160 bytes from offset 1408.
    // The last byte holds the final five-bit coefficient in its bits 3 to 7. Flipping 0x08 moves
    // that coefficient by about q / 32 = 104, well under the q / 4 that would flip a message bit,
    // so only comparing the whole ciphertext can reveal the change. Flipping 0x80 moves it by
    // about q / 2.
    const Case cases[] = {
        {"first bit", [](Bytes& ct) { ct[0] ^= 0x01; }},
        {"inside u", [](Bytes& ct) { ct[777] ^= 0x40; }},
        {"first byte of v", [](Bytes& ct) { ct[1408] ^= 0x02; }},
        {"last bit", [](Bytes& ct) { ct[1567] ^= 0x80; }},
        {"lowest bit of the last coefficient, same message", [](Bytes& ct) { ct[1567] ^= 0x08; }},
        {"all zero", [](Bytes& ct) { std::fill(ct.begin(), ct.end(), 0); }},
        {"every byte",
         [](Bytes& ct) {
             for (auto& b : ct) b = static_cast<uint8_t>(~b);
         }},
    };
    json requests = json::array();
    std::vector<Bytes> altered;
    const std::string dk = hex(pair.decapsulation_key);
    for (const auto& c : cases) {
        altered.push_back(sent.ciphertext);
        c.alter(altered.back());
        requests.push_back({{"op", "decapsulate"}, {"dk", dk}, {"ct", hex(altered.back())}});
    }
    // The untouched ciphertext goes last, one answer beyond the cases, and is read with back(). It
    // shows that the key and the request are good, so the differing secrets above come from the
    // alterations alone.
    requests.push_back({{"op", "decapsulate"}, {"dk", dk}, {"ct", hex(sent.ciphertext)}});
    const json answers = ask_noble(requests);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const std::string ours = hex(mlkem_decapsulate(pair.decapsulation_key, altered[i]));
        EXPECT_EQ(answers[i].value("ss", answers[i].dump()), ours);
        EXPECT_NE(ours, hex(sent.shared_secret));
    }
    EXPECT_EQ(answers.back().value("ss", answers.back().dump()), hex(sent.shared_secret)) << "unaltered";
}

// Keys that fail the input checks: we refuse them, and so does noble.
TEST(MlKemPeer, MalformedKeysAreRefusedByBoth) {
    const MlKemKeyPair pair = mlkem_generate_from_seed(pattern(64, 1, 1));
    // Overwrites the first twelve-bit value of a three-byte group and keeps the high nibble of the
    // second byte, which belongs to the next coefficient. byte must be a multiple of 3 within the
    // first 1536 bytes. Low 0x01 and high 0x0d give 0xd01 = 3329, exactly q.
    auto ek_with = [&](size_t byte, uint8_t low, uint8_t high) {
        Bytes ek = pair.encapsulation_key;
        ek[byte] = low;
        ek[byte + 1] = static_cast<uint8_t>((ek[byte + 1] & 0xf0) | high);
        return ek;
    };
    const Bytes ct = mlkem_encapsulate(pair.encapsulation_key).ciphertext;
    Bytes dk_other_hash(pair.decapsulation_key.begin(), pair.decapsulation_key.end());
    // The decapsulation key is 1536 bytes of secret polynomials, the 1568-byte encapsulation key,
    // its hash and z. Offset 1536 + 1568 = 3104 is therefore the first byte of the hash, and the
    // embedded key itself stays intact.
    dk_other_hash[3104] ^= 0x01;

    struct Case {
        const char* name;
        Bytes key;
        bool encapsulation;  // else a decapsulation key, used with ct
    };
    // Offset 3 * 384 + 300 = 1452 is coefficient 200 of the fourth polynomial, so a check that
    // stopped after the first polynomial would miss it.
    const Case cases[] = {
        {"first coefficient q", ek_with(0, 0x01, 0x0d), true},
        {"first coefficient 4095", ek_with(0, 0xff, 0x0f), true},
        {"coefficient q in the last polynomial", ek_with(3 * 384 + 300, 0x01, 0x0d), true},
        {"encapsulation key of 1567 bytes", Bytes(pair.encapsulation_key.begin(), pair.encapsulation_key.end() - 1),
         true},
        {"decapsulation key whose hash does not match", dk_other_hash, false},
    };
    json requests = json::array();
    for (const auto& c : cases) {
        if (c.encapsulation) {
            requests.push_back({{"op", "encapsulate"}, {"ek", hex(c.key)}, {"msg", hex(Bytes(32, 1))}});
        } else {
            // ct was made for the unmodified key and has the right length, so a refusal here can
            // only be due to the key.
            requests.push_back({{"op", "decapsulate"}, {"dk", hex(c.key)}, {"ct", hex(ct)}});
        }
    }
    const json answers = ask_noble(requests);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string ours = c.encapsulation ? error_text([&] { mlkem_encapsulate(c.key); })
                                                 : error_text([&] { mlkem_decapsulate(c.key, ct); });
        EXPECT_EQ(ours, "protocol:");
        // Noble only has to report some error. Its wording is not compared, while ours must be
        // exactly the text above.
        EXPECT_TRUE(answers[i].contains("error")) << "noble took it: " << answers[i].dump().substr(0, 80);
    }
}

}  // namespace
}  // namespace vorblen::net::crypto
