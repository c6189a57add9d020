// The socket-address texts that cross the function table: what the application passes as a bind,
// host or last known address, and the text it gets back for an address. One parser for all of
// them, so that every function reads a text alike. Never asks the system: no host names, no
// interface names. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

#include <asio/ip/udp.hpp>

namespace vorblen::net {

// Unicode white space trimmed from both ends, then "a.b.c.d:port" or "[ipv6]:port", the IPv6
// address optionally followed by "%" and a numeric scope id inside the brackets.
// NetError("address", text exactly as passed) for anything else.
asio::ip::udp::endpoint parse_socket_address_argument(std::string_view text);

// "a.b.c.d:port", or "[compressed ipv6]:port" with "%<scope id>" inside the brackets when the
// scope id is not 0. parse_socket_address_argument reads it back.
std::string format_socket_address(const asio::ip::udp::endpoint& endpoint);

}  // namespace vorblen::net
