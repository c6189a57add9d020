// Helpers for the veil's tests: a clock the test moves by hand, a random source it controls,
// fixed keys and addresses.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <asio/ip/udp.hpp>

#include "vorblen_net/crypto/ed25519.h"
#include "vorblen_net/remote/veil/datagram_veil.h"

namespace vorblen::test {

// Both clocks move together; shared so that the veil's copies follow the test's hand.
struct ManualVeilClock {
    std::shared_ptr<std::atomic<int64_t>> seconds = std::make_shared<std::atomic<int64_t>>(0);

    void set_minute(int64_t minute) { *seconds = minute * 60; }
    void advance_seconds(int64_t delta) { *seconds += delta; }

    net::VeilClock veil_clock() const {
        return {[seconds = seconds] { return seconds->load(); },
                [seconds = seconds] {
                    return std::chrono::steady_clock::time_point(std::chrono::seconds(seconds->load()));
                }};
    }
};

// Each draw starts with a fresh counter (so nonces differ) and fills the rest with one byte: the
// 13th byte of a seal's draw decides its padding.
inline net::VeilRandom counting_random(uint8_t fill) {
    auto counter = std::make_shared<std::atomic<uint64_t>>(0);
    return [counter, fill](net::MutableByteView out) {
        const uint64_t value = ++*counter;
        for (size_t i = 0; i < out.size(); ++i) out[i] = i < 8 ? static_cast<uint8_t>(value >> (56 - 8 * i)) : fill;
    };
}

inline net::crypto::Ed25519PublicKey key_of(uint8_t value) {
    net::crypto::Ed25519PublicKey key;
    key.fill(value);
    return key;
}

inline net::RemoteKey secret_of(uint8_t value) {
    net::RemoteKey key;
    key.fill(value);
    return key;
}

inline asio::ip::udp::endpoint endpoint(const std::string& address, uint16_t port) {
    return {asio::ip::make_address(address), port};
}

}  // namespace vorblen::test
