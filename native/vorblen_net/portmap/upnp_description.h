// What a UPnP gateway tells us about itself, and whom we believe: an SSDP answer is followed only
// when its description URL names, by IPv4 address, the very host that answered, and only when that
// host is not a global address; the control URL from its description must name the same host.
// Any other machine on the network could otherwise make us fetch from, or send SOAP to, wherever
// it likes. The description XML is read by miniupnpc's parser. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <asio/ip/address.hpp>
#include <asio/ip/address_v4.hpp>

#include "vorblen_net/portmap/http_message.h"

namespace vorblen::net {

struct UpnpGateway {
    asio::ip::address_v4 address;  // the router, as it answered the search
    asio::ip::address_v4 local;    // our address towards it; the source of every request
    HttpUrl control;               // of its WAN IP or PPP connection service
    std::string service_type;

    bool has_add_any() const;  // the second version of the WAN IP connection service
};

// The description URL of one SSDP answer from `source`, if we may follow it.
std::optional<HttpUrl> acceptable_location(std::string_view answer, const asio::ip::address& source);

// The WAN connection service of a device description fetched from `description_url`.
std::optional<UpnpGateway> gateway_from_description(std::string_view xml, const HttpUrl& description_url,
                                                    asio::ip::address_v4 gateway, asio::ip::address_v4 local);

}  // namespace vorblen::net
