// Figures only, no assertions on time: the handshake on loopback, and a framed transfer on one
// stream next to plain TCP carrying the same bytes in the same run, each with the CPU time both
// ends spent per MiB.
#include <algorithm>
#include <chrono>
#include <cstdio>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "vorblen_net/frame/frame_codec.h"
#include "vorblen_net/quic/endpoint.h"
#include "vorblen_net/quic/testing/quic_testing.h"

namespace vorblen::net::quic {
namespace {

using namespace test;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

constexpr int kHandshakes = 200;
constexpr size_t kTransferBytes = size_t{256} << 20;
// Fills a 1 MiB bucket exactly: the transfer carries no padding.
constexpr size_t kFramePayload = (1 << 20) - kFrameHeaderSize;
// 256 MiB / 1 MiB = 256 frames. Header and payload together fill each MiB, so the frames add up to
// exactly kTransferBytes.
constexpr size_t kFrames = kTransferBytes / (1 << 20);

double milliseconds(Clock::duration duration) {
    // The double representation keeps fractions: 1500 microseconds give 1.5, where a cast to whole
    // milliseconds would give 1.
    return std::chrono::duration<double, std::milli>(duration).count();
}

asio::awaitable<std::vector<double>> handshakes(Endpoint server, Endpoint client, ClientConfig config) {
    std::vector<double> times;
    for (int i = 0; i < kHandshakes; ++i) {
        const auto start = Clock::now();
        // The && runs both sides concurrently and resumes when both are done, so a sample covers
        // whichever of connecting and accepting finishes last.
        auto [connection, other] = co_await (client.connect(server.local_address(), config) && accept_one(server));
        times.push_back(milliseconds(Clock::now() - start));
        connection.close(0, "bye");
    }
    co_return times;
}

TEST(QuicBench, HandshakeOnLoopback) {
    const auto server_identity = new_identity();
    std::vector<Endpoint> endpoints{
        Endpoint::server(net_runtime().executor(), bind_loopback(), server_config(server_identity)),
        Endpoint::client(net_runtime().executor(), bind_loopback())};
    auto times = run(handshakes(endpoints[0], endpoints[1], client_config(new_identity(), server_identity.public_key)),
                     std::chrono::seconds(120));
    // The percentiles below are plain indexes into the sorted samples: with 200 runs the median is
    // times[100], the p90 times[180] and the minimum times[0].
    std::sort(times.begin(), times.end());
    std::printf("QUIC handshake on loopback, %d runs: median %.3f ms, p90 %.3f ms, min %.3f ms (goal <= 3 ms)\n",
                kHandshakes, times[times.size() / 2], times[times.size() * 9 / 10], times.front());
    print_figure("handshake_ms", times[times.size() / 2]);
    close_and_expect_nothing_left(endpoints);
}

// Counts payload bytes without the frame headers, which is why quic_transfer expects kFrames *
// kFramePayload and not kTransferBytes.
asio::awaitable<size_t> read_frames(Endpoint server) {
    Connection connection = co_await accept_one(server);
    Stream stream = co_await connection.accept_stream();
    size_t received = 0;
    for (size_t i = 0; i < kFrames; ++i) {
        Bytes payload = co_await read_frame(stream, kFramePayload);
        received += payload.size();
        recycle_payload(std::move(payload));
    }
    // Finishing tells the writer that all frames were read, since it waits in read_some before it
    // closes. The order matters: waiting for the close before finishing would leave both sides
    // waiting for each other.
    co_await stream.finish();
    co_await until_closed(connection);
    co_return received;
}

// Start is shared with quic_transfer, which reads it after both coroutines have ended. It is set
// only once the connection and stream are open and the payload is built, so none of that counts as
// transfer time.
asio::awaitable<size_t> write_frames(Endpoint client, Address to, ClientConfig config,
                                     std::shared_ptr<Clock::time_point> start) {
    Connection connection = co_await client.connect(to, std::move(config));
    Stream stream = co_await connection.open_stream();
    const Bytes payload = pattern(kFramePayload, 1);
    *start = Clock::now();
    for (size_t i = 0; i < kFrames; ++i) co_await write_frame(stream, payload);
    co_await stream.finish();
    Bytes end(1);
    // Holds the connection open until the reader answers on the stream. Closing right after
    // finish() could cut off frames that are still on their way.
    co_await stream.read_some(end);
    connection.close(0, "done");
    co_return kFrames;
}

asio::awaitable<double> quic_transfer(Endpoint server, Endpoint client, ClientConfig config) {
    auto start = std::make_shared<Clock::time_point>();
    auto [received, written] =
        co_await (read_frames(server) && write_frames(client, server.local_address(), config, start));
    // Taken after both sides are done, so the time includes the final exchange and the close as
    // well as the frames.
    const auto elapsed = Clock::now() - *start;
    EXPECT_EQ(received, kFrames * kFramePayload);
    (void)written;
    co_return milliseconds(elapsed);
}

// Takes the acceptor by reference: it is a local of tcp_transfer, which stays suspended, and so
// keeps it alive, until this coroutine ends.
asio::awaitable<size_t> tcp_read(asio::ip::tcp::acceptor& acceptor) {
    asio::ip::tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
    Bytes buffer(kFrameReadChunk);
    size_t received = 0;
    while (received < kTransferBytes) {
        // If the peer closes early, this throws an end-of-file error, so a short transfer fails
        // the run instead of looping forever. The count includes the frame headers, hence the
        // comparison with kTransferBytes.
        received += co_await socket.async_read_some(asio::buffer(buffer), asio::use_awaitable);
    }
    co_return received;
}

asio::awaitable<size_t> tcp_write(asio::ip::tcp::endpoint to) {
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect(to, asio::use_awaitable);
    // The frame is encoded once and the same bytes are sent each time, so the loop measures
    // sending and not encoding.
    const Bytes frame = encode_frame(pattern(kFramePayload, 1));
    for (size_t i = 0; i < kFrames; ++i) co_await asio::async_write(socket, asio::buffer(frame), asio::use_awaitable);
    co_return kFrames;
}

asio::awaitable<double> tcp_transfer() {
    // Port 0 lets the system pick a free port, which tcp_write gets from local_endpoint(). The
    // acceptor is already listening when the constructor returns, so the connect cannot come too
    // early.
    asio::ip::tcp::acceptor acceptor(co_await asio::this_coro::executor,
                                     asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto start = Clock::now();
    auto [received, written] = co_await (tcp_read(acceptor) && tcp_write(acceptor.local_endpoint()));
    EXPECT_EQ(received, kTransferBytes);
    (void)written;
    co_return milliseconds(Clock::now() - start);
}

TEST(QuicBench, FramedTransferAgainstTcp) {
    const auto server_identity = new_identity();
    std::vector<Endpoint> endpoints{
        Endpoint::server(net_runtime().executor(), bind_loopback(), server_config(server_identity)),
        Endpoint::client(net_runtime().executor(), bind_loopback())};
    const double megabytes = static_cast<double>(kTransferBytes) / (1 << 20);
    // Both ends run in this process, so the difference between two readings covers sender and
    // receiver together. Using 512 ms for 256 MiB would give 2 ms per MiB.
    double cpu_start = process_cpu_milliseconds();
    const double quic_ms =
        run(quic_transfer(endpoints[0], endpoints[1], client_config(new_identity(), server_identity.public_key)),
            std::chrono::seconds(300));
    const double quic_cpu = (process_cpu_milliseconds() - cpu_start) / megabytes;
    cpu_start = process_cpu_milliseconds();
    const double tcp_ms = run(tcp_transfer(), std::chrono::seconds(300));
    const double tcp_cpu = (process_cpu_milliseconds() - cpu_start) / megabytes;
    std::printf(
        "256 MiB in 1 MiB frames on one stream: QUIC %.0f ms (%.0f MiB/s, %.2f ms CPU per MiB), plain TCP %.0f ms "
        "(%.0f MiB/s, %.2f ms CPU per MiB), ratio %.2f (goal >= 0.3 and <= 3.3 ms CPU per MiB)\n",
        quic_ms, megabytes / quic_ms * 1000, quic_cpu, tcp_ms, megabytes / tcp_ms * 1000, tcp_cpu, tcp_ms / quic_ms);
    // TCP time over QUIC time, so higher is better for QUIC: 200 ms against 500 ms gives 0.4. The
    // rates printed above follow the same times: 256 MiB in 500 ms is 512 MiB/s.
    print_figure("bulk_ratio", tcp_ms / quic_ms);
    print_figure("bulk_cpu_ms_per_mib", quic_cpu);
    close_and_expect_nothing_left(endpoints);
}

}  // namespace
}  // namespace vorblen::net::quic
