/*
 * Builds what tests of the QUIC layer need: fresh identities and matching configurations, loopback
 * sockets, coroutines that play both ends of a connection, and a byte pattern to compare answers
 * with. Connect and accept run concurrently, since each waits for the other; streams are then
 * written, finished and read to their end. The wrapping sockets sit between an endpoint and its
 * real socket and guard their state with a mutex that is released before anything is awaited. What
 * the capturing one records can go to the pcap writer. Teardown closes the endpoints, drops the
 * handles and expects the live object counts to be zero.
 */
#include "vorblen_net/quic/testing/quic_testing.h"

#include <algorithm>
#include <cstdio>
#include <fstream>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/run_task.h"
#include "vorblen_net/crypto/ed25519.h"
#include "vorblen_net/crypto/random.h"
#include "vorblen_net/runtime/runtime.h"

namespace vorblen::test {

using namespace net;
using namespace net::quic;

// The public key is derived from the random seed rather than drawn, because TlsCredentials refuses
// an identity whose two halves do not match.
Ed25519Identity new_identity() {
    Ed25519Identity identity;
    crypto::fill_random(identity.seed);
    identity.public_key = crypto::ed25519_from_seed(identity.seed).public_key;
    return identity;
}

// Port 0, the default, lets the system pick a free port when the address is bound; local_address()
// then tells which.
Address loopback(uint16_t port) {
    return Address(asio::ip::make_address("127.0.0.1"), port);
}

ServerConfig server_config(const Ed25519Identity& identity) {
    ServerConfig config;
    config.identity = identity;
    config.alpn = {kAlpn};
    config.accept_peer_key = [](const PublicKey&) { return true; };
    return config;
}

// The expected key is captured by value, so the config may outlive the caller's `server_key`. The
// server name is not an IP literal, so new_tls_session puts it into the server name extension.
ClientConfig client_config(const Ed25519Identity& identity, const PublicKey& server_key) {
    ClientConfig config;
    config.identity = identity;
    config.alpn = {kAlpn};
    config.server_name = "vorblen";
    config.accept_peer_key = [server_key](const PublicKey& key) { return key == server_key; };
    config.transport.keep_alive = std::chrono::seconds(10);
    return config;
}

std::shared_ptr<UdpDatagramSocket> bind_loopback() {
    return UdpDatagramSocket::bind(net_runtime().executor(), loopback());
}

namespace {

// Takes the handles by value, so the caller still has its own for reading stats afterwards. All
// endpoints are closed before the first wait, so the ends shut down together instead of one after
// the other.
asio::awaitable<void> close_and_wait(std::vector<Endpoint> endpoints) {
    for (auto& endpoint : endpoints) endpoint.close(0, "bye");
    for (auto& endpoint : endpoints) co_await endpoint.wait_idle();
}

}  // namespace

// The order matters: stats can be read only while the handles exist, and the live object counts
// can reach zero only once they are dropped. The wait gives objects and tasks up to ten seconds to
// go before the counts are checked one by one, which shows what kind was left.
void close_and_expect_nothing_left(std::vector<Endpoint>& endpoints) {
    run(close_and_wait(endpoints));
    for (auto& endpoint : endpoints) EXPECT_EQ(endpoint.stats().connections, 0u);
    endpoints.clear();
    EXPECT_TRUE(wait_until_no_live_objects_for_testing(std::chrono::seconds(10)));
    const LiveObjects left = live_objects_for_testing();
    EXPECT_EQ(left.endpoints, 0);
    EXPECT_EQ(left.connections, 0);
    EXPECT_EQ(left.tasks, 0);
}

// Doubling and adding one makes the state odd and so never zero, a value on which xorshift would
// stay for good. Seed 0 gives state 1, seed 7 gives 15.
LossySocket::LossySocket(std::shared_ptr<DatagramSocket> inner, double loss, uint64_t seed)
    : inner_(std::move(inner)), loss_(loss), state_(seed * 2 + 1) {}

bool LossySocket::lose() {
    std::lock_guard lock(mutex_);
    // xorshift64*: the same seed loses the same datagrams of a run.
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    // The top 53 bits of the product, divided by 2^53, give a draw from 0 up to but not including
    // 1. A loss of 0 therefore drops nothing, a loss of 1 drops every datagram, and 0.25 drops the
    // draws below a quarter.
    const double draw = static_cast<double>((state_ * 2685821657736338717ull) >> 11) / 9007199254740992.0;
    if (draw >= loss_) return false;
    ++dropped_;
    return true;
}

uint64_t LossySocket::dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

// Takes effect when the next datagram arrives: receive() reads the flag after its inner wait, so a
// receive already pending obeys it too. Sending goes on as before.
void LossySocket::drop_all_incoming(bool drop) {
    std::lock_guard lock(mutex_);
    drop_incoming_ = drop;
}

// A lost datagram is never reported: the loop waits for the next one and reuses the buffer. An
// empty result from the inner socket is passed on at once, or the loop would never end.
asio::awaitable<std::optional<ReceivedDatagram>> LossySocket::receive(MutableByteView buffer) {
    for (;;) {
        auto received = co_await inner_->receive(buffer);
        if (!received) co_return received;
        bool drop_all = false;
        {
            // This block must end before lose() is called, which locks the same non-recursive
            // mutex.
            std::lock_guard lock(mutex_);
            drop_all = drop_incoming_;
        }
        // While everything incoming is dropped, lose() is not called: those datagrams neither
        // count in dropped() nor advance the generator.
        if (!drop_all && !lose()) co_return received;
    }
}

// A lost datagram looks sent to the caller, as on a real network. Both directions draw from one
// generator, so which datagrams are lost also depends on how sends and receives interleave.
asio::awaitable<void> LossySocket::send(Transmit transmit) {
    if (lose()) co_return;
    co_await inner_->send(transmit);
}

asio::awaitable<std::optional<ReceivedDatagram>> CapturingSocket::receive(MutableByteView buffer) {
    auto received = co_await inner_->receive(buffer);
    if (received) {
        std::lock_guard lock(mutex_);
        // The bytes are copied because the buffer is the caller's and may be reused for the next
        // datagram. Only the first `size` bytes belong to this one.
        captured_.push_back({received->source, inner_->local_address(),
                             Bytes(buffer.begin(), buffer.begin() + received->size), std::chrono::steady_clock::now()});
    }
    co_return received;
}

// Records before sending, so a datagram is in the list even if the inner send then fails. The
// inner block releases the mutex before the wait, as a coroutine may resume on another thread and
// a mutex must be unlocked by the thread that locked it.
asio::awaitable<void> CapturingSocket::send(Transmit transmit) {
    {
        std::lock_guard lock(mutex_);
        captured_.push_back({inner_->local_address(), transmit.destination,
                             Bytes(transmit.contents.begin(), transmit.contents.end()),
                             std::chrono::steady_clock::now()});
    }
    co_await inner_->send(transmit);
}

std::vector<CapturedDatagram> CapturingSocket::captured() const {
    std::lock_guard lock(mutex_);
    return captured_;
}

namespace {

// Network byte order, for the IP and UDP headers: 0x1234 becomes 0x12, 0x34. The pcap fields use
// the little-endian writers below instead.
void put16(Bytes& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

// Bytes are taken by shifting, so the file is the same on a host of either byte order: 0xa1b2c3d4
// is written as d4 c3 b2 a1, which tells a reader that the other pcap fields are little-endian.
void put32le(std::ofstream& out, uint32_t value) {
    const char bytes[4] = {static_cast<char>(value), static_cast<char>(value >> 8), static_cast<char>(value >> 16),
                           static_cast<char>(value >> 24)};
    out.write(bytes, 4);
}

void put16le(std::ofstream& out, uint16_t value) {
    const char bytes[2] = {static_cast<char>(value), static_cast<char>(value >> 8)};
    out.write(bytes, 2);
}

}  // namespace

// The sockets see only UDP payloads, so an IPv4 and a UDP header are made up for each one.
// Addresses must be IPv4: to_v4() throws for others.
void write_pcap(const std::filesystem::path& path, const std::vector<CapturedDatagram>& datagrams) {
    std::ofstream out(path, std::ios::binary);
    put32le(out, 0xa1b2c3d4);
    put16le(out, 2);
    put16le(out, 4);
    put32le(out, 0);
    put32le(out, 0);
    put32le(out, 65535);
    put32le(out, 101);  // LINKTYPE_RAW: each record starts with the IP header
    // Record times are artificial, one second apart from 1 on, so they show the order of the
    // datagrams and not the moment held in `at`.
    uint32_t seconds = 1;
    for (const auto& datagram : datagrams) {
        Bytes packet;
        // 20 bytes of IPv4 header without options plus 8 of UDP header: a payload of 1200 bytes
        // gives a total of 1228 here and a UDP length of 1208 below.
        const size_t total = 20 + 8 + datagram.bytes.size();
        // Version 4 and a header of five 32-bit words. The fields that follow are the service
        // type, total length, identification, the don't-fragment flag, a time to live of 64,
        // protocol 17 for UDP, and the checksum.
        packet.push_back(0x45);
        packet.push_back(0);
        put16(packet, static_cast<uint16_t>(total));
        put16(packet, 0);
        put16(packet, 0x4000);
        packet.push_back(64);
        packet.push_back(17);
        // The checksum field must be zero while the sum is taken; bytes 10 and 11 are filled in
        // once both addresses are in place.
        put16(packet, 0);
        const auto source = datagram.source.address().to_v4().to_bytes();
        const auto destination = datagram.destination.address().to_v4().to_bytes();
        packet.insert(packet.end(), source.begin(), source.end());
        packet.insert(packet.end(), destination.begin(), destination.end());
        // The IPv4 header checksum: the ten 16-bit words are added, carries above 16 bits are
        // folded back in, and the complement is stored high byte first. A folded sum of 0xb1e6 is
        // stored as 0x4e, 0x19.
        uint32_t sum = 0;
        for (size_t i = 0; i < 20; i += 2) sum += (packet[i] << 8) | packet[i + 1];
        while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
        packet[10] = static_cast<uint8_t>(~sum >> 8);
        packet[11] = static_cast<uint8_t>(~sum);
        put16(packet, datagram.source.port());
        put16(packet, datagram.destination.port());
        put16(packet, static_cast<uint16_t>(8 + datagram.bytes.size()));
        put16(packet, 0);  // no UDP checksum: allowed over IPv4
        packet.insert(packet.end(), datagram.bytes.begin(), datagram.bytes.end());
        put32le(out, seconds++);
        put32le(out, 0);
        // Captured length and original length are equal, as no packet is cut short.
        put32le(out, static_cast<uint32_t>(packet.size()));
        put32le(out, static_cast<uint32_t>(packet.size()));
        out.write(reinterpret_cast<const char*>(packet.data()), static_cast<std::streamsize>(packet.size()));
    }
}

// The close shows up as an exception from accept_stream(), which is the normal way out here.
// Streams that arrive meanwhile are accepted and dropped. Holding the connection by value keeps
// this side's handle alive for the whole wait.
asio::awaitable<bool> until_closed(Connection connection) {
    try {
        for (;;) co_await connection.accept_stream();
    } catch (const std::exception&) {
    }
    co_return true;
}

asio::awaitable<Connection> accept_one(Endpoint server) {
    auto incoming = co_await server.accept();
    if (!incoming) throw NetError("connect", "no attempt");
    co_return co_await incoming->accept();
}

// The && operator runs both sides at once and yields their results in order, client first.
// Awaiting connect alone would leave no one accepting the attempt; if either side throws, the
// other is cancelled and the error comes out here.
asio::awaitable<Pair> connect_pair(Endpoint server, Endpoint client, ClientConfig config) {
    using namespace asio::experimental::awaitable_operators;
    auto [connection, other] =
        co_await (client.connect(server.local_address(), std::move(config)) && accept_one(server));
    co_return Pair{connection, other};
}

// A read of zero bytes marks the end of the stream, so the peer must finish its side or this keeps
// waiting. Each read overwrites the buffer, hence the copy of just the `n` bytes it gave.
asio::awaitable<Bytes> read_to_end(Stream& stream) {
    Bytes all;
    Bytes buffer(65536);
    for (;;) {
        const size_t n = co_await stream.read_some(buffer);
        if (n == 0) co_return all;
        all.insert(all.end(), buffer.begin(), buffer.begin() + n);
    }
}

asio::awaitable<int> echo_stream(Connection connection) {
    Stream stream = co_await connection.accept_stream();
    Bytes request = co_await read_to_end(stream);
    std::reverse(request.begin(), request.end());
    co_await stream.write(std::move(request));
    co_await stream.finish();
    co_return 1;
}

// The finish must come before the read: echo_stream answers only after it has seen the end of the
// request. A body of "abc" comes back as "cba".
asio::awaitable<Bytes> request(Connection connection, Bytes body) {
    Stream stream = co_await connection.open_stream();
    co_await stream.write(std::move(body));
    co_await stream.finish();
    co_return co_await read_to_end(stream);
}

asio::awaitable<Bytes> echo_round_trip(Endpoint server, Endpoint client, ClientConfig config, size_t length,
                                       uint8_t seed, std::string close_reason) {
    using namespace asio::experimental::awaitable_operators;
    auto echo = [](Endpoint endpoint, size_t size) -> asio::awaitable<Bytes> {
        auto incoming = co_await endpoint.accept();
        Connection connection = co_await incoming->accept();
        Stream stream = co_await connection.accept_stream();
        Bytes buffer(size);
        // The length is known, so the echo needs no end of stream to start answering.
        co_await stream.read_exact(buffer);
        co_await stream.write(buffer);
        co_await stream.finish();
        // Keeps the server's connection handle alive until the client has read the echo and
        // closed.
        co_await until_closed(connection);
        co_return buffer;
    };
    auto ask = [](Endpoint endpoint, Address to, ClientConfig dial, size_t size, uint8_t fill,
                  std::string reason) -> asio::awaitable<Bytes> {
        Connection connection = co_await endpoint.connect(to, std::move(dial));
        Stream stream = co_await connection.open_stream();
        co_await stream.write(pattern(size, fill));
        co_await stream.finish();
        // To the end, not just `size` bytes: closing before the echo's end has arrived can beat
        // the server's finish() and fail it.
        Bytes answer = co_await read_to_end(stream);
        connection.close(0, reason);
        co_return answer;
    };
    auto [answer, echoed] =
        co_await (ask(client, server.local_address(), std::move(config), length, seed, std::move(close_reason)) &&
                  echo(server, length));
    (void)echoed;
    co_return answer;
}

// Port 0 is left in the zeroed address, so the system assigns a free one.
RawSocket::RawSocket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    timeval limit{5, 0};  // a missing answer fails the test instead of hanging it
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

RawSocket::~RawSocket() {
    ::close(fd_);
}

void RawSocket::send_to(const Address& to, ByteView datagram) const {
    ::sendto(fd_, datagram.data(), datagram.size(), 0, to.data(), static_cast<socklen_t>(to.size()));
}

// Any failure, be it the timeout, an empty queue without waiting or another socket error, gives
// nothing. A datagram of zero length is an answer and gives an empty Bytes. The buffer exceeds the
// largest UDP payload over IPv4, so nothing is cut.
std::optional<Bytes> RawSocket::receive(bool wait) const {
    Bytes buffer(65536);
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), wait ? 0 : MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    buffer.resize(static_cast<size_t>(n));
    return buffer;
}

// The product alone repeats every 256 bytes; the shifted index changes the pattern every 4096
// bytes, so a misplaced block can be noticed. With seed 7, byte 0 is 7, byte 1 is 138 and byte
// 4096 is 6.
Bytes pattern(size_t length, uint8_t seed) {
    Bytes out(length);
    for (size_t i = 0; i < length; ++i) out[i] = static_cast<uint8_t>((i * 131 + seed) ^ (i >> 12));
    return out;
}

double process_cpu_milliseconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Seconds and microseconds both become milliseconds: 1 s and 250000 µs give 1250.
    const auto ms = [](const timeval& time) { return time.tv_sec * 1e3 + time.tv_usec / 1e3; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

void print_figure(const char* name, double value) {
    std::printf("figure %s %.3f\n", name, value);
    // Flushed at once, so the line is out even if stdout is a pipe and the process later aborts.
    std::fflush(stdout);
}

}  // namespace vorblen::test
