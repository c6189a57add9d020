// The HTTP/1.1 messages a UPnP gateway exchanges with us: its URLs (by IPv4 address only) and its
// responses, parsed from whatever has arrived so far. Pure: no socket, no clock; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/ip/address_v4.hpp>

namespace vorblen::net {

// Far above any gateway description or SOAP answer we have seen; a bound, not a target.
inline constexpr size_t kMaxHttpResponse = 64 * 1024;

struct HttpUrl {
    asio::ip::address_v4 host;
    uint16_t port = 80;
    std::string path = "/";

    std::string host_header() const;
};

// Only "http://" with a dotted IPv4 host and an optional port: a name would need a resolver,
// and the caller must be able to compare the host with the address that answered.
std::optional<HttpUrl> parse_http_url(std::string_view url);

struct HttpResponse {
    int status = 0;
    std::string body;  // de-chunked
};

enum class HttpParse { incomplete, complete, malformed };

// at_eof: the connection has ended, so a body without a length runs to here.
HttpParse parse_http_response(std::string_view raw, bool at_eof, HttpResponse& out);

}  // namespace vorblen::net
