#include "vorblen_net/device/host_expectation.h"

#include "vorblen_net/identity/raw_key_certificate.h"

namespace vorblen::net {

bool HostExpectation::accepts(ByteView end_entity, size_t intermediate_count) const {
    const auto presented = raw_key_of_chain(end_entity, intermediate_count);
    if (!presented) return false;
    // Keys are public: an ordinary comparison serves.
    return kind == Kind::Pairing || *presented == key;
}

}  // namespace vorblen::net
