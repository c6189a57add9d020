// The chat forwards against the real llama-server with the tiny random-weight model that
// scripts/engine builds, started as the host starts it. One engine serves the whole suite.
#include <QUrl>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "app/core/async/completer.h"
#include "app/core/errors.h"
#include "app/core/http_client.h"
#include "app/engine/llama_server_process.h"
#include "app/host/device_chat_forward.h"
#include "tests/support/engine_test_helpers.h"
#include "tests/support/qt_loop.h"
#include "tests/support/real_engine.h"
#include "tests/support/served_engine.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using test::runTask;
using test::spinUntil;

const QString kAlias = QStringLiteral("m-0123456789abcdef");
constexpr int kSlot = 2;

// The engine started as the host starts it, once for the suite.
struct StartedEngine {
    // Start errors are caught here and kept as text: session stays empty and failure says why. The
    // 120 s bound covers the whole start of a real server.
    explicit StartedEngine(const test::RealEngine& engine) {
        try {
            session = runTask(process.start(4096, QString::fromStdString(engine.server), kAlias,
                                            QString::fromStdString(engine.model), test::oneThread()),
                              120s);
        } catch (const std::exception& error) {
            failure = QStringLiteral("the engine did not start: ") + errorText(error);
        }
    }
    // An exception that leaves a destructor ends the whole program, so a failed stop is turned
    // into a test failure. It runs after a failed start too, since the constructor does not throw
    // for std::exception.
    ~StartedEngine() {
        try {
            runTask(process.stop());
        } catch (const std::exception& error) {
            ADD_FAILURE() << "the engine did not stop: " << errorText(error).toStdString();
        }
    }

    // Declared first, so the process outlives the session that describes it.
    LlamaServerProcess process;
    std::optional<EngineSession> session;
    QString failure;
};

class DeviceChatForwardRealEngine : public test::RealEngineSuite<StartedEngine> {
protected:
    // Precondition: the start succeeded. Dereferencing the empty optional left by a failed start
    // is undefined behaviour.
    static const EngineSession& session() { return *s_served->session; }
};

// Parsing does not throw: bad text gives a discarded value whose is_object() is false. Callers
// therefore assert is_object() before they index the result, and print the raw body where it
// helps.
Json parsed(const QString& text) {
    return Json::parse(text.toStdString(), nullptr, false);
}

TEST_F(DeviceChatForwardRealEngine, WholeAndStreamedChatsAnswer) {
    const QString chat =
        R"({"messages":[{"role":"user","content":"Say hello."}],"max_tokens":12,"vorblen_rid":"00112233445566778899"})";

    std::vector<ReplyTiming> timings;
    // The host limit of 8192 lies above the 12 tokens the body asks for, so the smaller request
    // value decides the length.
    const HostAnswer whole =
        runTask(forwardDeviceChat(
                    session(), chat, 8192, [&](const ReplyTiming& timing) { timings.push_back(timing); }, kSlot),
                60s);
    EXPECT_EQ(whole.status, 200) << whole.body.toStdString();
    const Json answer = parsed(whole.body);
    ASSERT_TRUE(answer.is_object()) << whole.body.toStdString();
    EXPECT_EQ(answer["model"], kAlias.toStdString());
    EXPECT_TRUE(answer["choices"][0]["message"]["content"].is_string());
    // An assertion, because front() on an empty vector is undefined.
    ASSERT_EQ(timings.size(), 1u);
    EXPECT_GT(timings.front().predictedN, 0);

    // Emptied so that the count of one below belongs to the streamed forward alone.
    timings.clear();
    QString deltas;
    StreamingForwardOptions options;
    options.onTimings = [&](const ReplyTiming& timing) { timings.push_back(timing); };
    const HostAnswer streamed = runTask(
        forwardDeviceChatStreaming(
            session(), chat, [&](const QString& content, const QString&) { deltas += content; }, kSlot, options),
        60s);
    EXPECT_EQ(streamed.status, 200) << streamed.body.toStdString();
    const Json completion = parsed(streamed.body);
    ASSERT_TRUE(completion.is_object()) << streamed.body.toStdString();
    EXPECT_EQ(completion["object"], "chat.completion");
    EXPECT_EQ(completion["model"], kAlias.toStdString());
    EXPECT_TRUE(completion["id"].is_string());
    EXPECT_TRUE(completion["created"].is_number());
    // The pieces given to the sink, joined in order, must equal the content of the assembled
    // answer: nothing lost, repeated or reordered.
    EXPECT_EQ(QString::fromStdString(completion["choices"][0]["message"]["content"]), deltas);
    EXPECT_FALSE(deltas.isEmpty());
    EXPECT_TRUE(completion["choices"][0]["finish_reason"].is_string());
    EXPECT_TRUE(completion["usage"].is_object()) << streamed.body.toStdString();
    EXPECT_TRUE(completion["timings"].is_object()) << streamed.body.toStdString();
    ASSERT_EQ(timings.size(), 1u) << "the timings reach the sink exactly once";
    // Reading the timings back from the body must give the value the sink received, so both come
    // from the same figures.
    EXPECT_EQ(timings.front(), ReplyTiming::fromJson(completion["timings"]));
}

