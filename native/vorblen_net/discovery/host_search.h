// The device's search for its host on the local network, without socket or clock: where the
// asks go, which answer counts, and when waiting stops. find_host drives it on a real socket;
// tests drive it by hand. One search per object, used from one strand.
//
// The result is a hint for where to dial: the answer's tag is keyed with the host's public key,
// which is not secret. Answers from global addresses are refused, so that nobody off the local
// networks can steer the device; whoever answers, the connection's TLS pin decides who the
// host is.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include <asio/ip/udp.hpp>

#include "vorblen_net/bytes.h"
#include "vorblen_net/discovery/discovery_datagram.h"

namespace vorblen::net {

class HostSearch {
public:
    using Clock = std::chrono::steady_clock;
    // How long answers are awaited after the last ask went out.
    static constexpr std::chrono::milliseconds kWait{1500};

    // The last known address gives only its IP: the asks always go to the discovery port.
    HostSearch(const DiscoveryKey& host_key, const std::optional<asio::ip::udp::endpoint>& last_known,
               uint16_t discovery_port, const DiscoveryNonce& nonce);

    // In sending order: the last known IP, 255.255.255.255, and for an IPv4 last address its /24
    // broadcast address.
    const std::vector<asio::ip::udp::endpoint>& targets() const { return targets_; }
    const AskDatagram& ask() const { return ask_; }

    // Starts the wait; called once, after the last ask was sent (or failed).
    void on_asks_sent(Clock::time_point now);
    Clock::time_point deadline() const { return deadline_; }

    // Takes one received datagram. The first valid answer that arrives before the deadline from
    // a sender that is not global becomes the result; everything else is ignored.
    void receive(ByteView datagram, const asio::ip::udp::endpoint& sender, Clock::time_point now);

    // Found, or the wait ran out.
    bool done(Clock::time_point now) const { return result_.has_value() || now >= deadline_; }
    // The sender's IP with the port the answer announced.
    const std::optional<asio::ip::udp::endpoint>& result() const { return result_; }

private:
    DiscoveryKey host_key_;
    DiscoveryNonce nonce_;
    AskDatagram ask_;
    std::vector<asio::ip::udp::endpoint> targets_;
    Clock::time_point deadline_ = Clock::time_point::max();
    std::optional<asio::ip::udp::endpoint> result_;
};

}  // namespace vorblen::net
