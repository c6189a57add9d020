// The host shell's monitor card, sampled every second, while the real engine answers a stream of
// replies to an `openai` client child, against the same shell with the engine stopped, in the same
// run: the main loop's longest stall over 60 one-second samples and the card's repaint time per
// published change.
// Prints "figure NAME VALUE" lines besides its summary.
#include <QElapsedTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/features/host/host_shell.h"
#include "app/features/host/monitor_card.h"
#include "app/host/perf_monitor.h"
#include "tests/support/async_process.h"
#include "tests/support/host_screens.h"
#include "tests/support/loop_stall_probe.h"
#include "tests/support/qt_loop.h"
#include "tests/support/real_engine.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;

constexpr int kSamples = 60;
constexpr std::chrono::milliseconds kInterval = 1s;
constexpr char kBenchKey[] = "vb-monitor-card-bench";

class MonitorCardBench : public test::HostScreensTest {
protected:
    MonitorCardBench() {
        harness.scope->overrideWithValue(perfIntervalProvider,
                                         std::make_shared<std::optional<std::chrono::milliseconds>>(kInterval));
    }

    struct Figures {
        double stallMs = 0;
        double repaintMs = 0;  // the middle of the card's repaints, one per published change
        int changes = 0;       // the samples, and while the engine answers the replies' speeds
    };

    // Watches the shell for kSamples sampling intervals.
    Figures watch(HostShell* shell) {
        auto* card = shell->findChild<MonitorCard*>(QStringLiteral("monitor-card"));
        EXPECT_NE(card, nullptr);
        Figures figures;
        if (!card) return figures;
        PerfMonitor& perf = harness.scope->read(perfMonitorProvider);
        std::vector<double> repaints;
        // After the card's own handler: the repaint shows what it has just rendered.
        const auto connection = QObject::connect(&perf, &PerfMonitor::changed, card, [&] {
            QElapsedTimer clock;
            clock.start();
            card->repaint();
            repaints.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
        });
        test::LoopStallProbe probe;
        test::spinFor(kSamples * kInterval);
        probe.stop();
        QObject::disconnect(connection);
        figures.stallMs = probe.longestMs();
        figures.changes = static_cast<int>(repaints.size());
        if (!repaints.empty()) {
            std::sort(repaints.begin(), repaints.end());
            figures.repaintMs = repaints[repaints.size() / 2];
        }
        return figures;
    }
};

TEST_F(MonitorCardBench, SixtySamplesWhileTheEngineAnswersAgainstItStopped) {
    VORBLEN_NEED_REAL_ENGINE(engine);
    useRealEngine(engine, QString::fromLatin1(kBenchKey));
    host();
    const Figures idle = watch(shell({1280, 800}));

    serveRealEngine(engine, QString::fromLatin1(kBenchKey));
    if (HasFatalFailure()) return;
    HostShell* busy = shell({1280, 800});
    nlohmann::json ops = nlohmann::json::array();
    const nlohmann::json stream{
        {"op", "stream"},
        {"body",
         {{"model", "tiny"},
          {"messages", nlohmann::json::array({{{"role", "user"}, {"content", "Tell a story."}}})},
          {"max_tokens", 32}}}};
    // More than the watch lasts: the child is ended after it.
    for (int i = 0; i < 20 * kSamples; ++i) ops.push_back(stream);
    const nlohmann::json input{{"baseUrl", "http://127.0.0.1:" + std::to_string(harness.apiPort) + "/v1"},
                               {"apiKey", kBenchKey},
                               {"ops", ops},
                               {"parallel", false}};
    const auto client =
        test::startPeer(QStringLiteral("openai_local_api_peer.mjs"), QByteArray::fromStdString(input.dump()));
    const Figures answering = watch(busy);
    client->kill();
    client->waitForFinished(5'000);
    const int replies = harness.scope->read(perfMonitorProvider).state().replies;

    EXPECT_GT(idle.changes, 0);
    EXPECT_GT(answering.changes, 0);
    EXPECT_GT(replies, 0);
    const double idleMs = std::max(idle.stallMs, 0.001);
    const double ratio = answering.stallMs / idleMs;
    std::printf("monitor stall ms %.2f idle ms %.2f ratio %.2f repaint ms %.3f\n", answering.stallMs, idle.stallMs,
                ratio, answering.repaintMs);
    std::printf("of which: %d replies, %d changes shown (%d with the engine stopped, repaint %.3f ms)\n", replies,
                answering.changes, idle.changes, idle.repaintMs);
    std::printf("figure monitor_stall_ratio %.3f\n", ratio);
    std::printf("figure monitor_repaint_ms %.3f\n", answering.repaintMs);
}

}  // namespace
}  // namespace vorblen
