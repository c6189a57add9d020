/*
 * Runs the server core against real loopback sockets and checks its framing, limits, keep-alive,
 * back-pressure, failures and shutdown. One coroutine, route, answers every path of the fixture's
 * server and notes what it saw in a Record, which the tests read. Server, routes and clients share
 * one thread, so a test has to turn the event loop until the answer or the Record shows the state
 * it waits for. Routes that pause do so on record.release, which the test completes when it has
 * checked what came before.
 */
#include "app/gateway/loopback_http_server.h"

#include <QCoroTimer>
#include <QTcpServer>
#include <cerrno>
#include <optional>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <unistd.h>

#include "app/core/async/completer.h"
#include "app/core/errors.h"
#include "app/gateway/http_request.h"
#include "app/gateway/http_response.h"
#include "app/gateway/loopback_guard.h"
#include "tests/support/qt_loop.h"
#include "tests/support/raw_http.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using test::RawHttpClient;
using test::RawResponse;
using test::spinFor;
using test::spinUntil;

// What the routes of the test server saw and did.
struct Record {
    int running = 0;  // routes not yet ended
    QList<QByteArray> paths;
    // Bytes whose write has returned, so the count stands still while a write is waiting.
    qint64 produced = 0;
    int goneSignals = 0;
    // Empty until the /gone route has been resumed, which lets a test wait for that moment.
    std::optional<bool> goneBeforeNextWrite;
    bool nextWriteFailed = false;
    bool badHeaderRefused = false;
    std::optional<Completer<void>> release;  // the test lets a waiting route go on
};

// Each wait puts a fresh completer in the record, replacing the one before, so only one route may
// wait at a time and complete() resumes the latest wait.
QCoro::Task<> waitForRelease(Record* record) {
    record->release.emplace();
    auto released = record->release->future();
    co_await std::move(released);
}

// Counts a route for as long as its coroutine runs: the destructor also takes it off the count
// after an early co_return or an exception.
struct Running {
    explicit Running(Record* record) : record(record) { ++record->running; }
    ~Running() { --record->running; }
    Record* record;
};

// The path is recorded before anything else, so record.paths lists exactly the requests that got
// as far as a handler. The record is held by pointer across suspensions and must outlive the
// coroutine, which the fixture's destructor sees to.
QCoro::Task<> route(Record* record, HttpServerRequest& request, HttpServerResponse& response) {
    const Running running(record);
    const QByteArray path = request.path();
    record->paths.append(path);
    QObject::connect(&response, &HttpServerResponse::gone, [record] { ++record->goneSignals; });
    if (path == "/echo" || path == "/guarded") {
        if (path == "/guarded") {
            // The test names the port the guard is to expect in a header; without the header it is
            // 0.
            const int port = request.header("x-port").value_or("0").toInt();
            const bool allowed = co_await guardLoopbackRequest(request, response, QStringLiteral("k"), port);
            // On a refusal the guard has already written the answer, so the route must not write a
            // second one.
            if (!allowed) co_return;
        }
        const auto body = co_await readLimitedBody(request);
        // No value means that the body went over the limit.
        if (!body) {
            co_await writeApiError(response, 413, QStringLiteral("Request too large"));
            co_return;
        }
        // Only the length and the first 32 bytes go back, so a test can send a body at the limit
        // without receiving it again.
        json answer{{"method", request.method().toStdString()},
                    {"length", body->size()},
                    {"head", body->left(32).toStdString()}};
        co_await response.end(QByteArray::fromStdString(answer.dump()));
    } else if (path == "/refuse") {
        // Answers without touching the request's body, which is what the early-answer tests need.
        co_await writeApiError(response, 403, QStringLiteral("Forbidden origin"));
    } else if (path == "/events") {
        response.setHeader("Content-Type", "text/event-stream");
        for (int i = 0; i < 3; ++i) {
            co_await response.write("data: " + QByteArray::number(i) + "\n\n");
            // Waits after the last event too, so a test has to release three times before the
            // closing chunk is sent.
            co_await waitForRelease(record);
        }
        co_await response.end();
    } else if (path == "/flood") {
        const QByteArray piece(64 * 1024, 'x');
        // 64 MiB is 1,024 pieces of 64 KiB, far more than a stalled connection should take in.
        while (record->produced < 64 * 1024 * 1024) {
            co_await response.write(piece);
            record->produced += piece.size();
        }
        co_await response.end();
    } else if (path == "/gone") {
        co_await response.write("data: first\n\n");
        co_await waitForRelease(record);
        // Read before the write below, so it shows whether the route could have known without
        // trying.
        record->goneBeforeNextWrite = response.isGone();
        try {
            co_await response.write("data: second\n\n");
        } catch (const SocketError&) {
            record->nextWriteFailed = true;
        }
    } else if (path == "/fail-before") {
        // Nothing has been sent yet, so the server can still choose the status.
        throw StateError(QStringLiteral("route failed"));
    } else if (path == "/fail-after") {
        // This write sends the head with status 200; the failure after it can only show as a body
        // without its last chunk.
        co_await response.write("partial");
        throw StateError(QStringLiteral("route failed late"));
    } else if (path == "/header") {
        try {
            // The line break would start a header of its own. The setter has to throw, and the
            // route then answers as if the header had never been set.
            response.setHeader("X-Bad", "a\r\nInjected: yes");
        } catch (const ArgumentError&) {
            record->badHeaderRefused = true;
        }
        co_await response.end("ok");
    } else {
        co_await writeApiError(response, 404, QStringLiteral("Not found"));
    }
}

