// Helpers for the tests of the QUIC layer and what runs on it: identities, loopback endpoint
// pairs, and datagram sockets that lose or record datagrams.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "tests/support/run_task.h"
#include "vorblen_net/quic/datagram_socket.h"
#include "vorblen_net/quic/endpoint.h"
#include "vorblen_net/quic/live_objects.h"
#include "vorblen_net/quic/quic_config.h"

namespace vorblen::test {

inline constexpr const char* kAlpn = "vorblen/3";

net::quic::Ed25519Identity new_identity();
net::quic::Address loopback(uint16_t port = 0);

// Admits every well-formed key; the client pins the server's key.
net::quic::ServerConfig server_config(const net::quic::Ed25519Identity& identity);
net::quic::ClientConfig client_config(const net::quic::Ed25519Identity& identity,
                                      const net::quic::PublicKey& server_key);

std::shared_ptr<net::quic::UdpDatagramSocket> bind_loopback();

// Closes the endpoints, waits until they are idle and checks that every object and task of the
// transport is gone once the handles are dropped.
void close_and_expect_nothing_left(std::vector<net::quic::Endpoint>& endpoints);

// Drops each datagram in either direction with the given probability, from a fixed seed.
class LossySocket final : public net::quic::DatagramSocket {
public:
    LossySocket(std::shared_ptr<net::quic::DatagramSocket> inner, double loss, uint64_t seed);
    net::quic::Address local_address() const override { return inner_->local_address(); }
    asio::awaitable<std::optional<net::quic::ReceivedDatagram>> receive(net::MutableByteView buffer) override;
    asio::awaitable<void> send(net::quic::Transmit transmit) override;
    void close() override { inner_->close(); }
    uint64_t dropped() const;
    // Drop everything that arrives, as a peer that vanished would cause.
    void drop_all_incoming(bool drop);

private:
    bool lose();

    std::shared_ptr<net::quic::DatagramSocket> inner_;
    const double loss_;
    mutable std::mutex mutex_;
    uint64_t state_;
    uint64_t dropped_ = 0;
    bool drop_incoming_ = false;
};

struct CapturedDatagram {
    net::quic::Address source;
    net::quic::Address destination;
    net::Bytes bytes;
    std::chrono::steady_clock::time_point at;  // when it passed the socket
};

// Records every datagram that passes, both directions.
class CapturingSocket final : public net::quic::DatagramSocket {
public:
    explicit CapturingSocket(std::shared_ptr<net::quic::DatagramSocket> inner) : inner_(std::move(inner)) {}
    net::quic::Address local_address() const override { return inner_->local_address(); }
    asio::awaitable<std::optional<net::quic::ReceivedDatagram>> receive(net::MutableByteView buffer) override;
    asio::awaitable<void> send(net::quic::Transmit transmit) override;
    void close() override { inner_->close(); }
    std::vector<CapturedDatagram> captured() const;

private:
    std::shared_ptr<net::quic::DatagramSocket> inner_;
    mutable std::mutex mutex_;
    std::vector<CapturedDatagram> captured_;
};

// A pcap file (raw IPv4 link type) of UDP datagrams between IPv4 addresses.
void write_pcap(const std::filesystem::path& path, const std::vector<CapturedDatagram>& datagrams);

net::Bytes pattern(size_t length, uint8_t seed);

// CPU time of this process, every thread, user and system: both ends of a loopback benchmark run
// here, so this is their sum. Wall ratios on a loaded machine vary far more for the same code.
double process_cpu_milliseconds();
// One line "figure <name> <value>" that scripts/bench gathers into its summary.
void print_figure(const char* name, double value);

// Returns once the peer closed the connection (or it ended otherwise): a side that drops its
// handle earlier closes it under the peer's feet.
asio::awaitable<bool> until_closed(net::quic::Connection connection);

// Both ends of one connection.
struct Pair {
    net::quic::Connection client;
    net::quic::Connection server;
};

// The next attempt at `server`, accepted; throws when the endpoint stops offering attempts.
asio::awaitable<net::quic::Connection> accept_one(net::quic::Endpoint server);
asio::awaitable<Pair> connect_pair(net::quic::Endpoint server, net::quic::Endpoint client,
                                   net::quic::ClientConfig config);

asio::awaitable<net::Bytes> read_to_end(net::quic::Stream& stream);

// Asio's awaitable operators mishandle void results in longer chains: every helper returns a value.
// Serves the next stream: reads it to the end and answers with the bytes reversed. Concurrent
// streams need one of these each, as the host has: a server that finished one stream before it
// read the next would stall on the connection's flow control.
asio::awaitable<int> echo_stream(net::quic::Connection connection);
// Sends `body` on a new stream, finishes it and returns the answer read to its end.
asio::awaitable<net::Bytes> request(net::quic::Connection connection, net::Bytes body);

// One connection with one stream: the client sends pattern(length, seed), the server echoes it
// and the client closes with `close_reason` once the echo is in. The client's view of the echo.
asio::awaitable<net::Bytes> echo_round_trip(net::quic::Endpoint server, net::quic::Endpoint client,
                                            net::quic::ClientConfig config, size_t length, uint8_t seed,
                                            std::string close_reason);

// A plain blocking UDP socket on loopback, for hand-made datagrams.
class RawSocket {
public:
    RawSocket();
    ~RawSocket();
    RawSocket(const RawSocket&) = delete;
    RawSocket& operator=(const RawSocket&) = delete;

    void send_to(const net::quic::Address& to, net::ByteView datagram) const;
    // Waits up to five seconds unless `wait` is false; nothing when no datagram came.
    std::optional<net::Bytes> receive(bool wait = true) const;

private:
    int fd_;
};

}  // namespace vorblen::test
