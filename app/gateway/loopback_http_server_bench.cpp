// Figures of the server core (scripts/bench): 100,000 small server-sent events to Node's fetch,
// against the same bytes from a bare QTcpSocket server in the same run; and the process's memory
// while a reader is held to 1 MiB/s on an endless stream, against the memory before it.
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <cstdio>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/gateway/http_request.h"
#include "app/gateway/http_response.h"
#include "app/gateway/loopback_http_server.h"
#include "tests/support/async_process.h"
#include "tests/support/qt_loop.h"

namespace vorblen {
namespace {

using json = nlohmann::json;

// Both servers send this many events and the peer's count is asserted to equal it, so a rate is
// only printed for a complete run.
constexpr int kEvents = 100'000;

// The blank line ends a server-sent event. For i = 7 the result is data: {"n":7} and two line
// feeds, 15 bytes.
QByteArray eventOf(int i) {
    return "data: {\"n\":" + QByteArray::number(i) + "}\n\n";
}

// The servers run on this thread's event loop, so the wait for the peer has to keep that loop
// turning. A non-zero exit is recorded as a failure without ending the test, and output that is
// not JSON comes back as a discarded value instead of an exception.
json readWithNode(const json& input) {
    const auto result =
        test::runPeerWhileServing(QStringLiteral("stream_bench_peer.mjs"), QByteArray::fromStdString(input.dump()));
    EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
    return json::parse(result.out.toStdString(), nullptr, false);
}

// Resident memory of this process, in KiB.
long residentKiB() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        // A line such as "VmRSS:    5120 kB" loses its label and padding, and its first field,
        // 5120, is the number.
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

TEST(LoopbackHttpServerBench, ServerSentEventsAgainstABareSocket) {
    LoopbackHttpServer server([](HttpServerRequest&, HttpServerResponse& response) -> QCoro::Task<> {
        response.setHeader("Content-Type", "text/event-stream");
        for (int i = 0; i < kEvents; ++i) {
            QByteArray event = eventOf(i);
            co_await response.write(std::move(event));
        }
        co_await response.end();
    });
    server.listen(0);

    // The baseline: the same head and chunked bytes, written event by event, no parser or writer.
    QTcpServer bare;
    ASSERT_TRUE(bare.listen(QHostAddress::LocalHost, 0));
    QObject::connect(&bare, &QTcpServer::newConnection, [&bare] {
        QTcpSocket* socket = bare.nextPendingConnection();
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] {
            if (!socket->readAll().contains("\r\n\r\n")) return;
            socket->write(
                "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\nConnection: "
                "close\r\n\r\n");
            // All the writes happen inside this one slot call, without waiting for the reader; the
            // socket queues what the kernel does not take at once.
            for (int i = 0; i < kEvents; ++i) {
                const QByteArray event = eventOf(i);
                // A chunk is its size in hex, the bytes and a line break: the 15 bytes of event 0
                // go out under the size "f".
                socket->write(QByteArray::number(event.size(), 16) + "\r\n" + event + "\r\n");
            }
            socket->write("0\r\n\r\n");
            // Closes only after the queued bytes have been written, so the peer still gets the
            // last chunk.
            socket->disconnectFromHost();
        });
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    });

    // The two runs follow each other instead of overlapping, so neither takes processor time from
    // the other.
    const json ours =
        readWithNode({{"url", "http://127.0.0.1:" + std::to_string(server.boundPort()) + "/"}, {"mode", "events"}});
    const json baseline =
        readWithNode({{"url", "http://127.0.0.1:" + std::to_string(bare.serverPort()) + "/"}, {"mode", "events"}});
    ASSERT_EQ(ours["events"], kEvents);
    ASSERT_EQ(baseline["events"], kEvents);
    // The peer reports milliseconds: 500 ms for 100,000 events would be 200,000 events/s.
    const double oursRate = kEvents / (ours["ms"].get<double>() / 1000);
    const double bareRate = kEvents / (baseline["ms"].get<double>() / 1000);
    std::printf("SSE to Node fetch: %.0f events/s through the server core, %.0f events/s from a bare socket (%.2fx)\n",
                oursRate, bareRate, oursRate / bareRate);
}

TEST(LoopbackHttpServerBench, MemoryWithAReaderHeldToOneMebibytePerSecond) {
    LoopbackHttpServer server([](HttpServerRequest&, HttpServerResponse& response) -> QCoro::Task<> {
        const QByteArray piece(64 * 1024, 'x');
        // The stream has no end of its own; the loop stops when the peer, done with its 5 seconds,
        // is gone.
        while (!response.isGone()) {
            co_await response.write(piece);
        }
    });
    server.listen(0);
    // Taken with the server already listening but before any request, so the difference shows what
    // the stream itself costs.
    const long idle = residentKiB();
    long peak = idle;
    // The timer fires on the same event loop that serves the peer, about 100 samples in 5 s at 50
    // ms each. A spike between two samples is not seen.
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, [&peak] { peak = std::max(peak, residentKiB()); });
    sampler.start(50);
    const json read = readWithNode({{"url", "http://127.0.0.1:" + std::to_string(server.boundPort()) + "/"},
                                    {"mode", "slow"},
                                    {"bytesPerSecond", 1024 * 1024},
                                    {"seconds", 5}});
    sampler.stop();
    server.stop();
    // Turns the loop once more so that the handler can notice its client is gone and end before
    // the server is destroyed.
    test::spinFor(std::chrono::milliseconds(100));
    std::printf(
        "Held to 1 MiB/s for 5 s (%.1f MiB read): resident memory peaked at %ld KiB against %ld KiB idle (+%ld KiB, "
        "%.3fx)\n",
        read.value("bytes", 0) / 1048576.0, peak, idle, peak - idle, double(peak) / double(idle));
}

}  // namespace
}  // namespace vorblen
