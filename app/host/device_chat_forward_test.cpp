// The chat forwards against the fake engine of tests/fakes, for what the real one cannot show:
// the exact bodies it receives (its request journal), scripted event streams, broken connections.
#include "app/host/device_chat_forward.h"

#include <QByteArray>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/core/app_scope.h"
#include "app/core/http_client.h"
#include "app/engine/llama_server_process.h"
#include "tests/support/engine_test_helpers.h"
#include "tests/support/fake_llama_server.h"
#include "tests/support/qt_loop.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using Journal = nlohmann::json;
using test::FakeLlamaServer;
using test::runTask;
using test::spinFor;
using test::spinUntil;

const QString kForwardAlias = QStringLiteral("m-00000000000000ab");
const QString kModel = QStringLiteral("/models/tiny.gguf");
constexpr int kForwardSlot = 3;

// The fake engine started as the host starts its own engine.
struct ForwardFakeEngine {
    // Declared before the process: the constructor needs its executable path, and members are
    // destroyed in reverse order, so the fake outlives the process object.
    FakeLlamaServer fake;
    LlamaServerProcess process;
    EngineSession session;

    // Faults given here are in place before the engine starts. Those set later through script() or
    // setFaults() apply to the running fake.
    explicit ForwardFakeEngine(const Journal& faults = Journal::object()) : fake(faults) {
        session = runTask(process.start(2048, fake.executable(), kForwardAlias, kModel, test::oneThread()));
    }
    ~ForwardFakeEngine() { runTask(process.stop()); }

    // The journal covers the fake's whole life, so the list grows from call to call. Tests compare
    // its size before and after, or look at back() for the latest chat. Requests to other paths
    // are left out.
    std::vector<Journal> chats() const {
        std::vector<Journal> found;
        for (auto& request : fake.events("request")) {
            if (request["path"] == "/v1/chat/completions") found.push_back(std::move(request));
        }
        return found;
    }

    // Every chat is answered with exactly these bytes.
    void script(const std::vector<QByteArray>& chunks, const char* end = "end", int status = 200,
                const char* contentType = "text/event-stream", int delayMs = 20) const {
        Journal encoded = Journal::array();
        // Base64, because chunks may end inside a character or hold invalid UTF-8, which the JSON
        // library refuses to dump as a string.
        for (const QByteArray& chunk : chunks) encoded.push_back(chunk.toBase64().toStdString());
        fake.setFaults({{"chatScript",
                         {{"status", status},
                          {"contentType", contentType},
                          {"chunks", encoded},
                          {"delayMs", delayMs},
                          {"end", end}}}});
    }

    // Both counts are totals since the start, not the number open now. When they are equal, no
    // connection is open.
    int connections() const { return static_cast<int>(fake.events("connection").size()); }
    int disconnections() const { return static_cast<int>(fake.events("disconnect").size()); }
};

// One event is a data line closed by an empty line. dump() without indentation escapes line breaks
// inside strings, so the JSON stays on one line.
QByteArray sse(const Json& event) {
    return "data: " + QByteArray::fromStdString(event.dump()) + "\n\n";
}

struct Delta {
    QString content;
    QString reasoning;
    bool operator==(const Delta&) const = default;
};

struct Streamed {
    HostAnswer answer;
    std::vector<Delta> deltas;
    std::vector<ReplyTiming> timings;
};

// Runs one streamed forward to its end and records what both sinks got. An onTimings set by the
// caller is replaced. The sinks hold references to the local result, which works because runTask
// returns only when the forward is done. Exceptions pass through to the test.
Streamed streamed(std::optional<EngineSession> session, QString body, StreamingForwardOptions options = {}) {
    Streamed out;
    options.onTimings = [&out](const ReplyTiming& timing) { out.timings.push_back(timing); };
    out.answer = runTask(forwardDeviceChatStreaming(
        std::move(session), std::move(body),
        [&out](const QString& content, const QString& reasoning) {
            out.deltas.push_back({content, reasoning});
        },
        kForwardSlot, std::move(options)));
    return out;
}

