/*
 * Runs the proxy on a real loopback port with a scripted channel in the host's place, and checks
 * both ends: the bytes a program receives and the chat body that reaches the host. A test queues
 * ScriptedChat entries, sends requests through ask() or chat(), then reads the answer with
 * jsonOf() or eventsOf() and the sent body with forwarded(). The running server shares channel and
 * link with the fixture, so a script or live text change made by a test counts from the next
 * request on. Scripts are used up in order, so they must be queued in the order of the requests
 * that reach the host.
 */
#include "app/gateway/device_proxy_server.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/core/errors.h"
#include "tests/support/channel_proxy_link.h"
#include "tests/support/qt_loop.h"
#include "tests/support/raw_http.h"
#include "tests/support/scripted_host_channel.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;
using ordered_json = nlohmann::ordered_json;
using test::ChannelProxyLink;
using test::RawHttpClient;
using test::RawResponse;
using test::runTask;
using test::ScriptedChat;
using test::ScriptedHostChannel;

// Goes into the server options and into the default Authorization header of ask(), so a request is
// authorized unless a test passes another header.
const QString kKey = QStringLiteral("vb-proxy-test-key");

// Builds the host's final answer. The finish reason stays "stop" even when there are tool calls,
// so a "tool_calls" reason in a stream can't come from this text. The ordered JSON type keeps the
// key order, which lets a test compare the dumped text exactly.
std::string answerText(const std::string& content, const ordered_json& toolCalls = nullptr) {
    ordered_json message{{"role", "assistant"}, {"content", content}};
    if (!toolCalls.is_null()) message["tool_calls"] = toolCalls;
    return ordered_json{
        {"id", "x"},
        {"object", "chat.completion"},
        {"choices", ordered_json::array({ordered_json{{"index", 0}, {"message", message}, {"finish_reason", "stop"}}})}}
        .dump();
}

// Takes pairs of name and system text. The id is a fixed run of zeros with the counter behind it,
// so ids stay distinct and keep one width for up to ten prompts (0 to 9).
std::string promptsReply(const std::vector<std::pair<std::string, std::string>>& prompts) {
    ordered_json list = ordered_json::array();
    int n = 0;
    for (const auto& [name, system] : prompts) {
        list.push_back(ordered_json{{"id", "p-000000000000000" + std::to_string(n++)},
                                    {"name", name},
                                    {"description", ""},
                                    {"system", system},
                                    {"updated_by", "host"},
                                    {"updated_at", "2024-05-01T09:30:00.250Z"}});
    }
    return ordered_json{{"prompts", list}}.dump();
}

// The data objects of a server-sent event stream, "[DONE]" as the text.
std::vector<ordered_json> eventsOf(const QByteArray& body) {
    std::vector<ordered_json> events;
    // Splitting at single newlines is enough because these events carry their JSON on one data
    // line; the blank line that ends an event fails the prefix test and is skipped.
    for (const QByteArray& block : body.split('\n')) {
        if (!block.startsWith("data: ")) continue;
        const std::string data = block.mid(6).toStdString();
        // The end marker is not JSON and would make parse() throw, so it is kept as a string.
        // Malformed data in another event still throws and fails the test.
        events.push_back(data == "[DONE]" ? ordered_json("[DONE]") : ordered_json::parse(data));
    }
    return events;
}

class DeviceProxyServerTest : public ::testing::Test {
protected:
    // Scripts the prompt list before the server starts, and builds the link with live text off;
    // tests that want live deltas switch it on themselves.
    DeviceProxyServerTest()
        : channel(std::make_shared<ScriptedHostChannel>()), link(std::make_shared<ChannelProxyLink>(channel, false)) {
        channel->calls["prompts.list"] = ChatAnswer{200, promptsReply({{"Pirate", "Talk like a pirate."}})};
        DeviceProxyServerOptions options;
        // Port 0 lets the system pick a free port, so requests must be addressed with boundPort()
        // after start().
        options.port = 0;
        options.key = kKey;
        options.link = link;
        server = std::make_unique<LoopbackDeviceProxyServer>(options);
        runTask(server->start());
    }
    // Stops the server while the link and the channel still exist, before the members are
    // destroyed.
    ~DeviceProxyServerTest() override { runTask(server->stop()); }

