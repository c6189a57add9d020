// Where the host last heard each paired device from: source address (IP and port) to device key,
// so that what the host sends back to that address is sealed for that device, and a datagram from
// a known address is tried with one key first. Keeps about 256 addresses: beyond that, those not
// heard from for 5 minutes go, then the 128 heard from longest ago.
//
// An address that goes quiet keeps its entry until the table fills; a device that moves gets a
// second entry. Pure, not thread-safe: the host veil holds it under its state mutex.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>

#include <asio/ip/udp.hpp>

#include "vorblen_net/crypto/ed25519.h"

namespace vorblen::net {

// Values we chose.
inline constexpr size_t kPeerTableTarget = 256;
inline constexpr size_t kPeerTableEvictions = 128;
inline constexpr std::chrono::seconds kPeerQuietLimit{300};

class PeerTable {
public:
    using Address = asio::ip::udp::endpoint;
    using TimePoint = std::chrono::steady_clock::time_point;

    void note(const Address& source, const crypto::Ed25519PublicKey& device, TimePoint now);
    std::optional<crypto::Ed25519PublicKey> device_at(const Address& address) const;
    void remove(const Address& address);
    size_t size() const { return entries_.size(); }

private:
    struct Entry {
        crypto::Ed25519PublicKey device;
        TimePoint last_seen;
    };
    std::map<Address, Entry> entries_;
};

}  // namespace vorblen::net
