// One HTTP/1.1 exchange with a UPnP gateway: one request per connection, from our local address,
// to the gateway's IPv4 address, with a deadline and a cap on what we read back. A router that
// sends more than the cap, or never stops, costs us at most the cap and the deadline.
//
// Runs on the caller's executor and never throws for a network failure.
#pragma once

#include <cstddef>
#include <string>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/ip/address_v4.hpp>

#include "vorblen_net/portmap/http_message.h"
#include "vorblen_net/runtime/timed_io.h"

namespace vorblen::net {

struct HttpResult {
    enum class Status { ok, timed_out, io_error, bad_response };

    Status status = Status::bad_response;
    std::error_code error;  // io_error only
    HttpResponse response;  // ok only
};

// Sends the whole request and reads one response of at most `cap` bytes (headers included).
asio::awaitable<HttpResult> http_exchange(HttpUrl url, asio::ip::address_v4 local, std::string request, Deadline until,
                                          size_t cap = kMaxHttpResponse);

}  // namespace vorblen::net
