// Figures only, no assertions on time: the dial (QUIC and TLS handshake plus the ML-KEM step)
// against the real host server, and a streamed chat of 10,000 small partials end to end on
// loopback. The real host sends at most one partial per second, so the chat's host is a
// scripted one that writes the partials back to back; each carries its send time, so the
// device's added latency per partial is measured, not guessed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "vorblen_net/device/device_calls.h"
#include "vorblen_net/device/device_connection.h"
#include "vorblen_net/device/testing/scripted_host.h"
#include "vorblen_net/host/host_server.h"
#include "vorblen_net/quic/testing/quic_testing.h"
#include "vorblen_net/runtime/runtime.h"

namespace vorblen::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::new_device_identity;
using test::run;

constexpr int kDials = 20;
constexpr int kPartials = 10'000;

// Host and device run in one process and read the same steady clock, so a time written by one can
// be subtracted by the other.
int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

TEST(DeviceBench, Connect) {
    const IdentityKey device = new_device_identity();
    const IdentityKey host_identity = new_device_identity();
    HostEventQueue queue = make_host_event_queue(net_runtime().executor());
    // Port 0 lets the system pick a free port, so the address to dial is known only once the
    // server has started.
    HostConfig config{
        host_identity, quic::Address(asio::ip::make_address("127.0.0.1"), 0), {device.public_key()}, std::nullopt};
    auto server = run(start_host_server(net_runtime().executor(), std::move(config), queue.sender));
    const quic::Address address(asio::ip::make_address("127.0.0.1"), host_local_port(*server));

    std::vector<double> ms;
    for (int i = 0; i < kDials; ++i) {
        const auto start = Clock::now();
        const DeviceConnection connection = run(device_connect(address, device, host_identity.public_key(), {}));
        // Taken before the close, so only the dial is timed.
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        run(device_close(connection.session()));
    }
    // Median, best and worst are read by position. With 20 dials the median is ms[10], the upper
    // of the two middle values.
    std::sort(ms.begin(), ms.end());
    std::printf(
        "connect (QUIC+TLS handshake and ML-KEM step), %d dials: median %.2f ms, best %.2f ms, worst %.2f ms "
        "(goal <= 5 ms)\n",
        kDials, ms[ms.size() / 2], ms.front(), ms.back());
    test::print_figure("connect_ms", ms[ms.size() / 2]);
    run(host_shutdown(server));
}

// The host's side of the chat: serve the key exchange, read the sealed request, write the partials
// back to back, then send the final chat message that ends the device's loop.
asio::awaitable<void> stream_partials(crypto::Ed25519PublicKey host_key, quic::Connection connection) {
    const auto device_key = connection.peer_public_key().value();
    auto keys = co_await test::serve_kem(connection, host_key, device_key, std::nullopt);
    test::SealedRequest request = co_await test::read_request(connection, keys);
    for (int i = 0; i < kPartials; ++i) {
        // The content is the send time as decimal text, which the device's sink turns back into a
        // number.
        const HostMessage partial{HostMessage::Partial{std::to_string(now_ns()), {}}};
        co_await send_host_message(request.channel, request.stream, partial);
    }
    const HostMessage last{HostMessage::Chat{200, "{}"}};
    co_await send_host_message(request.channel, request.stream, last);
    co_await request.stream.finish();
    // Holds the connection until it is closed, so the device can still read the end of the stream.
    co_await test::until_closed(connection);
}

TEST(DeviceBench, StreamedChatOfSmallPartials) {
    const IdentityKey device = new_device_identity();
    test::ScriptedHost* host_ptr = nullptr;
    // The handler needs the host's key, but the host is still being built. It captures host_ptr by
    // reference, and the pointer is set before the dial that first runs the handler.
    test::ScriptedHost host([&host_ptr](quic::Connection connection) {
        return stream_partials(host_ptr->public_key(), std::move(connection));
    });
    host_ptr = &host;
    const DeviceConnection connection = run(device_connect(host.address(), device, host.public_key(), {}));

    // Shared by the test thread and the sink, which runs on the runtime; the shared_ptr keeps it
    // alive if an assertion leaves the test while the stream still runs.
    struct Record {
        std::mutex mutex;
        std::vector<int64_t> latency_ns;
        int64_t first_ns = 0;
        int64_t last_ns = 0;
        std::promise<void> done;
    };
    auto record = std::make_shared<Record>();
    auto done = record->done.get_future();
    start_chat_stream(connection.session(), "{}", true, [record](ChatChunk item) {
        const int64_t now = now_ns();
        std::lock_guard lock(record->mutex);
        // The last item is no partial and is not recorded. It also comes when the chat fails, so
        // the count check after the wait is what shows missing partials.
        if (item.done) {
            record->done.set_value();
            return true;
        }
        if (record->first_ns == 0) record->first_ns = now;
        record->last_ns = now;
        record->latency_ns.push_back(now - std::stoll(item.content));
        return true;
    });
    ASSERT_EQ(done.wait_for(120s), std::future_status::ready);
    std::lock_guard lock(record->mutex);
    auto& latency = record->latency_ns;
    ASSERT_EQ(latency.size(), static_cast<size_t>(kPartials));
    const double seconds = static_cast<double>(record->last_ns - record->first_ns) / 1e9;
    // Sorted for the figures below: with 10,000 partials the median is latency[5000] and p99 is
    // latency[9900].
    std::sort(latency.begin(), latency.end());
    // 10,000 partials span 9,999 gaps between first and last arrival, hence the minus one; a zero
    // span gives rate 0 instead of a division by zero.
    const double rate = seconds > 0 ? (kPartials - 1) / seconds : 0.0;
    std::printf("streamed chat, %d partials: %.0f partials/s, %.1f us per partial on the device's side\n", kPartials,
                rate, rate > 0 ? 1e6 / rate : 0.0);
    // Written as one burst, so these include the wait behind earlier partials.
    std::printf("host write to device item: median %.1f us, p99 %.1f us\n", latency[latency.size() / 2] / 1e3,
                latency[latency.size() * 99 / 100] / 1e3);
    run(device_close(connection.session()));
}

}  // namespace
}  // namespace vorblen::net
