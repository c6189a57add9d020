// The server core and the device proxy as outside clients see them: curl, Node's own fetch and
// the npm `openai` client, each a real child process talking over loopback.
#include <QTemporaryDir>
#include <memory>
#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/core/async/completer.h"
#include "app/gateway/device_proxy_server.h"
#include "app/gateway/http_request.h"
#include "app/gateway/http_response.h"
#include "app/gateway/loopback_guard.h"
#include "app/gateway/loopback_http_server.h"
#include "tests/support/async_process.h"
#include "tests/support/channel_proxy_link.h"
#include "tests/support/qt_loop.h"
#include "tests/support/scripted_host_channel.h"

namespace vorblen {
namespace {

using ordered_json = nlohmann::ordered_json;
using test::runPeerWhileServing;
using test::runWhileServing;
using test::ScriptedChat;
using test::ScriptedHostChannel;

// /echo reads the body and answers its length; /sse writes three events, each after the client
// acknowledged the one before on /ack.
struct CoreRoutes {
    // Acknowledgements so far, over the whole life of the fixture. It is not reset, so the waits
    // of /sse fit one run of that route.
    int acks = 0;
    // The completer of the wait /sse is in at the moment; empty until the first wait, and made
    // anew for each further one.
    std::optional<Completer<void>> acked;

    // Runs once per request, and calls interleave at their co_await points: /sse stays suspended
    // while /ack is served and wakes it through the two fields above.
    QCoro::Task<> handle(HttpServerRequest& request, HttpServerResponse& response) {
        const QByteArray path = request.path();
        if (path == "/echo") {
            // An empty result means the body went over the limit, and the route then answers 413
            // itself.
            const auto body = co_await readLimitedBody(request);
            if (!body) {
                co_await writeApiError(response, 413, QStringLiteral("Request too large"));
                co_return;
            }
            // The length counts the whole body, but no more than its first 16 bytes follow, which
            // keeps answers to large uploads short.
            QByteArray answer = QByteArray::number(body->size()) + ":" + body->left(16);
            co_await response.end(std::move(answer));
        } else if (path == "/ack") {
            // Counted before the completer is completed, so that the waiting loop sees the new
            // number when it resumes; the other way round it could find its condition unchanged
            // and wait again.
            ++acks;
            if (acked) acked->complete();
            co_await response.end("ok");
        } else if (path == "/sse") {
            response.setHeader("Content-Type", "text/event-stream");
            for (int i = 0; i < 3; ++i) {
                co_await response.write("data: event " + QByteArray::number(i) + "\n\n");
                // Event i needs i + 1 acknowledgements: event 0 goes on at one, event 2 at three.
                // An acknowledgement that came early makes the wait unnecessary.
                while (acks <= i) {
                    // A completed completer can't serve another wait, so each round gets a fresh
                    // one, and its future is taken before the coroutine suspends.
                    acked.emplace();
                    auto next = acked->future();
                    co_await std::move(next);
                    // A wake-up need not mean a new acknowledgement, as the fixture's destructor
                    // completes the wait too. If the client has gone, this ends the route instead
                    // of waiting again.
                    if (response.isGone()) co_return;
                }
            }
            co_await response.end();
        } else {
            co_await writeApiError(response, 404, QStringLiteral("Not found"));
        }
    }
};

class GatewayCoreClients : public ::testing::Test {
protected:
    GatewayCoreClients()
        : server([this](HttpServerRequest& request, HttpServerResponse& response) {
              // Returns the route's task without awaiting it. The task keeps references to the
              // request, the response and the routes, so they must live until it has finished.
              return routes.handle(request, response);
          }) {
        server.listen(0);
        // The port is chosen by listen(0), so the base address can't be built earlier.
        base = QStringLiteral("http://127.0.0.1:%1").arg(server.boundPort());
    }
    // Order matters: a suspended /sse is woken first, then the server stops, and the short spin
    // gives the event loop time to finish resumed handlers while the members they refer to still
    // exist.
    ~GatewayCoreClients() override {
        if (routes.acked) routes.acked->complete();
        server.stop();
        test::spinFor(std::chrono::milliseconds(50));
    }

