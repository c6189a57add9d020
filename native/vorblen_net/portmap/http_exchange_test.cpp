/*
 * Exercises http_exchange against a real TCP server on the loopback address. OneShotServer answers
 * a single connection from its own thread, while fetch drives the coroutine on a private
 * io_context in the test's thread. The server does not close first, so a test can tell whether the
 * client stops by length, cap or deadline.
 */
#include "vorblen_net/portmap/http_exchange.h"

#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

namespace vorblen::net {
namespace {

// Accepts one connection, reads the request, writes `reply`, then holds the connection open
// until the client closes it.
class OneShotServer {
public:
    explicit OneShotServer(std::string reply)
        : acceptor_(io_, {asio::ip::make_address_v4("127.0.0.1"), 0}), reply_(std::move(reply)) {
        // Started in the constructor body, when the acceptor is already listening and reply_ is
        // set, so a client may connect at once.
        thread_ = std::thread([this] {
            asio::ip::tcp::socket socket(io_);
            std::error_code error;
            acceptor_.accept(socket, error);
            if (error) return;
            char buffer[4096];
            socket.read_some(asio::buffer(buffer), error);
            asio::write(socket, asio::buffer(reply_), error);
            while (!error) socket.read_some(asio::buffer(buffer), error);
        });
    }
    ~OneShotServer() {
        // A blocked accept() does not notice a close; a connection of our own ends it.
        std::error_code ignored;
        asio::ip::tcp::socket wake(io_);
        // If the thread has already served a client, this connection just waits in the backlog and
        // is dropped with the acceptor.
        wake.connect(acceptor_.local_endpoint(), ignored);
        wake.close(ignored);
        thread_.join();
    }
    HttpUrl url() const {
        return {asio::ip::make_address_v4("127.0.0.1"), acceptor_.local_endpoint().port(), "/rootDesc.xml"};
    }

private:
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    std::string reply_;
    std::thread thread_;
};

HttpResult fetch(const HttpUrl& url, std::chrono::milliseconds limit) {
    asio::io_context io;
    auto result =
        asio::co_spawn(io,
                       http_exchange(url, asio::ip::make_address_v4("127.0.0.1"),
                                     "GET /rootDesc.xml HTTP/1.1\r\nConnection: close\r\n\r\n", deadline_in(limit)),
                       asio::use_future);
    // Returns once the coroutine has finished, so get() below does not block; it rethrows an
    // exception if the coroutine ended with one.
    io.run();
    return result.get();
}

TEST(HttpExchange, ReadsOneResponse) {
    OneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
    const auto result = fetch(server.url(), std::chrono::seconds(10));
    ASSERT_EQ(result.status, HttpResult::Status::ok);
    EXPECT_EQ(result.response.body, "hello") << "done at the length, without waiting for the close";
}

TEST(HttpExchange, StopsReadingAtTheCap) {
    // The body alone fills the cap, so the headers push the total over it.
    const std::string body(kMaxHttpResponse, 'x');
    OneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(fetch(server.url(), std::chrono::seconds(10)).status, HttpResult::Status::bad_response);
}

TEST(HttpExchange, AResponseThatNeverEndsTimesOut) {
    // Only 9 of the announced 100 bytes arrive and the connection stays open, so nothing but the
    // deadline can end the read.
    OneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this");
    EXPECT_EQ(fetch(server.url(), std::chrono::milliseconds(200)).status, HttpResult::Status::timed_out);
}

TEST(HttpExchange, NobodyListeningIsAnIoError) {
    HttpUrl url;
    {
        // The server lives just long enough to obtain a port; after the block nothing listens
        // there and the connection is refused.
        OneShotServer gone("");
        url = gone.url();
    }
    const auto result = fetch(url, std::chrono::seconds(10));
    EXPECT_EQ(result.status, HttpResult::Status::io_error);
    EXPECT_EQ(result.error, asio::error::connection_refused);
}

}  // namespace
}  // namespace vorblen::net
