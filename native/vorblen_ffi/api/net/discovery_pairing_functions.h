// The two functions of the table that serve a device before it has a working connection: finding
// a paired host whose address changed on the local network, and pairing with a host by its code.
// Each checks its arguments in a fixed order, then returns the network work (the discovery search
// and the pairing client of vorblen_net) for the table to run on "vorblen-net"; nothing is sent
// before the checks have passed. Neither keeps anything between calls; any number may run at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "vorblen_net/bytes.h"

namespace vorblen::ffi::functions {

// The host's current address as socket-address text, or nothing when no valid answer came.
asio::awaitable<std::optional<std::string>> find_host(net::Bytes host_key, std::string last_address,
                                                      uint16_t discovery_port);
// The host's 32-byte public key.
asio::awaitable<net::Bytes> pair_with_host(net::Bytes identity, std::string host_address, std::string code,
                                           std::string device_name);

}  // namespace vorblen::ffi::functions
