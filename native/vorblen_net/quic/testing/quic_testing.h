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

}  // namespace vorblen::net::quic::testing
