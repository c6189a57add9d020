// A 256 MiB framed transfer on one stream between a device and a host on loopback, over plain
// UDP sockets and over veil sockets, in the same run, with the CPU time both ends spent per MiB.
// Prints figures only.
#include <chrono>
#include <cstdio>

#include <asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "vorblen_net/crypto/random.h"
#include "vorblen_net/frame/frame_codec.h"
#include "vorblen_net/quic/testing/quic_testing.h"
#include "vorblen_net/remote/veil/host_veil.h"
#include "vorblen_net/remote/veil/ticket_veil.h"
#include "vorblen_net/remote/veil/veil_socket.h"

namespace vorblen::net {
namespace {

using namespace quic;
using namespace test;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// Header and payload together come to 1 MiB, so 256 frames make 256 MiB framed, while the checks
// and rates below count payload alone.
constexpr size_t kFramePayload = (1 << 20) - kFrameHeaderSize;
constexpr size_t kFrames = 256;

// Plays the host: it accepts one connection and one stream, reads exactly kFrames frames and
// returns the payload bytes it saw.
asio::awaitable<size_t> receive_all(Endpoint server) {
    auto incoming = co_await server.accept();
    Connection connection = co_await incoming->accept();
    Stream stream = co_await connection.accept_stream();
    size_t received = 0;
    for (size_t i = 0; i < kFrames; ++i) {
        Bytes payload = co_await read_frame(stream, kFramePayload);
        received += payload.size();
        // The payload is moved away here, so its size has to be added first.
        recycle_payload(std::move(payload));
    }
    // Ending the host's direction is the signal send_all waits for, so its clock stops only after
    // every frame has been read here.
    co_await stream.finish();
    // Keeps the local connection in scope until the device closes it, instead of dropping it while
    // the end of the stream may still be in flight.
    co_await until_closed(connection);
    co_return received;
}

asio::awaitable<double> send_all(Endpoint client, Address to, ClientConfig config) {
    Connection connection = co_await client.connect(to, std::move(config));
    Stream stream = co_await connection.open_stream();
    // Built before the clock starts and sent again for each frame, so filling it costs no measured
    // time.
    const Bytes payload = pattern(kFramePayload, 7);
    const auto start = Clock::now();
    for (size_t i = 0; i < kFrames; ++i) co_await write_frame(stream, payload);
    co_await stream.finish();
    // The host writes no data on the stream, so this one-byte read just waits for the stream's
    // end.
    Bytes end(1);
    co_await stream.read_some(end);
    const double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    connection.close(0, "done");
    co_return elapsed;
}

asio::awaitable<double> transfer(Endpoint server, Endpoint client, ClientConfig config) {
    // Both coroutines must run at once, since accept() needs the other side's connect(). The
    // operator waits for both, and a failure in one cancels the other.
    auto [received, elapsed] = co_await (receive_all(server) && send_all(client, server.local_address(), config));
    EXPECT_EQ(received, kFrames * kFramePayload);
    co_return elapsed;
}

struct Measured {
    double wall_ms;
    double cpu_ms;
};

Measured measure(bool veiled) {
    const auto host = new_identity();
    const auto device = new_identity();
    RemoteKey master;
    crypto::fill_random(master);
    std::shared_ptr<DatagramSocket> host_socket = bind_loopback();
    std::shared_ptr<DatagramSocket> device_socket = bind_loopback();
    ServerConfig server = server_config(host);
    ClientConfig client = client_config(device, host.public_key);
    if (veiled) {
        auto paired = std::make_shared<PairedKeys>(std::vector{device.public_key});
        // The veil wraps the plain socket and takes its place in the same variable, so the
        // endpoints below are built alike in both cases.
        host_socket =
            std::make_shared<VeilSocket>(host_socket, std::make_shared<HostVeil>(paired, master, host.public_key));
        // The ticket key comes from the same master and the same two public keys the host's veil
        // was given, which ties the two ends together.
        device_socket = std::make_shared<VeilSocket>(
            device_socket, std::make_shared<TicketVeil>(derive_ticket_key(master, host.public_key, device.public_key)));
        // Changed on both ends together, because a QUIC handshake fails when the two share no
        // ALPN.
        server.alpn = {"h3"};
        client.alpn = {"h3"};
        server.transport.max_udp_payload_size = kVeilMaxUdpPayloadSize;
        client.transport.max_udp_payload_size = kVeilMaxUdpPayloadSize;
    }
    // The server settings are moved in here, so every change to them has to come before this line.
    std::vector<Endpoint> endpoints{Endpoint::server(net_runtime().executor(), host_socket, std::move(server)),
                                    Endpoint::client(net_runtime().executor(), device_socket)};
    // Counts the whole process, hence both ends, and includes the handshake, whereas the elapsed
    // time starts once the stream is open.
    const double cpu_start = process_cpu_milliseconds();
    const double elapsed = run(transfer(endpoints[0], endpoints[1], std::move(client)), std::chrono::seconds(300));
    // Read before the endpoints are closed, so that the teardown is not counted.
    const double cpu = process_cpu_milliseconds() - cpu_start;
    close_and_expect_nothing_left(endpoints);
    return {elapsed, cpu};
}

TEST(VeilBench, TransferOverQuicWithAndWithoutTheVeil) {
    const Measured bare = measure(false);
    const Measured veiled = measure(true);
    const double megabytes = static_cast<double>(kFrames * kFramePayload) / (1 << 20);
    // Rates turn milliseconds into seconds: about 256 MiB in 512 ms prints as roughly 500 MiB/s.
    // The goal is text only, and no expectation enforces it.
    std::printf(
        "256 MiB over QUIC on one stream: plain UDP %.0f ms (%.0f MiB/s, %.2f ms CPU per MiB), veil %.0f ms "
        "(%.0f MiB/s, %.2f ms CPU per MiB), veil takes %.2fx (goal <= 1.6x and >= 200 MiB/s veiled)\n",
        bare.wall_ms, megabytes / bare.wall_ms * 1000, bare.cpu_ms / megabytes, veiled.wall_ms,
        megabytes / veiled.wall_ms * 1000, veiled.cpu_ms / megabytes, veiled.wall_ms / bare.wall_ms);
    print_figure("veil_factor", veiled.wall_ms / bare.wall_ms);
    print_figure("veil_mib_per_s", megabytes / veiled.wall_ms * 1000);
}

}  // namespace
}  // namespace vorblen::net
