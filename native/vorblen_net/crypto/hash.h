// SHA-256 and SHA-512 over one or several byte strings taken in order.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>

#include "vorblen_net/bytes.h"

namespace vorblen::net::crypto {

using Sha256Digest = std::array<uint8_t, 32>;
using Sha512Digest = std::array<uint8_t, 64>;

Sha256Digest sha256(std::initializer_list<ByteView> parts);
Sha512Digest sha512(std::initializer_list<ByteView> parts);
inline Sha256Digest sha256(ByteView data) {
    return sha256({data});
}
inline Sha512Digest sha512(ByteView data) {
    return sha512({data});
}

}  // namespace vorblen::net::crypto
