// A UPnP internet gateway device: finding it by SSDP and calling the few WAN connection actions a
// UDP port mapping needs. SOAP answers are read by miniupnpc's parser; the network exchanges are
// our own, so that each has a deadline and a size cap (which gateways we believe: see
// upnp_description.h). Coroutines on any executor.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/udp.hpp>

#include "vorblen_net/portmap/attempt_error.h"
#include "vorblen_net/portmap/http_exchange.h"
#include "vorblen_net/portmap/upnp_description.h"
#include "vorblen_net/runtime/timed_io.h"

namespace vorblen::net {

// Fixed by UPnP.
inline constexpr int kUpnpErrorNoSuchEntry = 714;
inline constexpr int kUpnpErrorOnlyPermanentLeases = 725;
// Ours: how every mapping we make is described at the router, and how we find our own again.
inline constexpr std::string_view kMappingDescription = "remote access";

// M-SEARCH from `local` to `target` (the SSDP group, or a unicast responder) and the first gateway
// whose description is usable, all before `until`. No acceptable answer: NoResponse; answers whose
// descriptions were unusable: Refused "upnp"; a socket failure: attempt_error_from_io.
asio::awaitable<Attempt<UpnpGateway>> find_upnp_gateway(asio::ip::address_v4 local, asio::ip::udp::endpoint target,
                                                        Deadline until);

struct UpnpReply {
    enum class Status { ok, upnp_error, timed_out, io_error, bad_answer };

    Status status = Status::bad_answer;
    int upnp_error = 0;     // upnp_error only
    std::error_code error;  // io_error only
    std::map<std::string, std::string> values;

    bool ok() const { return status == Status::ok; }
    std::optional<uint16_t> port(const std::string& name) const;
};

asio::awaitable<UpnpReply> upnp_get_external_ip(UpnpGateway gateway, Deadline until);
// The router picks the external port ("NewReservedPort"); a gateway without the action gets a plain
// add with the internal port as external port, reported the same way.
asio::awaitable<UpnpReply> upnp_add_any_port_mapping(UpnpGateway gateway, uint16_t internal_port, uint32_t lease,
                                                     Deadline until);
asio::awaitable<UpnpReply> upnp_add_port_mapping(UpnpGateway gateway, uint16_t external_port, uint16_t internal_port,
                                                 uint32_t lease, Deadline until);
asio::awaitable<UpnpReply> upnp_delete_port_mapping(UpnpGateway gateway, uint16_t external_port, Deadline until);
asio::awaitable<UpnpReply> upnp_get_generic_port_mapping_entry(UpnpGateway gateway, unsigned index, Deadline until);

}  // namespace vorblen::net