class LoopbackHttpServerTest : public ::testing::Test {
protected:
    LoopbackHttpServerTest()
        : server([this](HttpServerRequest& request, HttpServerResponse& response) {
              return route(&record, request, response);
          }) {
        server.listen(0);
    }
    // The order matters: a waiting route is released first, then the server stops, and the loop
    // turns until no route is left. A route still suspended after this would resume with a pointer
    // to a destroyed Record.
    ~LoopbackHttpServerTest() override {
        if (record.release) record.release->complete();
        server.stop();
        EXPECT_TRUE(spinUntil([this] { return record.running == 0; }, 10s));
    }

    // Extra header lines must each end in their own line break, because the blank line that ends
    // the head follows directly.
    QByteArray post(const QByteArray& path, const QByteArray& body, const QByteArray& extra = {}) const {
        return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(server.boundPort()) +
               "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n" + extra + "\r\n" + body;
    }
    QByteArray get(const QByteArray& path, const QByteArray& method = "GET") const {
        return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(server.boundPort()) +
               "\r\n\r\n";
    }
    // Text that is not JSON gives a discarded value instead of a parse exception.
    static json bodyOf(const RawResponse& response) { return json::parse(response.body.toStdString(), nullptr, false); }

    // Declared before the server, so it is destroyed after it: the server's handler points into
    // it.
    Record record;
    LoopbackHttpServer server;
};

TEST_F(LoopbackHttpServerTest, ListensOnLoopbackOnlyAndReportsItsPort) {
    EXPECT_GT(server.boundPort(), 0);
    QTcpServer taken;
    // Holds a port so that the second server's bind has to fail.
    ASSERT_TRUE(taken.listen(QHostAddress::LocalHost, 0));
    LoopbackHttpServer second([](HttpServerRequest&, HttpServerResponse& response) { return response.end(); });
    EXPECT_THROW(second.listen(taken.serverPort()), SocketError);
    EXPECT_EQ(second.boundPort(), 0);
}