    // Writes the request by hand on a new connection and waits for the whole response. An empty
    // authorization leaves the header out altogether, which is a different case from a wrong key.
    RawResponse ask(const QByteArray& method, const QByteArray& path, const QByteArray& body = {},
                    const QByteArray& authorization = "Bearer " + kKey.toUtf8()) {
        RawHttpClient client(server->boundPort());
        // The Host header names the real port, since requests have to pass the loopback guard
        // before they reach a route.
        QByteArray request =
            method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(server->boundPort()) + "\r\n";
        if (!authorization.isEmpty()) request += "Authorization: " + authorization + "\r\n";
        request +=
            "Content-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
        client.send(request);
        return client.response();
    }
    RawResponse chat(const ordered_json& body) {
        return ask("POST", "/v1/chat/completions", QByteArray::fromStdString(body.dump()));
    }
    // The body of the i-th chat that reached the host, counted from 0 within the test. Requests
    // the proxy refused itself take no index, and at() throws if there were fewer forwards.
    ordered_json forwarded(size_t i) const { return ordered_json::parse(channel->chatBodies.at(i)); }
    // Parses without exceptions: a body that is not JSON gives a discarded value, and the test
    // then fails at the first key lookup on it.
    static ordered_json jsonOf(const RawResponse& response) {
        return ordered_json::parse(response.body.toStdString(), nullptr, false);
    }

    // The link is built from the channel, so the channel has to be declared first. In reverse
    // order, the server is destroyed before both.
    std::shared_ptr<ScriptedHostChannel> channel;
    std::shared_ptr<ChannelProxyLink> link;
    std::unique_ptr<LoopbackDeviceProxyServer> server;
};

const ordered_json kHello = ordered_json::array({ordered_json{{"role", "user"}, {"content", "hello"}}});

TEST_F(DeviceProxyServerTest, ListsTheHostModelAndOneModelPerSharedPrompt) {
    const RawResponse listed = ask("GET", "/v1/models");
    EXPECT_EQ(listed.status, 200);
    EXPECT_EQ(listed.header("Content-Type"), "application/json; charset=utf-8");
    // Compared as text, so the key order and the place of the plain model before the prompt models
    // are part of the check.
    EXPECT_EQ(listed.body.toStdString(),
              R"({"object":"list","data":[{"id":"vorblen","object":"model","owned_by":"vorblen"},)"
              R"({"id":"vorblen/Pirate","object":"model","owned_by":"vorblen"}]})");
    // Replaces the reply while the server runs. The next listing has just the plain model, so the
    // earlier prompts were not kept from the first request.
    channel->calls["prompts.list"] = ChatAnswer{200, promptsReply({})};
    EXPECT_EQ(jsonOf(ask("GET", "/v1/models"))["data"].size(), 1u);
}

TEST_F(DeviceProxyServerTest, RefusesWithoutTheKeyAndOutsideItsRoutes) {
    // The first request has no Authorization header, the second a well-formed one with another
    // key; both get 401.
    EXPECT_EQ(ask("GET", "/v1/models", {}, {}).status, 401);
    EXPECT_EQ(ask("GET", "/v1/models", {}, "Bearer vb-other").status, 401);
    // A known path with the wrong method is answered like an unknown path, with 404 rather than
    // 405.
    const RawResponse unknown = ask("GET", "/v1/chat/completions");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(jsonOf(unknown)["error"]["message"], "Not found");
    EXPECT_EQ(ask("POST", "/v1/models/x").status, 404);
    EXPECT_EQ(link->forwards(), 0);
}

TEST_F(DeviceProxyServerTest, RefusesBodiesThatAreNotChatRequests) {
    struct Case {
        const char* name;
        QByteArray body;
        int status;
        const char* message;
    };
    // The bad bytes sit inside a string of otherwise well-formed JSON, so the encoding alone
    // causes that refusal. In the last case the empty message list passes the form check, and the
    // name fails because "pirate" and the shared "Pirate" differ in case.
    const Case cases[] = {
        {"an array", "[1,2]", 400, "Invalid request"},
        {"no messages", R"({"model":"vorblen"})", 400, "Invalid request"},
        {"messages not a list", R"({"messages":"hi"})", 400, "Invalid request"},
        {"not JSON", "{nope", 400, "Invalid JSON"},
        {"not UTF-8", "{\"messages\":[],\"x\":\"\xff\xfe\"}", 400, "Invalid JSON"},
        {"an unknown prompt", R"({"model":"vorblen/pirate","messages":[]})", 404, "Unknown model"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RawResponse response = ask("POST", "/v1/chat/completions", c.body);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(jsonOf(response)["error"]["message"], c.message);
    }
    // None of the bodies may reach the host, not even the one that fails as late as the model
    // lookup.
    EXPECT_EQ(link->forwards(), 0);
}

TEST_F(DeviceProxyServerTest, RefusesABodyOverThirtyTwoMebibytesAfterReadingIt) {
    // The padding alone fills the limit and the JSON around it adds 24 bytes, so the body is well
    // formed and is refused for its size.
    QByteArray body = R"({"messages":[],"pad":")" + QByteArray(kDeviceProxyBodyLimit, 'p') + "\"}";
    const RawResponse response = ask("POST", "/v1/chat/completions", body);
    EXPECT_EQ(response.status, 413);
    EXPECT_EQ(jsonOf(response)["error"]["message"], "Request too large");
}

