// Figures of the embeddings engine, model switching and the performance monitor's saves, each
// against a baseline of the same run: requests through `use` against bare POSTs to the same warm
// engine, a text switch against a bare stop and start, a burst of replies against its writes.
// Prints; asserts nothing about time.
#include <QElapsedTimer>
#include <QFile>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/core/async/when_all.h"
#include "app/core/http_client.h"
#include "app/engine/llama_server_process.h"
#include "app/host/embedding_controller.h"
#include "app/host/host_store.h"
#include "app/host/model_switch.h"
#include "app/host/perf_monitor.h"
#include "tests/support/engine_test_helpers.h"
#include "tests/support/host_harness.h"
#include "tests/support/real_engine.h"
#include "tests/support/serving_engines.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;
using test::runTask;

// The by-value shared pointer lives in the coroutine's frame, so the session outlasts the wait for
// the reply. The client is a local for the same reason: it must exist until the fetch ends. Both
// sides of the figure come through here, so each request on either side pays for its own client.
QCoro::Task<int> post(std::shared_ptr<const EngineSession> session) {
    HttpClient client;
    auto fetching = client.fetch(
        test::engineRequest(*session, QStringLiteral("/embeddings"), R"({"input":"a small test"})"), test::kReplyLimit);
    const HttpReply reply = co_await std::move(fetching);
    co_return reply.head.status;
}

QCoro::Task<int> throughUse(EmbeddingController* embeddings) {
    // A plain lambda, not a coroutine: it moves the session into shared ownership and hands back
    // the task of `post`. Nothing in that task refers to the lambda or its parameter, so both may
    // go while the request is still running.
    std::function<QCoro::Task<int>(EngineSession)> body = [](EngineSession session) {
        return post(std::make_shared<const EngineSession>(std::move(session)));
    };
    auto using_ = embeddings->use<int>(std::nullopt, std::move(body));
    co_return co_await std::move(using_);
}

// Milliseconds per request for `rounds` rounds of `width` requests at once.
template <typename Make>
double perRequest(int rounds, int width, Make make) {
    QElapsedTimer timer;
    timer.start();
    for (int round = 0; round < rounds; ++round) {
        std::vector<QCoro::Task<int>> batch;
        // A QCoro task starts running when it is created, so each request is under way before the
        // next one is made. whenAll then only gathers them, which is what puts `width` requests at
        // the engine together.
        for (int i = 0; i < width; ++i) batch.push_back(make());
        for (int status : runTask(whenAll(std::move(batch)), 600s)) EXPECT_EQ(status, 200) << "round " << round;
    }
    // The elapsed time is shared out over all requests, so this is cost per request and not the
    // latency of one. Four rounds of 16 that take 640 ms give 640 / 64 = 10 ms, though each reply
    // may have taken far longer. Both arguments must be above zero.
    return static_cast<double>(timer.nsecsElapsed()) / 1e6 / (rounds * width);
}

// The embeddings engine on one thread: the controller leaves the count to the engine, which takes
// every core and crawls where they are busy. Both sides of the figure ask this one engine.
class OneThreadEmbeddingServer : public OwnedModelServer {
public:
    QCoro::Task<EngineSession> start(int contextSize, QString executable, QString alias, QString modelPath,
                                     RuntimeTuning tuning, std::optional<QString> projectorPath) override {
        // `tuning` is this call's own copy, so pinning both counts here overrides whatever the
        // controller asked for without changing the controller's settings. The remaining overrides
        // pass straight through to the process.
        tuning.threads = 1;
        tuning.batchThreads = 1;
        return m_process.start(contextSize, std::move(executable), std::move(alias), std::move(modelPath),
                               std::move(tuning), std::move(projectorPath));
    }
    QCoro::Task<> stop() override { return m_process.stop(); }
    std::shared_ptr<ProcessExit> exited() const override { return m_process.exited(); }
    bool hasProcess() const override { return m_process.hasProcess(); }
    bool isStopping() const override { return m_process.isStopping(); }

private:
    LlamaServerProcess m_process;
};

