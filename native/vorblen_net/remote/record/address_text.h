// Address texts of the remote route: the candidate texts the host's application hands in, the
// texts the device gets back, and the classification of a bare IP text. Parsing is strict and
// never asks the system: no host names and no interface names, so that host and device read a
// text alike whatever machine they run on. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <asio/ip/udp.hpp>

#include "vorblen_net/address/address_scope.h"

namespace vorblen::net {

// Drops Unicode White_Space from both ends of UTF-8 text; bytes that are not such a character in
// well-formed UTF-8 are kept.
std::string_view trim_unicode_space(std::string_view text);

// "a.b.c.d:port" (decimal, no leading zeros in an octet) or "[ipv6]:port", where the IPv6 part
// may carry a numeric zone ("%3"); no white space. Nothing else parses.
std::optional<asio::ip::udp::endpoint> parse_socket_address(std::string_view text);

// "a.b.c.d:port" or "[compressed ipv6]:port"; any zone is left out. parse_socket_address reads
// it back.
std::string socket_address_text(const asio::ip::udp::endpoint& endpoint);

// The scope of an IP text without a port; brackets around it and white space are allowed.
// NetError("remote", "address") when the rest is not an IP address.
AddressScope address_scope(std::string_view text);

}  // namespace vorblen::net
