// Arbitrary bytes as a typed code and as a peer's SPAKE2 message: no crash, the canonical form
// is a fixed point, and a message is only ever accepted in its one valid form.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <sodium.h>

#include "vorblen_net/pairing/pairing_code.h"
#include "vorblen_net/pairing/spake2.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vorblen::net;
    const std::string code(reinterpret_cast<const char*>(data), size);
    const std::string canonical = pairing_code_normalize(code);
    if (pairing_code_normalize(canonical) != canonical) std::abort();

    const uint8_t scalar[32] = {7};
    auto own = pairing_spake2_start_with_scalar_ForTesting("fuzz", scalar);
    const ByteView message(data, size);
    if (pairing_spake2_finish(std::move(own.state), message) &&
        (size != kSpake2MessageSize || data[0] != kSpake2Side || crypto_core_ed25519_is_valid_point(data + 1) != 1)) {
        std::abort();
    }
    return 0;
}