LocalModel imported(test::HostHarness& harness, const QString& folder, const QString& name, const std::string& source) {
    const QString path = folder + QLatin1Char('/') + name + QStringLiteral(".gguf");
    // QFile::copy refuses to overwrite, so each name may be used once per folder.
    EXPECT_TRUE(QFile::copy(QString::fromStdString(source), path));
    const ImportResult result = runTask(harness.loaded().importModel(path));
    // std::get throws if the import ended in anything but Imported, so a refused model ends the
    // test here instead of yielding figures for no model.
    return std::get<Imported>(result).model;
}

TEST(EmbeddingBench, UseAgainstABarePost) {
    VORBLEN_NEED_REAL_ENGINE(engine);
    QTemporaryDir models;
    test::HostHarness harness;
    // Both overrides stand before the model is imported and before the first read of the embedding
    // controller, so the controller is built with the real executable and the one-thread server.
    harness.scope->overrideWithValue(engineExecutableProvider,
                                     std::make_shared<std::optional<QString>>(QString::fromStdString(engine.server)));
    harness.scope->overrideWithValue<OwnedModelServer>(embeddingServerProvider,
                                                       std::make_shared<OneThreadEmbeddingServer>());
    imported(harness, models.path(), QStringLiteral("embed"), engine.embeddingModel);
    EmbeddingController& embeddings = harness.scope->read(embeddingControllerProvider);
    std::shared_ptr<const EngineSession> session;
    // The body gives back the session it was lent, so the bare requests can address the same
    // engine after `use` has returned.
    std::function<QCoro::Task<EngineSession>(EngineSession)> keep =
        [](EngineSession warm) -> QCoro::Task<EngineSession> { co_return warm; };
    // This first call also carries the engine's start and model load, hence the long limit. Doing
    // it before any timing keeps that cost out of both figures.
    session = std::make_shared<const EngineSession>(
        runTask(embeddings.use<EngineSession>(std::nullopt, std::move(keep)), 120s));  // warm
    EmbeddingController* controller = &embeddings;
    for (int width : {1, 16}) {
        // A pass is 40 requests when they go one at a time (40 x 1) and 64 when 16 go together (4
        // x 16), so both widths average over a similar amount of work.
        const int rounds = width == 1 ? 40 : 4;
        // Alternating passes, the best of each: a busy machine's drift falls on both sides.
        double used = 0;
        double bare = 0;
        for (int pass = 0; pass < 3; ++pass) {
            const double usedNow = perRequest(rounds, width, [&] { return throughUse(controller); });
            const double bareNow = perRequest(rounds, width, [&] { return post(session); });
            // The first pass seeds the minimum. Starting from the initial 0 would make std::min
            // return 0 for good, and the ratio would be meaningless.
            used = pass == 0 ? usedNow : std::min(used, usedNow);
            bare = pass == 0 ? bareNow : std::min(bare, bareNow);
        }
        // The ratio is `use` over bare: 1.05 would mean that going through the controller adds
        // five percent to a request.
        std::printf("embeddings, %d at once: %.3f ms per request through use, %.3f ms bare; ratio %.3f\n", width, used,
                    bare, used / bare);
    }
    runTask(embeddings.stop());
}

