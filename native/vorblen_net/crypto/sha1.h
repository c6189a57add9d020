// SHA-1 over OpenSSL EVP. Only for names the outside world fixes (the DHT's 20-byte targets of
// BEP 44 mutable items); never for anything that has to resist collisions.
#pragma once

#include <array>
#include <cstdint>

#include "vorblen_net/bytes.h"

namespace vorblen::net::crypto {

using Sha1Digest = std::array<uint8_t, 20>;

Sha1Digest sha1(ByteView data);

}  // namespace vorblen::net::crypto
