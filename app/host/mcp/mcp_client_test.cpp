/*
 * Drives McpClient through a ScriptedTransport, so a test plays the server inside its own process.
 * Test and transport share a Script: the client's messages collect in sent, the answer handler may
 * react to them, and receive, end or a failure on incoming plays the server's side. A test usually
 * connects first and then replaces the handler to hold, drop or shape the replies. The handshake
 * leaves two messages in sent and uses id 1, so after connect the next request is sent[2] with id
 * 2. The last test needs no client and checks how a tool result turns into text.
 */
#include "app/host/mcp/mcp_client.h"

#include <gtest/gtest.h>

#include "app/core/json_value.h"
#include "app/host/mcp/testing/scripted_transport.h"
#include "tests/support/qt_loop.h"
#include "tests/support/task_failure.h"

namespace vorblen {
namespace {

using test::failureOf;
using test::failureText;
using test::runTask;
using test::ScriptedTransport;
using test::spinUntil;
using namespace std::chrono_literals;

using Script = ScriptedTransport::Script;

// A server that answers initialize with the given result and every other request by `answers`.
struct Server {
    // Shared with the transport, which moves into the client, so a test can still feed messages in
    // and read what was sent.
    std::shared_ptr<Script> script = std::make_shared<Script>();
    std::unique_ptr<McpClient> client;