// The counterpart of streamed() for the whole forward. Limit 0 means no host limit, and a null
// timings pointer drops the figures.
HostAnswer whole(std::optional<EngineSession> session, QString body, int limit = 0,
                 std::vector<ReplyTiming>* timings = nullptr) {
    return runTask(forwardDeviceChat(
        std::move(session), std::move(body), limit,
        [timings](const ReplyTiming& timing) {
            if (timings) timings->push_back(timing);
        },
        kForwardSlot));
}

// The ordered JSON type keeps insertion order, so the text can be compared byte for byte. For
// "Invalid JSON" it is {"error":{"message":"Invalid JSON","type":"vorblen_error"}}.
QString errorBody(const char* message) {
    return QString::fromStdString(Json{{"error", {{"message", message}, {"type", "vorblen_error"}}}}.dump());
}

const Journal kUser = {{"role", "user"}, {"content", "hi"}};

// Each case sends one body through a forward and reads from the journal what arrived. Two fakes
// are used so that a chat sent to the wrong endpoint shows up as a missing entry in the expected
// journal.
TEST(DeviceChatForward, EngineReceivesTheBodyAsTheRulesRewriteIt) {
    ForwardFakeEngine owned;
    ForwardFakeEngine external;
    // Built from a URL, token and model name instead of taken from the started process. This is
    // what makes the forward treat the endpoint as external and leave out id_slot.
    EngineSession remote;
    remote.url = external.session.baseUrl();
    remote.token = external.session.token;  // its own key
    remote.model = QStringLiteral("remote-model");

    struct Case {
        const char* name;
        Journal input;
        int limit = 0;
        // Becomes the session's systemPrompt. It is used only when the body brings no system text
        // of its own; a blank one counts as none.
        std::optional<QString> defaultSystem;
        bool toExternal = false;
        bool stream = false;
        Journal messages;              // as the engine receives them
        std::optional<int> maxTokens;  // the one reply-length key, or none
    };
    const Journal sysA = {{"role", "system"}, {"content", "A"}};
    // The surrounding white space shows the trimming: merged after A it gives "A\n\nB", and moved
    // to the front alone it gives "B". A single system message that already leads is not trimmed.
    const Journal sysB = {{"role", "system"}, {"content", " B\n"}};
    // White space alone counts as empty, so this message is removed and the default prompt, if
    // there is one, takes its place.
    const Journal blankSystem = {{"role", "system"}, {"content", " \n "}};
    // Only objects with a string text count. The image part has no text, 5 is not a string and "z"
    // is not an object, so "x" and "y" remain and join to "x\ny".
    const Journal partsSystem = {
        {"role", "system"},
        {"content", Journal::array({Journal{{"type", "text"}, {"text", "x"}}, Journal{{"type", "image_url"}},
                                    Journal{{"text", 5}}, "z", Journal{{"text", "y"}}})}};
    // The reply length is the smallest usable value among the caller's keys and the host limit:
    // 100, 50 and 8192 give 50, and 9000 under 2048 gives 2048. Values such as 0 and 12.5 are not
    // usable, so the limit of 4096 stands. With neither a key nor a limit, no length is sent.
    const Case cases[] = {
        {"the smaller length key, under the host limit",
         {{"messages", {kUser}}, {"max_tokens", 100}, {"n_predict", 50}},
         8192,
         {},
         false,
         false,
         {kUser},
         50},
        {"no limit and no length key: none", {{"messages", {kUser}}}, 0, {}, false, false, {kUser}, std::nullopt},
        {"max_tokens 0 under a limit: the limit",
         {{"messages", {kUser}}, {"max_tokens", 0}},
         4096,
         {},
         false,
         false,
         {kUser},
         4096},
        {"a fractional max_tokens: the limit",
         {{"messages", {kUser}}, {"max_tokens", 12.5}},
         4096,
         {},
         false,
         false,
         {kUser},
         4096},
        {"a key above the limit: the limit",
         {{"messages", {kUser}}, {"max_completion_tokens", 9000}},
         2048,
         {},
         false,
         false,
         {kUser},
         2048},
        {"max_completion_tokens alone without a limit",
         {{"messages", {kUser}}, {"max_completion_tokens", 300}},
         0,
         {},
         false,
         false,
         {kUser},
         300},
        {"system A, user, system B: one leading system",
         {{"messages", {sysA, kUser, sysB}}},
         0,
         {},
         false,
         false,
         {{{"role", "system"}, {"content", "A\n\nB"}}, kUser},
         std::nullopt},
        {"a single leading system stays as sent",
         {{"messages", {{{"role", "system"}, {"content", "  Be kind.  "}}, kUser}}},
         0,
         QStringLiteral("unused"),
         false,
         false,
         {{{"role", "system"}, {"content", "  Be kind.  "}}, kUser},
         std::nullopt},
        {"a single system in the middle moves to the front, trimmed",
         {{"messages", {kUser, sysB, kUser}}},
         0,
         {},
         false,
         false,
         {{{"role", "system"}, {"content", "B"}}, kUser, kUser},
         std::nullopt},
        {"a list of text parts joined by a line feed",
         {{"messages", {kUser, partsSystem}}},
         0,
         {},
         false,
         false,
         {{{"role", "system"}, {"content", "x\ny"}}, kUser},
         std::nullopt},
        {"an empty only system goes and the default comes first",
         {{"messages", {blankSystem, kUser}}},
         0,
         QStringLiteral("  Default.\n"),
         false,
         false,
         {{{"role", "system"}, {"content", "  Default.\n"}}, kUser},
         std::nullopt},
        {"an empty only system goes without a default",
         {{"messages", {kUser, blankSystem}}},
         0,
         {},
         false,
         false,
         {kUser},
         std::nullopt},
        {"a blank default is none",
         {{"messages", {kUser}}},
         0,
         QStringLiteral(" \t"),
         false,
         false,
         {kUser},
         std::nullopt},
        {"the default before a body without system",
         {{"messages", {kUser}}},
         0,
         QStringLiteral("D"),
         false,
         false,
         {{{"role", "system"}, {"content", "D"}}, kUser},
         std::nullopt},
        {"stream set, the caller's stream_options and vorblen_rid gone, others kept",
         {{"messages", {kUser}},
          {"stream", false},
          {"stream_options", {{"include_usage", false}, {"x", 1}}},
          {"vorblen_rid", "0123456789abcdef"},
          {"temperature", 0.5},
          {"model", "asked-for"},
          {"id_slot", 0}},
         0,
         {},
         false,
         true,
         {kUser},
         std::nullopt},
        {"stream_options dropped from a whole forward",
         {{"messages", {kUser}}, {"stream", true}, {"stream_options", {{"include_usage", true}}}},
         0,
         {},
         false,
         false,
         {kUser},
         std::nullopt},
        {"an external endpoint gets no slot", {{"messages", {kUser}}}, 0, {}, true, false, {kUser}, std::nullopt},
        {"streamed to an external endpoint",
         {{"messages", {kUser}}, {"stream", false}},
         1024,
         {},
         true,
         true,
         {kUser},
         1024},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ForwardFakeEngine& engine = c.toExternal ? external : owned;
        // A copy for each case, so that one case's default prompt does not reach the next.
        EngineSession session = c.toExternal ? remote : owned.session;
        session.systemPrompt = c.defaultSystem;
        const QString body = QString::fromStdString(c.input.dump());
        // Earlier cases stay in the journal, so the check is that this forward added exactly one
        // chat. A retry or a second request would fail it.
        const auto before = engine.chats().size();
        StreamingForwardOptions limited;
        // The streamed forward takes the limit through its options, the whole one as an argument.
        limited.maxReplyTokens = c.limit;
        const int status =
            c.stream ? streamed(session, body, limited).answer.status : whole(session, body, c.limit).status;
        EXPECT_EQ(status, 200);
        const auto chats = engine.chats();
        ASSERT_EQ(chats.size(), before + 1);
        const Journal& sent = chats.back()["body"];
        // Journal is the key-sorted JSON type, so the order of the keys inside a message does not
        // matter here, while the order of the messages does.
        EXPECT_EQ(sent["messages"], c.messages);
        // The session's model wins over the one in the body: the case that sends "asked-for" must
        // not get it through.
        EXPECT_EQ(sent["model"], session.model.toStdString());
        EXPECT_EQ(sent["stream"], c.stream);
        if (c.toExternal) {
            EXPECT_FALSE(sent.contains("id_slot"));
        } else {
            // The slot passed by the host replaces the caller's id_slot, which is 0 in one case.
            EXPECT_EQ(sent["id_slot"], kForwardSlot);
        }
        if (c.maxTokens) {
            EXPECT_EQ(sent["max_tokens"], *c.maxTokens);
        } else {
            EXPECT_FALSE(sent.contains("max_tokens"));
        }
        // The other length keys must go even when max_tokens is set, or the engine would receive
        // two competing limits. vorblen_rid is never passed on.
        for (const char* gone : {"max_completion_tokens", "n_predict", "vorblen_rid"}) {
            EXPECT_FALSE(sent.contains(gone)) << gone;
        }
        if (c.stream) {
            // Compared as a whole object, so both the caller's include_usage false and its extra
            // key x must be gone.
            EXPECT_EQ(sent["stream_options"], (Journal{{"include_usage", true}}));
        } else {
            EXPECT_FALSE(sent.contains("stream_options"));
        }
        // Stands for the fields the rules do not touch: they arrive with the value that was sent.
        if (c.input.contains("temperature")) {
            EXPECT_EQ(sent["temperature"], 0.5);
        }
        EXPECT_EQ(chats.back()["authorization"], "Bearer " + session.token.toStdString());
        EXPECT_EQ(chats.back()["contentType"], "application/json; charset=utf-8");
    }
}

