/*
 * Derives both direction keys from the ticket once, then seals and opens datagrams with them,
 * reading the clock on each call for the minute to stamp or check.
 */
#include "vorblen_net/remote/veil/ticket_veil.h"

#include <cstring>
#include <utility>

namespace vorblen::net {

TicketVeil::TicketVeil(RemoteKeyView ticket, VeilClock clock, VeilRandom random)
    : keys_(veil_key_pair(ticket)), clock_(std::move(clock)), random_(std::move(random)) {}

std::optional<size_t> TicketVeil::open(const Address&, MutableByteView datagram) {
    VeilPlaintext plaintext;
    const auto opened = veil_open_datagram(keys_.receive, datagram, veil_minute(clock_.unix_seconds()), plaintext);
    if (!opened) return std::nullopt;
    // The payload is a view into the local plaintext, so it has to be moved to the front of the
    // caller's buffer before returning.
    if (!opened->payload.empty()) std::memcpy(datagram.data(), opened->payload.data(), opened->payload.size());
    return opened->payload.size();
}

bool TicketVeil::seal_to(const Address&, ByteView payload, Bytes& out) {
    veil_append_sealed_datagram(keys_.send, payload, veil_minute(clock_.unix_seconds()), random_, out);
    return true;
}

}  // namespace vorblen::net
