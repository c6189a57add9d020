#include "vorblen_net/remote/veil/datagram_veil.h"

#include "vorblen_net/crypto/random.h"

namespace vorblen::net {

VeilClock system_veil_clock() {
    return {[] {
                return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                std::chrono::system_clock::now().time_since_epoch())
                                                .count());
            },
            [] { return std::chrono::steady_clock::now(); }};
}

VeilRandom system_veil_random() {
    return [](MutableByteView out) { crypto::fill_random(out); };
}

}  // namespace vorblen::net
