// Which kind of network an IP address belongs to. One table for every decision of the remote
// route (direct reachability, records, the veil's pass-through, ticket demands), so that host
// and device always classify alike. Pure: no state, no allocation, no system call.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>

namespace vorblen::net {

// The order is the index the bridge passes; the names appear in error texts.
enum class AddressScope : uint8_t {
    loopback = 0,
    link_local = 1,
    private_ = 2,  // "private"
    carrier_nat = 3,
    unique_local = 4,
    global = 5,
    other = 6,
};

std::string_view address_scope_name(AddressScope scope);

AddressScope classify_address(const asio::ip::address_v4::bytes_type& ipv4);
AddressScope classify_address(const asio::ip::address_v6::bytes_type& ipv6);
AddressScope classify_address(const asio::ip::address& address);

// A port of 0 is never global, whatever the address.
bool is_global_address(const asio::ip::udp::endpoint& endpoint);

}  // namespace vorblen::net