    explicit Server(McpClientLimits limits = {}) {
        client = std::make_unique<McpClient>(std::make_unique<ScriptedTransport>(script), limits);
    }
    // Answers each request of a method with the result `of` gives.
    void answer(std::function<std::optional<Json>(const Json& request)> of) {
        // The handler is stored in the script itself, so it captures a plain pointer; a shared_ptr
        // here would make the script own itself and keep it from being freed.
        script->answer = [script = script.get(), of](const Json& message) {
            // Notices carry no id and the client's replies to the server carry no method; neither
            // gets an answer.
            if (!message.contains("id") || !message.contains("method")) return;
            // An empty optional leaves the request waiting, which is how a test makes a server
            // that stays silent.
            if (auto result = of(message)) {
                script->receive(Json{{"jsonrpc", "2.0"}, {"id", message["id"]}, {"result", *result}});
            }
        };
    }
    // The handler set here stays after the handshake and answers nothing but initialize, so a test
    // that needs other replies must set its own handler afterwards.
    void connect() {
        answer([](const Json& request) -> std::optional<Json> {
            if (request["method"] == "initialize") return Json{{"protocolVersion", "2025-06-18"}};
            return std::nullopt;
        });
        runTask(client->initialize(QStringLiteral("1.2.3")));
    }
};

TEST(McpClient, HandshakeSendsItsRequestAndThenTheInitializedNotice) {
    Server server;
    server.answer([](const Json&) -> std::optional<Json> {
        return Json{{"protocolVersion", "2025-06-18"},
                    {"serverInfo", {{"name", "peer"}, {"version", "9"}}},
                    {"instructions", "ignored"}};
    });
    runTask(server.client->initialize(QStringLiteral("1.2.3")));

    ASSERT_EQ(server.script->sent.size(), 2u);
    // Compared as text, so the order of the keys counts as well as their values; Json keeps them
    // in the order they were inserted.
    EXPECT_EQ(server.script->sent[0].dump(),
              R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
              R"("capabilities":{},"clientInfo":{"name":"Vorblen","version":"1.2.3"}}})");
    EXPECT_EQ(server.script->sent[1].dump(), R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    EXPECT_EQ(server.client->serverName(), QStringLiteral("peer"));
    EXPECT_EQ(server.client->serverVersion(), QStringLiteral("9"));
    // The agreed version must also reach the transport, not just the client.
    EXPECT_EQ(server.script->protocolVersion, QStringLiteral("2025-06-18"));
    EXPECT_EQ(server.client->pendingForTesting(), 0);
}

TEST(McpClient, AcceptsTheFourProtocolVersionsAndNoOther) {
    struct Case {
        const char* name;
        Json result;
        // The text "no error" is what failureText gives when nothing was thrown.
        std::string failure;
    };
    // The refused value goes into the message: a text appears bare, anything else as JSON, so a
    // missing key reads as null and the number 7 as 7. A result that is no object fails with a
    // message of its own.
    const Case cases[] = {
        {"newest", {{"protocolVersion", "2025-11-25"}}, "no error"},
        {"oldest", {{"protocolVersion", "2024-11-05"}}, "no error"},
        {"unknown", {{"protocolVersion", "1999-01-01"}}, "Unsupported MCP protocol version: 1999-01-01"},
        {"missing", Json::object(), "Unsupported MCP protocol version: null"},
        {"a number", {{"protocolVersion", 7}}, "Unsupported MCP protocol version: 7"},
        {"not an object", Json::array(), "Bad answer to initialize"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Server server;
        const Json result = c.result;
        server.answer([result](const Json&) -> std::optional<Json> { return result; });
        EXPECT_EQ(failureText(failureOf(server.client->initialize(QStringLiteral("1")))), c.failure);
        // Without the info the names stay empty; a refused handshake announces nothing.
        EXPECT_TRUE(server.client->serverName().isEmpty());
        EXPECT_EQ(server.script->sent.size(), c.failure == "no error" ? 2u : 1u);
    }
}

TEST(McpClient, OverlappingCallsGetTheirOwnAnswersInEitherOrder) {
    Server server;
    server.connect();
    std::vector<Json> held;
    // Keeps the requests without answering, so both calls are open at once and the test picks the
    // order of the replies.
    server.script->answer = [&held](const Json& message) { held.push_back(message); };
    std::optional<McpToolResult> first;
    std::optional<McpToolResult> second;
    // A coroutine that takes all it needs as parameters, which are kept in its own frame; captures
    // would live in the lambda object instead. The optionals behind the pointers must outlive the
    // task.
    auto collect = [](QCoro::Task<McpToolResult> task, std::optional<McpToolResult>* into) -> QCoro::Task<> {
        *into = co_await std::move(task);
    };
    auto a = collect(server.client->callTool(QStringLiteral("a"), Json::object()), &first);
    auto b = collect(server.client->callTool(QStringLiteral("b"), Json::object()), &second);
    ASSERT_TRUE(spinUntil([&] { return held.size() == 2; }));
    // The extra pair of braces makes content an array of one item; without it content would be the
    // item itself.
    const auto text = [](const char* value) { return Json{{"content", {{{"type", "text"}, {"text", value}}}}}; };
    // The later request is answered first, so matching replies by arrival order instead of by id
    // would swap the two texts.
    server.script->receive(Json{{"jsonrpc", "2.0"}, {"id", held[1]["id"]}, {"result", text("for b")}});
    server.script->receive(Json{{"jsonrpc", "2.0"}, {"id", held[0]["id"]}, {"result", text("for a")}});
    // Both tasks have to finish before the optionals are read, since they are empty until then.
    runTask(std::move(a));
    runTask(std::move(b));
    EXPECT_EQ(first->text, QStringLiteral("for a"));
    EXPECT_EQ(second->text, QStringLiteral("for b"));
    EXPECT_EQ(held[0]["id"], 2);  // ids go on from the handshake's 1 (the notice has none)
    EXPECT_EQ(held[1]["id"], 3);
}

TEST(McpClient, AnswersThatMatchNoWaitingRequestAreDropped) {
    // Shortens the limit for plain requests to 200 ms so that the unanswered one fails quickly;
    // tool calls have a separate limit, toolCall.
    Server server({.request = 200ms});
    server.connect();
    std::vector<Json> held;
    server.script->answer = [&held](const Json& message) { held.push_back(message); };
    // Timed out: its late answer, an answer never asked for and a second answer go nowhere.
    EXPECT_EQ(failureText(failureOf(server.client->request(QStringLiteral("slow"), nullptr))),
              "Timed out waiting for slow");
    server.script->receive(Json{{"jsonrpc", "2.0"}, {"id", held[0]["id"]}, {"result", 1}});
    server.script->receive(Json{{"jsonrpc", "2.0"}, {"id", 999}, {"result", 2}});
    auto asking = server.client->request(QStringLiteral("next"), nullptr);
    // Three messages, not two: held[0] is the slow request, held[1] the cancellation notice its
    // timeout sends, and held[2] the next request.
    ASSERT_TRUE(spinUntil([&] { return held.size() == 3; }));
    const Json id = held[2]["id"];
    server.script->receive(Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", "first"}});
    // The same id again: the first answer has settled the request, so this one must not replace
    // its result.
    server.script->receive(Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", "second"}});
    EXPECT_EQ(runTask(std::move(asking)), "first");
    EXPECT_EQ(server.client->pendingForTesting(), 0);
}

TEST(McpClient, ATimedOutRequestIsCancelledAtTheServer) {
    Server server({.toolCall = 100ms});
    server.connect();
    server.script->answer = nullptr;
    EXPECT_EQ(failureText(failureOf(server.client->callTool(QStringLiteral("hang"), Json::object()))),
              "Timed out waiting for tools/call");
    // The four are initialize, its notice, the tool call and the cancellation. The wait is there
    // because the notice need not be out yet when the call fails.
    ASSERT_TRUE(spinUntil([&] { return server.script->sent.size() == 4; }));
    EXPECT_EQ(server.script->sent[3].dump(),
              R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":2,"reason":"Timed out"}})");
    EXPECT_EQ(server.client->pendingForTesting(), 0);
}

TEST(McpClient, AnswersTheServersOwnRequests) {
    Server server;
    server.connect();
    const std::size_t before = server.script->sent.size();
    // The server may number its requests in its own way, so the reply must carry the id back with
    // its type kept: the text "p-1" here and the number 5 below.
    server.script->receive(Json{{"jsonrpc", "2.0"}, {"id", "p-1"}, {"method", "ping"}});
    server.script->receive(Json{{"jsonrpc", "2.0"}, {"id", 5}, {"method", "roots/list"}, {"params", {}}});
    ASSERT_TRUE(spinUntil([&] { return server.script->sent.size() == before + 2; }));
    EXPECT_EQ(server.script->sent[before].dump(), R"({"jsonrpc":"2.0","id":"p-1","result":{}})");
    EXPECT_EQ(server.script->sent[before + 1].dump(),
              R"({"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"Method not supported: roots/list"}})");
}

TEST(McpClient, ErrorAnswersFailTheRequestWithTheirMessageAndCode) {
    struct Case {
        const char* name;
        Json error;
        std::string text;
        // Empty when the server's error had no code, which differs from a code of 0.
        std::optional<int64_t> code;
    };
    // A message that is not text is replaced by "Error", while the code beside it is still kept.
    const Case cases[] = {
        {"message and code", {{"code", -32602}, {"message", "bad arguments"}}, "bad arguments", -32602},
        {"no text message", {{"code", 12}, {"message", 3}}, "Error", 12},
        {"no code", {{"message", "plain"}}, "plain", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Server server;
        const Json error = c.error;
        // There is no connect in this test, so the request is the one message sent and the handler
        // can read its id unchecked; a notice would have none.
        server.script->answer = [script = server.script.get(), error](const Json& message) {
            script->receive(Json{{"jsonrpc", "2.0"}, {"id", message["id"]}, {"error", error}});
        };
        const auto failure = failureOf(server.client->request(QStringLiteral("x"), Json::object()));
        // Looks at the error as an McpError, because the code is not part of its text.
        const auto mcp = test::errorAs<McpError>(failure);
        ASSERT_TRUE(mcp);
        EXPECT_EQ(mcp->text().toStdString(), c.text);
        EXPECT_EQ(mcp->code(), c.code);
    }
}

TEST(McpClient, ToolListingFollowsCursorsUntilTheyEndOrRepeat) {
    struct Case {
        const char* name;
        std::vector<Json> pages;  // page i answers the i-th tools/list; the last repeats
        std::string failure;
        std::vector<std::string> names;
        int requests;
    };
    const Json a{{"name", " a "}};
    const Json nameless{{"title", "no name"}};
    // Names are trimmed, so " a " becomes "a", and items that are no object or have no name are
    // skipped without failing the list. A missing, empty or null cursor ends the listing. In the
    // repeated case page one gives "c1", the second request sends it and gets "c1" back, so the
    // listing fails after two requests and the tool already read is not returned.
    const Case cases[] = {
        {"one page", {{{"tools", {a}}}}, "no error", {"a"}, 1},
        {"empty cursor ends", {{{"tools", {a}}, {"nextCursor", ""}}}, "no error", {"a"}, 1},
        {"two pages, bad items skipped",
         {{{"tools", {a, nameless, 3}}, {"nextCursor", "c1"}}, {{"tools", {{{"name", "b"}}}}, {"nextCursor", nullptr}}},
         "no error",
         {"a", "b"},
         2},
        {"repeated cursor",
         {{{"tools", {a}}, {"nextCursor", "c1"}}, {{"tools", Json::array()}, {"nextCursor", "c1"}}},
         "Invalid or repeated tools/list cursor",
         {},
         2},
        {"cursor not a text", {{{"tools", {a}}, {"nextCursor", 4}}}, "Invalid or repeated tools/list cursor", {}, 1},
        {"tools not a list", {{{"tools", "a"}}}, "Invalid tools/list response", {}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Server server;
        server.connect();
        // Shared with the handler, so the test can read the count afterwards. It starts after the
        // handshake and counts tools/list requests alone.
        auto served = std::make_shared<int>(0);
        const std::vector<Json> pages = c.pages;
        server.answer([served, pages](const Json&) -> std::optional<Json> {
            // The index stops at the last page, so a client that asks too often gets that page
            // again and shows up in the request count, not as a read past the end.
            return pages[std::min<std::size_t>(static_cast<std::size_t>((*served)++), pages.size() - 1)];
        });
        std::vector<McpTool> tools;
        std::exception_ptr failure;
        // Caught by hand instead of with failureOf, because the cases that succeed need the
        // returned list.
        try {
            tools = runTask(server.client->listTools());
        } catch (...) {
            failure = std::current_exception();
        }
        EXPECT_EQ(failureText(failure), c.failure);
        std::vector<std::string> names;
        for (const McpTool& tool : tools) names.push_back(tool.name.toStdString());
        EXPECT_EQ(names, c.names);
        EXPECT_EQ(*served, c.requests);
        // The first page asks without params, later ones with the cursor.
        EXPECT_FALSE(server.script->sent[2].contains("params"));
    }
}

TEST(McpClient, ToolListingStopsQuietlyAfterTwentyPages) {
    Server server;
    server.connect();
    auto served = std::make_shared<int>(0);
    server.answer([served](const Json&) -> std::optional<Json> {
        // Braced lists are evaluated left to right, so the first page holds "t0" with cursor "1"
        // and the second "t1" with cursor "2". Each cursor is new, so neither an end nor a repeat
        // stops the listing.
        return Json{{"tools", {{{"name", "t" + std::to_string(*served)}}}}, {"nextCursor", std::to_string(++*served)}};
    });
    // Reaching the page limit is not an error: the tools from the twenty pages are returned,
    // although the last page still named a cursor.
    EXPECT_EQ(runTask(server.client->listTools()).size(), 20u);
    EXPECT_EQ(*served, 20);
}

TEST(McpClient, TheEndOfTheTransportFailsWaitingRequestsWithTheServersLastLines) {
    Server server;
    server.connect();
    int closedCalls = 0;
    server.client->onClosed = [&closedCalls] { ++closedCalls; };
    server.script->answer = nullptr;
    // The outer spaces are there to be trimmed: the expected text joins the lines with line breaks
    // and has none at its start or end.
    server.script->diagnostics = {QStringLiteral("  boom"), QStringLiteral("at line 3  ")};
    auto waiting = server.client->callTool(QStringLiteral("crash"), Json::object());
    // The connection ends while the call is still open, so the call has to fail by this and not by
    // its time limit.
    server.script->end();
    const std::string closed = "The server closed the connection:\nboom\nat line 3";
    EXPECT_EQ(failureText(failureOf(std::move(waiting))), closed);
    EXPECT_TRUE(server.client->closed());
    EXPECT_EQ(closedCalls, 1);
    // Later requests fail at once, with nothing sent.
    const std::size_t sent = server.script->sent.size();
    EXPECT_EQ(failureText(failureOf(server.client->request(QStringLiteral("later"), nullptr))), closed);
    EXPECT_EQ(server.script->sent.size(), sent);

    // Without diagnostics the message stands alone, with no colon after it. This client also skips
    // the handshake, so a connection that ends before it is covered too.
    Server quiet;
    quiet.script->end();
    EXPECT_EQ(failureText(failureOf(quiet.client->request(QStringLiteral("x"), nullptr))),
              "The server closed the connection");
}

TEST(McpClient, AConnectionThatFailsGivesItsReason) {
    Server server;
    server.connect();
    server.script->answer = nullptr;
    auto waiting = server.client->callTool(QStringLiteral("big"), Json::object());
    // Puts an error into the incoming stream instead of ending it; its text must reach the waiting
    // call in place of the usual closing message, and the client still counts as closed.
    server.script->incoming.fail(McpError(QStringLiteral("The response is too large")));
    EXPECT_EQ(failureText(failureOf(std::move(waiting))), "The response is too large");
    EXPECT_TRUE(server.client->closed());
}

TEST(McpClient, CloseFailsWaitingRequestsAsDisconnectedAndClosesTheTransport) {
    Server server;
    server.connect();
    int closedCalls = 0;
    server.client->onClosed = [&closedCalls] { ++closedCalls; };
    server.script->answer = nullptr;
    auto waiting = server.client->callTool(QStringLiteral("x"), Json::object());
    // The call is still open here, so close itself has to settle it.
    runTask(server.client->close());
    EXPECT_EQ(failureText(failureOf(std::move(waiting))), "Disconnected");
    EXPECT_TRUE(server.script->closed);
    // Lets the event loop run for a while, so that a callback queued by close would be seen before
    // the count is checked.
    test::spinFor(20ms);
    EXPECT_EQ(closedCalls, 0);  // closing is not the server going away
}

TEST(McpClient, AFailedSendReachesTheRequestUnchanged) {
    Server server;
    server.connect();
    // The send itself fails, so no answer can come. The request must fail with this text as it is,
    // and its entry must go from the waiting ones.
    server.script->sendFailure = QStringLiteral("The server stopped: Broken pipe");
    EXPECT_EQ(failureText(failureOf(server.client->callTool(QStringLiteral("x"), Json::object()))),
              "The server stopped: Broken pipe");
    EXPECT_EQ(server.client->pendingForTesting(), 0);
}

TEST(McpClient, AToolListChangeReachesItsCallback) {
    Server server;
    server.connect();
    int changes = 0;
    server.client->onToolsChanged = [&changes] { ++changes; };
    server.script->receive(Json{{"jsonrpc", "2.0"}, {"method", "notifications/tools/list_changed"}});
    // A different notice, with an id that is null: it must not count as a tool list change.
    server.script->receive(Json{{"jsonrpc", "2.0"}, {"method", "notifications/message"}, {"id", nullptr}});
    ASSERT_TRUE(spinUntil([&] { return changes == 1; }));
    // The wait above ends at the first change; this one gives the second message time to raise the
    // count wrongly.
    test::spinFor(20ms);
    EXPECT_EQ(changes, 1);
}

TEST(McpClient, CallResultsReadTheirErrorFlagAndShape) {
    Server server;
    server.connect();
    struct Case {
        const char* name;
        Json result;
        std::string failure;
        bool isError;
    };
    // Only a literal true sets the flag, so 1 reads as false. A result without content is
    // accepted, but one that is no object fails the call.
    const Case cases[] = {
        {"error flag", {{"content", Json::array()}, {"isError", true}}, "no error", true},
        {"truthy but not true", {{"isError", 1}}, "no error", false},
        {"not an object", Json::array(), "Invalid tools/call response", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Json result = c.result;
        // One connection serves the three cases; the handler is replaced before each call, so a
        // reply belongs to the current case.
        server.answer([result](const Json&) -> std::optional<Json> { return result; });
        std::optional<McpToolResult> got;
        std::exception_ptr failure;
        try {
            got = runTask(server.client->callTool(QStringLiteral("t"), Json{{"q", 1}}));
        } catch (...) {
            failure = std::current_exception();
        }
        EXPECT_EQ(failureText(failure), c.failure);
        if (got) {
            EXPECT_EQ(got->isError, c.isError);
        }
    }
    // The calls were answered and sent nothing afterwards, so the last message is the third
    // tools/call.
    EXPECT_EQ(server.script->sent.back()["params"].dump(), R"({"name":"t","arguments":{"q":1}})");
}

TEST(McpResultText, CollectsOneTextPerContentItem) {
    struct Case {
        const char* name;
        Json result;
        std::string text;
    };
    // Items that give no text, such as a text of 2, an unknown type or a bare string, are left out
    // without an empty line. An embedded resource shows its text, or its uri when it has none. A
    // link without name and uri keeps both separators, hence the two spaces in "[link:  ]".
    // Structured content is written as JSON, keys in their given order, and only when the content
    // gave nothing.
    const Case cases[] = {
        {"not an object", "text", ""},
        {"texts joined",
         {{"content",
           {{{"type", "text"}, {"text", "one"}},
            {{"type", "text"}, {"text", 2}},
            {{"type", "text"}, {"text", "two"}}}}},
         "one\ntwo"},
        {"image and audio",
         {{"content", {{{"type", "image"}, {"mimeType", "image/png"}}, {{"type", "image"}}, {{"type", "audio"}}}}},
         "[image: image/png]\n[image: unknown type]\n[audio: unknown type]"},
        {"resources",
         {{"content",
           {{{"type", "resource"}, {"resource", {{"uri", "file:///a"}, {"text", "inline"}}}},
            {{"type", "resource"}, {"resource", {{"uri", "file:///b"}}}},
            {{"type", "resource"}, {"resource", "no object"}},
            {{"type", "resource_link"}, {"name", "c"}, {"uri", "file:///c"}},
            {{"type", "resource_link"}},
            {{"type", "video"}},
            "not an object"}}},
         "inline\n[resource: file:///b]\n[link: c file:///c]\n[link:  ]"},
        {"structured content when nothing else",
         {{"content", Json::array()}, {"structuredContent", {{"b", 1}, {"a", Json::array({1, 2})}}}},
         R"({"b":1,"a":[1,2]})"},
        {"structured content ignored beside text",
         {{"content", {{{"type", "text"}, {"text", "t"}}}}, {"structuredContent", {{"b", 1}}}},
         "t"},
        {"null structured content", {{"structuredContent", nullptr}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mcpResultText(c.result).toStdString(), c.text);
    }
}

}  // namespace
}  // namespace vorblen