TEST_F(LoopbackHttpServerTest, ServesThreeRequestsOnOneKeptAliveConnection) {
    RawHttpClient client(server.boundPort());
    client.send(post("/echo", "one"));
    EXPECT_EQ(bodyOf(client.response())["head"], "one");
    // The second and third arrive together: one request at a time, in order.
    client.send(post("/echo", "two") + get("/echo"));
    EXPECT_EQ(bodyOf(client.response())["head"], "two");
    const RawResponse third = client.response();
    EXPECT_EQ(bodyOf(third)["method"], "GET");
    // HTTP/1.1 connections stay open by default, so a kept one needs no Connection header.
    EXPECT_FALSE(third.header("Connection").has_value());
    EXPECT_FALSE(client.closed());
    EXPECT_EQ(server.openConnectionsForTesting(), 1);
}

TEST_F(LoopbackHttpServerTest, ReadsAChunkedBody) {
    RawHttpClient client(server.boundPort());
    client.send(
        "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
        "5\r\nhello\r\n7;ext=1\r\n, world\r\n0\r\n\r\n");
    // The chunks of 5 and 7 bytes join to 12, and the extension after the second size is not part
    // of the body.
    const json answer = bodyOf(client.response());
    EXPECT_EQ(answer["length"], 12);
    EXPECT_EQ(answer["head"], "hello, world");
}

TEST_F(LoopbackHttpServerTest, AcceptsTheLimitAndRefusesOneByteMoreAfterReadingIt) {
    const QByteArray limit(kLoopbackBodyLimit, 'a');
    RawHttpClient client(server.boundPort());
    client.send(post("/echo", limit));
    EXPECT_EQ(bodyOf(client.response())["length"], kLoopbackBodyLimit);

    // Sent on the same connection, one byte over; the 413 must not cost the client its connection,
    // since the next request uses it again.
    client.send(post("/echo", limit + 'b'));
    const RawResponse declared = client.response();
    EXPECT_EQ(declared.status, 413);
    EXPECT_EQ(bodyOf(declared)["error"]["message"], "Request too large");

    // Chunked, with no length declared, growing past the limit.
    QByteArray chunked = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    const QByteArray piece(1024 * 1024, 'c');
    // 33 pieces of 1 MiB, each under the hex size 100000.
    for (int i = 0; i <= 32; ++i) chunked += QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n";
    chunked += "0\r\n\r\n";
    client.send(chunked);
    EXPECT_EQ(client.response().status, 413);

    // Both bodies were read to their end: the connection serves the next request.
    client.send(post("/echo", "after"));
    EXPECT_EQ(bodyOf(client.response())["head"], "after");
    EXPECT_FALSE(client.closed());
}

TEST_F(LoopbackHttpServerTest, RefusesBadHeadsAndClosesTheConnection) {
    struct Case {
        const char* name;
        QByteArray request;
        int status;
    };
    const Case cases[] = {
        {"a 100 KiB head", "GET /echo HTTP/1.1\r\nHost: x\r\nX-Big: " + QByteArray(100 * 1024, 'h') + "\r\n\r\n", 431},
        {"no request line", "\x01\x02 nonsense\r\n\r\n", 400},
        {"absolute-form target", "GET http://127.0.0.1/echo HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"asterisk-form target", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"two lengths", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
        {"bad chunk size", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
    };
    // Each case needs a connection of its own, because the refusal closes it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawHttpClient client(server.boundPort());
        client.send(c.request);
        const RawResponse response = client.response();
        EXPECT_EQ(response.status, c.status);
        EXPECT_TRUE(client.waitClosed());
    }
    EXPECT_TRUE(record.paths.isEmpty() ||
                record.paths == QList<QByteArray>{"/echo"});  // a broken chunk reaches the route
}

TEST_F(LoopbackHttpServerTest, AnAnswerBeforeTheBodyIsReadEndsTheConnection) {
    // A page's plain POST whose body is a whole second request: it must never be parsed as one.
    const QByteArray smuggled = get("/echo");
    RawHttpClient client(server.boundPort());
    // The second request travels as the declared body of the first. If the server answered and
    // then went on parsing, /echo would run and a second answer would arrive.
    client.send(post("/refuse", smuggled));
    const RawResponse refused = client.response();
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.header("Connection"), "close");
    EXPECT_TRUE(client.waitClosed());
    EXPECT_TRUE(client.buffer().isEmpty());  // one answer, and the client read it whole
    EXPECT_EQ(record.paths, QList<QByteArray>{"/refuse"});
}