TEST_F(DeviceProxyServerTest, ForwardsAWholeChatAndAnswersTheHostsBody) {
    // The entry gives the deltas (none here), the status and the final body; the last flag, when
    // true, makes the link break off instead of answering.
    channel->chats.push_back(ScriptedChat{{}, 200, answerText("Hi there"), {}, false});
    const RawResponse response =
        chat(ordered_json{{"messages", kHello}, {"stream_options", {{"include_usage", true}}}});
    EXPECT_EQ(response.status, 200);
    // The host's body comes back byte for byte, with its own id and without a rewrite by the
    // proxy.
    EXPECT_EQ(response.body.toStdString(), answerText("Hi there"));
    const ordered_json sent = forwarded(0);
    // The request named no "stream", yet the forwarded body states false. "stream_options" is
    // dropped, as it has no meaning for a whole answer.
    EXPECT_EQ(sent["stream"], false);
    EXPECT_FALSE(sent.contains("stream_options"));
    EXPECT_FALSE(sent.contains("model"));  // the host chooses its own model
    EXPECT_FALSE(channel->streamFlags.at(0));
}

TEST_F(DeviceProxyServerTest, ASharedPromptModelPutsItsSystemTextFirst) {
    channel->chats.push_back(ScriptedChat{{}, 200, answerText("Arr"), {}, false});
    const ordered_json messages =
        ordered_json::array({ordered_json{{"role", "system"}, {"content", "Be brief."}}, kHello[0]});
    EXPECT_EQ(chat(ordered_json{{"model", "vorblen/Pirate"}, {"messages", messages}}).status, 200);
    const ordered_json sent = forwarded(0);
    // Two messages of the program plus the prompt's text in front make three; the program's own
    // system message is kept, not replaced.
    ASSERT_EQ(sent["messages"].size(), 3u);
    EXPECT_EQ(sent["messages"][0], (ordered_json{{"role", "system"}, {"content", "Talk like a pirate."}}));
    EXPECT_EQ(sent["messages"][1]["content"], "Be brief.");
    EXPECT_EQ(sent["model"], "vorblen/Pirate");
}

TEST_F(DeviceProxyServerTest, AStreamWithLiveTextOffComesAsThreeEventsAfterTheWholeReply) {
    channel->chats.push_back(ScriptedChat{{}, 200, answerText("  Whole answer "), {}, false});
    // A model that is not a string is not refused: the chat runs as the plain model, and the
    // chunks name "vorblen" instead of 7.
    const RawResponse response = chat(ordered_json{{"model", 7}, {"messages", kHello}, {"stream", true}});
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.header("Content-Type"), "text/event-stream");
    EXPECT_EQ(response.header("Cache-Control"), "no-cache");
    const auto events = eventsOf(response.body);
    ASSERT_EQ(events.size(), 3u);
    // The text is trimmed when it is re-cut: "  Whole answer " goes out as "Whole answer", in the
    // same chunk as the role.
    EXPECT_EQ(events[0]["choices"][0]["delta"], (ordered_json{{"role", "assistant"}, {"content", "Whole answer"}}));
    EXPECT_EQ(events[0]["model"], "vorblen");
    EXPECT_EQ(events[0]["object"], "chat.completion.chunk");
    EXPECT_TRUE(events[0]["choices"][0]["finish_reason"].is_null());
    EXPECT_EQ(events[1]["choices"][0]["delta"], ordered_json::object());
    EXPECT_EQ(events[1]["choices"][0]["finish_reason"], "stop");
    // Both chunks carry one id, by which a program can tell that they belong to the same
    // completion.
    EXPECT_EQ(events[1]["id"], events[0]["id"]);
    EXPECT_EQ(events[2], "[DONE]");
}

