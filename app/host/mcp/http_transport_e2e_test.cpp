/*
 * Runs an McpClient over HttpTransport against live servers on loopback and checks both what the
 * client returns and what went over the wire. One test starts the everything server as a child
 * process; the others use HttpMcpPeer, whose paths select a behaviour, whose force() sets an
 * answer and whose journal lists the requests it got. The usual course is to connect, make calls,
 * close, and then read the journal, so that the closing DELETE is in it too.
 */
#include <gtest/gtest.h>

#include "app/host/mcp/http_transport.h"
#include "app/host/mcp/mcp_e2e_support.h"
#include "tests/support/before_application.h"
#include "tests/support/child_process.h"
#include "tests/support/loopback_network.h"
#include "tests/support/task_failure.h"

namespace vorblen {
namespace {

using test::connectHttp;
using test::failureOf;
using test::failureText;
using test::HttpMcpPeer;
using test::runTask;
using test::spinUntil;
using namespace std::chrono_literals;
using JsonText = nlohmann::json;

// The everything server's HTTP modes listen on every interface at a port of their choosing: they
// run only here, in a network namespace of this process's own that holds nothing but loopback.
bool g_namespaced = false;
// Runs while globals are set up, before the application exists: a network namespace belongs to a
// thread and is inherited by threads and children started later. A new namespace has its loopback
// down, so that is brought up as well, and only when unshare succeeded.
const bool g_namespaceStep =
    test::runBeforeApplication([] { g_namespaced = ::unshare(CLONE_NEWNET) == 0 && test::bring_loopback_up(); });

// Waits for the call and keeps only its text. Calls expected to fail go through failureOf instead.
std::string httpCall(McpClient& client, const char* tool, Json arguments = Json::object()) {
    return runTask(client.callTool(QString::fromUtf8(tool), std::move(arguments))).text.toStdString();
}

// The requests of the journal as "METHOD /path".
std::vector<std::string> requests(const JsonText& journal) {
    // Keeps the order of arrival, which the tests rely on when they index the result.
    std::vector<std::string> lines;
    for (const auto& entry : journal)
        lines.push_back(entry["method"].get<std::string>() + " " + entry["path"].get<std::string>());
    return lines;
}

TEST(HttpTransportE2e, TheEverythingServerOverStreamableHttpAndTheOlderTransport) {
    // Creating a namespace takes rights that the process may not have, so the test is skipped
    // rather than failed.
    if (!g_namespaced)
        GTEST_SKIP() << "no network namespace of our own: the everything server's HTTP modes listen on every interface";
    struct Case {
        const char* mode;
        const char* port;
        const char* path;
        bool legacy;
    };
    // Fixed ports can be used because nothing else lives in this namespace. The flag says whether
    // the transport must end up on the older path.
    for (const Case c : {Case{"streamableHttp", "3001", "/mcp", false}, Case{"sse", "3002", "/sse", true}}) {
        SCOPED_TRACE(c.mode);
        test::ChildProcess server({test::nodeProgram().toStdString(), test::everythingServer().toStdString(), c.mode},
                                  {.environment = {std::string("PORT=") + c.port}, .unset = {}, .directory = {}});
        // The line naming the port shows that the server is up; connecting earlier could be
        // refused.
        ASSERT_TRUE(server.waitForLine(std::string("port ") + c.port, 60s)) << server.transcript();
        auto transport = std::make_unique<HttpTransport>(
            QStringLiteral("http://127.0.0.1:") + QString::fromUtf8(c.port) + QString::fromUtf8(c.path),
            std::map<QString, QString>{});
        // The client takes ownership in the next step; this pointer stays valid as long as the
        // client does.
        HttpTransport* http = transport.get();
        McpClient client(std::move(transport));
        runTask(client.initialize(QStringLiteral("test")));
        EXPECT_EQ(http->legacyForTesting(), c.legacy);
        EXPECT_EQ(client.serverName(), QStringLiteral("mcp-servers/everything"));
        // Letters beyond ASCII show that UTF-8 survives in both directions.
        EXPECT_EQ(httpCall(client, "echo", {{"message", "héllo ✓"}}), "Echo: héllo ✓");
        EXPECT_EQ(httpCall(client, "get-sum", {{"a", 1}, {"b", 2}}), "The sum of 1 and 2 is 3.");
        EXPECT_NE(httpCall(client, "get-tiny-image").find("[image: image/png]"), std::string::npos);
        EXPECT_TRUE(
            Json::parse(httpCall(client, "get-structured-content", {{"location", "New York"}})).contains("humidity"));
        EXPECT_NE(httpCall(client, "get-resource-links", {{"count", 1}})
                      .find("[link: Blob Resource 1 demo://resource/dynamic/blob/1]"),
                  std::string::npos);
        // A lower bound, so the test does not depend on the exact number of tools.
        EXPECT_GE(runTask(client.listTools()).size(), 6u);
        runTask(client.close());
        // After close() no exchange may be left, the standing stream of the older transport
        // included.
        EXPECT_EQ(http->runningForTesting(), 0);
    }
}

TEST(HttpTransportE2e, EveryRequestCarriesTheHeadersTheSessionAndTheVersion) {
    struct Case {
        const char* name;
        const char* path;
    };
    // The same checks run for both kinds of answer, since each is read by different code.
    for (const Case c : {Case{"event-stream answers", "/mcp"}, Case{"JSON answers", "/mcp-json"}}) {
        SCOPED_TRACE(c.name);
        HttpMcpPeer peer;
        auto client = connectHttp(peer.url(c.path), {{QStringLiteral("Authorization"), QStringLiteral("Bearer t0ken")},
                                                     {QStringLiteral("X-Extra"), QStringLiteral("1")}});
        EXPECT_EQ(httpCall(*client, "echo", {{"text", "one"}}), "one");
        // A request of the server's in the call's event stream, answered by a POST of ours (a JSON
        // answer has no room for one: without a standing stream the server cannot ask).
        if (std::string(c.path) == "/mcp") {
            EXPECT_EQ(httpCall(*client, "ping-client"), "pong");
        }
        EXPECT_EQ(runTask(client->listTools()).size(), 12u);
        runTask(client->close());

        const JsonText journal = peer.journal();
        // The least a run produces: initialize, the initialized notice, the echo call, the tool
        // list and the DELETE. The assertion also guards the index used next.
        ASSERT_GE(journal.size(), 5u);
        // The first request after the handshake shows the session that the later ones must repeat.
        const std::string session = journal[1]["headers"].value("mcp-session-id", "");
        EXPECT_FALSE(session.empty());
        int deletes = 0;
        for (std::size_t i = 0; i < journal.size(); ++i) {
            SCOPED_TRACE(journal[i].dump());
            const JsonText& headers = journal[i]["headers"];
            EXPECT_EQ(headers.value("authorization", ""), "Bearer t0ken");
            EXPECT_EQ(headers.value("x-extra", ""), "1");
            if (i == 0) {  // initialize: no session yet, no version
                EXPECT_FALSE(headers.contains("mcp-session-id"));
                EXPECT_FALSE(headers.contains("mcp-protocol-version"));
                continue;
            }
            EXPECT_EQ(headers.value("mcp-session-id", ""), session);
            EXPECT_EQ(headers.value("mcp-protocol-version", ""), "2025-06-18");
            // The DELETE has no body and is built without the two POST headers, so the checks
            // below do not apply to it.
            if (journal[i]["method"] == "DELETE") {
                ++deletes;
                continue;
            }
            EXPECT_EQ(headers.value("content-type", ""), "application/json; charset=utf-8");
            EXPECT_EQ(headers.value("accept", ""), "application/json, text/event-stream");
        }
        EXPECT_EQ(deletes, 1);
        // Ending the session has to be the last request, after every call is done.
        EXPECT_EQ(journal.back()["method"], "DELETE");
    }
}

TEST(HttpTransportE2e, TheOlderTransportIsTriedOnceAfterARefusedHandshake) {
    HttpMcpPeer peer;
    auto client = connectHttp(peer.url("/sse"), {{QStringLiteral("Authorization"), QStringLiteral("Bearer t0ken")}});
    // The answer comes back on the standing GET stream, not in the reply to the POST.
    EXPECT_EQ(httpCall(*client, "echo", {{"text", "over the stream"}}), "over the stream");
    EXPECT_EQ(httpCall(*client, "ping-client"), "pong");
    runTask(client->close());
    const JsonText journal = peer.journal();
    const auto seen = requests(journal);
    ASSERT_GE(seen.size(), 4u);
    EXPECT_EQ(seen[0], "POST /sse");  // refused with 405
    EXPECT_EQ(seen[1], "GET /sse");
    EXPECT_EQ(seen[2], "POST /messages");  // the relative endpoint, resolved
    // The handshake that was refused is sent again in full to the new address.
    EXPECT_EQ(journal[2]["body"]["method"], "initialize");
    // Covers the GET as well, whose headers openLegacy puts together separately.
    for (const auto& entry : journal) EXPECT_EQ(entry["headers"].value("authorization", ""), "Bearer t0ken");
    EXPECT_EQ(journal[1]["headers"].value("accept", ""), "text/event-stream");
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "DELETE /sse"), 0);  // no session to end there
}

