// The streamed chat forward of a long answer from the real engine against a plain streamed read of
// the same request by the same HTTP client, alternated in one run: time to the first content
// delta and tokens per second as ratios (medians), and the process's peak memory during one
// forward against its idle memory. Prints figures only.
#include <QElapsedTimer>
#include <QFile>
#include <algorithm>
#include <cstdio>
#include <vector>

#include <gtest/gtest.h>

#include "app/core/http_client.h"
#include "app/engine/llama_server_process.h"
#include "app/engine/stream_line_reader.h"
#include "app/host/device_chat_forward.h"
#include "tests/support/engine_test_helpers.h"
#include "tests/support/qt_loop.h"
#include "tests/support/real_engine.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// Even, so that each side goes first in four of the eight pairs.
constexpr int kRuns = 8;
// Both reads name the same slot, so the engine gets the same request from either side.
constexpr int kSlot = 1;
// Ignoring the end token makes the engine write on to the full 1024 tokens, and temperature 0
// takes chance out of the choice of tokens, so the runs have equal work.
const QString kChat =
    R"({"messages":[{"role":"user","content":"Tell a long story."}],"max_tokens":1024,"ignore_eos":true,"temperature":0})";

// A firstDeltaMs of 0 means that no content has arrived yet; both reads test it that way.
struct StreamRun {
    double firstDeltaMs = 0;
    double totalMs = 0;
    int tokens = 0;
    // The wait for the first token is part of the time: 1024 tokens in 2000 ms give 512 per
    // second.
    double tokensPerSecond() const { return tokens / (totalMs / 1000.0); }
};

// The body the forward sends for kChat, key for key.
QByteArray forwardedBody(const EngineSession& session) {
    // Must follow prepare() in the forward: when that sends something else, this copy has to
    // change too, or the two sides no longer measure the same request.
    Json body = Json::parse(kChat.toStdString());
    body["model"] = session.model.toStdString();
    body["id_slot"] = kSlot;
    body["stream"] = true;
    body["stream_options"] = {{"include_usage", true}};
    return QByteArray::fromStdString(body.dump());
}

// The baseline: it uses the same client and line reader as the forward but assembles no answer and
// decodes as little as it can.
QCoro::Task<StreamRun> plainRead(HttpClient* client, EngineSession session) {
    StreamRun run;
    StreamLineReader reader;
    QElapsedTimer clock;
    clock.start();
    HttpRequest request = test::engineRequest(session, QStringLiteral("/chat/completions"), forwardedBody(session));
    auto exchange = client->start(std::move(request));
    auto heading = exchange->head();
    co_await std::move(heading);
    // The sink captures locals by reference; they live in this coroutine's frame, which waits for
    // finished() below.
    exchange->setBodySink([&](QByteArray chunk) {
        for (const QString& line : reader.push(chunk)) {
            // The brace in the prefix skips "[DONE]" without parsing it; mid(6) below cuts "data:
            // " and keeps the brace.
            if (!line.startsWith(QLatin1String("data: {"))) continue;
            // Only the lines that matter are decoded: up to the first delta, and the usage.
            const bool usage = line.contains(QLatin1String("\"usage\""));
            if (run.firstDeltaMs > 0 && !usage) continue;
            const Json event = Json::parse(line.mid(6).toStdString(), nullptr, false);
            if (usage && event.contains("usage")) run.tokens = event["usage"].value("completion_tokens", 0);
            // Also leaves on the usage event when its choices list is empty.
            if (run.firstDeltaMs > 0 || !event.contains("choices") || event["choices"].empty()) continue;
            // value() returns a copy, which the const reference keeps alive to the end of the
            // block.
            const Json& delta = event["choices"][0].value("delta", Json::object());
            const auto content = delta.find("content");
            // An opening delta with only a role, or with null or empty content, does not stop the
            // clock.
            if (content != delta.end() && content->is_string() && !content->get_ref<const std::string&>().empty()) {
                run.firstDeltaMs = clock.nsecsElapsed() / 1e6;
            }
        }
    });
    auto ending = exchange->finished();
    co_await std::move(ending);
    run.totalMs = clock.nsecsElapsed() / 1e6;
    co_return run;
}

// Times the forward from outside, through its sink and its final answer. The sink is moved into
// the forward, so it shares the run and the clock instead of referring to locals.
QCoro::Task<StreamRun> forwarded(HttpClient* client, EngineSession session) {
    auto run = std::make_shared<StreamRun>();
    auto clock = std::make_shared<QElapsedTimer>();
    clock->start();
    StreamingForwardOptions options;
    options.client = client;
    ChatDeltaSink onDelta = [run, clock](const QString& content, const QString&) {
        // Reasoning text is left out, as plainRead also looks only at "content".
        if (run->firstDeltaMs == 0 && !content.isEmpty()) run->firstDeltaMs = clock->nsecsElapsed() / 1e6;
    };
    auto forwarding = forwardDeviceChatStreaming(session, kChat, std::move(onDelta), kSlot, std::move(options));
    const HostAnswer answer = co_await std::move(forwarding);
    // Taken before the answer is parsed here, so the forward's assembling of it counts and this
    // function's own decoding does not.
    run->totalMs = clock->nsecsElapsed() / 1e6;
    const Json body = Json::parse(answer.body.toStdString(), nullptr, false);
    if (body.is_object() && body.contains("usage")) run->tokens = body["usage"].value("completion_tokens", 0);
    if (answer.status != 200) std::printf("forward answered %d %s\n", answer.status, answer.body.toUtf8().constData());
    const StreamRun copy = *run;
    co_return copy;
}

