// Cost of the veil per 1200-byte datagram against bare ChaCha20-Poly1305 of the same bytes, in the
// same run: the datagram functions alone (with the system's random source and with a free one, to
// show what the draw costs), and the device-to-host path with the host's replay window and peer
// table. Prints figures only.
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "vorblen_net/crypto/aead.h"
#include "vorblen_net/remote/veil/host_veil.h"
#include "vorblen_net/remote/veil/testing/veil_testing.h"
#include "vorblen_net/remote/veil/ticket_veil.h"

namespace vorblen::net {
namespace {

using namespace test;

constexpr size_t kPayloadSize = 1200;
constexpr int kIterations = 200'000;

double nanoseconds_per(int n, const std::function<void()>& op) {
    for (int i = 0; i < n / 20; ++i) op();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) op();
    const std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
    return elapsed.count() / n;
}

TEST(VeilBench, SealAndOpenPerDatagramAgainstBareAead) {
    const RemoteKey key = secret_of(0x61);
    const Bytes payload(kPayloadSize, 0x5A);
    const Bytes nonce(crypto::kAeadNonceSize, 0x01);
    const auto aad = as_bytes(kVeilAssociatedData);
    size_t sink = 0;

    Bytes sealed(kPayloadSize + crypto::kAeadTagSize);
    Bytes opened(kPayloadSize);
    const double bare = nanoseconds_per(kIterations, [&] {
        crypto::aead_seal(crypto::Aead::ChaCha20Poly1305, key, nonce, aad, payload, sealed);
        sink += crypto::aead_open(crypto::Aead::ChaCha20Poly1305, key, nonce, aad, sealed, opened);
    });

    auto datagram_functions = [&](const VeilRandom& random) {
        Bytes datagram;
        VeilPlaintext plaintext;
        return nanoseconds_per(kIterations, [&] {
            veil_seal_datagram(key, payload, 1000, random, datagram);
            sink += veil_open_datagram(key, datagram, 1000, plaintext).has_value();
        });
    };
    const double system_random = datagram_functions(system_veil_random());
    const double free_random = datagram_functions(counting_random(0));

    // The device seals, the host finds the known peer and opens once.
    const auto device_key = key_of(1);
    const RemoteKey master = secret_of(0x62);
    const auto host_key = key_of(2);
    auto paired = std::make_shared<PairedKeys>(std::vector{device_key, key_of(3), key_of(4)});
    HostVeil host(paired, master, host_key);
    TicketVeil device(derive_ticket_key(master, host_key, device_key));
    const auto source = endpoint("8.8.8.8", 4000);
    Bytes buffer;
    const double host_path = nanoseconds_per(kIterations, [&] {
        buffer = *device.seal(source, payload);
        sink += host.open(source, buffer).value_or(0);
    });

    std::printf("veil per %zu-byte datagram, seal + open (n=%d)      ns    x bare\n", kPayloadSize, kIterations);
    std::printf("  bare ChaCha20-Poly1305                        %8.0f %8.2f\n", bare, 1.0);
    std::printf("  veil datagram, system random                  %8.0f %8.2f\n", system_random, system_random / bare);
    std::printf("  veil datagram, free random                    %8.0f %8.2f\n", free_random, free_random / bare);
    std::printf("  device seal + host open (replay, peers, 3 keys) %6.0f %8.2f\n", host_path, host_path / bare);
    EXPECT_GT(sink, 0u);
}

}  // namespace
}  // namespace vorblen::net
