// Arbitrary bytes as a ciphertext for a fixed key, as an encapsulation key and as a decapsulation
// key: every call either refuses with NetError or returns in full, and decapsulation is repeatable.
#include <cstdint>
#include <cstdlib>

#include "vorblen_net/crypto/mlkem/mlkem.h"
#include "vorblen_net/net_error.h"

using namespace vorblen::net;
using namespace vorblen::net::crypto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const MlKemKeyPair pair = mlkem_generate_from_seed(Bytes(kMlKemSeedSize, 0x2a));
    const ByteView input(data, size);

    try {
        const MlKemSharedSecret first = mlkem_decapsulate(pair.decapsulation_key, input);
        if (first != mlkem_decapsulate(pair.decapsulation_key, input)) std::abort();
    } catch (const NetError&) {
        if (size == kMlKemCiphertextSize) std::abort();  // a ciphertext of the right length is never refused
    }

    const Bytes randomness(kMlKemRandomnessSize, 0x01);
    try {
        const MlKemEncapsulation sent = mlkem_encapsulate_from_randomness(input, randomness);
        if (!mlkem_encapsulation_key_valid(input) || sent.ciphertext.size() != kMlKemCiphertextSize) std::abort();
    } catch (const NetError&) {
        if (mlkem_encapsulation_key_valid(input)) std::abort();
    }

    try {
        (void)mlkem_decapsulate(input, ByteView(data, size < kMlKemCiphertextSize ? size : kMlKemCiphertextSize));
    } catch (const NetError&) {
    }
    return 0;
}
