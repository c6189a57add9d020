// Bodies of the table's port-mapping functions. The argument check runs on the bridge's task
// before anything is handed over ("portmap:port" for port 0; a lease under 60 seconds asks for
// 60); the returned call is run by the table on "vorblen-remote", where a task that ends without
// a result becomes "portmap:internal".
#pragma once

#include <cstdint>

#include <asio/awaitable.hpp>

#include "vorblen_ffi/wire/wire_types.h"

namespace vorblen::ffi::functions {

asio::awaitable<RouterMapping> portmap_map(uint16_t port, uint32_t lease_seconds);
// Succeeds without a word to the router when this process holds no mapping of the port.
asio::awaitable<void> portmap_unmap(uint16_t port);

}  // namespace vorblen::ffi::functions