TEST_F(DeviceProxyServerTest, StreamOnlyWhenAskedWithTheBooleanAndNeverForAnError) {
    channel->chats.push_back(ScriptedChat{{}, 200, answerText("text"), {}, false});
    // The string "true" is not the boolean, so the answer comes whole, as plain JSON.
    const RawResponse asText = chat(ordered_json{{"messages", kHello}, {"stream", "true"}});
    EXPECT_EQ(asText.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(jsonOf(asText)["choices"][0]["message"]["content"], "text");

    const std::string busy = R"({"error":{"message":"No model is running","type":"vorblen_error"}})";
    // With no delta before the failure, no event has gone out yet in either mode, so the host's
    // status and body can still be passed on as an ordinary HTTP answer.
    for (bool live : {false, true}) {
        SCOPED_TRACE(live ? "live" : "whole");
        link->setLiveText(live);
        channel->chats.push_back(ScriptedChat{{}, 503, busy, {}, false});
        const RawResponse refused = chat(ordered_json{{"messages", kHello}, {"stream", true}});
        EXPECT_EQ(refused.status, 503);
        EXPECT_EQ(refused.header("Content-Type"), "application/json; charset=utf-8");
        EXPECT_EQ(refused.body.toStdString(), busy);
    }
}

TEST_F(DeviceProxyServerTest, ALiveStreamSendsEachDeltaThenTheRestAndStop) {
    link->setLiveText(true);
    channel->chats.push_back(
        ScriptedChat{{{"Hel", ""}, {"lo", ""}, {"", "thinking"}}, 200, answerText("Hello world"), {}, false});
    const RawResponse response = chat(ordered_json{{"model", "vorblen"}, {"messages", kHello}, {"stream", true}});
    EXPECT_TRUE(channel->streamFlags.at(0));
    const auto events = eventsOf(response.body);
    // The role chunk, three deltas, the rest of the text, the stop chunk and "[DONE]" make seven.
    ASSERT_EQ(events.size(), 7u);
    const auto delta = [&](size_t i) { return events[i]["choices"][0]["delta"]; };
    EXPECT_EQ(delta(0), (ordered_json{{"role", "assistant"}, {"content", ""}}));
    EXPECT_EQ(delta(1), (ordered_json{{"content", "Hel"}}));
    EXPECT_EQ(delta(2), (ordered_json{{"content", "lo"}}));
    EXPECT_EQ(delta(3), (ordered_json{{"reasoning_content", "thinking"}}));
    // The final answer is "Hello world" and the deltas already gave "Hel" and "lo", so just the
    // missing " world" follows. Reasoning text does not count towards what was sent.
    EXPECT_EQ(delta(4), (ordered_json{{"content", " world"}}));
    EXPECT_EQ(events[5]["choices"][0]["finish_reason"], "stop");
    EXPECT_EQ(events[6], "[DONE]");
}

TEST_F(DeviceProxyServerTest, AFailureAfterTheStreamBeganEndsItWithAnErrorEvent) {
    link->setLiveText(true);
    const std::string failure = R"({"error":{"message":"The local engine did not answer","type":"vorblen_error"}})";
    // The loop below uses these two in order. The first host answers 502 after one piece; the
    // second gives no answer at all, so there the proxy words the error from the connection
    // failure.
    channel->chats.push_back(ScriptedChat{{{"Half an", ""}}, 502, failure, {}, false});
    channel->chats.push_back(ScriptedChat{{{"Cut", ""}}, 0, {}, {}, true});  // the link lost mid-answer
    for (const char* expected : {"The local engine did not answer", "Vorblen host: connection:stream ended"}) {
        SCOPED_TRACE(expected);
        const RawResponse response = chat(ordered_json{{"messages", kHello}, {"stream", true}});
        // The HTTP response itself ends properly, so the error event is the program's sign that
        // the answer was cut short.
        EXPECT_TRUE(response.complete);
        const auto events = eventsOf(response.body);
        // The role chunk, the one delta and the error event. No finish reason and no "[DONE]" may
        // appear among them.
        ASSERT_EQ(events.size(), 3u);
        EXPECT_EQ(events[2]["error"]["message"], expected);
        for (const ordered_json& event : events) {
            EXPECT_NE(event, "[DONE]");
            if (event.contains("choices")) {
                EXPECT_TRUE(event["choices"][0]["finish_reason"].is_null());
            }
        }
    }
}

TEST_F(DeviceProxyServerTest, PassesToolCallsOnInOneChunkBeforeTheLast) {
    const ordered_json calls = ordered_json::array(
        {ordered_json{{"id", "call_1"},
                      {"type", "function"},
                      {"function", {{"name", "get_weather"}, {"arguments", R"({"city":"Oslo"})"}}}}});
    for (bool live : {false, true}) {
        SCOPED_TRACE(live ? "live" : "whole");
        link->setLiveText(live);
        channel->chats.push_back(ScriptedChat{{{"", "need the weather"}}, 200, answerText("", calls), {}, false});
        const auto events = eventsOf(chat(ordered_json{{"messages", kHello}, {"stream", true}}).body);
        // Guards the size() - 3 below, which would wrap round on a shorter list. Counting from the
        // end works in both modes, though the live stream has an extra chunk for the reasoning.
        ASSERT_GE(events.size(), 3u);
        const ordered_json& toolChunk = events[events.size() - 3];
        // The host's calls have no "index"; the proxy adds it, as the chunk format tells calls
        // apart by their index.
        EXPECT_EQ(toolChunk["choices"][0]["delta"]["tool_calls"],
                  ordered_json::array(
                      {ordered_json{{"index", 0},
                                    {"id", "call_1"},
                                    {"type", "function"},
                                    {"function", {{"name", "get_weather"}, {"arguments", R"({"city":"Oslo"})"}}}}}));
        EXPECT_EQ(events[events.size() - 2]["choices"][0]["finish_reason"], "tool_calls");
        EXPECT_EQ(events.back(), "[DONE]");
    }
}

TEST_F(DeviceProxyServerTest, AProgramThatLeavesEndsItsForwardWhileTheHostIsStillAnswering) {
    // Keeps the host from ever finishing, so a forward can end here by cancellation alone.
    channel->holdsFinals = true;
    struct Case {
        const char* name;
        bool stream;
        bool live;
    };
    const Case cases[] = {{"whole", false, false}, {"stream, live text off", true, false}, {"live stream", true, true}};
    // The link's cancel count runs on across the cases, so the expected number grows by one per
    // case.
    int left = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        link->setLiveText(c.live);
        channel->chats.push_back(ScriptedChat{{{"Hel", ""}}, 200, answerText("never sent"), {}, false});
        {
            // Sends by hand because ask() would wait for a response that never comes. The end of
            // this block destroys the client, which is how the program leaves.
            RawHttpClient client(server->boundPort());
            const QByteArray body =
                QByteArray::fromStdString(ordered_json{{"messages", kHello}, {"stream", c.stream}}.dump());
            client.send("POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" +
                        QByteArray::number(server->boundPort()) + "\r\nAuthorization: Bearer " + kKey.toUtf8() +
                        "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
            // Left mid-answer: after the first piece when it streams live, else while the host works.
            ASSERT_TRUE(
                test::spinUntil([&] { return c.live ? client.buffer().contains("\"Hel\"") : link->running() == 1; }));
        }
        ++left;
        EXPECT_TRUE(test::spinUntil([&] { return link->running() == 0; }))
            << "the forward waits for a host that never ends";
        EXPECT_EQ(link->cancelled(), left);
    }
    // Lets final answers through again, to show that the same server still serves a chat after
    // three cancelled ones.
    channel->holdsFinals = false;
    channel->chats.push_back(ScriptedChat{{}, 200, answerText("Still here"), {}, false});
    EXPECT_EQ(jsonOf(chat(ordered_json{{"messages", kHello}}))["choices"][0]["message"]["content"], "Still here");
}

TEST_F(DeviceProxyServerTest, AFailingLinkAnswersInternalErrorAndTheServerGoesOn) {
    channel->calls.erase("prompts.list");
    DeviceProxyServerOptions options;
    options.key = kKey;
    // This link fails when asked for the prompts, which must turn into a 500 answer and not an
    // exception out of the server.
    options.link = makeMissingDeviceProxyLink();
    LoopbackDeviceProxyServer broken(options);
    runTask(broken.start());
    RawHttpClient client(broken.boundPort());
    // Uses the name localhost instead of the address; a 500 rather than a refusal shows that the
    // guard accepts it too.
    client.send("GET /v1/models HTTP/1.1\r\nHost: localhost:" + QByteArray::number(broken.boundPort()) +
                "\r\nAuthorization: Bearer " + kKey.toUtf8() + "\r\n\r\n");
    const RawResponse response = client.response();
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(jsonOf(response)["error"]["message"], "Internal error");
    runTask(broken.stop());
    // Goes to the fixture's own server, which has its own link and listener. It lists models
    // although the script has no "prompts.list" entry any more.
    EXPECT_EQ(ask("GET", "/v1/models").status, 200);
}

TEST_F(DeviceProxyServerTest, TheFactoryMakesAServerThatReportsABusyPort) {
    DeviceProxyServerOptions options;
    // The fixture's server already listens on this port, so the second one can't bind it, and
    // start() has to report that through its task.
    options.port = server->boundPort();
    options.key = kKey;
    options.link = link;
    auto second = loopbackDeviceProxyServerFactory()(options);
    EXPECT_THROW(runTask(second->start()), SocketError);
}

}  // namespace
}  // namespace vorblen