// Each case scripts the exact bytes of a stream and checks three results: the deltas in order, the
// timings and the assembled answer.
TEST(DeviceChatForward, StreamedEventsBecomeOneChatCompletion) {
    ForwardFakeEngine engine;
    const std::string alias = kForwardAlias.toStdString();
    // Builds one stream event. The finish reason defaults to null, as in events that do not end
    // the reply.
    auto choice = [](Json delta, Json finish = nullptr) {
        return Json{{"choices", {{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish)}}}}};
    };
    auto toolCall = [](Json fragment) { return Json{{"tool_calls", {std::move(fragment)}}}; };
    struct Case {
        const char* name;
        std::vector<QByteArray> chunks;
        // What the content sink must receive, in order. Tool-call fragments and empty deltas do
        // not reach it, so the first case expects none.
        std::vector<Delta> deltas;
        // No value means that the timings sink must not be called at all.
        std::optional<ReplyTiming> timing;
        // Compared as dumped text, so the order of the keys written in the cases is part of the
        // expectation. id, created, usage and timings appear only when the stream carried them.
        Json answer;
    };
    // The null content must not become a delta. This id and creation time are the ones the answer
    // keeps.
    Json first = choice({{"role", "assistant"}, {"content", nullptr}});
    first["id"] = "chatcmpl-1";
    first["created"] = 100;
    // Carries the usage, which must be taken over, and a different id, which must not replace the
    // first one.
    Json withUsage = choice(Json::object());
    withUsage["usage"] = {{"completion_tokens", 9}};
    withUsage["id"] = "chatcmpl-later";
    // These figures come in mid-stream and are replaced by those of the last event: the sink is
    // called once, with 3 tokens and not 1.
    Json early = choice({{"reasoning_content", "ing."}});
    early["timings"] = {{"predicted_per_second", 1.5}, {"predicted_n", 1}};
    Json last = choice({{"content", "!"}}, "stop");
    last["timings"] = {{"predicted_per_second", 40.5}, {"predicted_n", 3}, {"prompt_per_second", 120.25}};
    // In the first case the pieces for index 1 come before those for index 0, yet the answer lists
    // index 0 first. "web_" and "search" join to "web_search", and the two argument pieces to
    // {"q":"cats"}. Index 1 never gets an id, so it becomes "call_1". No event names a finish
    // reason, so the answer says "tool_calls" because there are calls; plain text without a reason
    // ends as "stop".
    const Case cases[] = {
        {"tool-call fragments: an id once, names and arguments in pieces, index 1 before 0",
         {sse(first), sse(choice(toolCall({{"index", 1}, {"function", {{"name", "web_"}, {"arguments", "{\"q\":"}}}}))),
          sse(choice(toolCall({{"index", 1}, {"function", {{"name", "search"}, {"arguments", "\"cats\"}"}}}}))),
          sse(choice(toolCall({{"index", 0},
                               {"id", "call_abc"},
                               {"type", "function"},
                               {"function", {{"name", "read_"}, {"arguments", ""}}}}))),
          sse(choice(toolCall({{"index", 0}, {"function", {{"name", "file"}, {"arguments", "{}"}}}}))), sse(withUsage),
          "data: [DONE]\n\n"},
         {},
         std::nullopt,
         {{"id", "chatcmpl-1"},
          {"object", "chat.completion"},
          {"created", 100},
          {"model", alias},
          {"choices",
           {{{"index", 0},
             {"message",
              {{"role", "assistant"},
               {"content", ""},
               {"tool_calls",
                {{{"id", "call_abc"}, {"type", "function"}, {"function", {{"name", "read_file"}, {"arguments", "{}"}}}},
                 {{"id", "call_1"},
                  {"type", "function"},
                  {"function", {{"name", "web_search"}, {"arguments", "{\"q\":\"cats\"}"}}}}}}}},
             {"finish_reason", "tool_calls"}}}},
          {"usage", {{"completion_tokens", 9}}}}},
        {"reasoning, then content; the last timings count",
         {sse(choice({{"reasoning_content", "Think"}})), sse(early), sse(choice({{"content", "Hi"}})), sse(last),
          "data: [DONE]\n\n"},
         {{"", "Think"}, {"", "ing."}, {"Hi", ""}, {"!", ""}},
         ReplyTiming{40.5, 3, 120.25},
         {{"object", "chat.completion"},
          {"model", alias},
          {"choices",
           {{{"index", 0},
             {"message", {{"role", "assistant"}, {"content", "Hi!"}, {"reasoning_content", "Thinking."}}},
             {"finish_reason", "stop"}}}},
          {"timings", last["timings"]}}},
        {"lines that are not data, not JSON or not a choice are skipped; after [DONE] nothing counts",
         {": keep-alive\n\n", "event: message\n", "data: {not json\n\n", "data: 5\n\n", "data: {\"choices\":[]}\n\n",
          "data: {\"choices\":[7]}\n\n", "data: {\"choices\":[{\"delta\":\"text\"}]}\n\n",
          sse(choice({{"content", "a"}})),
          "data:{\"choices\":[{\"delta\":{\"content\":\"b\",\"reasoning_content\":7}}]}\n\n", "data:  [DONE]  \n\n",
          sse(choice({{"content", "after done"}}, "length"))},
         {{"a", ""}, {"b", ""}},
         std::nullopt,
         {{"object", "chat.completion"},
          {"model", alias},
          {"choices",
           {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", "ab"}}}, {"finish_reason", "stop"}}}}}},
        {"no [DONE] and no break after the last line",
         {sse(choice({{"content", "x"}})),
          "data: " + QByteArray::fromStdString(choice({{"content", "y"}}, "length").dump())},
         {{"x", ""}, {"y", ""}},
         std::nullopt,
         {{"object", "chat.completion"},
          {"model", alias},
          {"choices",
           {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", "xy"}}}, {"finish_reason", "length"}}}}}},
        {"a CR LF and multi-byte characters split across chunks, CR alone as a break",
         {"data: {\"choices\":[{\"delta\":{\"content\":\"caf\xc3", "\xa9\"}}]}\r", "\n\r\n",
          "data: {\"choices\":[{\"delta\":{\"content\":\" \xe6", "\xb1", "\x89\"}}]}\r\r",
          "data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"\xf0\x9f", "\x98\x80\"}}]}\r\n"},
         {{"café", ""}, {" 汉", ""}, {"", "😀"}},
         std::nullopt,
         {{"object", "chat.completion"},
          {"model", alias},
          {"choices",
           {{{"index", 0},
             {"message", {{"role", "assistant"}, {"content", "café 汉"}, {"reasoning_content", "😀"}}},
             {"finish_reason", "stop"}}}}}},
    };
    // The last case cuts é between its bytes c3 and a9, and a CR LF between its two characters.
    // Bytes must be held back until the line is complete, and a LF that opens the next chunk must
    // not be taken for another break of its own.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        engine.script(c.chunks);
        const Streamed out = streamed(engine.session, R"({"messages":[{"role":"user","content":"hi"}]})");
        EXPECT_EQ(out.answer.status, 200);
        EXPECT_EQ(out.deltas, c.deltas);
        if (c.timing) {
            ASSERT_EQ(out.timings.size(), 1u);
            EXPECT_EQ(out.timings.front(), *c.timing);
        } else {
            EXPECT_TRUE(out.timings.empty());
        }
        // Text, not parsed JSON, so a changed key order fails as well.
        EXPECT_EQ(out.answer.body.toStdString(), c.answer.dump());
    }
}

// Every case goes through both forwards, which must agree on status and body. Failures found by
// the host get a vorblen_error body, while refusals by the engine keep the engine's own text.
TEST(DeviceChatForward, RefusalsAndBrokenEnginesAnswerWithAStatus) {
    ForwardFakeEngine engine;
    EngineSession nobody = engine.session;
    // The session differs from the working one only in its port, where nothing listens, so the
    // connection itself fails.
    nobody.port = pickFreeLoopbackPort();
    const QString chat = R"({"messages":[{"role":"user","content":"hi"}]})";
    const QString engineRefusal =
        R"({"error":{"code":400,"message":"'messages' is required","type":"invalid_request_error"}})";
    // The spaces after the colons matter: parsing and dumping the body again would remove them, so
    // equality shows that the text was passed on as it came.
    const QString busy = R"({"error": {"code": 503, "message": "Loading"}})";
    enum class To { None, Engine, Nobody };
    struct Case {
        const char* name;
        To to;
        QString body;
        std::vector<QByteArray> script;  // the engine's bytes, when scripted
        const char* end;
        int scriptStatus;
        HostAnswer answer;
    };
    // An array or an empty body is refused with 400 before the engine is asked, while {} is a
    // valid object and gets the engine's own 400. After a reset the status is 502 even though
    // "par" had been sent: a partial reply is not presented as an answer.
    const Case cases[] = {
        {"no session", To::None, chat, {}, "", 0, {503, errorBody("No model is running")}},
        {"not JSON", To::Engine, QStringLiteral("{\"messages\":"), {}, "", 0, {400, errorBody("Invalid JSON")}},
        {"a JSON array", To::Engine, QStringLiteral("[{}]"), {}, "", 0, {400, errorBody("Invalid JSON")}},
        {"an empty body", To::Engine, QString(), {}, "", 0, {400, errorBody("Invalid JSON")}},
        {"nothing listens", To::Nobody, chat, {}, "", 0, {502, errorBody("The local engine did not answer")}},
        {"the connection is reset mid-answer",
         To::Engine,
         chat,
         {sse({{"choices", {{{"delta", {{"content", "par"}}}}}}})},
         "reset",
         200,
         {502, errorBody("The local engine did not answer")}},
        {"the engine's own 400 passes unchanged", To::Engine, QStringLiteral("{}"), {}, "", 0, {400, engineRefusal}},
        {"another status passes unchanged", To::Engine, chat, {busy.toUtf8()}, "end", 503, {503, busy}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.script.empty()) {
            // The fake is shared between the cases, so a script left by an earlier one must be
            // cleared.
            engine.fake.setFaults(Journal::object());
        } else {
            engine.script(c.script, c.end, c.scriptStatus, "application/json");
        }
        const std::optional<EngineSession> session =
            c.to == To::None ? std::nullopt : std::optional(c.to == To::Nobody ? nobody : engine.session);
        // The deltas are not compared, because a reply that breaks off may already have delivered
        // some.
        const Streamed out = streamed(session, c.body);
        EXPECT_EQ(out.answer, c.answer) << "streamed";
        EXPECT_TRUE(out.timings.empty());
        EXPECT_EQ(whole(session, c.body), c.answer) << "whole";
    }
}

// Here the whole process dies instead of one connection, and the caller must see the same 502 as
// after a reset.
TEST(DeviceChatForward, EngineKilledMidStreamAnswers502) {
    ForwardFakeEngine engine(Journal{{"crashAfterChunks", 3}, {"chunkDelayMs", 10}});
    const Streamed out = streamed(engine.session, R"({"messages":[{"role":"user","content":"hi"}],"max_tokens":50})");
    EXPECT_EQ(out.answer, (HostAnswer{502, errorBody("The local engine did not answer")}));
    EXPECT_LE(out.deltas.size(), 2u);  // what arrived before the end, at most
    // The broken connection can be noticed before the exit of the process is reported, so this
    // waits for it instead of checking once.
    EXPECT_TRUE(spinUntil([&] { return engine.process.exited()->hasEnded(); }));
}

TEST(DeviceChatForward, InvalidUtf8FromTheEngineIsAFailureNotAnAnswer) {
    ForwardFakeEngine engine;
    const QString chat = R"({"messages":[{"role":"user","content":"hi"}]})";
    struct Case {
        const char* name;
        QByteArray bytes;
        int status;
        // Picks the forward to run, as each input concerns only one of them here.
        bool streamedForward;
    };
    // Each input breaks UTF-8 in another way: ff occurs in no valid text, c0 af is a two-byte form
    // of the one-byte slash, ed a0 80 encodes a surrogate, and c3 lacks its second byte. A decoder
    // that put in replacement characters would let all four pass.
    const Case cases[] = {
        {"a streamed line", "data: {\"choices\":[{\"delta\":{\"content\":\"\xff\"}}]}\n\n", 200, true},
        {"an overlong form in a streamed line", "data: {\"choices\":[{\"delta\":{\"content\":\"\xc0\xaf\"}}]}\n\n", 200,
         true},
        {"a refusal body", "{\"error\":\"\xed\xa0\x80\"}", 500, true},
        {"a whole answer", "{\"choices\":[],\"x\":\"\xc3\"}", 200, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        engine.script({c.bytes}, "end", c.status, "application/json");
        if (c.streamedForward) {
            // The exception reaches the caller through runTask, so this failure is not turned into
            // a 502 answer.
            EXPECT_THROW(streamed(engine.session, chat), FormatError);
        } else {
            EXPECT_THROW(whole(engine.session, chat), FormatError);
        }
    }
}

// Reading the timings must not affect the answer: the body keeps its own spacing, and text that is
// not JSON still passes with status 200.
TEST(DeviceChatForward, WholeAnswerPassesUnchangedWithItsTimings) {
    ForwardFakeEngine engine;
    const QString chat = R"({"messages":[{"role":"user","content":"hi"}]})";
    struct Case {
        const char* name;
        QByteArray body;
        std::optional<ReplyTiming> timing;
    };
    // A prompt rate of 0 is treated as unknown and becomes an empty optional, while the other
    // figures are kept. With predicted_n 0 there is no generation to report, so the sink is not
    // called.
    const Case cases[] = {
        {"valid timings",
         R"({ "id" : "x",  "timings": {"predicted_per_second": 12.5, "predicted_n": 4, "prompt_per_second": 0} })",
         ReplyTiming{12.5, 4, std::nullopt}},
        {"no generated tokens", R"({"timings":{"predicted_per_second":12.5,"predicted_n":0}})", std::nullopt},
        {"not JSON", "plain words", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        engine.script({c.body}, "end", 200, "application/json");
        std::vector<ReplyTiming> timings;
        EXPECT_EQ(whole(engine.session, chat, 0, &timings), (HostAnswer{200, QString::fromUtf8(c.body)}));
        // Checks the number of calls first, so that front() below is reached only with one entry.
        ASSERT_EQ(timings.size(), c.timing ? 1u : 0u);
        if (c.timing) {
            EXPECT_EQ(timings.front(), *c.timing);
        }
    }
}

// The first half covers forwards that make their own client, the second half one client shared by
// two forwards. Connections are judged from the fake's side, by its journal.
TEST(DeviceChatForward, OwnClientClosesAndAGivenOneStaysOpen) {
    ForwardFakeEngine engine;
    // The readiness checks' connections are closed before we count.
    ASSERT_TRUE(spinUntil([&] { return engine.connections() == engine.disconnections(); }));
    const QString chat = R"({"messages":[{"role":"user","content":"hi"}]})";

    EXPECT_EQ(streamed(engine.session, chat).answer.status, 200);
    EXPECT_EQ(whole(engine.session, chat).status, 200);
    // The failing path must close its connection too, so a broken stream is added to the two good
    // answers before the counts are compared.
    engine.script({sse({{"choices", {{{"delta", {{"content", "a"}}}}}}})}, "reset");
    EXPECT_EQ(streamed(engine.session, chat).answer.status, 502);
    engine.fake.setFaults(Journal::object());
    EXPECT_TRUE(spinUntil([&] { return engine.connections() == engine.disconnections(); }));

    // Taken when no connection is open, so it is also the number of disconnections so far.
    const int before = engine.connections();
    {
        // The block ends the client's life before the final check, which expects its one
        // connection to close then.
        HttpClient client;
        for (int round = 0; round < 2; ++round) {
            StreamingForwardOptions given;
            given.client = &client;
            const Streamed out = streamed(engine.session, chat, given);
            EXPECT_EQ(out.answer.status, 200);
            EXPECT_FALSE(out.deltas.empty());
        }
        EXPECT_EQ(client.runningForTesting(), 0);
        // That something does not happen cannot be waited for, so a late disconnect gets 100 ms to
        // show up before the counts are read.
        spinFor(100ms);
        EXPECT_EQ(engine.connections(), before + 1) << "the second forward did not reuse the connection";
        EXPECT_EQ(engine.disconnections(), before);
    }
    // The fake notes the disconnect some time after the client is gone, so this polls.
    EXPECT_TRUE(spinUntil([&] { return engine.disconnections() == before + 1; }));
}

// The proxy settings come from environment variables, which belong to the whole process. They are
// changed between forwards, so each forward must read them anew.
TEST(DeviceChatForward, TakesTheApplicationsProxyChoice) {
    ForwardFakeEngine engine;
    const QString chat = R"({"messages":[{"role":"user","content":"hi"}],"max_tokens":2})";
    // The fake serves absolute addresses as a proxy would; loopback never goes through one.
    setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(engine.session.port)).c_str(), 1);
    setenv("no_proxy", "", 1);
    EngineSession behindProxy = engine.session;
    // Names under .invalid never resolve, so a 200 can only have come through the proxy address,
    // which is the fake itself.
    behindProxy.url = QStringLiteral("http://engine.invalid:9/v1");
    EXPECT_EQ(streamed(behindProxy, chat).answer.status, 200);
    EXPECT_EQ(whole(behindProxy, chat).status, 200);
    // The proxy now points to a port where nothing listens. The forward to the loopback engine
    // still succeeds, which shows that it went there directly.
    setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(pickFreeLoopbackPort())).c_str(), 1);
    EXPECT_EQ(streamed(engine.session, chat).answer.status, 200);
    // Removed again so that later tests in the same process do not inherit the dead proxy.
    unsetenv("http_proxy");
    unsetenv("no_proxy");
    // Two chats through the proxy and one direct: all three reached this fake.
    EXPECT_EQ(engine.chats().size(), 3u);
}

TEST(DeviceChatForward, TheHostsForwarderIsTheStreamedForward) {
    ForwardFakeEngine engine;
    // The function object the host is given, called here as the host would call it, to show which
    // forward stands behind it.
    const DeviceChatForwarder forward = hostDeviceChatForwarder();
    std::vector<Delta> deltas;
    const HostAnswer answer =
        runTask(forward(engine.session, R"({"messages":[{"role":"user","content":"hi"}],"max_tokens":3})",
                        [&](const QString& content, const QString& reasoning) {
                            deltas.push_back({content, reasoning});
                        },
                        1, {}));
    EXPECT_EQ(answer.status, 200);
    // The fake sends one delta for each of the 3 tokens asked for, so separate deltas show that
    // the reply was passed on in pieces.
    EXPECT_EQ(deltas.size(), 3u);
    const Json body = Json::parse(answer.body.toStdString());
    EXPECT_EQ(body["object"], "chat.completion");
    // The engine was asked to stream, although the caller's body does not mention it and the
    // answer is a single completion object.
    EXPECT_EQ(engine.chats().back()["body"]["stream"], true);
}

}  // namespace
}  // namespace vorblen
