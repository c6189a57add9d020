// Operations per second of our ML-KEM-1024 and of @noble/post-quantum's, in the same run.
// Prints figures only.
#include <chrono>
#include <cstdio>
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/peers.h"
#include "vorblen_net/crypto/mlkem/mlkem.h"

namespace vorblen::net::crypto {
namespace {

constexpr int kOurIterations = 2000;
constexpr int kNobleIterations = 200;

// The rate is n divided by the wall time of n calls in a row, so 2000 calls in half a second give
// 4000. The one call before the clock starts keeps first-use costs out of the figure. n must be
// positive.
double ops_per_second(int n, const std::function<void()>& op) {
    op();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) op();
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    return n / elapsed.count();
}

// Encapsulation and decapsulation reuse one key pair and one ciphertext, so their figures contain
// no key generation. The results in ours stand in the order of names below, which pairs them by
// index.
TEST(MlKemBench, OpsPerSecondOursAndNoble) {
    const MlKemKeyPair pair = mlkem_generate();
    const MlKemEncapsulation sent = mlkem_encapsulate(pair.encapsulation_key);
    const double ours[] = {
        ops_per_second(kOurIterations, [] { (void)mlkem_generate(); }),
        ops_per_second(kOurIterations, [&] { (void)mlkem_encapsulate(pair.encapsulation_key); }),
        ops_per_second(kOurIterations, [&] { (void)mlkem_decapsulate(pair.decapsulation_key, sent.ciphertext); }),
    };

    const auto result = test::run_peer("mlkem_peer.mjs", {"bench", std::to_string(kNobleIterations)});
    // With exceptions off, bad JSON becomes a discarded value, so the assertion fails and shows
    // the raw output.
    const auto noble = nlohmann::json::parse(result.out, nullptr, false);
    ASSERT_TRUE(noble.is_object()) << result.out;

    const char* names[] = {"keygen", "encapsulate", "decapsulate"};
    std::printf("ML-KEM-1024 ops/s      ours (n=%d)   noble (n=%d)   ours/noble\n", kOurIterations, kNobleIterations);
    for (size_t i = 0; i < std::size(names); ++i) {
        // A figure the peer left out reads as 0.0, and its ratio is then printed as 0.00 instead
        // of dividing by zero.
        const double theirs = noble.value(names[i], 0.0);
        std::printf("  %-12s %16.0f %14.0f %12.2f\n", names[i], ours[i], theirs, theirs > 0 ? ours[i] / theirs : 0.0);
    }
}

}  // namespace
}  // namespace vorblen::net::crypto
