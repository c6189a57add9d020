#include "vorblen_net/remote/veil/datagram_veil.h"

#include <array>
#include <cstring>
#include <memory>

#include "vorblen_net/crypto/random.h"
#include "vorblen_net/crypto/secret.h"

namespace vorblen::net {

std::optional<Bytes> DatagramVeil::seal(const Address& destination, ByteView payload) {
    Bytes out;
    if (!seal_to(destination, payload, out)) return std::nullopt;
    return out;
}

VeilClock system_veil_clock() {
    return {[] {
                return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                std::chrono::system_clock::now().time_since_epoch())
                                                .count());
            },
            [] { return std::chrono::steady_clock::now(); }};
}

VeilRandom system_veil_random() {
    // One system call per datagram costs as much as sealing it: draw in blocks and hand out slices,
    // each byte once.
    return [](MutableByteView out) {
        struct Block {
            std::array<uint8_t, 4096> bytes;
            size_t used = 4096;
            ~Block() { crypto::wipe(MutableByteView(bytes)); }
        };
        // On the heap: the library's thread-locals live in the static TLS block, which is small.
        thread_local std::unique_ptr<Block> owned;
        if (!owned) owned = std::make_unique<Block>();
        Block& block = *owned;
        if (out.size() > block.bytes.size()) {
            crypto::fill_random(out);
            return;
        }
        if (block.bytes.size() - block.used < out.size()) {
            crypto::fill_random(MutableByteView(block.bytes));
            block.used = 0;
        }
        std::memcpy(out.data(), block.bytes.data() + block.used, out.size());
        crypto::wipe(MutableByteView(block.bytes.data() + block.used, out.size()));
        block.used += out.size();
    };
}

}  // namespace vorblen::net