// A client that writes its whole body before it reads (a plain socket here, as Node's clients
// do) must not meet a reset while it writes: a declared body is dropped to its end, up to its own
// bound; a larger one still closes early.
TEST_F(LoopbackHttpServerTest, AnEarlyAnswerDropsADeclaredBodyToItsEnd) {
    struct Case {
        const char* name;
        HttpLimits limits;
        qint64 bodySize;
        bool wholeBodyWritten;
    };
    // The first case declares 24 MiB under the default limits and must be able to write it all.
    // The second lowers the declared bound to 1 MiB and sends 16 MiB, so far past it that the
    // client should not get to the end of its write.
    const Case cases[] = {
        {"over the plain drain bound", {}, 24 * 1024 * 1024, true},
        {"over the declared bound",
         {.drainBytes = 256 * 1024, .drainDeclaredBytes = 1024 * 1024},
         16 * 1024 * 1024,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackHttpServer refusing([this](HttpServerRequest& request,
                                           HttpServerResponse& response) { return route(&record, request, response); },
                                    c.limits);
        refusing.listen(0);
        // Non-blocking, because the server that empties the socket runs on this same thread: a
        // blocking send would stop the loop it is waiting for.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(refusing.boundPort()));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);  // in progress
        const QByteArray request =
            "POST /refuse HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(refusing.boundPort()) +
            "\r\nContent-Length: " + QByteArray::number(c.bodySize) + "\r\n\r\n" + QByteArray(c.bodySize, 'b');
        qint64 sent = 0;
        bool sendFailed = false;
        // Each pass sends until the kernel takes no more, then returns false so that the loop can
        // run the server before the next try.
        spinUntil([&] {
            while (sent < request.size()) {
                // MSG_NOSIGNAL turns a write to a closed connection into an error; without it
                // SIGPIPE would end the whole test process.
                const ssize_t n = ::send(fd, request.constData() + sent, size_t(request.size() - sent), MSG_NOSIGNAL);
                if (n > 0) {
                    sent += n;
                } else {
                    // A full buffer and a connection still being set up are reasons to try again;
                    // other errors count as the server having cut the client off.
                    sendFailed = n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTCONN;
                    break;
                }
            }
            return sent == request.size() || sendFailed;
        });
        QByteArray answer;
        bool ended = false;
        if (!sendFailed) {
            // Reading starts only after the whole body is out, the order in which an early reset
            // would lose the answer.
            spinUntil([&] {
                char piece[4096];
                for (;;) {
                    const ssize_t n = ::recv(fd, piece, sizeof piece, 0);
                    if (n > 0) answer.append(piece, n);
                    // Zero bytes is the orderly end of the stream. A reset comes back as -1 and
                    // leaves ended false.
                    if (n == 0) ended = true;
                    if (n <= 0) return ended || (errno != EAGAIN && errno != EWOULDBLOCK);
                }
            });
        }
        ::close(fd);
        // A send that fails and a send that never finishes both count as not having written the
        // whole body.
        EXPECT_EQ(sent == request.size() && !sendFailed, c.wholeBodyWritten) << sent;
        if (c.wholeBodyWritten) {
            EXPECT_TRUE(answer.startsWith("HTTP/1.1 403")) << answer.left(100).toStdString();
            EXPECT_TRUE(ended);  // the server's end, not a reset
        }
        EXPECT_TRUE(spinUntil([&] { return refusing.openConnectionsForTesting() == 0; }));
    }
}

TEST_F(LoopbackHttpServerTest, TellsAnExpectingClientToGoOnOnlyOnceTheGuardPassed) {
    const QByteArray port = QByteArray::number(server.boundPort());
    // Left without its blank line, so that the first client can add its Authorization header and
    // the second can go without.
    const QByteArray head = "POST /guarded HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nX-Port: " + port +
                            "\r\nContent-Length: 4\r\nExpect: 100-continue\r\n";
    {
        RawHttpClient client(server.boundPort());
        client.send(head + "Authorization: Bearer k\r\n\r\n");
        // The body is sent only after this interim answer; the final status then comes as a second
        // response on the same connection.
        EXPECT_EQ(client.response().status, 100);
        client.send("body");
        const RawResponse answer = client.response();
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(bodyOf(answer)["head"], "body");
    }
    RawHttpClient refused(server.boundPort());
    refused.send(head + "\r\n");
    const RawResponse answer = refused.response();
    EXPECT_EQ(answer.status, 401);  // no 100 first: the body is never asked for
    EXPECT_EQ(answer.header("Connection"), "close");
    EXPECT_TRUE(refused.waitClosed());
}

TEST_F(LoopbackHttpServerTest, SendsEachEventAsItIsWritten) {
    RawHttpClient client(server.boundPort());
    client.send(get("/events"));
    // Each event must reach the client before the route may write the next one. Events held back
    // and sent together would time out here at i = 0.
    for (int i = 0; i < 3; ++i) {
        const QByteArray event = "data: " + QByteArray::number(i) + "\n\n";
        ASSERT_TRUE(spinUntil([&] { return client.buffer().contains(event); }, 10s)) << i;
        record.release->complete();
    }
    const RawResponse response = client.response();
    EXPECT_TRUE(response.chunked);
    EXPECT_TRUE(response.complete);
    EXPECT_EQ(response.body, "data: 0\n\ndata: 1\n\ndata: 2\n\n");
    EXPECT_EQ(response.header("Content-Type"), "text/event-stream");
}

TEST_F(LoopbackHttpServerTest, AStalledReaderHoldsItsProducerBack) {
    // A client that never reads: the writes must wait instead of queueing 64 MiB.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(server.boundPort()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A blocking connect works although the server shares this thread: the kernel completes the
    // handshake from the listen backlog before the server accepts.
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // A small receive buffer fills early, so the writes are held back sooner.
    int small = 64 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const QByteArray request = get("/flood");
    ASSERT_EQ(::write(fd, request.constData(), size_t(request.size())), request.size());
    ASSERT_TRUE(spinUntil([&] { return record.produced > 0; }, 10s));
    qint64 before = -1;
    // Looks every 200 ms, for at most 4 s, until a whole interval has passed with nothing
    // produced. Starting at -1 makes the first round run in any case.
    for (int i = 0; i < 20 && before != record.produced; ++i) {
        before = record.produced;
        spinFor(200ms);
    }
    EXPECT_EQ(before, record.produced) << "the producer never stopped";
    // Leaves room for what the socket buffers on both sides absorb, yet is only a quarter of what
    // the route would produce unchecked.
    EXPECT_LT(record.produced, 16 * 1024 * 1024);
    ::close(fd);
}

TEST_F(LoopbackHttpServerTest, AClientGoneMidStreamIsSeenBeforeTheNextWrite) {
    {
        // Destroyed at the end of this block, which closes the connection while the route is still
        // waiting.
        RawHttpClient client(server.boundPort());
        client.send(get("/gone"));
        ASSERT_TRUE(spinUntil([&] { return client.buffer().contains("first"); }, 10s));
    }
    // The route is released only after the signal, so the client's leaving has to be noticed
    // without the help of a write.
    ASSERT_TRUE(spinUntil([&] { return record.goneSignals > 0; }, 10s));
    record.release->complete();
    ASSERT_TRUE(spinUntil([&] { return record.goneBeforeNextWrite.has_value(); }, 10s));
    EXPECT_TRUE(*record.goneBeforeNextWrite);
    EXPECT_TRUE(record.nextWriteFailed);
    // The failed write must not announce the same departure again.
    EXPECT_EQ(record.goneSignals, 1);
}

TEST_F(LoopbackHttpServerTest, AFailingHandlerGetsInternalErrorOrACutBodyAndTheListenerGoesOn) {
    RawHttpClient before(server.boundPort());
    before.send(get("/fail-before?secret=query-secret"));
    const RawResponse failed = before.response();
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(bodyOf(failed)["error"]["message"], "Internal error");

    RawHttpClient after(server.boundPort());
    after.send(get("/fail-after"));
    const RawResponse cut = after.response();
    EXPECT_EQ(cut.status, 200);
    EXPECT_TRUE(cut.chunked);
    EXPECT_FALSE(cut.complete);  // no last chunk: a broken body, never a clean end
    EXPECT_EQ(cut.body, "partial");

    // A new connection after two failures shows that the listener still accepts.
    RawHttpClient next(server.boundPort());
    next.send(get("/echo"));
    EXPECT_EQ(next.response().status, 200);
}

// Global because Qt takes a plain function pointer as message handler, which cannot carry a
// reference to the test.
QList<QString> g_logged;
void keepLog(QtMsgType, const QMessageLogContext&, const QString& message) {
    g_logged.append(message);
}

TEST_F(LoopbackHttpServerTest, LogsAFailureByMethodAndPathOnly) {
    g_logged.clear();
    // The handler is process-wide, so the former one is put back before any assertion can leave
    // the test.
    const auto previous = qInstallMessageHandler(keepLog);
    RawHttpClient client(server.boundPort());
    // The query, a header and the 11-byte body each carry a different marker, so a failure names
    // the part that got into the log.
    client.send(
        "POST /fail-before?key=query-secret HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer header-secret\r\n"
        "Content-Length: 11\r\n\r\nbody-secret");
    EXPECT_EQ(client.response().status, 500);
    qInstallMessageHandler(previous);
    ASSERT_FALSE(g_logged.isEmpty());
    const QString all = g_logged.join(u'\n');
    EXPECT_TRUE(all.contains(QStringLiteral("POST /fail-before"))) << all.toStdString();
    for (const char* secret : {"query-secret", "header-secret", "body-secret"}) {
        EXPECT_FALSE(all.contains(QLatin1String(secret))) << secret;
    }
}

TEST_F(LoopbackHttpServerTest, WritesHeadAnswersWithoutABodyAndRefusesLineBreaksInHeaders) {
    RawHttpClient client(server.boundPort());
    client.send(get("/header", "HEAD"));
    const RawResponse head = client.response(true);
    EXPECT_EQ(head.status, 200);
    // The length is the one a GET would get, the 2 bytes of "ok", though no body follows.
    EXPECT_EQ(head.header("Content-Length"), "2");
    EXPECT_FALSE(head.header("Injected").has_value());
    EXPECT_TRUE(record.badHeaderRefused);
    // Reuses the connection on purpose: stray body bytes after the HEAD answer would be read as
    // the start of this one.
    client.send(get("/header"));
    EXPECT_EQ(client.response().body, "ok");  // nothing of the HEAD answer's body was in between
}

TEST_F(LoopbackHttpServerTest, StopClosesTheListenerAndEveryConnection) {
    RawHttpClient client(server.boundPort());
    client.send(get("/gone"));
    ASSERT_TRUE(spinUntil([&] { return client.buffer().contains("first"); }, 10s));
    // Read before the stop, since the port is 0 afterwards.
    const int port = server.boundPort();
    server.stop();
    EXPECT_FALSE(server.isListening());
    EXPECT_TRUE(client.waitClosed());
    // The route is still suspended here; it learns of the stop through the signal, and the
    // fixture's destructor releases it.
    EXPECT_EQ(record.goneSignals, 1);
    // Binding the same port shows that the listener has really let go of it.
    QTcpServer reuse;
    EXPECT_TRUE(reuse.listen(QHostAddress::LocalHost, static_cast<quint16>(port)));
}

}  // namespace
}  // namespace vorblen
