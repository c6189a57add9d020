// Frames over streams while the datagram layer loses packets in both directions.
#include <asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "vorblen_net/frame/frame_codec.h"
#include "vorblen_net/net_error.h"
#include "vorblen_net/quic/endpoint.h"
#include "vorblen_net/quic/testing/quic_testing.h"

namespace vorblen::net::quic {
namespace {

using namespace test;
using namespace asio::experimental::awaitable_operators;

constexpr int kStreams = 4;
const size_t kFrameSizes[] = {0, 10, 1000, 20000, 300000};
constexpr int kRounds = 1;
constexpr uint64_t kMaxPayload = 1 << 20;

Bytes frame_payload(int stream, int index) {
    const size_t size = kFrameSizes[index % std::size(kFrameSizes)];
    return pattern(size, static_cast<uint8_t>(stream * 31 + index));
}

// The server echoes every frame of a stream back on it, reversed. Each stream has its own task:
// one that waited for another would stall on the connection's flow control.
asio::awaitable<int> echo_frames(Connection connection) {
    Stream stream = co_await connection.accept_stream();
    int frames = 0;
    for (int i = 0; i < kRounds * static_cast<int>(std::size(kFrameSizes)); ++i) {
        Bytes payload = co_await read_frame(stream, kMaxPayload);
        std::reverse(payload.begin(), payload.end());
        co_await write_frame(stream, payload);
        ++frames;
    }
    co_await stream.finish();
    co_return frames;
}

// Sends all frames of one stream, then checks each echo in order.
asio::awaitable<int> send_frames(Connection connection, int stream_number) {
    Stream stream = co_await connection.open_stream();
    const int count = kRounds * static_cast<int>(std::size(kFrameSizes));
    for (int i = 0; i < count; ++i) co_await write_frame(stream, frame_payload(stream_number, i));
    int intact = 0;
    for (int i = 0; i < count; ++i) {
        Bytes echo = co_await read_frame(stream, kMaxPayload);
        Bytes expected = frame_payload(stream_number, i);
        std::reverse(expected.begin(), expected.end());
        if (echo == expected) ++intact;
    }
    co_return intact;
}

struct Transfer {
    int intact = 0;
    int echoed = 0;
};

asio::awaitable<Transfer> lossy_transfer(Endpoint server, Endpoint client, ClientConfig config) {
    auto accept = [](Endpoint endpoint) -> asio::awaitable<Connection> {
        auto incoming = co_await endpoint.accept();
        co_return co_await incoming->accept();
    };
    auto [connection, other] = co_await (client.connect(server.local_address(), std::move(config)) && accept(server));
    auto [a, b, c, d, e, f, g, h] =
        co_await (send_frames(connection, 0) && send_frames(connection, 1) && send_frames(connection, 2) &&
                  send_frames(connection, 3) && echo_frames(other) && echo_frames(other) && echo_frames(other) &&
                  echo_frames(other));
    co_return Transfer{a + b + c + d, e + f + g + h};
}

void expect_every_frame_despite(double loss, uint64_t seed) {
    const auto server_identity = new_identity();
    auto server_socket = std::make_shared<LossySocket>(bind_loopback(), loss, seed);
    auto client_socket = std::make_shared<LossySocket>(bind_loopback(), loss, seed + 100);
    std::vector<Endpoint> endpoints{
        Endpoint::server(net_runtime().executor(), server_socket, server_config(server_identity)),
        Endpoint::client(net_runtime().executor(), client_socket)};
    const Transfer transfer =
        run(lossy_transfer(endpoints[0], endpoints[1], client_config(new_identity(), server_identity.public_key)),
            std::chrono::seconds(60));
    const int expected = kStreams * kRounds * static_cast<int>(std::size(kFrameSizes));
    EXPECT_EQ(transfer.intact, expected);
    EXPECT_EQ(transfer.echoed, expected);
    EXPECT_GT(server_socket->dropped() + client_socket->dropped(), 0u) << "the loss happened";
    close_and_expect_nothing_left(endpoints);
}

TEST(EndpointLoss, EveryFrameArrivesIntactAndInOrderAtOnePercentLoss) {
    expect_every_frame_despite(0.01, 11);
}

// Each lost tail of a flight costs a probe timeout: the data is kept small so the run stays short.
TEST(EndpointLoss, EveryFrameArrivesIntactAndInOrderAtFivePercentLoss) {
    expect_every_frame_despite(0.05, 12);
}

}  // namespace
}  // namespace vorblen::net::quic
