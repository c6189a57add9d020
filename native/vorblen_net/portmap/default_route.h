// The machine's way to the internet over IPv4: the local address the system would use and the
// next hop, as the kernel's routing table picks them for a documentation address (192.0.2.1).
// Blocking system calls: run it as a blocking job, never on a runtime thread.
#pragma once

#include <optional>

#include <asio/ip/address_v4.hpp>

namespace vorblen::net {

struct DefaultRoute {
    bool has_gateway = false;
    asio::ip::address_v4 gateway;  // meaningful only with has_gateway
    asio::ip::address_v4 local;    // never 0.0.0.0

    bool operator==(const DefaultRoute&) const = default;
};

// Equal local addresses, equal has_gateway, and equal gateways when both have one.
bool same_network(const DefaultRoute& a, const DefaultRoute& b);

// nullopt when there is no IPv4 way out at all.
std::optional<DefaultRoute> default_route();

}  // namespace vorblen::net
