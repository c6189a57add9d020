/*
 * Decides which answers from the network may lead to a UPnP gateway, and turns a device
 * description into the gateway that later SOAP calls use. acceptable_location reads one SSDP
 * answer and yields the URL to fetch; gateway_from_description takes the fetched XML, lets
 * miniupnpc parse it and resolve the control URL, and picks a WAN connection service. Both compare
 * the URL's host with the address they were given, and both report a refusal as nullopt without a
 * cause.
 */
#include "vorblen_net/portmap/upnp_description.h"

#include <algorithm>
#include <cctype>

extern "C" {
#include <miniupnpc/igd_desc_parse.h>
#include <miniupnpc/miniupnpc.h>
}

#include "vorblen_net/address/address_scope.h"

namespace vorblen::net {
namespace {

constexpr std::string_view kWanIpConnection1 = "urn:schemas-upnp-org:service:WANIPConnection:1";
constexpr std::string_view kWanIpConnection2 = "urn:schemas-upnp-org:service:WANIPConnection:2";
constexpr std::string_view kWanPppConnection1 = "urn:schemas-upnp-org:service:WANPPPConnection:1";

bool iequals_prefix(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               // tolower is undefined for negative values, and a byte above 0x7F can be a negative
               // char, hence the casts.
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}

std::string_view trim_space(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

}  // namespace

bool UpnpGateway::has_add_any() const {
    return service_type == kWanIpConnection2;
}

std::optional<HttpUrl> acceptable_location(std::string_view answer, const asio::ip::address& source) {
    // The IPv4 test has to come first: to_v4() further down throws for an IPv6 address.
    if (!source.is_v4() || classify_address(source) == AddressScope::global) return std::nullopt;
    // "HTTP/1.x 200 ..."
    if (answer.size() < 12 || !iequals_prefix(answer, "HTTP/1.") || answer.substr(8, 4) != " 200") return std::nullopt;
    // Refuses a longer number such as "HTTP/1.1 2000", while "HTTP/1.1 200" followed directly by
    // the line end passes.
    if (answer.size() > 12 && answer[12] != ' ' && answer[12] != '\r') return std::nullopt;
    while (!answer.empty()) {
        const size_t end = std::min(answer.find('\n'), answer.size());
        const std::string_view line = trim_space(answer.substr(0, end));
        answer.remove_prefix(std::min(end + 1, answer.size()));
        if (!iequals_prefix(line, "location:")) continue;
        auto url = parse_http_url(trim_space(line.substr(9)));
        // The first Location line decides: if it is unusable, later ones are not looked at.
        if (!url || url->host != source.to_v4()) return std::nullopt;
        return url;
    }
    return std::nullopt;
}

std::optional<UpnpGateway> gateway_from_description(std::string_view xml, const HttpUrl& description_url,
                                                    asio::ip::address_v4 gateway, asio::ip::address_v4 local) {
    IGDdatas data{};
    parserootdesc(xml.data(), static_cast<int>(xml.size()), &data);
    const std::string description = "http://" + description_url.host_header() + description_url.path;
    for (const IGDdatas_service& service : {data.first, data.second}) {
        const std::string_view type(service.servicetype);
        if (type != kWanIpConnection1 && type != kWanIpConnection2 && type != kWanPppConnection1) continue;
        // The URLs are resolved against the description's base as the library does it; take the
        // service under test into the slot it reads.
        IGDdatas candidate = data;
        candidate.first = service;
        UPNPUrls urls{};
        GetUPNPUrls(&urls, &candidate, description.c_str(), 0);
        std::optional<HttpUrl> control;
        // The URL has to be parsed before FreeUPNPUrls releases the string it is read from.
        if (urls.controlURL != nullptr) control = parse_http_url(urls.controlURL);
        FreeUPNPUrls(&urls);
        // A control URL on another host rules out this service alone; the second one still gets
        // its turn.
        if (!control || control->host != gateway) continue;
        return UpnpGateway{gateway, local, *control, std::string(type)};
    }
    return std::nullopt;
}

}  // namespace vorblen::net
