// The device's veil for one remote dial: everything it sends is sealed "device->host", and only
// what opens under "host->device" is delivered, whatever address it came from. Keeps no replay
// state (QUIC discards duplicates; the host is the side that must not be confused by them).
// Immutable after construction apart from the injected sources; any thread.
#pragma once

#include "vorblen_net/remote/veil/datagram_veil.h"

namespace vorblen::net {

class TicketVeil final : public DatagramVeil {
public:
    explicit TicketVeil(RemoteKeyView ticket, VeilClock clock = system_veil_clock(),
                        VeilRandom random = system_veil_random());

    std::optional<size_t> open(const Address& source, MutableByteView datagram) override;
    bool seal_to(const Address& destination, ByteView payload, Bytes& out) override;

private:
    const VeilKeyPair keys_;
    const VeilClock clock_;
    const VeilRandom random_;
};

}  // namespace vorblen::net
