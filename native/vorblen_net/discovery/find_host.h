// The device side of LAN discovery: finds a paired host whose address changed by broadcasting
// one authenticated ask and taking the first valid answer (see HostSearch for which counts).
// The result is where to dial, not who is there: the connection still pins the host's key.
//
// Runs on the caller's executor (the "vorblen-net" runtime) on a strand of its own, with its
// own socket; any number of searches may run at once. Ends about 1.5 s after its asks at most.
#pragma once

#include <cstdint>
#include <optional>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "vorblen_net/discovery/discovery_datagram.h"

namespace vorblen::net {

// Never fails: a socket, broadcast or random-source failure gives nothing, as does silence. The
// asks leave one IPv4 socket, so an IPv6 last address gets no ask of its own.
asio::awaitable<std::optional<asio::ip::udp::endpoint>> find_host(DiscoveryKey host_key,
                                                                  std::optional<asio::ip::udp::endpoint> last_known,
                                                                  uint16_t discovery_port);

}  // namespace vorblen::net
