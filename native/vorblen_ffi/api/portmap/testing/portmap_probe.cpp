// Test driver for the router tests: runs inside the host's network namespace (ip netns exec) and
// calls the port mapping entry points as the bridge will, one command per input line, one JSON
// line per answer. Its state (the held mappings) lasts as long as the process, so a test can map,
// look at the router, renew and unmap in one session.
//
//   route                      the default route
//   map <port> <lifetime>      portmap_map
//   unmap <port>               portmap_unmap
//   natpmp <port> <lifetime>   NAT-PMP alone at the route's gateway: address, map, delete
//   table_map <port> <lease>   the function table's portmap_map, dispatched as the application does
//   table_unmap <port>         the function table's portmap_unmap
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <future>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "vorblen_ffi/table/dispatch.h"
#include "vorblen_ffi/wire/posting.h"
#include "vorblen_ffi/wire/wire_reader.h"
#include "vorblen_ffi/wire/wire_writer.h"
#include "vorblen_net/net_error.h"
#include "vorblen_net/portmap/default_route.h"
#include "vorblen_net/portmap/pcp_client.h"
#include "vorblen_net/portmap/port_mapper.h"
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

// One table call at a time: the answer posted to the port lands here.
std::promise<std::vector<uint8_t>>* pending_answer = nullptr;

bool take_answer(int64_t, VorblenPostedMessage* message) {
    pending_answer->set_value(std::vector<uint8_t>(message->ptr, message->ptr + message->len));
    return false;  // the library frees the bytes
}

ordered_json table_call(int32_t id, uint16_t port, std::optional<uint32_t> lease) {
    vorblen::ffi::WireWriter args;
    args.write_u16(port);
    if (lease) args.write_u32(*lease);
    const vorblen::ffi::Message message = args.take();
    auto* buffer = static_cast<uint8_t*>(std::malloc(message.size()));
    std::memcpy(buffer, message.data(), message.size());
    std::promise<std::vector<uint8_t>> answer;
    pending_answer = &answer;
    vorblen::ffi::store_post_function(&take_answer);
    vorblen::ffi::dispatch_async(id, 1, buffer, static_cast<int32_t>(message.size()),
                                 static_cast<int32_t>(message.size()));
    const auto bytes = answer.get_future().get();
    vorblen::ffi::WireReader reader(vorblen::net::ByteView(bytes).subspan(1));
    if (bytes[0] != 0) return failure(bytes[0] == 1 ? reader.read_text() : "panic");
    if (!lease) return {{"ok", true}};
    const std::string address = reader.read_text();
    const int32_t method = reader.read_i32();
    const uint32_t lifetime = reader.read_u32();
    return {{"ok", true}, {"external_address", address}, {"method", method}, {"lifetime_secs", lifetime}};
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
    if (command == "table_map") return table_call(39, static_cast<uint16_t>(port), lifetime);
    if (command == "table_unmap") return table_call(40, static_cast<uint16_t>(port), std::nullopt);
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