TEST(HttpTransportE2e, RefusalsAndFailuresReadAsTheUserShouldSeeThem) {
    HttpMcpPeer peer;
    struct Case {
        const char* name;
        std::string url;
        std::function<void()> before;
        std::string failure;
    };
    // Each case fails during initialize. A 500 lies outside the 4xx range, so it is reported
    // without a fallback, and its 3000 characters are cut to 300 and an ellipsis.
    const Case cases[] = {
        {"access refused: no fallback", peer.url("/mcp"), [&] { peer.force("/mcp", 401, "who are you"); },
         "HTTP 401: the server refused access (check the headers, such as Authorization)"},
        {"a foreign endpoint", peer.url("/foreign"), [] {}, "The server asked to post to another address"},
        {"another status", peer.url("/mcp"), [&] { peer.force("/mcp", 500, std::string(3000, 'x')); },
         "HTTP 500 " + std::string(300, 'x') + "…"},
        {"nobody listening", "http://127.0.0.1:1/mcp", [] {}, "Cannot connect: "},
        {"an older-style event past 16 MiB", peer.url("/huge"), [] {}, "The response is too large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.before();
        // The peer is shared by the cases, so only requests past this count belong to the current
        // one.
        const std::size_t before = peer.journal().size();
        McpClient client(std::make_unique<HttpTransport>(QString::fromStdString(c.url), std::map<QString, QString>{}));
        const std::string failure = failureText(failureOf(client.initialize(QStringLiteral("t"))));
        // Compares only the beginning, because the text after "Cannot connect: " comes from the
        // socket error.
        EXPECT_EQ(failure.substr(0, c.failure.size()), c.failure);
        runTask(client.close());
        if (std::string(c.name) == "access refused: no fallback") {
            const auto seen = requests(peer.journal());
            // A single POST and no GET shows that 401 did not lead to the older transport.
            EXPECT_EQ(std::vector<std::string>(seen.begin() + static_cast<long>(before), seen.end()),
                      std::vector<std::string>{"POST /mcp"});
        }
    }
}

TEST(HttpTransportE2e, ALater404FailsTheCallAndKeepsTheSession) {
    HttpMcpPeer peer;
    auto client = connectHttp(peer.url("/mcp"));
    // A 404 would start the fallback during the handshake; after it, the same status is only the
    // failure of one call.
    peer.force("/mcp", 404, "Session not found");
    EXPECT_EQ(failureText(failureOf(client->callTool(QStringLiteral("echo"), Json{{"text", "x"}}))),
              "HTTP 404 Session not found");
    // The next call goes through without a new handshake.
    EXPECT_EQ(httpCall(*client, "echo", {{"text", "again"}}), "again");
    runTask(client->close());
    const JsonText journal = peer.journal();
    const auto seen = requests(journal);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "GET /mcp"), 0);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "GET /sse"), 0);
    // The entry before the closing DELETE is the second echo; it must carry the session of the
    // first request after initialize.
    EXPECT_EQ(journal[journal.size() - 2]["headers"]["mcp-session-id"], journal[1]["headers"]["mcp-session-id"]);
}

