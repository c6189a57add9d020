// Whatever arrives on the discovery port or at a searching device: decode, never crash.
#include <cstddef>
#include <cstdint>

#include "vorblen_net/discovery/discovery_datagram.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vorblen::net;
    const DiscoveryKey key{0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a,
                           0x2b, 0x2c, 0x2d, 0x2e, 0x2f, 0x30, 0x31, 0x32, 0x33, 0x34, 0x35,
                           0x36, 0x37, 0x38, 0x39, 0x3a, 0x3b, 0x3c, 0x3d, 0x3e, 0x3f};
    const DiscoveryNonce nonce{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    const ByteView datagram(data, size);
    (void)consume_ask(key, datagram);
    (void)consume_answer(key, nonce, datagram);
    return 0;
}
