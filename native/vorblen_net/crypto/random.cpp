/*
 * Fills buffers from getrandom, looping until full, and throws NetError rather than return a
 * partly filled one; a per-thread counter can force that failure.
 */
#include "vorblen_net/crypto/random.h"

#include <cerrno>
#include <cstring>

#include <sys/random.h>

#include "vorblen_net/net_error.h"

namespace vorblen::net::crypto {
namespace {

// A counter, not a flag, so nested scopes keep failing until the outermost ends.
thread_local int failing_for_testing = 0;

}  // namespace

void fill_random(MutableByteView out) {
    if (failing_for_testing > 0) throw NetError("random");
    size_t done = 0;
    while (done < out.size()) {
        const ssize_t got = getrandom(out.data() + done, out.size() - done, 0);
        if (got < 0) {
            // A signal interrupted the call before any bytes came: ask again.
            if (errno == EINTR) continue;
            throw NetError("random");
        }
        done += static_cast<size_t>(got);
    }
}

Bytes random_bytes(size_t n) {
    Bytes out(n);
    fill_random(out);
    return out;
}

ScopedRandomFailureForTesting::ScopedRandomFailureForTesting() {
    ++failing_for_testing;
}
ScopedRandomFailureForTesting::~ScopedRandomFailureForTesting() {
    --failing_for_testing;
}

}  // namespace vorblen::net::crypto
