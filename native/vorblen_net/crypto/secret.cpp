/*
 * Wraps libsodium for wiping, constant-time comparison and one-time set-up.
 */
#include "vorblen_net/crypto/secret.h"

#include <cstdlib>

#include <sodium.h>

namespace vorblen::net::crypto {

void wipe(MutableByteView bytes) noexcept {
    if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
}

bool equal_ct(ByteView a, ByteView b) noexcept {
    // Only the length can show through this early return.
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

void ensure_initialised() {
    // A static local runs sodium_init once, even when threads race here.
    static const bool ready = [] {
        if (sodium_init() < 0) std::abort();  // no usable crypto at all: nothing sound to do
        return true;
    }();
    (void)ready;
}

}  // namespace vorblen::net::crypto