TEST(HttpTransportE2e, AnswersOfEveryShape) {
    HttpMcpPeer peer;
    auto client = connectHttp(peer.url("/raw"));  // 202 for the initialized notice
    int changes = 0;
    client->onToolsChanged = [&changes] { ++changes; };
    EXPECT_EQ(httpCall(*client, "pair"), "the pair");  // an array body: the notice and the answer, in order
    // The notice stands before the answer in the array, so it has been handled by the time the
    // call returns.
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(httpCall(*client, "stream"), "streamed");
    // The error here is the one readStream makes up for a request whose stream ended early.
    EXPECT_EQ(failureText(failureOf(client->callTool(QStringLiteral("cut"), Json::object()))),
              "The server closed the stream without an answer");
    EXPECT_EQ(failureText(failureOf(client->callTool(QStringLiteral("not-json"), Json::object()))),
              "The server sent something that is not JSON");
    // Past 16 MiB: a JSON body fails, an event stream stops and its request gets the stream's end.
    EXPECT_EQ(failureText(failureOf(client->callTool(QStringLiteral("huge-json"), Json::object()))),
              "The response is too large");
    // The size error stays inside readStream, because send() has returned by then; the caller sees
    // only that no answer came.
    EXPECT_EQ(failureText(failureOf(client->callTool(QStringLiteral("huge-stream"), Json::object()))),
              "The server closed the stream without an answer");
    // A failure stays with its own exchange, so the same client can go on calling.
    EXPECT_EQ(httpCall(*client, "stream"), "streamed");
    runTask(client->close());
    const auto seen = requests(peer.journal());
    EXPECT_EQ(seen.back(), "DELETE /raw");
}

}  // namespace
}  // namespace vorblen
