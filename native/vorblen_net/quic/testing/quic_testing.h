// Helpers for the QUIC layer's tests: identities, running a coroutine under a hard deadline,
// loopback endpoint pairs, and datagram sockets that lose or record datagrams.
#pragma once

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vorblen_net/net_error.h"
#include "vorblen_net/quic/datagram_socket.h"
#include "vorblen_net/quic/endpoint.h"
#include "vorblen_net/quic/live_objects.h"
#include "vorblen_net/quic/quic_config.h"
#include "vorblen_net/runtime/runtime.h"

namespace vorblen::net::quic::testing {

inline constexpr const char* kAlpn = "vorblen/3";

Ed25519Identity new_identity();
Address loopback(uint16_t port = 0);

// Admits every well-formed key; the client pins the server's key.
ServerConfig server_config(const Ed25519Identity& identity);
ClientConfig client_config(const Ed25519Identity& identity, const PublicKey& server_key);

std::shared_ptr<UdpDatagramSocket> bind_loopback();

// The coroutine's value; a task that outlives the limit kills the test process, since it still
// refers to the test's locals.
template <typename T>
T run(asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto future = net_runtime().spawn(std::move(task));
    if (future.wait_for(limit) != std::future_status::ready) {
        std::fprintf(stderr, "test task did not finish within %lld s\n", static_cast<long long>(limit.count()));
        std::abort();
    }
    return future.get();
}

// The text of the NetError the task ends with, "no error" when it ends without one.
template <typename T>
std::string error_text_of(asio::awaitable<T> task) {
    try {
        run(std::move(task));
    } catch (const NetError& error) {
        return error.text();
    }
    return "no error";
}

// Closes the endpoints, waits until they are idle and checks that every object and task of the
// transport is gone once the handles are dropped.
void close_and_expect_nothing_left(std::vector<Endpoint>& endpoints);

// Drops each datagram in either direction with the given probability, from a fixed seed.
class LossySocket final : public DatagramSocket {
public:
    LossySocket(std::shared_ptr<DatagramSocket> inner, double loss, uint64_t seed);
    Address local_address() const override { return inner_->local_address(); }
    asio::awaitable<std::optional<ReceivedDatagram>> receive(MutableByteView buffer) override;
    asio::awaitable<void> send(Transmit transmit) override;
    void close() override { inner_->close(); }
    uint64_t dropped() const;
    // Drop everything that arrives, as a peer that vanished would cause.
    void drop_all_incoming(bool drop);

private:
    bool lose();

    std::shared_ptr<DatagramSocket> inner_;
    const double loss_;
    mutable std::mutex mutex_;
    uint64_t state_;
    uint64_t dropped_ = 0;
    bool drop_incoming_ = false;
};

struct CapturedDatagram {
    Address source;
    Address destination;
    Bytes bytes;
};

// Records every datagram that passes, both directions.
class CapturingSocket final : public DatagramSocket {
public:
    explicit CapturingSocket(std::shared_ptr<DatagramSocket> inner) : inner_(std::move(inner)) {}
    Address local_address() const override { return inner_->local_address(); }
    asio::awaitable<std::optional<ReceivedDatagram>> receive(MutableByteView buffer) override;
    asio::awaitable<void> send(Transmit transmit) override;
    void close() override { inner_->close(); }
    std::vector<CapturedDatagram> captured() const;

private:
    std::shared_ptr<DatagramSocket> inner_;
    mutable std::mutex mutex_;
    std::vector<CapturedDatagram> captured_;
};

// A pcap file (raw IPv4 link type) of UDP datagrams between IPv4 addresses.
void write_pcap(const std::filesystem::path& path, const std::vector<CapturedDatagram>& datagrams);

Bytes pattern(size_t length, uint8_t seed);

// Returns once the peer closed the connection (or it ended otherwise): a side that drops its
// handle earlier closes it under the peer's feet.
asio::awaitable<bool> until_closed(Connection connection);

// Both ends of one connection.
struct Pair {
    Connection client;
    Connection server;
};

// The next attempt at `server`, accepted; throws when the endpoint stops offering attempts.
asio::awaitable<Connection> accept_one(Endpoint server);
asio::awaitable<Pair> connect_pair(Endpoint server, Endpoint client, ClientConfig config);

asio::awaitable<Bytes> read_to_end(Stream& stream);

// Asio's awaitable operators mishandle void results in longer chains: every helper returns a value.
// Serves the next stream: reads it to the end and answers with the bytes reversed. Concurrent
// streams need one of these each, as the host has: a server that finished one stream before it
// read the next would stall on the connection's flow control.
asio::awaitable<int> echo_stream(Connection connection);
// Sends `body` on a new stream, finishes it and returns the answer read to its end.
asio::awaitable<Bytes> request(Connection connection, Bytes body);

// One connection with one stream: the client sends pattern(length, seed), the server echoes it
// and the client closes with `close_reason` once the echo is in. The client's view of the echo.
asio::awaitable<Bytes> echo_round_trip(Endpoint server, Endpoint client, ClientConfig config, size_t length,
                                       uint8_t seed, std::string close_reason);

// A plain blocking UDP socket on loopback, for hand-made datagrams.
class RawSocket {
public:
    RawSocket();
    ~RawSocket();
    RawSocket(const RawSocket&) = delete;
    RawSocket& operator=(const RawSocket&) = delete;

    void send_to(const Address& to, ByteView datagram) const;
    // Waits up to five seconds unless `wait` is false; nothing when no datagram came.
    std::optional<Bytes> receive(bool wait = true) const;

private:
    int fd_;
};

}  // namespace vorblen::net::quic::testing
