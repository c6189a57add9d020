// The operating system's cryptographic random source (getrandom). Thread-safe.
#pragma once

#include <cstddef>

#include "vorblen_net/bytes.h"

namespace vorblen::net::crypto {

// Fills the buffer or throws NetError("random").
void fill_random(MutableByteView out);
Bytes random_bytes(size_t n);

// While alive, every draw on this thread fails as a broken random source would.
class ScopedRandomFailureForTesting {
public:
    ScopedRandomFailureForTesting();
    ~ScopedRandomFailureForTesting();
    ScopedRandomFailureForTesting(const ScopedRandomFailureForTesting&) = delete;
    ScopedRandomFailureForTesting& operator=(const ScopedRandomFailureForTesting&) = delete;
};

}  // namespace vorblen::net::crypto
