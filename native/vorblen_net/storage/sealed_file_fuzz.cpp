// Arbitrary buffers as sealed files: opening never crashes and never yields content for a
// buffer that was not sealed under the key and label.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "vorblen_net/net_error.h"
#include "vorblen_net/storage/sealed_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vorblen::net;
    static const Bytes key(32, 0x42);
    const ByteView input(data, size);
    const uint32_t version = sealed_file_version(input);
    if (is_sealed_file(input) != (version != 0)) std::abort();
    try {
        (void)open_file(key, "fuzz", input);
        std::abort();  // a forgery would mean the cipher is broken
    } catch (const NetError& e) {
        if (e.area() != (version == 0 ? "format" : "open")) std::abort();
    }
    return 0;
}
