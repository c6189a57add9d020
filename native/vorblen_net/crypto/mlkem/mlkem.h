// ML-KEM-1024 (FIPS 203): key pairs, encapsulation, and decapsulation with implicit rejection.
//
// Guarantees: the input checks of the standard run on every call (the modulus check on an
// encapsulation key, the length and hash checks on a decapsulation key); secret working values are
// wiped before return, also when an exception passes; nothing that depends on a secret steers a
// branch or a table index. A ciphertext of the right length that was altered is not an error: it
// yields a secret the sender cannot know.
// Not guaranteed: that the decapsulation key stays out of swap or core dumps.
// No state of its own; any thread.
#pragma once

#include <cstddef>

#include "vorblen_net/bytes.h"
#include "vorblen_net/crypto/secret.h"

namespace vorblen::net::crypto {

// Sizes fixed by the parameter set.
inline constexpr size_t kMlKemEncapsulationKeySize = 1568;
inline constexpr size_t kMlKemDecapsulationKeySize = 3168;
inline constexpr size_t kMlKemCiphertextSize = 1568;
inline constexpr size_t kMlKemSharedSecretSize = 32;
inline constexpr size_t kMlKemSeedSize = 64;        // d || z
inline constexpr size_t kMlKemRandomnessSize = 32;  // the message m of one encapsulation

using MlKemDecapsulationKey = SecretArray<kMlKemDecapsulationKeySize>;
using MlKemSharedSecret = SecretArray<kMlKemSharedSecretSize>;

struct MlKemKeyPair {
    MlKemDecapsulationKey decapsulation_key;
    Bytes encapsulation_key;  // kMlKemEncapsulationKeySize bytes
};

struct MlKemEncapsulation {
    Bytes ciphertext;  // kMlKemCiphertextSize bytes
    MlKemSharedSecret shared_secret;
};

// A fresh key pair from the system's random source; NetError("protocol") when it fails.
MlKemKeyPair mlkem_generate();
// The key pair of a 64-byte seed d || z; any other length is NetError("protocol").
MlKemKeyPair mlkem_generate_from_seed(ByteView seed);

// NetError("protocol") when the key is not kMlKemEncapsulationKeySize bytes or fails the modulus
// check, or when the random source fails.
MlKemEncapsulation mlkem_encapsulate(ByteView encapsulation_key);
// The same with the 32-byte randomness given, so that results can be reproduced.
MlKemEncapsulation mlkem_encapsulate_from_randomness(ByteView encapsulation_key, ByteView randomness);

// NetError("protocol") when the ciphertext is not kMlKemCiphertextSize bytes or the key fails
// its checks.
MlKemSharedSecret mlkem_decapsulate(ByteView decapsulation_key, ByteView ciphertext);

// The input checks on their own: right length and every coefficient below q; right length and the
// embedded hash matching the embedded encapsulation key.
bool mlkem_encapsulation_key_valid(ByteView encapsulation_key);
bool mlkem_decapsulation_key_valid(ByteView decapsulation_key);

}  // namespace vorblen::net::crypto