    // Makes curl drop the body and print the status and the number of new connections: "200 1"
    // opened one, "200 0" reused one. The options are repeated per transfer because --next starts
    // a new set. The doubled backslash leaves the \n for curl to expand.
    QStringList curlTransfer(const QString& path, const QStringList& options) const {
        QStringList words = {QStringLiteral("-sS"), QStringLiteral("-o"), QStringLiteral("/dev/null"),
                             QStringLiteral("-w"), QStringLiteral("%{http_code} %{num_connects}\\n")};
        return words + options + QStringList{base + path};
    }
    // Writes a file of the given size into the temporary folder, which removes it at the end.
    // Leaving the function closes the file, so its content is on disk before curl reads it. EXPECT
    // is used because ASSERT can't stand in a function that returns a value.
    QString fileOf(const QString& name, qint64 size) const {
        const QString path = folder.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(size, 'z'));
        return path;
    }

    // Declared before the server, whose handler refers to it, so it is destroyed after the server.
    CoreRoutes routes;
    LoopbackHttpServer server;
    QString base;
    QTemporaryDir folder;
};

TEST_F(GatewayCoreClients, CurlKeepsOneConnectionAcrossLimitsAndChunks) {
    // The two files sit on either side of the boundary: a body of exactly the limit is accepted,
    // one byte more gets 413.
    const QString limit = fileOf(QStringLiteral("limit"), kLoopbackBodyLimit);
    const QString over = fileOf(QStringLiteral("over"), kLoopbackBodyLimit + 1);
    const QString small = fileOf(QStringLiteral("small"), 100'000);
    QStringList arguments = curlTransfer(QStringLiteral("/echo"), {QStringLiteral("-d"), QStringLiteral("one")});
    const QStringList next = {QStringLiteral("--next")};
    // The @ makes curl read the body from the file, and --data-binary sends those bytes unchanged.
    arguments +=
        next + curlTransfer(QStringLiteral("/echo"), {QStringLiteral("--data-binary"), QLatin1Char('@') + limit});
    arguments +=
        next + curlTransfer(QStringLiteral("/echo"), {QStringLiteral("--data-binary"), QLatin1Char('@') + over});
    // With this header curl sends the body in chunks and without a Content-Length, so the server
    // must find its end from the chunks.
    arguments += next + curlTransfer(QStringLiteral("/echo"),
                                     {QStringLiteral("-H"), QStringLiteral("Transfer-Encoding: chunked"),
                                      QStringLiteral("--data-binary"), QLatin1Char('@') + small});
    arguments += next + curlTransfer(QStringLiteral("/echo"), {QStringLiteral("-d"), QStringLiteral("last")});
    const auto result = runWhileServing(QStringLiteral("curl"), arguments);
    EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
    // One connection for all five: the 413 body was read to its end.
    EXPECT_EQ(result.out.toStdString(), "200 1\n200 0\n413 0\n200 0\n200 0\n");
}

TEST_F(GatewayCoreClients, CurlGetsAnswer431ForAHundredKibibyteHead) {
    // 100 * 1024 characters make the head alone larger than the server takes, whatever the route
    // would do with the body.
    const QString big = QStringLiteral("X-Big: ") + QString(100 * 1024, u'h');
    const auto result =
        runWhileServing(QStringLiteral("curl"), curlTransfer(QStringLiteral("/echo"), {QStringLiteral("-H"), big}));
    // Compares the three status digits and leaves the connection count and the exit code open.
    EXPECT_EQ(result.out.left(3).toStdString(), "431");
}

TEST_F(GatewayCoreClients, NodeFetchKeepsAliveStreamsABodyAndReadsEventsOneByOne) {
    // Three jobs for the Node script, whose answers come back in the same order: several requests
    // in a row, a body streamed in parts, and events acknowledged one at a time.
    const ordered_json ops = ordered_json::array({
        ordered_json{{"op", "sequence"}, {"paths", {"/echo", "/echo", "/echo"}}},
        ordered_json{{"op", "chunked"}, {"path", "/echo"}, {"parts", {"first ", "second ", "third"}}},
        ordered_json{{"op", "events"}, {"path", "/sse"}, {"ack", "/ack"}},
    });
    const ordered_json input{{"base", base.toStdString()}, {"ops", ops}};
    const auto result = runPeerWhileServing(QStringLiteral("fetch_peer.mjs"), QByteArray::fromStdString(input.dump()));
    // Stops the test here if the script failed, since parsing its missing output would throw and
    // hide the error text.
    ASSERT_EQ(result.exitCode, 0) << result.err.toStdString();
    const ordered_json answers = ordered_json::parse(result.out.toStdString());
    EXPECT_EQ(answers[0]["connections"], 1);
    // The expected body shows that the script sends each path as the request body: "/echo" has
    // five characters, so the route answers "5:/echo".
    for (const ordered_json& answer : answers[0]["answers"]) EXPECT_EQ(answer["body"], "5:/echo");
    // "first second third" has 18 bytes; the first 16 of them end in "thi".
    EXPECT_EQ(answers[1]["body"], "18:first second thi");
    // The server holds each next event back until the last one is acknowledged, so three events
    // can arrive only if they are delivered singly. If one were buffered on the way, both sides
    // would wait.
    EXPECT_EQ(answers[2]["events"], ordered_json::array({"data: event 0", "data: event 1", "data: event 2"}));
}

const QString kClientsKey = QStringLiteral("vb-openai-client-key");

// The host's final answer, with the fields a typed client expects. Its finish reason is "stop"
// even with tool calls, so "tool_calls" in a stream is the proxy's doing.
std::string answerText(const std::string& content, const ordered_json& toolCalls = nullptr) {
    ordered_json message{{"role", "assistant"}, {"content", content}};
    if (!toolCalls.is_null()) message["tool_calls"] = toolCalls;
    return ordered_json{
        {"id", "x"},
        {"object", "chat.completion"},
        {"created", 1},
        {"model", "tiny"},
        {"choices", ordered_json::array({ordered_json{{"index", 0}, {"message", message}, {"finish_reason", "stop"}}})}}
        .dump();
}

class DeviceProxyOpenAiClient : public ::testing::Test {
protected:
    // Builds the server through the factory, as the app does, with live text off and one shared
    // prompt. The prompt is scripted before the server starts.
    DeviceProxyOpenAiClient()
        : channel(std::make_shared<ScriptedHostChannel>()),
          link(std::make_shared<test::ChannelProxyLink>(channel, false)) {
        const ordered_json prompt{{"id", "p-0000000000000001"}, {"name", "Pirate"},
                                  {"description", ""},          {"system", "Talk like a pirate."},
                                  {"updated_by", "host"},       {"updated_at", "2024-05-01T09:30:00.250Z"}};
        channel->calls["prompts.list"] =
            ChatAnswer{200, ordered_json{{"prompts", ordered_json::array({prompt})}}.dump()};
        DeviceProxyServerOptions options;
        options.key = kClientsKey;
        options.link = link;
        server = loopbackDeviceProxyServerFactory()(options);
        test::runTask(server->start());
        // The factory returns the interface, while boundPort() belongs to the concrete class, so
        // the cast relies on this factory making that type. The port is read after start(), once
        // the listener is bound.
        port = static_cast<LoopbackDeviceProxyServer*>(server.get())->boundPort();
    }
    ~DeviceProxyOpenAiClient() override { test::runTask(server->stop()); }

    // Hands the jobs to the script and returns one result per job, in order. Unparsable output
    // gives a discarded value instead of an exception, and the size check in the calling test then
    // fails.
    ordered_json run(const ordered_json& ops) {
        const ordered_json input{{"baseUrl", "http://localhost:" + std::to_string(port) + "/v1"},
                                 {"apiKey", kClientsKey.toStdString()},
                                 {"ops", ops}};
        const auto result =
            runPeerWhileServing(QStringLiteral("openai_proxy_peer.mjs"), QByteArray::fromStdString(input.dump()));
        EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
        return ordered_json::parse(result.out.toStdString(), nullptr, false);
    }

    std::shared_ptr<ScriptedHostChannel> channel;
    std::shared_ptr<test::ChannelProxyLink> link;
    std::unique_ptr<DeviceProxyServer> server;
    int port = 0;
};

const ordered_json kHello = ordered_json::array({ordered_json{{"role", "user"}, {"content", "Say hi"}}});

TEST_F(DeviceProxyOpenAiClient, ModelsWholeChatsStreamsWithLiveTextOffAndRefusals) {
    // Four scripts serve seven jobs: the model list needs no chat, and the unknown prompt and the
    // array body are refused before anything is forwarded. The 503 therefore falls to the second
    // stream job.
    channel->chats.push_back(ScriptedChat{{}, 200, answerText("Hi there"), {}, false});
    channel->chats.push_back(ScriptedChat{{}, 200, answerText("Whole answer"), {}, false});
    channel->chats.push_back(ScriptedChat{{}, 200, answerText("Arr"), {}, false});
    channel->chats.push_back(
        ScriptedChat{{}, 503, R"({"error":{"message":"No model is running","type":"vorblen_error"}})", {}, false});
    const ordered_json results = run(ordered_json::array({
        ordered_json{{"op", "models"}},
        ordered_json{{"op", "chat"}, {"body", {{"model", "vorblen"}, {"messages", kHello}}}},
        ordered_json{{"op", "stream"}, {"body", {{"model", "vorblen"}, {"messages", kHello}}}},
        ordered_json{{"op", "chat"}, {"body", {{"model", "vorblen/Pirate"}, {"messages", kHello}}}},
        ordered_json{{"op", "chat"}, {"body", {{"model", "vorblen/pirate"}, {"messages", kHello}}}},
        ordered_json{{"op", "stream"}, {"body", {{"model", "vorblen"}, {"messages", kHello}}}},
        ordered_json{{"op", "raw"}, {"path", "/chat/completions"}, {"body", ordered_json::array({1, 2})}},
    }));
    ASSERT_EQ(results.size(), 7u) << results.dump();
    EXPECT_EQ(results[0]["ids"], ordered_json::array({"vorblen", "vorblen/Pirate"}));
    EXPECT_EQ(results[1]["content"], "Hi there");
    EXPECT_EQ(results[1]["finish"], "stop");
    // Live text off: the role with the whole text, then "stop" ("[DONE]" ends the iteration).
    ASSERT_EQ(results[2]["chunks"].size(), 2u) << results[2].dump();
    EXPECT_EQ(results[2]["content"], "Whole answer");
    EXPECT_EQ(results[2]["chunks"][1]["choices"][0]["finish_reason"], "stop");
    EXPECT_EQ(results[3]["content"], "Arr");
    // Four forwards also mean that the client did not send the refused 503 chat a second time.
    ASSERT_EQ(channel->chatBodies.size(), 4u);
    // Index 2 is the third chat forwarded, the one for the shared prompt; the model list before it
    // takes no index.
    EXPECT_EQ(ordered_json::parse(channel->chatBodies[2])["messages"][0]["content"], "Talk like a pirate.");
    EXPECT_EQ(results[4]["status"], 404);
    EXPECT_NE(results[4]["error"].get<std::string>().find("Unknown model"), std::string::npos);
    // A stream job, yet the client gets a real status, because the host refused before the first
    // event was written.
    EXPECT_EQ(results[5]["status"], 503);
    EXPECT_NE(results[5]["error"].get<std::string>().find("No model is running"), std::string::npos);
    EXPECT_EQ(results[6]["status"], 400);
    EXPECT_NE(results[6]["error"].get<std::string>().find("Invalid request"), std::string::npos);
}

TEST_F(DeviceProxyOpenAiClient, LiveStreamsToolCallsAndAFailureMidAnswer) {
    // Set before the client starts, so that all three streams below pass the host's deltas on as
    // they come.
    link->setLiveText(true);
    const ordered_json calls =
        ordered_json::array({ordered_json{{"id", "call_7"},
                                          {"type", "function"},
                                          {"function", {{"name", "get_time"}, {"arguments", R"({"zone":"UTC"})"}}}}});
    channel->chats.push_back(ScriptedChat{{{"Hel", ""}, {"lo", ""}}, 200, answerText("Hello there"), {}, false});
    channel->chats.push_back(ScriptedChat{{{"", "I should look"}}, 200, answerText("", calls), {}, false});
    // Fails after one piece, when the 200 status has already gone out, so the error can reach the
    // client just as an event.
    channel->chats.push_back(
        ScriptedChat{{{"Half", ""}},
                     502,
                     R"({"error":{"message":"The local engine did not answer","type":"vorblen_error"}})",
                     {},
                     false});
    const ordered_json body{
        {"model", "vorblen"},
        {"messages", kHello},
        {"tools", ordered_json::array({ordered_json{{"type", "function"}, {"function", {{"name", "get_time"}}}}})}};
    const ordered_json results = run(ordered_json::array({
        ordered_json{{"op", "stream"}, {"body", {{"model", "vorblen"}, {"messages", kHello}}}},
        ordered_json{{"op", "stream"}, {"body", body}},
        ordered_json{{"op", "stream"}, {"body", {{"model", "vorblen"}, {"messages", kHello}}}},
    }));
    ASSERT_EQ(results.size(), 3u) << results.dump();
    // The role chunk, one per delta, the rest, "stop".
    const ordered_json& chunks = results[0]["chunks"];
    // The client keeps "[DONE]" to itself, so this is one fewer than the events on the wire.
    ASSERT_EQ(chunks.size(), 5u) << chunks.dump();
    EXPECT_EQ(chunks[0]["choices"][0]["delta"]["role"], "assistant");
    EXPECT_EQ(chunks[1]["choices"][0]["delta"]["content"], "Hel");
    // "Hello there" less the "Hello" already streamed leaves " there", so the joined text equals
    // the host's final answer with nothing sent twice.
    EXPECT_EQ(chunks[3]["choices"][0]["delta"]["content"], " there");
    EXPECT_EQ(chunks[4]["choices"][0]["finish_reason"], "stop");
    EXPECT_EQ(results[0]["content"], "Hello there");

    const ordered_json& toolChunks = results[1]["chunks"];
    ASSERT_GE(toolChunks.size(), 3u) << toolChunks.dump();
    // Without "[DONE]" in the list, the tool chunk is second from the end, right before the chunk
    // with the finish reason. The size check above keeps the index from wrapping round.
    const ordered_json& call = toolChunks[toolChunks.size() - 2]["choices"][0]["delta"]["tool_calls"][0];
    EXPECT_EQ(call["id"], "call_7");
    EXPECT_EQ(call["function"]["name"], "get_time");
    EXPECT_EQ(call["function"]["arguments"], R"({"zone":"UTC"})");
    EXPECT_EQ(toolChunks.back()["choices"][0]["finish_reason"], "tool_calls");

    // The client raises the host's error instead of ending with a short, clean answer.
    EXPECT_NE(results[2]["error"].get<std::string>().find("The local engine did not answer"), std::string::npos)
        << results[2].dump();
}

}  // namespace
}  // namespace vorblen
