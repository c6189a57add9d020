// Sealing and opening against one bare AES-256-GCM pass each way over the same bytes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "vorblen_ffi/api/storage/sealed_file.h"
#include "vorblen_net/crypto/aead.h"
#include "vorblen_net/crypto/random.h"

namespace vorblen::net {
namespace {

// Returns the fastest of the rounds, not their mean, so a round slowed by the scheduler or by cold
// caches drops out. With zero rounds the starting value of 1e300 comes back.
template <typename F>
double best_seconds(int rounds, F&& f) {
    double best = 1e300;
    for (int i = 0; i < rounds; ++i) {
        const auto start = std::chrono::steady_clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

TEST(SealedFileBench, SealAndOpenAgainstBareGcm) {
    const Bytes key = crypto::random_bytes(32), nonce = crypto::random_bytes(12);
    for (size_t size : {size_t{1} << 20, size_t{64} << 20}) {
        const Bytes content = crypto::random_bytes(size);
        const int rounds = size > (size_t{1} << 20) ? 5 : 50;
        // GCM adds a 16-byte tag to the ciphertext, so the output needs size + 16.
        Bytes sink(size + 16);
        const double bare = best_seconds(rounds, [&] {
            crypto::aead_seal(crypto::Aead::Aes256Gcm, key, nonce, {}, content, sink);
            // Allocated inside the timed lambda, so the bare figure includes the cost of this
            // buffer, while sink is made once outside the timing.
            Bytes plain(size);
            if (!crypto::aead_open(crypto::Aead::Aes256Gcm, key, nonce, {}, sink, plain)) std::abort();
        });
        const double ours = best_seconds(rounds, [&] {
            const Bytes file = seal_file(key, "bench", content);
            if (open_file(key, "bench", file).size() != size) std::abort();
        });
        // The MB/s figure counts the content twice, once each way: 1 MiB in 1 ms gives about 2097
        // MB/s. A ratio of 0.5 means twice the bare time.
        std::printf("sealed file %6zu KiB: seal+open %.2f ms, bare gcm %.2f ms, ratio (bare/ours) %.3f, %.0f MB/s\n",
                    size >> 10, ours * 1e3, bare * 1e3, bare / ours, 2.0 * static_cast<double>(size) / ours / 1e6);
    }
}

}  // namespace
}  // namespace vorblen::net