TEST(SwitchBench, ATextSwitchAgainstABareRestart) {
    VORBLEN_NEED_REAL_ENGINE(engine);
    constexpr int kContext = 4096;
    QTemporaryDir models;
    test::HostHarness harness;
    const QString server = QString::fromStdString(engine.server);
    test::serveRealEngine(harness, engine);
    HostController& host = harness.loaded();
    // Both sides on one thread and the same context: the figure is the switch's own cost.
    const auto onOneThread = [&](const QString& name) {
        // `value()` throws when the import gave no model, so the figures are never taken with a
        // missing one.
        LocalModel model =
            test::importOnOneThread(host, engine.model, models.filePath(name + QStringLiteral(".gguf"))).value();
        // The options are changed in the local copy and then stored. The copy returned therefore
        // agrees with what the host holds, which matters because `switchModel` is later handed
        // this copy.
        model.load.contextSize = kContext;
        runTask(host.updateLoadOptions(model.id, model.load));
        return model;
    };
    const LocalModel a = onOneThread(QStringLiteral("a"));
    const LocalModel b = onOneThread(QStringLiteral("b"));
    ServingHost& serving = harness.scope->read(servingHostProvider);
    runTask(serving.selectModel(a.id));
    runTask(serving.startServing(), 120s);
    // The first switch must find a running engine with model a, or the loop below would time a
    // plain start. An assertion ends the test here if serving did not come up.
    ASSERT_EQ(serving.hostState().status, EngineStatus::running);

    constexpr int kRounds = 3;
    LlamaServerProcess bareProcess;
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < kRounds; ++i) {
        runTask(bareProcess.stop());
        // Uses the path of model a, the context of 4096 and the one-thread tuning, to match what
        // the switched models were stored with.
        runTask(bareProcess.start(kContext, server, a.id, a.path, test::oneThread()), 120s);
    }
    const double bare = static_cast<double>(timer.nsecsElapsed()) / 1e6 / kRounds;
    // Ends the bare engine before the switches are timed, so it does not hold memory or cores
    // beside them.
    runTask(bareProcess.stop());

    timer.start();
    for (int i = 0; i < kRounds; ++i) {
        // Model a is serving when the loop starts, so round 0 must pick b, round 1 a and round 2
        // b. With the order reversed, the first round would ask for the model that is already
        // running.
        const SwitchResult result = runTask(switchModel(*harness.scope, i % 2 ? a : b), 120s);
        EXPECT_EQ(result.status, 200);
    }
    const double switched = static_cast<double>(timer.nsecsElapsed()) / 1e6 / kRounds;
    std::printf("text switch with no answers running: %.1f ms, bare stop and start %.1f ms; ratio %.3f\n", switched,
                bare, switched / bare);
    runTask(host.stopServing());
}

TEST(PerfBench, ABurstOfRepliesAndItsWrites) {
    test::HostHarness harness;
    // The host is loaded before the monitor is first read. The explicit reference return type is
    // needed: a deduced one would try to return the monitor by value.
    PerfMonitor& perf = [&]() -> PerfMonitor& {
        harness.loaded();
        return harness.scope->read(perfMonitorProvider);
    }();
    ReplyTiming timing;
    timing.predictedN = 64;
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < 1000; ++i) {
        // The speed runs from 1 to 50 and starts over: i = 0 gives 1, i = 49 gives 50, i = 50
        // gives 1 again. It is never zero, and successive replies always differ.
        timing.predictedPerSecond = 1 + i % 50;
        // Eight names in rotation, model-0 to model-7, so a thousand replies keep updating the
        // same few models.
        perf.recordReply(QStringLiteral("model-%1").arg(i % 8), timing);
    }
    const double recorded = static_cast<double>(timer.nsecsElapsed()) / 1e6;
    runTask(perf.savedForTesting());
    // The timer has not been restarted since the burst began, so this figure includes the
    // recording time above and is not to be added to it.
    const double onDisk = static_cast<double>(timer.nsecsElapsed()) / 1e6;

    // The baseline: one save of the same map.
    HostStore store(harness.dir.path(), harness.cipher);
    timer.start();
    // Runs after the monitor's own saves have been awaited, so the two do not write at once. The
    // store is opened on the harness's folder and cipher.
    runTask(store.saveSpeeds(perf.state().modelSpeeds));
    const double oneSave = static_cast<double>(timer.nsecsElapsed()) / 1e6;
    std::printf(
        "1000 replies in a burst: %d writes; %.1f ms to record, %.1f ms until the last is on disk; "
        "one save alone %.1f ms (ratio %.2f)\n",
        perf.writesForTesting(), recorded, onDisk, oneSave, onDisk / oneSave);
}

}  // namespace
}  // namespace vorblen
