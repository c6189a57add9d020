// Arbitrary datagrams for the bencode and KRPC readers: no crash, and whatever reads is written
// back to exactly the bytes it came from (the reader accepts the canonical form only).
#include <cstdint>
#include <cstdlib>

#include "vorblen_net/dht/bencode.h"
#include "vorblen_net/dht/krpc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vorblen::net;
    const ByteView input(data, size);
    if (const auto value = bencode_read(input)) {
        const Bytes written = bencode_write(*value);
        if (written.size() != size || !std::equal(written.begin(), written.end(), data)) std::abort();
    }
    (void)krpc_response_read(input);
    return 0;
}
