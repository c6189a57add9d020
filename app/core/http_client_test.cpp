/*
 * Runs HttpClient against servers on the local machine. Most cases give an HttpPeer its routes,
 * start a request and drive the Qt event loop through runTask, spinUntil or spinFor until the
 * result shows; two use a bare QTcpServer for behaviour below the level of a scripted reply. A
 * request goes either through fetch, which yields the head and the body together, or through
 * start, whose exchange is then paused, fed, aborted or read step by step. Checks on the peer's
 * hits and connections prove what did or did not reach the server.
 */
#include "app/core/http_client.h"

#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <cstdlib>

#include <gtest/gtest.h>

#include "tests/support/http_peer.h"
#include "tests/support/qt_loop.h"
#include "tests/support/task_failure.h"

namespace vorblen {
namespace {

using test::HttpPeer;
using test::runTask;
using test::spinUntil;
using test::TestCertificates;
using namespace std::chrono_literals;

// Sets the URL alone, so the other fields keep their defaults and a test shows just what it
// changes. The text is not checked here: the refusal test passes a bare path through it.
HttpRequest get(const std::string& url) {
    HttpRequest request;
    request.url = QUrl(QString::fromStdString(url));
    return request;
}

HttpClientOptions trusting(const TestCertificates& certificates) {
    HttpClientOptions options;
    options.caFile = QString::fromStdString(certificates.caFile().string());
    return options;
}

TEST(HttpClient, FetchesStatusHeadersAndBodyOverTls) {
    TestCertificates certificates;
    HttpPeer peer(certificates.localhost());
    // 203 rather than 200, so that a status filled in by default could not pass for the one sent.
    peer.route({{"path", "/hello"}, {"status", 203}, {"headers", {{"X-Test", "yes"}}}, {"body", "hello body"}});
    HttpClient client(trusting(certificates));

    // The same certificate has to verify both for the DNS name and for the IP address, which are
    // matched separately.
    for (const std::string host : {"localhost", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        const HttpReply reply = runTask(client.fetch(get(peer.url("/hello", host)), 1024));
        EXPECT_EQ(reply.head.status, 203);
        // Sent as X-Test and asked for in lower case: the lookup must ignore case, as HTTP header
        // names do.
        EXPECT_EQ(reply.head.header("x-test"), "yes");
        EXPECT_EQ(reply.body, "hello body");
    }
    EXPECT_EQ(client.runningForTesting(), 0);
}

TEST(HttpClient, RefusesCertificatesItCannotVerify) {
    TestCertificates certificates;
    struct Case {
        const char* name;
        test::CertificatePair served;
        bool trustTestAuthority;
    };
    // The first two cases trust the test authority, so the served certificate alone is at fault;
    // the third serves a good certificate and takes the trust away.
    const Case cases[] = {
        {"self-signed", certificates.untrusted(), true},
        {"signed for another name", certificates.otherName(), true},
        {"test authority not trusted (system store)", certificates.localhost(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpPeer peer(c.served);
        peer.route({{"path", "/x"}, {"body", "secret"}});
        HttpClient client(c.trustTestAuthority ? trusting(certificates) : HttpClientOptions{});
        EXPECT_TRUE(test::failureAs<TlsError>(client.fetch(get(peer.url("/x")), 1024)).has_value());
        // The route exists, so a request sent in spite of the failed check would be counted. Zero
        // hits shows that the client gave up before sending it.
        EXPECT_EQ(peer.hits("/x"), 0);
    }
}

TEST(HttpClient, DeliversEachChunkBeforeTheBodyEnds) {
    HttpPeer peer;
    peer.route({{"path", "/parts"}, {"parts", {"first ", "second ", "third"}}});
    HttpClient client;
    auto exchange = client.start(get(peer.url("/parts")));
    EXPECT_EQ(runTask(exchange->head()).status, 200);
    QByteArray received;
    exchange->setBodySink([&](QByteArray chunk) { received += chunk; });

    // Three parts need two releases: the peer sends one part, then waits. Comparing the whole
    // text, not just its start, also proves that nothing later has arrived yet.
    ASSERT_TRUE(spinUntil([&] { return received == "first "; }));
    EXPECT_FALSE(exchange->isFinished());  // the server holds the rest back
    peer.release("/parts");
    ASSERT_TRUE(spinUntil([&] { return received == "first second "; }));
    peer.release("/parts");
    runTask(exchange->finished());
    EXPECT_EQ(received, "first second third");
}

TEST(HttpClient, PausedExchangeDeliversNothingUntilResumed) {
    HttpPeer peer;
    peer.route({{"path", "/parts"}, {"parts", {"one", "two"}}});
    HttpClient client;
    auto exchange = client.start(get(peer.url("/parts")));
    runTask(exchange->head());
    QByteArray received;
    exchange->setBodySink([&](QByteArray chunk) { received += chunk; });
    ASSERT_TRUE(spinUntil([&] { return received == "one"; }));

    exchange->pause();
    peer.release("/parts");
    // That nothing arrives cannot be awaited, so the test lets a fixed time pass in which the
    // released part could have been delivered.
    test::spinFor(300ms);
    EXPECT_EQ(received, "one");
    // No second release is needed: "two" was released during the pause, and resuming must deliver
    // it rather than lose it.
    exchange->resume();
    runTask(exchange->finished());
    EXPECT_EQ(received, "onetwo");
}

TEST(HttpClient, APausedConsumerHoldsTheServerBackInsteadOfBuffering) {
    QTemporaryDir dir;
    const QString served = dir.filePath(QStringLiteral("large"));
    {
        // The inner scope closes the file, which flushes it, before the peer is asked to serve it.
        QFile file(served);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        const QByteArray block(1 << 20, 'v');
        for (int i = 0; i < 48; ++i) file.write(block);
    }
    HttpPeer peer;
    peer.route({{"path", "/large"}, {"file", served.toStdString()}});
    HttpClient client;
    auto exchange = client.start(get(peer.url("/large")));
    runTask(exchange->head());
    // Paused before the sink is set, so that no early chunk slips through and the count below can
    // be exactly 0.
    exchange->pause();
    qint64 received = 0;
    exchange->setBodySink([&](QByteArray chunk) { received += chunk.size(); });
    test::spinFor(500ms);
    EXPECT_EQ(received, 0);
    // Receiving stops once a small buffer is full: far below the 48 MiB the server has to send.
    EXPECT_LE(exchange->bufferedForTesting(), 2 << 20);
    exchange->resume();
    runTask(exchange->finished());
    // 48 blocks of 1,048,576 bytes make 50,331,648: the pause held the transfer back without
    // dropping any of it.
    EXPECT_EQ(received, 48 << 20);
}

TEST(HttpClient, SendsRequestBodiesWholeAndChunkByChunk) {
    HttpPeer peer;
    peer.route({{"path", "/echo"}, {"echo", true}});
    HttpClient client;

    HttpRequest whole = get(peer.url("/echo"));
    whole.method = "POST";
    whole.headers = {{"Content-Type", "text/plain"}};
    whole.body = "the whole body";
    const auto wholeEcho = nlohmann::json::parse(runTask(client.fetch(whole, 65536)).body.toStdString());
    EXPECT_EQ(wholeEcho.at("method"), "POST");
    EXPECT_EQ(wholeEcho.at("body"), "the whole body");
    // "the whole body" is 14 bytes. A body given whole has a known length, so it is announced
    // instead of being sent in chunks.
    EXPECT_EQ(wholeEcho.at("headers").at("content-length"), "14");
    EXPECT_EQ(wholeEcho.at("headers").at("content-type"), "text/plain");

    HttpRequest streamed = get(peer.url("/echo"));
    streamed.method = "PUT";
    // The length is unknown when the head goes out, so the body travels chunked, which the last
    // check of this test confirms.
    streamed.streamedBody = true;
    auto exchange = client.start(streamed);
    exchange->writeBody("part one, ");
    test::spinFor(50ms);  // the first part goes out before the next exists
    exchange->writeBody("part two");
    // Must come before waiting for the head: the peer can echo the body only once it has seen its
    // end.
    exchange->endBody();
    runTask(exchange->head());
    const auto streamedEcho = nlohmann::json::parse(runTask(exchange->readAll(65536)).toStdString());
    EXPECT_EQ(streamedEcho.at("method"), "PUT");
    EXPECT_EQ(streamedEcho.at("body"), "part one, part two");
    EXPECT_TRUE(streamedEcho.at("chunked").get<bool>());
}

TEST(HttpClient, AbortClosesTheConnectionAtOnce) {
    HttpPeer peer;
    peer.route({{"path", "/hold"}, {"hold", true}});
    struct Case {
        const char* name;
        bool destroyClient;
    };
    for (const Case c : {Case{"abort", false}, Case{"client destroyed", true}}) {
        SCOPED_TRACE(c.name);
        // A pair of counts, opened first and closed second. The peer serves both cases, so each
        // compares with its own starting point.
        const auto before = peer.connections();
        auto client = std::make_unique<HttpClient>();
        auto exchange = client->start(get(peer.url("/hold")));
        auto head = exchange->head();
        // The connection must exist before it is cut; otherwise the abort could come first and the
        // peer would never count a close.
        ASSERT_TRUE(spinUntil([&] { return peer.connections().first == before.first + 1; }));
        if (c.destroyClient) {
            // The exchange outlives its client here: it must still report the abort and count as
            // finished.
            client.reset();
        } else {
            exchange->abort();
        }
        EXPECT_THROW(runTask(std::move(head)), HttpAbortedError);
        EXPECT_TRUE(exchange->isFinished());
        EXPECT_TRUE(spinUntil([&] { return peer.connections().second == before.second + 1; }));
    }
}

TEST(HttpClient, ConnectTimeoutCoversAServerThatNeverAnswersTheHandshake) {
    QTcpServer silent;  // accepts and says nothing
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
    HttpClient client;
    // With https, the TCP connection succeeds because the system accepts it for the listening
    // socket. What hangs is the TLS handshake, so a timeout that covered only the TCP connect
    // would not fire.
    HttpRequest request = get("https://127.0.0.1:" + std::to_string(silent.serverPort()) + "/");
    request.connectTimeout = 300ms;
    EXPECT_TRUE(test::failureAs<TimeoutError>(client.fetch(request, 1024)).has_value());
}

TEST(HttpClient, SendsABodyAgainWhenAReusedConnectionDied) {
    // Answers the first request and keeps the connection, then drops it at the next request
    // without a word, as a server whose keep-alive ran out does; later connections answer.
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    int connections = 0;
    QList<QByteArray> bodies;
    QObject::connect(&server, &QTcpServer::newConnection, &server, [&] {
        QTcpSocket* socket = server.nextPendingConnection();
        const int connection = ++connections;
        // Shared pointers, because the slot runs long after this function has returned; each
        // connection gets its own counter and buffer.
        auto requests = std::make_shared<int>(0);
        auto received = std::make_shared<QByteArray>();
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [&, socket, connection, requests, received] {
            *received += socket->readAll();
            const qsizetype end = received->indexOf("\r\n\r\n");
            // One readyRead may bring only part of a request. If the blank line starts at offset
            // 100, the request is complete at 100 + 4 + 7 = 111 bytes; until then the data stays
            // in the buffer.
            if (end < 0 || received->size() < end + 4 + 7) return;  // the body is "payload"
            // The counter moves on the first connection only. The dropped request returns before
            // its body is recorded, so the list holds answered requests alone.
            if (connection == 1 && ++*requests == 2) {
                socket->abort();
                return;
            }
            bodies << received->mid(end + 4, 7);
            received->clear();
            // The length tells the client where the reply ends without a close, and the long
            // keep-alive invites it to reuse the connection.
            socket->write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nKeep-Alive: timeout=60\r\n\r\nok");
        });
    });
    HttpClient client;
    // Round 0 is answered on connection 1. Round 1 reuses it, is cut off, and must be sent again
    // on connection 2 with the body intact: two connections, two recorded payloads.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        HttpRequest post = get("http://127.0.0.1:" + std::to_string(server.serverPort()) + "/");
        post.method = "POST";
        post.body = "payload";
        EXPECT_EQ(runTask(client.fetch(post, 1024)).body, "ok");
    }
    EXPECT_EQ(connections, 2);
    EXPECT_EQ(bodies, (QList<QByteArray>{"payload", "payload"}));
}

TEST(HttpClient, FollowsRedirectsOnlyWhenAsked) {
    HttpPeer peer;
    peer.route({{"path", "/from"}, {"status", 302}, {"headers", {{"location", "/to"}}}, {"body", "moved"}});
    peer.route({{"path", "/to"}, {"body", "arrived"}});
    HttpClient client;

    const HttpReply plain = runTask(client.fetch(get(peer.url("/from")), 1024));
    EXPECT_EQ(plain.head.status, 302);
    EXPECT_EQ(plain.head.header("location"), "/to");
    EXPECT_EQ(plain.body, "moved");
    // Checked before the following request below, which does reach this route.
    EXPECT_EQ(peer.hits("/to"), 0);

    HttpRequest follow = get(peer.url("/from"));
    follow.followRedirects = true;
    const HttpReply followed = runTask(client.fetch(follow, 1024));
    EXPECT_EQ(followed.head.status, 200);
    EXPECT_EQ(followed.body, "arrived");
}

TEST(HttpClient, UsesExactlyTheProxyTheRequestNames) {
    HttpPeer proxy;  // a plain server sees the absolute address a proxied request carries
    HttpPeer origin;
    // The .invalid domain is reserved and never resolves, so this page can be had only through the
    // proxy.
    proxy.route({{"path", "http://origin.invalid/page"}, {"body", "via proxy"}});
    origin.route({{"path", "/page"}, {"body", "direct"}});
    const std::string proxyAddress = "127.0.0.1:" + std::to_string(proxy.port());
    // A proxy in the environment must not be used behind the request's back.
    setenv("http_proxy", ("http://" + proxyAddress).c_str(), 1);
    setenv("no_proxy", "", 1);
    HttpClient client;

    struct Case {
        const char* name;
        std::string url;
        QString proxy;
        QByteArray body;
    };
    const Case cases[] = {
        {"host:port", "http://origin.invalid/page", QString::fromStdString(proxyAddress), "via proxy"},
        {"PROXY host:port", "http://origin.invalid/page", QString::fromStdString("PROXY " + proxyAddress), "via proxy"},
        // The environment's form, as the application's proxy choice passes it on.
        {"PROXY with scheme and credentials", "http://origin.invalid/page",
         QString::fromStdString("PROXY http://user:pw@" + proxyAddress + "/"), "via proxy"},
        {"DIRECT despite http_proxy", origin.url("/page", "127.0.0.1"), QStringLiteral("DIRECT"), "direct"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpRequest request = get(c.url);
        request.proxy = c.proxy;
        EXPECT_EQ(runTask(client.fetch(request, 1024)).body, c.body);
    }
    // Three of the four cases name the proxy; the DIRECT one must have gone to the origin itself.
    EXPECT_EQ(proxy.hits("http://origin.invalid/page"), 3);
    // The environment belongs to the whole process, so later tests would inherit these values.
    unsetenv("http_proxy");
    unsetenv("no_proxy");

    HttpRequest bad = get(origin.url("/page"));
    for (const char* refused : {"PROXY no port", "PROXY ftp://host:21", "PROXY http://host:1/path", "http://"}) {
        SCOPED_TRACE(refused);
        bad.proxy = QString::fromLatin1(refused);
        // The error comes from start itself, not from a task, so no event loop has to run.
        EXPECT_THROW(client.start(bad), ArgumentError);
    }
}

TEST(HttpClient, PinnedRequestConnectsOnlyToItsAddresses) {
    HttpPeer peer;  // listens on 127.0.0.1 only
    peer.route({{"path", "/x"}, {"body", "pinned"}});
    HttpClient client;
    const std::string port = std::to_string(peer.port());

    // The name cannot resolve, so success proves that the pinned address was used without a
    // lookup. The URL still supplies the port.
    HttpRequest unresolvable = get("http://pinned.invalid:" + port + "/x");
    unresolvable.pinnedAddresses = {QHostAddress(QStringLiteral("127.0.0.1"))};
    EXPECT_EQ(runTask(client.fetch(unresolvable, 1024)).body, "pinned");

    // localhost resolves to the server's address, but the pin says elsewhere.
    HttpRequest elsewhere = get("http://localhost:" + port + "/x");
    elsewhere.pinnedAddresses = {QHostAddress(QStringLiteral("127.0.0.2"))};
    EXPECT_TRUE(test::failureAs<SocketError>(client.fetch(elsewhere, 1024)).has_value());
    // The one hit is from the first request. Falling back to the resolved address would have made
    // it two.
    EXPECT_EQ(peer.hits("/x"), 1);

    // A proxied request would connect to the proxy instead of the pinned address, so the
    // combination is refused rather than one of the two being ignored.
    HttpRequest proxied = unresolvable;
    proxied.proxy = QStringLiteral("127.0.0.1:3128");
    EXPECT_THROW(client.start(proxied), ArgumentError);
}

TEST(HttpClient, ReusesOneConnectionForManyRequests) {
    TestCertificates certificates;
    HttpPeer peer(certificates.localhost());
    peer.route({{"path", "/x"}, {"body", "again"}});
    HttpClient client(trusting(certificates));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(runTask(client.fetch(get(peer.url("/x")), 1024)).body, "again");
    }
    const auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 3u);
    // The client's port identifies the TCP connection: equal ports on the first and third request
    // mean that it was kept open between them.
    EXPECT_EQ(requests[0].at("remotePort"), requests[2].at("remotePort"));
    EXPECT_EQ(peer.connections().first, 1);
}

TEST(HttpClient, AFailingSinkAbortsTheExchange) {
    HttpPeer peer;
    peer.route({{"path", "/parts"}, {"parts", {"0123456789", "more"}}});
    HttpClient client;

    auto limited = client.start(get(peer.url("/parts")));
    // The first part alone has 10 bytes against a limit of 4, so the read fails while the peer
    // still holds the second part back.
    EXPECT_THROW(runTask(limited->readAll(4)), RangeError);

    auto throwing = client.start(get(peer.url("/parts")));
    throwing->setBodySink([](QByteArray) { throw FormatError(QStringLiteral("not wanted")); });
    // What the sink throws ends the exchange and comes out of finished() with its type kept.
    EXPECT_THROW(runTask(throwing->finished()), FormatError);
    // Neither request was released to its end, so both closes must come from the client's side.
    EXPECT_TRUE(spinUntil([&] { return peer.connections().second == 2; }));
    EXPECT_EQ(client.runningForTesting(), 0);
}

TEST(HttpClient, RefusesRequestsItCannotSend) {
    HttpClient client;
    struct Case {
        const char* name;
        HttpRequest request;
    };
    HttpRequest ftp = get("ftp://localhost/file");
    HttpRequest relative = get("/only/a/path");
    HttpRequest header = get("http://localhost/");
    // Written out as it stands, the line break would end this header and begin another one.
    header.headers = {{"X-Bad", "a\r\nInjected: yes"}};
    for (const auto& c : {Case{"ftp", ftp}, Case{"no host", relative}, Case{"line break in header", header}}) {
        SCOPED_TRACE(c.name);
        // Thrown by start before anything is sent, which is why this test needs no server.
        EXPECT_THROW(client.start(c.request), ArgumentError);
    }
}

}  // namespace
}  // namespace vorblen
