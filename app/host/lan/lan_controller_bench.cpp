// A long streamed device chat over the real link (device, QUIC, the LAN controller, the gate and
// the forward) against the streamed forward alone to the same real engine, alternated in one run:
// time to the first text and characters per second as ratios (medians), and partials per second
// over the link. The host hands its text to the host server every 250 ms, and the host server
// writes at most one partial a second, the first a second after the chat came in: so the figures
// also show the first text over the link beyond that second, and the spacing of the partials.
// Prints figures only.
#include <QElapsedTimer>
#include <algorithm>
#include <cstdio>
#include <vector>

#include <gtest/gtest.h>

#include "app/core/async/detach.h"
#include "app/host/device_chat_forward.h"
#include "tests/support/lan_test_fixture.h"
#include "tests/support/real_engine.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;
using test::runTask;
using Json = nlohmann::ordered_json;

constexpr int kLanRuns = 5;
const QString kLanChat =
    R"({"messages":[{"role":"user","content":"Tell a long story."}],"max_tokens":3500,"ignore_eos":true,"temperature":0})";

// The host server's partial period.
constexpr double kPartialPeriodMs = 1000;

struct ChatRun {
    double firstTextMs = 0;
    double totalMs = 0;
    qsizetype characters = 0;
    int partials = 0;
    std::vector<double> partialGapsMs;  // between one partial's arrival and the next
    double charactersPerSecond() const { return characters / (totalMs / 1000.0); }
    double partialsPerSecond() const { return partials / (totalMs / 1000.0); }
};

double lanMedian(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

QCoro::Task<ChatRun> forwardAlone(EngineSession session) {
    ChatRun run;
    QElapsedTimer clock;
    clock.start();
    ChatDeltaSink onDelta = [&run, &clock](const QString& content, const QString& reasoning) {
        if (run.firstTextMs == 0 && !(content.isEmpty() && reasoning.isEmpty()))
            run.firstTextMs = clock.nsecsElapsed() / 1e6;
    };
    auto forwarding = forwardDeviceChatStreaming(session, kLanChat, std::move(onDelta), 1);
    const HostAnswer answer = co_await std::move(forwarding);
    run.totalMs = clock.nsecsElapsed() / 1e6;
    const Json reply = Json::parse(answer.body.toStdString(), nullptr, false);
    run.characters = QString::fromStdString(reply["choices"][0]["message"]["content"].get<std::string>()).size();
    co_return run;
}

QCoro::Task<ChatRun> overTheLink(std::shared_ptr<DeviceConnection> connection) {
    ChatRun run;
    QElapsedTimer clock;
    clock.start();
    Stream<ChatChunk> chunks = connection->chatStream(kLanChat.toStdString(), true);
    std::string final;
    double lastPartialMs = 0;
    while (true) {
        auto next = chunks.next();
        std::optional<ChatChunk> chunk = co_await std::move(next);
        if (!chunk) break;
        if (chunk->done) {
            final = chunk->text;
            if (run.firstTextMs == 0) run.firstTextMs = clock.nsecsElapsed() / 1e6;  // it all came at once
            continue;
        }
        if (chunk->queued) continue;
        const double now = clock.nsecsElapsed() / 1e6;
        if (run.firstTextMs == 0) run.firstTextMs = now;
        if (run.partials > 0) run.partialGapsMs.push_back(now - lastPartialMs);
        lastPartialMs = now;
        ++run.partials;
    }
    run.totalMs = clock.nsecsElapsed() / 1e6;
    const Json reply = Json::parse(final, nullptr, false);
    run.characters = QString::fromStdString(reply["choices"][0]["message"]["content"].get<std::string>()).size();
    co_return run;
}

class LanBench : public test::LanTest {};

TEST_F(LanBench, AStreamedDeviceChatOverTheLinkAgainstTheForwardAlone) {
    VORBLEN_NEED_REAL_ENGINE(engine);
    LlamaServerProcess process;
    session = runTask(process.start(4096, QString::fromStdString(engine.server), QStringLiteral("m-0123456789abcdef"),
                                    QString::fromStdString(engine.model), test::oneThread()),
                      120s);
    const test::TestDevice device;
    storeDevices({paired(device, 1)});
    startLan();
    auto connection = connect(device);

    runTask(forwardAlone(*session));  // warm the engine's cache alike for both
    std::vector<double> firstRatios, beyondPeriodRatios, speedRatios, partialRates, gaps;
    for (int i = 0; i < kLanRuns; ++i) {
        const ChatRun alone = runTask(forwardAlone(*session));
        const ChatRun linked = runTask(overTheLink(connection));
        firstRatios.push_back(linked.firstTextMs / alone.firstTextMs);
        beyondPeriodRatios.push_back((linked.firstTextMs - kPartialPeriodMs) / alone.firstTextMs);
        gaps.insert(gaps.end(), linked.partialGapsMs.begin(), linked.partialGapsMs.end());
        speedRatios.push_back(linked.charactersPerSecond() / alone.charactersPerSecond());
        partialRates.push_back(linked.partialsPerSecond());
        std::printf(
            "run %d: first text %.1f ms alone, %.1f ms linked; %lld chars in %.0f ms alone, %lld in %.0f ms "
            "linked; %d partials\n",
            i, alone.firstTextMs, linked.firstTextMs, static_cast<long long>(alone.characters), alone.totalMs,
            static_cast<long long>(linked.characters), linked.totalMs, linked.partials);
    }
    std::printf("first text, linked / alone (median): %.2f\n", lanMedian(firstRatios));
    std::printf("first text beyond the host server's first second, linked / alone (median): %.2f\n",
                lanMedian(beyondPeriodRatios));
    std::printf("characters per second, linked / alone (median): %.2f\n", lanMedian(speedRatios));
    std::printf("partials per second over the link (median, 1 at most): %.2f\n", lanMedian(partialRates));
    if (!gaps.empty()) {
        std::printf("spacing of the partials, against the host server's period (median): %.2f\n",
                    lanMedian(gaps) / kPartialPeriodMs);
    }
    runTask(connection->close());
    runTask(lan().setEnabled(false));
    runTask(process.stop());
}

}  // namespace
}  // namespace vorblen
