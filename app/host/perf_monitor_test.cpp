// The performance monitor over the real host controller, gate and store (sealed by the fake
// cipher), with a sampler that tells what the test says; the controller serves the fake engine on
// a fake graphics device.
#include "app/host/perf_monitor.h"

#include <QDir>
#include <QFile>
#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/host/generation_gate.h"
#include "app/host/host_store.h"
#include "app/host/lan/online_devices.h"
#include "app/host/perf_sampling.h"
#include "app/host/reply_timing_bus.h"
#include "tests/support/fake_llama_server.h"
#include "tests/support/host_harness.h"
#include "tests/support/serving_engines.h"

namespace vorblen {
namespace {

using test::runTask;
using test::spinFor;
using test::spinUntil;

// 2^30 bytes, as ResourceUse counts in bytes.
constexpr int64_t kMonitorGiB = 1'073'741'824;
// Must match the name in the fake engine's device line below, since the host takes its device
// label from there.
const QString kDeviceName = QStringLiteral("NVIDIA GeForce RTX 4070");

// Hands back whatever the test last put into its fields and notes each call. With failing set it
// throws instead of returning none, so the monitor has to turn an exception into a missing figure.
class ScriptedSampler : public ResourceSampler {
public:
    std::optional<ResourceUse> memory() override {
        // Counted before the throw, so failed reads show up in the count too.
        ++memoryReads;
        if (failing) throw std::runtime_error("no meminfo");
        return ram;
    }
    std::optional<ResourceUse> gpuMemory(const QString& label) override {
        // Noted before the throw as well; an empty list proves that no device was asked for.
        labels.push_back(label);
        if (failing) throw std::runtime_error("no driver");
        return vram;
    }
    void dispose() override {}

    // The default shares are 12 / 16 = 0.75 and, below, 7 / 8 = 0.875, both under the tight mark
    // of 0.9.
    std::optional<ResourceUse> ram = ResourceUse{12 * kMonitorGiB, 16 * kMonitorGiB};
    std::optional<ResourceUse> vram = ResourceUse{7 * kMonitorGiB, 8 * kMonitorGiB};
    bool failing = false;
    int memoryReads = 0;
    std::vector<QString> labels;
};

// Builds a timing in which the speed is the one thing that differs from test to test.
ReplyTiming timing(double perSecond) {
    ReplyTiming reply;
    reply.predictedPerSecond = perSecond;
    reply.predictedN = 64;
    return reply;
}

// Sets up a library of two models on disk and a scripted sampler before the controller or the
// monitor is built. Both are built lazily by the accessors below, so a test can still change files
// or overrides first. The sampler is shared with the scope, which lets a test alter its figures
// while the monitor uses it.
class PerfMonitorTest : public ::testing::Test {
protected:
    PerfMonitorTest() {
        // Has to come before the monitor is first read, since the monitor takes its sampler from
        // the scope and holds on to it.
        harness.scope->overrideWithValue<ResourceSampler>(resourceSamplerProvider, sampler);
        test::serveFakeEngine(harness, engine);
        const LocalModel first = test::fakeEngineModel(QDir(harness.dir.path()).filePath(QStringLiteral("a.gguf")));
        const LocalModel second = test::fakeEngineModel(QDir(harness.dir.path()).filePath(QStringLiteral("b.gguf")));
        model = first.id;
        other = second.id;
        HostStore store(harness.dir.path(), harness.cipher);
        // Written through a store of its own on the same directory and cipher, so that the
        // controller finds both models when it loads.
        runTask(store.saveModels({first, second}));
    }
    ~PerfMonitorTest() override {
        // The check keeps a test that had no use for the controller from building one just to stop
        // it. Serving ends here, while the engine and harness members are still alive.
        if (harness.scope->isBuilt(hostControllerProvider)) runTask(host().stopServing());
    }

