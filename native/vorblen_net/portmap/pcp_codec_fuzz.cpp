// Every PCP and NAT-PMP answer decoder on arbitrary datagrams: decide or drop, never crash.
#include <cstddef>
#include <cstdint>

#include "vorblen_net/portmap/pcp_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vorblen::net;
    const ByteView datagram(data, size);
    PcpMapRequest request;
    request.internal_port = 4000;
    request.nonce = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    if (size >= 36) std::copy_n(data + 24, 12, request.nonce.begin());  // let answers match sometimes
    (void)consume_pcp_map_answer(datagram, request);
    (void)consume_natpmp_external_address_answer(datagram);
    (void)consume_natpmp_map_answer(datagram, 4000);
    return 0;
}
