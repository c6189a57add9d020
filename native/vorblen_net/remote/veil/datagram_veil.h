// What a VeilSocket asks of its veil for every datagram, in both directions: the device's
// TicketVeil or the host's HostVeil. Both are called with the remote address and may be called
// from several threads at once (one endpoint's receive loop, its connections' sends, and with
// the host veil every endpoint of the server).
//
// The clock and the random source are injected so that tests own them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include <asio/ip/udp.hpp>

#include "vorblen_net/bytes.h"
#include "vorblen_net/remote/veil/veil_datagram.h"

namespace vorblen::net {

struct VeilClock {
    std::function<int64_t()> unix_seconds;                             // stamps
    std::function<std::chrono::steady_clock::time_point()> monotonic;  // how long ago a peer was heard
};

VeilClock system_veil_clock();
// The system's cryptographic random source.
VeilRandom system_veil_random();

class DatagramVeil {
public:
    using Address = asio::ip::udp::endpoint;

    virtual ~DatagramVeil() = default;

    // The datagram as it arrived from source; on success the payload to deliver has been moved to
    // its front and its size is returned. Nothing: drop it silently. Never throws for bad input.
    virtual std::optional<size_t> open(const Address& source, MutableByteView datagram) = 0;
    // Appends the bytes to send to destination for this payload to out, so that a run of
    // datagrams is sealed into one buffer without an allocation each. False: drop it (nothing is
    // appended), and report it sent. Throws NetError("io", ...) when it cannot be sealed.
    virtual bool seal_to(const Address& destination, ByteView payload, Bytes& out) = 0;
    // The same into a fresh buffer.
    std::optional<Bytes> seal(const Address& destination, ByteView payload);
};

}  // namespace vorblen::net
