// Test driver for the router tests: runs inside the host's network namespace (ip netns exec) and
// calls the port mapping entry points as the bridge will, one command per input line, one JSON
// line per answer. Its state (the held mappings) lasts as long as the process, so a test can map,
// look at the router, renew and unmap in one session.
//
//   route                      the default route
//   map <port> <lifetime>      portmap_map
//   unmap <port>               portmap_unmap
//   natpmp <port> <lifetime>   NAT-PMP alone at the route's gateway: address, map, delete
#include <cstdint>
#include <iostream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "vorblen_ffi/api/portmap/default_route.h"
#include "vorblen_ffi/api/portmap/pcp_client.h"
#include "vorblen_ffi/api/portmap/port_mapper.h"
#include "vorblen_net/net_error.h"
#include "vorblen_net/runtime/runtime.h"

namespace {

using nlohmann::ordered_json;
using namespace vorblen::net;

ordered_json failure(const std::string& error) {
    return {{"ok", false}, {"error", error}};
}

ordered_json route() {
    const auto route = default_route();
    if (!route) return failure("unavailable");
    ordered_json out{{"ok", true}, {"has_gateway", route->has_gateway}, {"local", route->local.to_string()}};
    if (route->has_gateway) out["gateway"] = route->gateway.to_string();
    return out;
}

ordered_json map(uint16_t port, uint32_t lifetime) {
    try {
        const RouterMapping mapping = portmap_map(port, lifetime).get();
        return {{"ok", true},
                {"external_address", mapping.external_address},
                {"method", std::string(port_map_method_name(mapping.method))},
                {"lifetime_secs", mapping.lifetime_secs}};
    } catch (const NetError& error) {
        return failure(error.text());
    }
}

ordered_json unmap(uint16_t port) {
    try {
        portmap_unmap(port).get();
        return {{"ok", true}};
    } catch (const NetError& error) {
        return failure(error.text());
    }
}

std::string attempt_text(const AttemptError& error) {
    return std::to_string(static_cast<int>(error.kind)) + ":" + error.text;
}

asio::awaitable<ordered_json> natpmp(DefaultRoute route, uint16_t port, uint32_t lifetime) {
    const asio::ip::udp::endpoint gateway(route.gateway, kPcpServerPort);
    const RetrySchedule schedule;
    const auto address = co_await natpmp_external_address(gateway, route.local, schedule, Deadline::max());
    if (failed(address)) co_return failure("address " + attempt_text(std::get<AttemptError>(address)));
    auto mapped =
        co_await request_mapping(new_natpmp_mapping(gateway, route.local, port, lifetime), schedule, Deadline::max());
    if (failed(mapped)) co_return failure("map " + attempt_text(std::get<AttemptError>(mapped)));
    const auto& mapping = std::get<PcpMapping>(mapped);
    const auto deleted = co_await delete_mapping(mapping, schedule, Deadline::max());
    co_return ordered_json{{"ok", true},
                           {"external_address", std::get<asio::ip::address_v4>(address).to_string()},
                           {"external_port", mapping.external_port},
                           {"lifetime", mapping.lifetime},
                           {"deleted", !deleted.has_value()}};
}

ordered_json run(const std::string& line) {
    std::istringstream words(line);
    std::string command;
    unsigned port = 0;
    uint32_t lifetime = 0;
    words >> command >> port >> lifetime;
    if (command == "route") return route();
    if (command == "map") return map(static_cast<uint16_t>(port), lifetime);
    if (command == "unmap") return unmap(static_cast<uint16_t>(port));
    if (command == "natpmp") {
        const auto found = default_route();
        if (!found || !found->has_gateway) return failure("no gateway");
        return remote_runtime().spawn(natpmp(*found, static_cast<uint16_t>(port), lifetime)).get();
    }
    return failure("unknown command");
}

}  // namespace

int main() {
    std::string line;
    while (std::getline(std::cin, line)) std::cout << run(line).dump() << std::endl;
    return 0;
}