// Whether the engine reports the slot busy, asked while the forward runs.
QCoro::Task<bool> slotBusy(EngineSession session, int slot) {
    auto asking = test::engineSlot(std::move(session), slot);
    const Json entry = co_await std::move(asking);
    // The object check must come first: value() throws on JSON that is not an object. An unusable
    // reply counts as not busy.
    co_return entry.is_object() && entry.value("is_processing", false);
}

// The forward, then a signal that it ended (when no delta came first).
QCoro::Task<HostAnswer> forwardCounting(EngineSession session, QString body, int* count, Completer<void> ended) {
    // Named first: GCC 12 frees a capturing lambda inside a co_await statement twice (see
    // app/core/async/completer.h).
    ChatDeltaSink onDelta = [count, ended](const QString&, const QString&) mutable {
        // Counted before the signal, so whoever wakes on it already sees at least 1.
        ++*count;
        ended.complete();
    };
    auto forwarding = forwardDeviceChatStreaming(std::move(session), std::move(body), std::move(onDelta), kSlot);
    const HostAnswer answer = co_await std::move(forwarding);
    // Without this, a refused chat, which brings no delta, would leave lookAtFirstDelta waiting
    // until its timeout. After deltas it is one more completion of the same signal, which changes
    // nothing for the waiter.
    ended.complete();
    co_return answer;
}

struct EarlyLook {
    int deltasSeen = 0;
    bool engineBusy = false;
    HostAnswer answer;
};

// A QCoro task starts running when it is called, so the forward is already under way when this
// waits for the signal. The session is copied into it because the slot query needs it again.
QCoro::Task<EarlyLook> lookAtFirstDelta(EngineSession session, QString body, int* count) {
    Completer<void> first;
    auto forwarding = forwardCounting(session, std::move(body), count, first);
    auto waiting = first.future();
    co_await std::move(waiting);
    EarlyLook look;
    // Read before the next co_await, since the count goes on growing while the event loop runs.
    look.deltasSeen = *count;
    // Asked while the forward still reads the answer.
    auto asking = slotBusy(session, kSlot);
    look.engineBusy = co_await std::move(asking);
    // Awaited before returning, so nothing writes through count after the caller has its result.
    look.answer = co_await std::move(forwarding);
    co_return look;
}

// A long reply makes the timing visible: with ignore_eos the engine cannot stop early, so 1500
// tokens leave it time to be asked about its slot while it still generates.
TEST_F(DeviceChatForwardRealEngine, FirstDeltaArrivesWhileTheEngineStillGenerates) {
    const QString chat =
        R"({"messages":[{"role":"user","content":"Count."}],"max_tokens":1500,"ignore_eos":true,"temperature":0})";
    int deltaCount = 0;
    const EarlyLook look = runTask(lookAtFirstDelta(session(), chat, &deltaCount), 120s);
    EXPECT_GE(look.deltasSeen, 1);
    EXPECT_TRUE(look.engineBusy) << "the first delta came only after the engine had finished";
    EXPECT_EQ(look.answer.status, 200);
    const Json completion = parsed(look.answer.body);
    ASSERT_TRUE(completion.is_object());
    EXPECT_EQ(completion["usage"]["completion_tokens"], 1500);
    // A loose floor, as one delta need not stand for one token.
    EXPECT_GT(deltaCount, 100);
}

TEST_F(DeviceChatForwardRealEngine, EnginesOwnRefusalPassesUnchanged) {
    // What the engine says to the rewritten body itself, asked directly.
    HttpClient client;
    // The body the forward should produce from a request without messages: model, slot and stream
    // set, and vorblen_rid gone.
    const Json rewritten{{"model", kAlias.toStdString()}, {"id_slot", kSlot}, {"stream", false}};
    const HttpReply direct = runTask(client.fetch(test::engineRequest(session(), QStringLiteral("/chat/completions"),
                                                                      QByteArray::fromStdString(rewritten.dump())),
                                                  test::kReplyLimit));
    // If the engine accepted this body, the comparisons below would not be about a refusal at all.
    ASSERT_EQ(direct.head.status, 400);
    const HostAnswer expected{400, QString::fromUtf8(direct.body)};

    // Limit 0 adds no max_tokens, so the engine gets the same fields as in the direct request.
    EXPECT_EQ(runTask(forwardDeviceChat(session(), R"({"vorblen_rid":"00112233445566778899"})", 0, {}, kSlot)),
              expected);
    Json streamedBody = rewritten;
    streamedBody["stream"] = true;
    const HttpReply directStreamed =
        runTask(client.fetch(test::engineRequest(session(), QStringLiteral("/chat/completions"),
                                                 QByteArray::fromStdString(streamedBody.dump())),
                             test::kReplyLimit));
    // The streamed forward also asks for usage through stream_options, which the direct body
    // lacks; the refusal must read the same all the same.
    const HostAnswer streamed = runTask(forwardDeviceChatStreaming(session(), QStringLiteral("{}"), {}, kSlot));
    EXPECT_EQ(streamed, (HostAnswer{directStreamed.head.status, QString::fromUtf8(directStreamed.body)}));
    // The comparison above would accept any shared status, so the 400 is pinned on its own.
    EXPECT_EQ(streamed.status, 400);
}

}  // namespace
}  // namespace vorblen