// The field is given with its colon. From "VmRSS:   51200 kB" the name is cut, the rest trimmed
// and split at the space, which gives 51200. The result is 0 when the file cannot be opened or has
// no such field.
long statusKib(const char* field) {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(field)) return line.mid(qstrlen(field)).trimmed().split(' ').front().toLong();
    }
    return 0;
}

// Starts a new peak-memory window (the kernel's VmHWM reset).
void resetPeak() {
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    if (refs.open(QIODevice::WriteOnly)) refs.write("5");
}

// Takes a copy, so sorting leaves the caller's order alone; needs at least one value. For 4, 1, 3,
// 2 the middle pair is 2 and 3, which gives 2.5.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

TEST(DeviceChatForwardBench, StreamedForwardAgainstAPlainRead) {
    VORBLEN_NEED_REAL_ENGINE(engine);
    LlamaServerProcess process;
    const EngineSession session =
        test::runTask(process.start(4096, QString::fromStdString(engine.server), QStringLiteral("tiny"),
                                    QString::fromStdString(engine.model), test::oneThread()),
                      120s);
    // Shared by both sides. As the forward gets it from outside, it does not close the connection
    // at "[DONE]" but waits briefly for the end, so the next read can use it again.
    HttpClient client;
    test::runTask(plainRead(&client, session), 120s);  // warm both paths once
    test::runTask(forwarded(&client, session), 120s);

    // The two vectors ending in First hold times to the first delta, not which side ran first.
    std::vector<double> forwardRate, plainRate, forwardFirst, plainFirst;
    for (int i = 0; i < kRuns; ++i) {
        const bool forwardFirstInPair = i % 2 == 0;  // alternate, so neither always runs second
        StreamRun forward;
        if (forwardFirstInPair) forward = test::runTask(forwarded(&client, session), 120s);
        const StreamRun plain = test::runTask(plainRead(&client, session), 120s);
        if (!forwardFirstInPair) forward = test::runTask(forwarded(&client, session), 120s);
        // A shorter answer would make the rates of the two sides incomparable.
        EXPECT_EQ(forward.tokens, 1024);
        EXPECT_EQ(plain.tokens, 1024);
        std::printf("run %2d  forward %7.1f tok/s first delta %6.2f ms   plain %7.1f tok/s first delta %6.2f ms\n",
                    i + 1, forward.tokensPerSecond(), forward.firstDeltaMs, plain.tokensPerSecond(),
                    plain.firstDeltaMs);
        forwardRate.push_back(forward.tokensPerSecond());
        plainRate.push_back(plain.tokensPerSecond());
        forwardFirst.push_back(forward.firstDeltaMs);
        plainFirst.push_back(plain.firstDeltaMs);
    }

    // Read after the timed runs, so memory they have already claimed counts as idle and is not
    // charged to the forward.
    const long idleKib = statusKib("VmRSS:");
    resetPeak();
    test::runTask(forwarded(&client, session), 120s);
    const long forwardPeakKib = statusKib("VmHWM:");
    // A new window for the plain read; without it, its peak would include the forward's.
    resetPeak();
    test::runTask(plainRead(&client, session), 120s);
    const long plainPeakKib = statusKib("VmHWM:");

    std::printf("median  forward %7.1f tok/s first delta %6.2f ms   plain %7.1f tok/s first delta %6.2f ms\n",
                median(forwardRate), median(forwardFirst), median(plainRate), median(plainFirst));
    // These are ratios of medians, not medians of the ratios per pair. Above 1 the forward is
    // faster in the first figure but slower in the second.
    std::printf("chat-forward tokens/s ratio %.3f first-delta time ratio %.3f (forward / plain)\n",
                median(forwardRate) / median(plainRate), median(forwardFirst) / median(plainFirst));
    // With 50000 KiB idle and a peak of 51000 KiB this prints a ratio of 1.020 and +1000 KiB.
    std::printf(
        "chat-forward peak memory %ld KiB against idle %ld KiB: ratio %.3f (+%ld KiB); plain read peak %ld KiB\n",
        forwardPeakKib, idleKib, double(forwardPeakKib) / double(idleKib), forwardPeakKib - idleKib, plainPeakKib);
    std::fflush(stdout);
    test::runTask(process.stop());
}

}  // namespace
}  // namespace vorblen
