// Router port mapping for the host's UDP port: finds the way out, then either sees that the machine
// is reachable as it is (direct) or has the router forward an external port, trying PCP, NAT-PMP and
// UPnP IGD in turn. A second map() of a port on the same network renews what the process holds; on
// another network the old mapping is given back and a new one made. unmap() gives it back for good.
//
// Guarantees: mapping calls run one at a time (one async mutex, held across every exchange with
// the router); a failed or abandoned call leaves nothing held and deletes at the router whatever it
// had created or taken out; a mapping call that reaches the UPnP gateway first removes earlier
// "remote access" mappings of our local address that this process does not hold, such as
// permanent leases left by a run that ended without unmapping. Not guaranteed: that a router
// honours a delete, or that a mapping lasts past its lease (nothing here renews by itself).
//
// A PortMapper and all its calls belong to one single-threaded executor; the route lookup runs on
// the executor given for blocking jobs. Errors are NetError("portmap", detail).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "vorblen_net/portmap/attempt_error.h"
#include "vorblen_net/portmap/default_route.h"
#include "vorblen_net/portmap/pcp_client.h"
#include "vorblen_net/portmap/upnp_gateway.h"
#include "vorblen_net/runtime/async_mutex.h"

namespace vorblen::net {

// The order is the bridge's encoding.
enum class PortMapMethod : uint32_t { direct = 0, pcp = 1, nat_pmp = 2, upnp = 3 };

// "direct", "pcp", "nat-pmp", "upnp".
std::string_view port_map_method_name(PortMapMethod method);

struct RouterMapping {
    std::string external_address;  // "a.b.c.d:port" or "[v6]:port"
    PortMapMethod method = PortMapMethod::direct;
    uint32_t lifetime_secs = 0;  // direct, UPnP: the lease asked for (0 = permanent); PCP, NAT-PMP: granted

    bool operator==(const RouterMapping&) const = default;
};

inline constexpr uint32_t kMinimumLifetime = 60;

struct PortMapTimings {
    RetrySchedule pcp;  // every PCP and NAT-PMP request
    std::chrono::milliseconds pcp_delete_limit{6000};
    std::chrono::milliseconds upnp_search_limit{3000};  // the whole search, answers and description
    std::chrono::milliseconds upnp_request_limit{4000};
    std::chrono::milliseconds map_limit{20000};  // all of a map() after it holds the lock
};

struct PortMapConfig {
    std::function<std::optional<DefaultRoute>()> find_route = default_route;
    uint16_t pcp_port = kPcpServerPort;
    asio::ip::udp::endpoint ssdp_target{asio::ip::make_address_v4("239.255.255.250"), 1900};
    PortMapTimings timings;
};

struct UpnpHandle {
    UpnpGateway gateway;
    uint32_t lease = 0;  // 0: permanent
    uint16_t external_port = 0;
};

struct DirectHandle {};

// What the process keeps to renew or give back a mapping, by method.
using MappingHandle = std::variant<DirectHandle, PcpMapping, UpnpHandle>;

struct HeldMapping {
    MappingHandle handle;
    DefaultRoute route;  // the network it was made on
};

class PortMapper {
public:
    explicit PortMapper(asio::any_io_executor blocking_jobs, PortMapConfig config = {});
    PortMapper(const PortMapper&) = delete;
    PortMapper& operator=(const PortMapper&) = delete;

    // Port 0: "port", before anything else. A lifetime under 60 s asks for 60.
    asio::awaitable<RouterMapping> map(uint16_t port, uint32_t lifetime);
    // Nothing held for the port (port 0 included): succeeds without a word to the router.
    asio::awaitable<void> unmap(uint16_t port);

private:
    class Journal;
    struct Mapped;
    using MapOutcome = std::variant<Mapped, std::string>;

    asio::awaitable<MapOutcome> map_port(uint16_t port, uint32_t lifetime, DefaultRoute route, Deadline overall,
                                         Journal& journal);
    asio::awaitable<Attempt<Mapped>> renew(uint16_t port, uint32_t lifetime, DefaultRoute route, Deadline overall,
                                           Journal& journal, size_t entry);
    asio::awaitable<Attempt<Mapped>> pcp_attempt(uint16_t port, uint32_t lifetime, DefaultRoute route, Deadline overall,
                                                 Journal& journal);
    asio::awaitable<Attempt<Mapped>> natpmp_attempt(uint16_t port, uint32_t lifetime, DefaultRoute route,
                                                    Deadline overall, Journal& journal);
    asio::awaitable<Attempt<Mapped>> upnp_attempt(uint16_t port, uint32_t lifetime, DefaultRoute route,
                                                  Deadline overall, Journal& journal);
    asio::awaitable<void> remove_stale_upnp_mappings(UpnpGateway gateway, Deadline overall);
    asio::awaitable<std::optional<AttemptError>> release_mapping(MappingHandle handle, Deadline cap);
    // Releases a journal entry; forgets it unless the overall limit cut the release short.
    asio::awaitable<void> discard(Journal& journal, size_t entry, Deadline overall);

    asio::any_io_executor blocking_jobs_;
    PortMapConfig config_;
    AsyncMutex mutex_;
    std::map<uint16_t, HeldMapping> held_;
};

// The process's mapper on "vorblen-remote". The futures fail only with NetError("portmap", ...):
// anything else that ends the task becomes "internal".
std::future<RouterMapping> portmap_map(uint16_t port, uint32_t lifetime);
std::future<void> portmap_unmap(uint16_t port);
// The same calls as tasks for a caller that awaits them on "vorblen-remote" itself.
asio::awaitable<RouterMapping> portmap_map_task(uint16_t port, uint32_t lifetime);
asio::awaitable<void> portmap_unmap_task(uint16_t port);

}  // namespace vorblen::net
