// Key derivations the application uses around sealed files: HKDF from a stored secret,
// PBKDF2 from the owner's password, and fresh random storage keys. Pure; any thread.
// password_key is slow by design (the caller picks the iteration count); keep it off the
// interface thread.
//
// Errors are NetError with an empty detail: "secret", "salt", "derive", "random".
#pragma once

#include <cstdint>
#include <string_view>

#include "vorblen_net/bytes.h"

namespace vorblen::net {

Bytes derive_key(ByteView secret, ByteView salt, std::string_view label);
Bytes password_key(std::string_view password, ByteView salt, uint32_t iterations);
Bytes new_storage_key();

}  // namespace vorblen::net
