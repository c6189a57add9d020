// Sealing and opening against one bare AES-256-GCM pass each way over the same bytes.
#include <chrono>
#include <cstdio>

#include <gtest/gtest.h>

#include "vorblen_net/crypto/aead.h"
#include "vorblen_net/crypto/random.h"
#include "vorblen_net/storage/sealed_file.h"

namespace vorblen::net {
namespace {

template <typename F>
double seconds(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(SealedFileBench, SealAndOpenAgainstBareGcm) {
    const Bytes key = crypto::random_bytes(32), nonce = crypto::random_bytes(12);
    for (size_t size : {size_t{1} << 20, size_t{64} << 20}) {
        const Bytes content = crypto::random_bytes(size);
        const int rounds = size > (size_t{1} << 20) ? 5 : 50;
        // Both sides produce fresh buffers, as every caller of a sealing function gets.
        const auto bare_pass = [&] {
            Bytes sink(size + 16);
            crypto::aead_seal(crypto::Aead::Aes256Gcm, key, nonce, {}, content, sink);
            Bytes plain(size);
            if (!crypto::aead_open(crypto::Aead::Aes256Gcm, key, nonce, {}, sink, plain)) std::abort();
        };
        const auto our_pass = [&] {
            const Bytes file = seal_file(key, "bench", content);
            if (open_file(key, "bench", file).size() != size) std::abort();
        };
        // Interleaved, best of each, after one warm-up: the allocator and caches favour neither side.
        bare_pass();
        our_pass();
        double bare = 1e300, ours = 1e300;
        for (int i = 0; i < rounds; ++i) {
            bare = std::min(bare, seconds(bare_pass));
            ours = std::min(ours, seconds(our_pass));
        }
        std::printf("sealed file %6zu KiB: seal+open %.2f ms, bare gcm %.2f ms, ratio (bare/ours) %.3f, %.0f MB/s\n",
                    size >> 10, ours * 1e3, bare * 1e3, bare / ours, 2.0 * static_cast<double>(size) / ours / 1e6);
    }
}

}  // namespace
}  // namespace vorblen::net