    // Loads the library before building the monitor, because a reply's model name is matched
    // against the library's ids.
    PerfMonitor& monitor() {
        harness.loaded();
        return harness.scope->read(perfMonitorProvider);
    }
    HostController& host() { return harness.controller(); }
    GenerationGate& gate() { return harness.scope->read(generationGateProvider); }
    // A real start: the gate hears of the engine before the state says running.
    void start(const QString& id) {
        runTask(host().selectModel(id));
        runTask(host().startServing());
        // A failed ASSERT leaves this helper but not the calling test, which would run on with the
        // engine not serving.
        ASSERT_EQ(host().state().status, EngineStatus::running);
    }
    void stop() { runTask(host().stopServing()); }

    test::HostHarness harness;
    // Lists one discrete device of a known maker: serving chooses it without a speed test.
    test::FakeLlamaServer engine{nlohmann::json{
        {"listDevices", {"  Vulkan0: NVIDIA GeForce RTX 4070 (12288 MiB, 11000 MiB free)"}}, {"uma", {{"0", 0}}}}};
    std::shared_ptr<ScriptedSampler> sampler = std::make_shared<ScriptedSampler>();
    QString model;  // ids of the two library entries
    QString other;
};

TEST_F(PerfMonitorTest, SpeedsAreSmoothedAndTheLast24Kept) {
    PerfMonitor& perf = monitor();
    start(model);
    perf.recordReply(model, timing(10));
    perf.recordReply(model, timing(20));
    // The first speed stands as it is and the second is blended in: 10 * 0.8 + 20 * 0.2 = 12.
    EXPECT_DOUBLE_EQ(perf.state().modelSpeeds.at(model), 12);
    EXPECT_EQ(perf.state().recent, (std::vector<double>{10, 20}));
    EXPECT_EQ(perf.state().lastSpeed(), 20);

    // Starting at 3 makes each speed equal to its reply's number. After 30 replies the oldest six
    // have dropped out, so the 24 kept run from 7 to 30.
    for (int i = 3; i <= 30; ++i) perf.recordReply(model, timing(i));
    EXPECT_EQ(perf.state().replies, 30);
    ASSERT_EQ(perf.state().recent.size(), 24u);
    EXPECT_EQ(perf.state().recent.front(), 7);
    EXPECT_EQ(perf.state().recent.back(), 30);
    ASSERT_TRUE(perf.state().since);

    stop();
    // Stopping clears the start time alone; the count and the speeds are reset by the next start.
    EXPECT_EQ(perf.state().since, std::nullopt);
    EXPECT_EQ(perf.state().replies, 30);  // the last period stays on show until the next
    start(model);
    EXPECT_TRUE(perf.state().recent.empty());
    EXPECT_EQ(perf.state().replies, 0);
    EXPECT_TRUE(perf.state().since);
    EXPECT_EQ(perf.state().lastSpeed(), std::nullopt);
    EXPECT_FALSE(perf.state().modelSpeeds.empty());  // speeds outlive the period
    runTask(perf.savedForTesting());
}

TEST_F(PerfMonitorTest, ARepliesNameThatIsNoLibraryIdCountsForTheServedModel) {
    PerfMonitor& perf = monitor();
    start(model);
    // An external endpoint names its model its own way.
    perf.recordReply(QStringLiteral("llama3.1:8b"), timing(10));
    // The foreign name must not get an entry of its own, or the speed would be lost to the model's
    // next start.
    EXPECT_EQ(perf.state().modelSpeeds.count(QStringLiteral("llama3.1:8b")), 0u);
    // Nothing was remembered for this model, so its first speed is taken unsmoothed.
    EXPECT_DOUBLE_EQ(perf.state().modelSpeeds.at(model), 10);
    perf.recordReply(other, timing(30));  // a library id stays its own
    EXPECT_DOUBLE_EQ(perf.state().modelSpeeds.at(other), 30);
    runTask(perf.savedForTesting());
}

TEST_F(PerfMonitorTest, ARememberedSpeedSeedsTheGateOnTheFirstStartOnly) {
    {
        HostStore store(harness.dir.path(), harness.cipher);
        // Has to be on disk before the monitor is built, because the monitor loads the file when
        // it opens.
        runTask(store.saveSpeeds({{model, 30.0}}));
    }
    PerfMonitor& perf = monitor();
    // The file is read by a coroutine, so the map arrives after the constructor has returned.
    // Starting before that would leave the gate without its seed.
    ASSERT_TRUE(spinUntil([&] { return perf.state().modelSpeeds.count(model) == 1; }));
    // Loading the speeds does not touch the gate; the hand-over waits for a model to start
    // serving.
    EXPECT_EQ(gate().speed(), std::nullopt);

    start(model);
    EXPECT_EQ(gate().speed(), 30.0);
    EXPECT_EQ(gate().autoLimit(), 6);  // floor((30 / 5) ^ 2.5) = 88, clamped

    perf.recordReply(model, timing(10));  // the remembered speed becomes 26
    stop();
    start(model);
    // The reply went to the monitor directly and not to the gate. A value of 26 here would mean
    // that the restart had replaced the gate's own sample with the remembered speed.
    EXPECT_EQ(gate().speed(), 30.0);  // the gate kept its sample of the same model

    stop();
    start(other);  // nothing remembered: another model clears the gate's samples
    EXPECT_EQ(gate().speed(), std::nullopt);
    runTask(perf.savedForTesting());
}

// Works on bare PerfState values, without the host or the monitor. The highest share wins and a
// tie goes to graphics memory, while tight() is judged for each resource by itself, so the
// tightest one need not be tight.
TEST_F(PerfMonitorTest, TheTightestResource) {
    struct Case {
        const char* name;
        std::optional<ResourceUse> vram;
        std::optional<ResourceUse> ram;
        std::optional<ResourceKind> tightest;
        bool vramTight;
        bool ramTight;
    };
    // In the second row 15 * GiB is computed before the halving, which gives exactly 7.5 GiB and a
    // share of 0.9375; 15 / 2 on its own would round down to 7. In the row without a total, both
    // shares are 0, so the tie rule picks graphics memory.
    const Case cases[] = {
        {"vram fuller", ResourceUse{7 * kMonitorGiB, 8 * kMonitorGiB}, ResourceUse{12 * kMonitorGiB, 16 * kMonitorGiB},
         ResourceKind::vram, false, false},
        {"vram at 0.9375", ResourceUse{15 * kMonitorGiB / 2, 8 * kMonitorGiB},
         ResourceUse{12 * kMonitorGiB, 16 * kMonitorGiB}, ResourceKind::vram, true, false},
        {"ram fuller", ResourceUse{1 * kMonitorGiB, 8 * kMonitorGiB}, ResourceUse{15 * kMonitorGiB, 16 * kMonitorGiB},
         ResourceKind::ram, false, true},
        {"a tie is vram", ResourceUse{4 * kMonitorGiB, 8 * kMonitorGiB}, ResourceUse{8 * kMonitorGiB, 16 * kMonitorGiB},
         ResourceKind::vram, false, false},
        {"vram only", ResourceUse{1, 8 * kMonitorGiB}, std::nullopt, ResourceKind::vram, false, false},
        {"ram only", std::nullopt, ResourceUse{16 * kMonitorGiB, 16 * kMonitorGiB}, ResourceKind::ram, false, true},
        {"no total is empty, not tight", ResourceUse{5, 0}, ResourceUse{0, 16 * kMonitorGiB}, ResourceKind::vram, false,
         false},
        {"nothing", std::nullopt, std::nullopt, std::nullopt, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PerfState state;
        state.vram = c.vram;
        state.ram = c.ram;
        const auto tightest = state.tightest();
        // Compares the kind alone, with none standing for a state that has neither figure.
        EXPECT_EQ(tightest ? std::optional(tightest->first) : std::nullopt, c.tightest);
        // Where a row has no figure, its tight flag is just a filler and is not checked.
        if (c.vram) {
            EXPECT_EQ(c.vram->tight(), c.vramTight);
        }
        if (c.ram) {
            EXPECT_EQ(c.ram->tight(), c.ramTight);
        }
    }
}

TEST_F(PerfMonitorTest, ABurstOfRepliesLeavesTheNewestMapOnDisk) {
    PerfMonitor& perf = monitor();
    // The event loop does not run between these calls, so the replies pile up behind a save that
    // has yet to finish. Speeds run from 1 to 37 and the models take turns.
    for (int i = 0; i < 1000; ++i) perf.recordReply(i % 2 ? model : other, timing(1 + i % 37));
    runTask(perf.savedForTesting());
    // A bound and not an exact number, since how many replies one write covers depends on timing.
    EXPECT_LT(perf.writesForTesting(), 10);
    HostStore fresh(harness.dir.path(), harness.cipher);
    // A fresh store reads the file and not the monitor's memory. The maps are compared exactly, so
    // the speeds must survive the trip to disk without rounding.
    EXPECT_EQ(runTask(fresh.loadSpeeds()), perf.state().modelSpeeds);
}

TEST_F(PerfMonitorTest, AFailedSaveIsLoggedAndTheNextOneGoesOn) {
    PerfMonitor& perf = monitor();
    perf.recordReply(model, timing(10));
    // Waiting after each reply keeps the three saves apart; otherwise the failing one could be
    // merged into a good one.
    runTask(perf.savedForTesting());
    harness.cipher->setKeyFailing(true);
    perf.recordReply(model, timing(20));
    // This wait also ends when the save fails, so it does not hang here.
    runTask(perf.savedForTesting());
    harness.cipher->setKeyFailing(false);
    perf.recordReply(other, timing(5));
    runTask(perf.savedForTesting());
    HostStore fresh(harness.dir.path(), harness.cipher);
    // The 12 (10 * 0.8 + 20 * 0.2) was recorded while saving failed. It reaches the disk with the
    // next save because each save writes the whole map.
    const std::map<QString, double> expected{{model, 12.0}, {other, 5.0}};
    EXPECT_EQ(runTask(fresh.loadSpeeds()), expected);
}

TEST_F(PerfMonitorTest, TheBusReachesTheMonitorUntilItIsDisposed) {
    // Holds a share of the bus, so it can still be called after the scope is disposed.
    auto bus = harness.scope->shared(replyTimingBusProvider);
    PerfMonitor& perf = monitor();
    bus->add(model, timing(42));
    EXPECT_EQ(perf.state().recent, (std::vector<double>{42}));
    runTask(perf.savedForTesting());
    // Ends the monitor, so perf must not be used below this line.
    harness.scope->dispose();
    EXPECT_FALSE(bus->hasListener());
    bus->add(model, timing(43));  // nobody listens: dropped
}

TEST_F(PerfMonitorTest, SamplingFigures) {
    PerfMonitor& perf = monitor();
    perf.sample();  // not serving: no device to watch
    EXPECT_EQ(perf.state().ram, (ResourceUse{12 * kMonitorGiB, 16 * kMonitorGiB}));
    EXPECT_EQ(perf.state().vram, std::nullopt);
    // The sampler was not even asked, which is more than a missing figure would show.
    EXPECT_TRUE(sampler->labels.empty());
    EXPECT_TRUE(perf.state().online.isEmpty());
    EXPECT_FALSE(harness.scope->isBuilt(onlineDevicesProvider));  // sampling never makes it

    start(model);
    ASSERT_EQ(host().state().deviceLabel, kDeviceName);
    perf.sample();
    EXPECT_EQ(perf.state().vram, (ResourceUse{7 * kMonitorGiB, 8 * kMonitorGiB}));
    // One label after one sample: the start itself did not read the device's memory.
    EXPECT_EQ(sampler->labels, (std::vector<QString>{kDeviceName}));

    sampler->failing = true;
    perf.sample();
    // The earlier figures are dropped and not kept on show as if they were current.
    EXPECT_EQ(perf.state().vram, std::nullopt);
    EXPECT_EQ(perf.state().ram, std::nullopt);

    sampler->failing = false;
    const QString key(64, QLatin1Char('a'));
    // This read builds the holder of online devices, so from now on a sample finds one to read.
    harness.scope->read(onlineDevicesProvider).set({{key, 2}});
    perf.sample();
    EXPECT_EQ(perf.state().online.value(key), 2);
    // The sample just taken brought the device's figure back, so the none below is the work of the
    // stop.
    stop();
    EXPECT_EQ(perf.state().vram, std::nullopt);  // a serving stop forgets the device's figure
}

TEST_F(PerfMonitorTest, TheSystemSamplerReadsThisMachine) {
    SystemResourceSampler system;
    const auto ram = system.memory();
    ASSERT_TRUE(ram);
    EXPECT_GT(ram->total, 0);
    EXPECT_GT(ram->used, 0);
    EXPECT_LT(ram->used, ram->total);
    // No graphics device of that name here: no reader, and none for the figure.
    EXPECT_EQ(system.gpuMemory(QStringLiteral("No Such Device 9000")), std::nullopt);
    // Asked again because the sampler remembers the label that failed to open; the repeated
    // request must give none as well.
    EXPECT_EQ(system.gpuMemory(QStringLiteral("No Such Device 9000")), std::nullopt);
    system.dispose();
}

// Adds a lifecycle source driven by hand and a long interval. Both are set before a test creates
// its PerfSampling, whose constructor reads them.
class PerfSamplingTest : public PerfMonitorTest {
protected:
    PerfSamplingTest() {
        harness.scope->overrideWithValue<AppStateSource>(appStateSourceProvider, source);
        // Far longer than a test: every sample seen here comes from a state change or the start.
        harness.scope->overrideWithValue(
            perfIntervalProvider, std::make_shared<std::optional<std::chrono::milliseconds>>(std::chrono::hours(1)));
    }
    std::shared_ptr<ManualAppStateSource> source = std::make_shared<ManualAppStateSource>();
};

TEST_F(PerfSamplingTest, StopsWhenHiddenOrPausedAndSamplesAtOnceOnResume) {
    monitor();
    auto sampling = std::make_unique<PerfSampling>(*harness.scope);
    // The first sample is queued on the event loop, which has not run yet.
    EXPECT_EQ(sampler->memoryReads, 0);
    ASSERT_TRUE(spinUntil([&] { return sampler->memoryReads == 1; }));  // once the loop runs
    EXPECT_TRUE(sampling->timerActiveForTesting());

    struct Step {
        const char* name;
        AppLifecycle state;
        int reads;
        bool timer;
    };
    // The steps build on one another: reads is the running total, and whether a step samples
    // depends on the timer state that the step before it left.
    const Step steps[] = {
        {"hidden", AppLifecycle::hidden, 1, false},
        {"resumed", AppLifecycle::resumed, 2, true},
        {"resumed again: the timer runs", AppLifecycle::resumed, 2, true},
        {"paused", AppLifecycle::paused, 2, false},
        {"inactive", AppLifecycle::inactive, 3, true},
        {"detached", AppLifecycle::detached, 3, false},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        // The signal is delivered directly within this call, so the results can be checked without
        // running the event loop.
        source->set(step.state);
        EXPECT_EQ(sampler->memoryReads, step.reads);
        EXPECT_EQ(sampling->timerActiveForTesting(), step.timer);
    }
    sampling.reset();
    // The last step left the timer stopped, so a PerfSampling that still listened would take a
    // fourth sample here.
    source->set(AppLifecycle::resumed);
    EXPECT_EQ(sampler->memoryReads, 3);  // gone: nothing samples
}

TEST_F(PerfSamplingTest, WithoutAnIntervalNothingSamples) {
    // Replaces the fixture's one hour with an empty interval.
    harness.scope->overrideWithValue(perfIntervalProvider,
                                     std::make_shared<std::optional<std::chrono::milliseconds>>());
    PerfSampling sampling(*harness.scope);
    source->set(AppLifecycle::resumed);
    // Gives a queued first sample time to fire, if there were one.
    spinFor(std::chrono::milliseconds(20));
    EXPECT_EQ(sampler->memoryReads, 0);
    EXPECT_FALSE(sampling.timerActiveForTesting());
    // The constructor returned before reading the monitor, so turning sampling off also saves
    // building it.
    EXPECT_FALSE(harness.scope->isBuilt(perfMonitorProvider));
}

}  // namespace
}  // namespace vorblen
