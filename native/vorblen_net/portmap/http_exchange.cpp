/*
 * Runs one HTTP request over a fresh TCP connection and returns the outcome as a value. Opening,
 * binding, connecting and writing form a chain in which the first error skips the rest. The read
 * loop then hands everything received so far to parse_http_response until that reports an end. The
 * same deadline covers all the waiting steps.
 */
#include "vorblen_net/portmap/http_exchange.h"

#include <array>

#include <asio/error.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>

namespace vorblen::net {

asio::awaitable<HttpResult> http_exchange(HttpUrl url, asio::ip::address_v4 local, std::string request, Deadline until,
                                          size_t cap) {
    auto executor = co_await asio::this_coro::executor;
    HttpResult result;
    asio::ip::tcp::socket socket(executor);
    std::error_code error;
    socket.open(asio::ip::tcp::v4(), error);
    // Port 0 lets the system choose the source port; only the address is fixed.
    if (!error) socket.bind({local, 0}, error);
    if (!error) error = co_await connect_until(socket, {url.host, url.port}, until);
    if (!error) error = co_await write_until(socket, request, until);
    if (error) {
        result.status = error == asio::error::timed_out ? HttpResult::Status::timed_out : HttpResult::Status::io_error;
        result.error = error;
        co_return result;
    }

    std::string raw;
    std::array<uint8_t, 4096> buffer{};
    for (;;) {
        auto [read_error, size] = co_await read_some_until(socket, buffer, until);
        const bool at_eof = read_error == asio::error::eof;
        if (read_error && !at_eof) {
            result.status =
                read_error == asio::error::timed_out ? HttpResult::Status::timed_out : HttpResult::Status::io_error;
            result.error = read_error;
            co_return result;
        }
        raw.append(reinterpret_cast<const char*>(buffer.data()), size);
        // The status starts as bad_response, so returning early is enough. Exactly `cap` bytes are
        // still parsed.
        if (raw.size() > cap) co_return result;  // bad_response
        // With at_eof set the parser never answers incomplete, so the loop cannot go on after the
        // peer closes.
        const HttpParse state = parse_http_response(raw, at_eof, result.response);
        if (state == HttpParse::malformed) co_return result;
        if (state == HttpParse::complete) {
            result.status = HttpResult::Status::ok;
            co_return result;
        }
    }
}

}  // namespace vorblen::net
