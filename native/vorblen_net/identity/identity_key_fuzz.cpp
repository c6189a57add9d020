// Arbitrary bytes as an identity document: no crash, and whatever is accepted is the one
// layout, kept byte for byte, with the key its seed derives.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "vorblen_net/crypto/ed25519.h"
#include "vorblen_net/identity/identity_key.h"
#include "vorblen_net/net_error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vorblen::net;
    const ByteView document(data, size);
    try {
        const IdentityKey key = identity_from_pkcs8(document);
        const auto derived = crypto::ed25519_from_seed(key.seed());
        if (size != kIdentityDocumentSize || !std::equal(document.begin(), document.end(), key.document().begin()) ||
            derived.public_key != key.public_key()) {
            std::abort();
        }
    } catch (const NetError& error) {
        if (error.text() != "key:") std::abort();
    }
    return 0;
}
