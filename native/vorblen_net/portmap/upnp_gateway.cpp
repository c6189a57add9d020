/*
 * Finds a UPnP gateway by SSDP search and manages UDP port mappings on it through SOAP calls over
 * HTTP. find_upnp_gateway sends the searches, fetches the descriptions that acceptable answers
 * point to, and returns the first usable gateway. The mapping functions take that gateway, build
 * their arguments and go through upnp_call, which turns the HTTP result into a UpnpReply. Nothing
 * is kept between calls: the gateway travels by value, and one deadline covers a whole operation,
 * however many exchanges it takes.
 */
#include "vorblen_net/portmap/upnp_gateway.h"

#include <array>
#include <charconv>
#include <set>
#include <utility>
#include <vector>

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/ip/multicast.hpp>
#include <asio/this_coro.hpp>

extern "C" {
#include <miniupnpc/upnpreplyparse.h>
}

namespace vorblen::net {
namespace {

constexpr std::array<std::string_view, 3> kSearchTargets = {
    "urn:schemas-upnp-org:device:InternetGatewayDevice:1",
    "urn:schemas-upnp-org:device:InternetGatewayDevice:2",
    "urn:schemas-upnp-org:service:WANIPConnection:1",
};
constexpr int kSsdpHops = 2;
constexpr size_t kMaxSsdpAnswer = 2048;

// Enough for text between tags, which is where soap_request puts values; quotes are left alone, so
// the result does not suit an attribute.
std::string xml_escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// The HOST line names the multicast group even when the search is sent to a unicast target.
std::string search_request(std::string_view target) {
    return "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nST: " + std::string(target) +
           "\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\n\r\n";
}

std::string get_request(const HttpUrl& url) {
    return "GET " + url.path + " HTTP/1.1\r\nHost: " + url.host_header() + "\r\nConnection: close\r\n\r\n";
}

using Arguments = std::vector<std::pair<std::string, std::string>>;

// The body is built first because Content-Length needs its final size. The service type appears
// both as the XML namespace and in the SOAPAction header, from one field so that the two agree.
// Arguments is a vector of pairs, so elements are written in the order the caller lists them.
// Action and argument names are not escaped and must be valid element names.
std::string soap_request(const UpnpGateway& gateway, const std::string& action, const Arguments& arguments) {
    std::string body =
        "<?xml version=\"1.0\"?>\r\n"
        "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
        action + " xmlns:u=\"" + gateway.service_type + "\">";
    for (const auto& [name, value] : arguments) body += "<" + name + ">" + xml_escape(value) + "</" + name + ">";
    body += "</u:" + action + "></s:Body></s:Envelope>\r\n";
    return "POST " + gateway.control.path + " HTTP/1.1\r\nHost: " + gateway.control.host_header() +
           "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nSOAPAction: \"" + gateway.service_type + "#" + action +
           "\"\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// The parameters are taken by value so that the coroutine's frame owns them across its suspension.
asio::awaitable<UpnpReply> upnp_call(UpnpGateway gateway, std::string action, Arguments arguments, Deadline until) {
    const auto http =
        co_await http_exchange(gateway.control, gateway.local, soap_request(gateway, action, arguments), until);
    UpnpReply reply;
    switch (http.status) {
        case HttpResult::Status::ok:
            break;
        case HttpResult::Status::timed_out:
            reply.status = UpnpReply::Status::timed_out;
            co_return reply;
        case HttpResult::Status::io_error:
            reply.status = UpnpReply::Status::io_error;
            reply.error = http.error;
            co_return reply;
        // reply.status keeps its initial value here, as it does below for an error response
        // without a readable errorCode.
        case HttpResult::Status::bad_response:
            co_return reply;
    }
    const std::string& body = http.response.body;
    NameValueParserData parsed{};
    // Parsed before the HTTP status is looked at, because a fault's body carries the errorCode
    // that is looked up below.
    ParseNameValue(body.data(), static_cast<int>(body.size()), &parsed);
    for (const NameValue* entry = parsed.l_head; entry != nullptr; entry = entry->l_next) {
        // emplace does not overwrite, so of two entries with the same name the earlier in the list
        // stays.
        reply.values.emplace(entry->name, entry->value);
    }
    ClearNameValueList(&parsed);
    if (http.response.status == 200) {
        reply.status = UpnpReply::Status::ok;
        co_return reply;
    }
    const auto code = reply.values.find("errorCode");
    if (code != reply.values.end()) {
        const std::string& text = code->second;
        int value = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        // The whole text must be a number: "718" gives upnp_error 718, while "718x" stops early
        // and is not taken as a code.
        if (error == std::errc{} && end == text.data() + text.size()) {
            reply.status = UpnpReply::Status::upnp_error;
            reply.upnp_error = value;
        }
    }
    co_return reply;
}

Arguments add_arguments(const UpnpGateway& gateway, uint16_t external_port, uint16_t internal_port, uint32_t lease) {
    return {
        {"NewRemoteHost", ""},
        {"NewExternalPort", std::to_string(external_port)},
        {"NewProtocol", "UDP"},
        {"NewInternalPort", std::to_string(internal_port)},
        {"NewInternalClient", gateway.local.to_string()},
        {"NewEnabled", "1"},
        {"NewPortMappingDescription", std::string(kMappingDescription)},
        {"NewLeaseDuration", std::to_string(lease)},
    };
}

}  // namespace

std::optional<uint16_t> UpnpReply::port(const std::string& name) const {
    const auto found = values.find(name);
    if (found == values.end()) return std::nullopt;
    const std::string& text = found->second;
    uint16_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Parsing straight into uint16_t makes the range check: "51820" gives 51820, while "70000",
    // "-1", an empty text or trailing characters give nullopt. "0" passes as port 0.
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

asio::awaitable<Attempt<UpnpGateway>> find_upnp_gateway(asio::ip::address_v4 local, asio::ip::udp::endpoint target,
                                                        Deadline until) {
    auto executor = co_await asio::this_coro::executor;
    asio::ip::udp::socket socket(executor);
    std::error_code error;
    socket.open(asio::ip::udp::v4(), error);
    // Binding to local makes the searches leave from that address; port 0 lets the system pick a
    // free port, to which the answers come back.
    if (!error) socket.bind({local, 0}, error);
    if (!error && target.address().is_multicast()) {
        socket.set_option(asio::ip::multicast::outbound_interface(local), error);
        if (!error) socket.set_option(asio::ip::multicast::hops(kSsdpHops), error);
    }
    for (const auto search_target : kSearchTargets) {
        // Catches a failed setup step before the first send, and a failed send before the next
        // one.
        if (error) break;
        socket.send_to(asio::buffer(search_request(search_target)), target, 0, error);
    }
    if (error) co_return attempt_error_from_io(error);

    std::set<std::string> tried;  // descriptions already fetched: routers answer each search target
    bool saw_unusable = false;
    std::array<uint8_t, kMaxSsdpAnswer> buffer{};
    for (;;) {
        asio::ip::udp::endpoint from;
        auto [receive_error, size] = co_await receive_from_until(socket, buffer, from, until);
        if (receive_error == asio::error::timed_out) break;
        if (receive_error) co_return attempt_error_from_io(receive_error);
        const auto location = acceptable_location({reinterpret_cast<const char*>(buffer.data()), size}, from.address());
        // A URL is marked as tried before its fetch, so a failed fetch is not repeated. Three
        // answers with the same Location, one for each search target, cost one fetch.
        if (!location || !tried.insert(location->host_header() + location->path).second) continue;
        const auto http = co_await http_exchange(*location, local, get_request(*location), until);
        if (http.status == HttpResult::Status::ok && http.response.status == 200) {
            if (auto gateway = gateway_from_description(http.response.body, *location, location->host, local)) {
                co_return std::move(*gateway);
            }
        }
        // Separates the two failures reported after the loop. A connection error, a bad response,
        // a status other than 200 or a description without a usable service counts as refused; a
        // fetch that merely ran out of time does not.
        saw_unusable = saw_unusable || http.status != HttpResult::Status::timed_out;
    }
    if (saw_unusable) co_return AttemptError::refused("upnp");
    co_return AttemptError::no_response();
}

asio::awaitable<UpnpReply> upnp_get_external_ip(UpnpGateway gateway, Deadline until) {
    co_return co_await upnp_call(gateway, "GetExternalIPAddress", Arguments{}, until);
}

asio::awaitable<UpnpReply> upnp_add_any_port_mapping(UpnpGateway gateway, uint16_t internal_port, uint32_t lease,
                                                     Deadline until) {
    if (!gateway.has_add_any()) {
        auto reply = co_await upnp_add_port_mapping(gateway, internal_port, internal_port, lease, until);
        // Fills in the value that AddAnyPortMapping would return, so callers read the external
        // port the same way for both service versions. With internal port 51820 the plain add asks
        // for external port 51820, and success reports "51820".
        if (reply.ok()) reply.values["NewReservedPort"] = std::to_string(internal_port);
        co_return reply;
    }
    co_return co_await upnp_call(gateway, "AddAnyPortMapping",
                                 add_arguments(gateway, internal_port, internal_port, lease), until);
}

asio::awaitable<UpnpReply> upnp_add_port_mapping(UpnpGateway gateway, uint16_t external_port, uint16_t internal_port,
                                                 uint32_t lease, Deadline until) {
    co_return co_await upnp_call(gateway, "AddPortMapping", add_arguments(gateway, external_port, internal_port, lease),
                                 until);
}

// The mapping is named by external port and protocol alone. After an add-any the external port may
// differ from the internal one, so pass the port the reply reported.
asio::awaitable<UpnpReply> upnp_delete_port_mapping(UpnpGateway gateway, uint16_t external_port, Deadline until) {
    Arguments arguments = {
        {"NewRemoteHost", ""},
        {"NewExternalPort", std::to_string(external_port)},
        {"NewProtocol", "UDP"},
    };
    co_return co_await upnp_call(gateway, "DeletePortMapping", std::move(arguments), until);
}

// Reads the gateway's table by position rather than by port, so an index may mean another entry
// once mappings have been added or deleted.
asio::awaitable<UpnpReply> upnp_get_generic_port_mapping_entry(UpnpGateway gateway, unsigned index, Deadline until) {
    Arguments arguments = {{"NewPortMappingIndex", std::to_string(index)}};
    co_return co_await upnp_call(gateway, "GetGenericPortMappingEntry", std::move(arguments), until);
}

}  // namespace vorblen::net
