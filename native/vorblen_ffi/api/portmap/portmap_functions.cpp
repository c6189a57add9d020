/*
 * Checks and adapts the table's port-mapping calls, hands them to the vorblen_net tasks as
 * awaitables and turns the mapping into its wire form.
 */
#include "vorblen_ffi/api/portmap/portmap_functions.h"

#include <algorithm>
#include <utility>

#include "vorblen_net/net_error.h"
#include "vorblen_net/portmap/port_mapper.h"

namespace vorblen::ffi::functions {
namespace {

asio::awaitable<RouterMapping> map(uint16_t port, uint32_t lease_seconds) {
    net::RouterMapping mapping = co_await net::portmap_map_task(port, lease_seconds);
    // The method crosses by number, so both enums must number their values alike.
    co_return RouterMapping{std::move(mapping.external_address),
                            static_cast<PortMapMethod>(static_cast<uint32_t>(mapping.method)), mapping.lifetime_secs};
}

}  // namespace

// Not a coroutine itself: the check throws on the bridge's task.
asio::awaitable<RouterMapping> portmap_map(uint16_t port, uint32_t lease_seconds) {
    if (port == 0) throw net::NetError("portmap", "port");
    // Calling map() only creates the coroutine; nothing is asked of the router until the caller
    // awaits it.
    return map(port, std::max(lease_seconds, net::kMinimumLifetime));
}

asio::awaitable<void> portmap_unmap(uint16_t port) {
    return net::portmap_unmap_task(port);
}

}  // namespace vorblen::ffi::functions
