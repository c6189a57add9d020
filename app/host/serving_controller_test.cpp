// Serving, through the host controller, with the fake engine as real child processes (the shipped
// build, a downloaded build in the engines folder, the user's own build): device choices and speed
// tests on fake devices, the fall-backs, single flight, stops during a start, the speculation
// re-check, the phases the state passes through, and the device lists.
#include <QDir>
#include <QFile>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/core/async/detach.h"
#include "app/host/engine_controller.h"
#include "app/host/host_controller.h"
#include "app/host/host_store.h"
#include "tests/support/fake_llama_server.h"
#include "tests/support/host_harness.h"
#include "tests/support/qt_loop.h"
#include "tests/support/qt_print.h"
#include "tests/support/serving_engines.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::FakeLlamaServer;
using test::HostHarness;
using test::runTask;
using test::spinFor;
using test::spinUntil;

constexpr std::int64_t kMiB = 1 << 20;
// The names steer the choice. An automatic start on the discrete one skips the speed test because
// its name counts as mainstream, while the integrated one is tested unless a speed is stored for
// it.
const QString kIntegratedName = QStringLiteral("Fake Integrated Graphics");
const QString kDiscreteName = QStringLiteral("NVIDIA GeForce RTX 4090");

// The name inside the listing line has to equal kIntegratedName, since stored speeds, labels and
// failed devices are all compared by device name.
json integratedGpu() {
    return {{"listDevices", {"  Vulkan0: Fake Integrated Graphics (8192 MiB, 8000 MiB free)"}}, {"uma", {{"0", 1}}}};
}

// Only the free memory varies, because the split of a mixture model between device and processor
// is computed from it; the total stays at 49152 MiB.
json discreteGpu(int freeMiB = 24000) {
    return {
        {"listDevices", {"  Vulkan0: NVIDIA GeForce RTX 4090 (49152 MiB, " + std::to_string(freeMiB) + " MiB free)"}},
        {"uma", {{"0", 0}}}};
}

// Keys of `extra` replace those of `base` at the top level only; nested objects are not joined.
// With {"failDevices": ...} as the extra, a device's listing and uma entries stay as they were.
json merged(json base, const json& extra) {
    for (const auto& [key, value] : extra.items()) base[key] = value;
    return base;
}

// The engine starts of a fake, without its device listings: "dev=X" and " ncmoe=N" when given.
std::vector<std::string> starts(const FakeLlamaServer& fake) {
    std::vector<std::string> shapes;
    for (const json& start : fake.events("start")) {
        const std::vector<std::string> argv = start.at("argv");
        // A device listing also runs the engine executable and is logged as a start, so it has to
        // be dropped here or it would show up as an extra shape.
        if (std::find(argv.begin(), argv.end(), "--list-devices") != argv.end()) continue;
        std::string shape;
        // Stopping one short of the end keeps argv[i + 1] valid when a flag is the last argument.
        for (size_t i = 0; i + 1 < argv.size(); ++i) {
            // The parts are added in command line order, so expectations such as "dev=Vulkan0
            // ncmoe=10" also need -dev to come before -ncmoe.
            if (argv[i] == "-dev") shape += "dev=" + argv[i + 1];
            if (argv[i] == "-ncmoe") shape += " ncmoe=" + argv[i + 1];
        }
        // A start with neither flag is kept as an empty string, so the size of the result still
        // equals the number of engine starts.
        shapes.push_back(shape);
    }
    return shapes;
}

// The "-c" of each engine start.
std::vector<std::string> contexts(const FakeLlamaServer& fake) {
    // Measuring starts are included, in the order they ran. A child without "-c" adds nothing, so
    // the positions match those of starts() only while every engine start passes a context size.
    std::vector<std::string> values;
    for (const json& start : fake.events("start")) {
        const std::vector<std::string> argv = start.at("argv");
        for (size_t i = 0; i + 1 < argv.size(); ++i) {
            if (argv[i] == "-c") values.push_back(argv[i + 1]);
        }
    }
    return values;
}

// The counterpart of starts(): counts just the children that were run to list devices, which shows
// whether a device list came from a cache.
int listings(const FakeLlamaServer& fake) {
    int count = 0;
    for (const json& start : fake.events("start")) {
        const std::vector<std::string> argv = start.at("argv");
        if (std::find(argv.begin(), argv.end(), "--list-devices") != argv.end()) ++count;
    }
    return count;
}

// The status, running model, measuring flag and error of a state, as the phase table names them.
std::string phaseOf(const HostState& state) {
    // The parts have a fixed order, so a state maps to exactly one string, for example "starting
    // model measuring" or "stopped startFailed".
    std::string phase = hostEnumName(state.status).toStdString();
    if (state.runningModelId) phase += " model";
    if (state.measuringDevice) phase += " measuring";
    if (state.error) phase += " " + hostEnumName(*state.error).toStdString();
    return phase;
}

// The size is only claimed, not read from the file, which lets a four-byte file stand for a 48 GiB
// model. The id follows from the path, so models made for the same path share their stored speeds.
LocalModel modelAt(const QString& path, std::int64_t size, std::optional<ModelMeta> meta = ModelMeta{}) {
    LocalModel model;
    model.path = path;
    model.id = modelIdForPath(path);
    model.name = QStringLiteral("fake");
    model.size = size;
    model.meta = std::move(meta);
    return model;
}

// More than one expert makes start_tuning.cpp treat the model as a mixture, and a positive block
// count is needed before it works out a split.
ModelMeta mixture(int blocks) {
    ModelMeta meta;
    meta.blocks = blocks;
    meta.experts = 8;
    return meta;
}

// One serving setup per test: a host harness, the shipped fake engine and a small model file. The
// overrides are put into the scope by the constructor, and load() then stores the data before it
// asks for the controller, so the controller finds both in place. Faults can be changed later
// through `shipped`.
class FakeServing {
public:
    explicit FakeServing(const json& faults = json::object()) : shipped(faults) {
        AppScope& scope = *harness.scope;
        test::serveFakeEngine(harness, shipped);
        // The lambda holds its own reference to the number, so a test can change *available later
        // and the controller sees the new value at its next query.
        const std::shared_ptr<std::int64_t> memory = available;
        scope.overrideWithValue(availableMemoryProvider,
                                std::make_shared<AvailableMemory>([memory] { return *memory; }));
        scope.overrideWithValue(servingDelaysProvider, std::make_shared<ServingDelays>(ServingDelays{50ms, 20s}));
        modelPath = QDir(harness.dir.path()).filePath(QStringLiteral("model.gguf"));
        QFile file(modelPath);
        // The file has to exist, otherwise a start is refused with modelMissing before any engine
        // runs.
        if (file.open(QIODevice::WriteOnly)) file.write("GGUF");
    }
    // Serving is stopped here, while the harness and the fake still exist; members are destroyed
    // only after this body. m_host is null when a test never called load().
    ~FakeServing() {
        if (m_host) runTask(m_host->stopServing());
    }

    // The default is metadata that is present but empty: such a model is no mixture and has no
    // prediction layers, yet tests can still write to meta->kind.
    LocalModel model(std::int64_t size = kMiB, std::optional<ModelMeta> meta = ModelMeta{}) const {
        return modelAt(modelPath, size, std::move(meta));
    }

    // Stores the models (the first one selected) and the settings, then loads the controller.
    HostController& load(std::vector<LocalModel> models, HostSettings settings = {}) {
        // The id is read before the models are moved into the store below. With an empty list the
        // selection stays as the caller's settings have it.
        if (!models.empty()) settings.selectedModelId = models.front().id;
        harness.storeSettings(std::move(settings));
        HostStore store(harness.dir.path(), harness.cipher);
        runTask(store.saveModels(std::move(models)));
        m_host = &harness.loaded();
        // Records the path of the state. A change that leaves the phase string the same adds no
        // entry, so updates of other fields do not disturb the expected lists. The state at the
        // time of connecting is not recorded; a leading "stopped" comes from a change published
        // before the start began.
        QObject::connect(m_host, &HostController::changed, m_host, [this] {
            const std::string phase = phaseOf(m_host->state());
            if (phases.empty() || phases.back() != phase) phases.push_back(phase);
        });
        return *m_host;
    }

    HostController& host() { return *m_host; }
    GenerationGate& gate() { return harness.scope->read(generationGateProvider); }
    // Reads through a store of its own, so the answer is what was written to disk and not what the
    // controller holds in memory.
    HostSettings storedSettings() {
        HostStore store(harness.dir.path(), harness.cipher);
        return runTask(store.loadSettings());
    }

    // Declared first and therefore destroyed last, after the fake engine that is served through
    // it.
    HostHarness harness;
    FakeLlamaServer shipped;
    // Bytes of available memory. At 0 autoLoadMode() answers Auto without comparing sizes, so
    // tests that leave it alone are not affected by the memory of the machine they run on.
    std::shared_ptr<std::int64_t> available = std::make_shared<std::int64_t>(0);
    QString modelPath;
    std::vector<std::string> phases;

private:
    HostController* m_host = nullptr;
};

// Device choices on fake devices: what was started, and what the state says afterwards.
struct DeviceCase {
    // Shown by SCOPED_TRACE when an expectation of the case fails.
    const char* name;
    json faults;
    std::int64_t size;
    std::optional<ModelMeta> meta;
    // Becomes load.device: no value leaves the choice to the controller, "none" asks for the
    // processor.
    std::optional<QString> loadDevice;
    std::optional<DeviceSpeed> stored;  // under the model and the listed device's name
    std::int64_t available;
    std::vector<std::string> expectedStarts;
    // No value means that the processor ends up serving.
    std::optional<QString> deviceLabel;
    LlmDeviceNote note;
    // The name of the device that failed or gave a garbled answer, which is set even though the
    // start itself succeeds on the processor.
    std::optional<QString> failedDevice;
    bool diskBacked;
};

// Each case runs a complete start with its own engine and controller, so a device that fails in
// one case is not remembered in the next.
TEST(HostServing, DeviceChoicesAndFallBacksFollowTheDevicesAndTheStoredSpeeds) {
    // Speeds of 10 and 9 against 11 lie on either side of the limit, so kSpeedRule must be above
    // 9/11 and at most 10/11. The second split of a mixture adds an eighth of the blocks, rounded
    // up and at least 2: for 48 blocks 10 + 6 = 16, for 8 blocks 7 + 2 = 9, capped at 8. After the
    // splits comes one attempt with the load options as they are, which shows no ncmoe, and last
    // the processor.
    const std::vector<DeviceCase> cases = {
        {"the load options' none: the processor, no test",
         integratedGpu(),
         kMiB,
         ModelMeta{},
         QStringLiteral("none"),
         std::nullopt,
         0,
         {"dev=none"},
         std::nullopt,
         LlmDeviceNote::none,
         std::nullopt,
         false},
        {"10 against 11 keeps the device",
         integratedGpu(),
         kMiB,
         ModelMeta{},
         std::nullopt,
         DeviceSpeed{10, 11, false},
         0,
         {"dev=Vulkan0"},
         kIntegratedName,
         LlmDeviceNote::measuredGpu,
         std::nullopt,
         false},
        {"9 against 11 takes the processor",
         integratedGpu(),
         kMiB,
         ModelMeta{},
         std::nullopt,
         DeviceSpeed{9, 11, false},
         0,
         {"dev=none"},
         std::nullopt,
         LlmDeviceNote::measuredCpu,
         std::nullopt,
         false},
        {"a garbled result takes the processor",
         integratedGpu(),
         kMiB,
         ModelMeta{},
         std::nullopt,
         DeviceSpeed{30, 11, true},
         0,
         {"dev=none"},
         std::nullopt,
         LlmDeviceNote::garbled,
         kIntegratedName,
         false},
        {"a mainstream device is not tested",
         discreteGpu(),
         kMiB,
         ModelMeta{},
         std::nullopt,
         std::nullopt,
         0,
         {"dev=Vulkan0"},
         kDiscreteName,
         LlmDeviceNote::none,
         std::nullopt,
         false},
        {"a model that fits fails on the device: once more on the processor",
         merged(discreteGpu(), {{"failDevices", {"Vulkan0"}}}),
         kMiB,
         ModelMeta{},
         std::nullopt,
         std::nullopt,
         0,
         {"dev=Vulkan0", "dev=none"},
         std::nullopt,
         LlmDeviceNote::gpuFailed,
         kDiscreteName,
         false},
        // 48 GiB over 48 blocks on 40.5 GiB free: 38 blocks fit, 10 stay on the processor.
        {"48 blocks: 10, 16, the load options, then the processor",
         merged(discreteGpu(41472), {{"minCpuMoe", 999}}),
         48 * kGiB,
         mixture(48),
         std::nullopt,
         std::nullopt,
         0,
         {"dev=Vulkan0 ncmoe=10", "dev=Vulkan0 ncmoe=16", "dev=Vulkan0", "dev=none"},
         std::nullopt,
         LlmDeviceNote::gpuFailed,
         kDiscreteName,
         false},
        // 8 GiB over 8 blocks on 3.2 GiB free: one block fits.
        {"8 blocks: 7 fails, 8 serves",
         merged(discreteGpu(3277), {{"minCpuMoe", 8}}),
         8 * kGiB,
         mixture(8),
         std::nullopt,
         std::nullopt,
         0,
         {"dev=Vulkan0 ncmoe=7", "dev=Vulkan0 ncmoe=8"},
         kDiscreteName,
         LlmDeviceNote::none,
         std::nullopt,
         false},
        {"little memory left: disk-backed",
         integratedGpu(),
         2 * kGiB,
         ModelMeta{},
         QStringLiteral("none"),
         std::nullopt,
         kGiB,
         {"dev=none"},
         std::nullopt,
         LlmDeviceNote::none,
         std::nullopt,
         true},
    };
    for (const DeviceCase& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServing serving(c.faults);
        *serving.available = c.available;
        LocalModel model = serving.model(c.size, c.meta);
        model.load.device = c.loadDevice;
        HostSettings settings;
        // Speeds are stored under the device's name, so it is derived from the listing of the
        // case. The faults are const here, and operator[] on a const json needs the key to exist:
        // every case must bring a listDevices entry.
        const QString deviceName = c.faults["listDevices"][0].get<std::string>().find("NVIDIA") != std::string::npos
                                       ? kDiscreteName
                                       : kIntegratedName;
        // With a stored speed the verdict comes from the stored numbers, and expectedStarts then
        // holds no measuring starts.
        if (c.stored) settings.deviceSpeeds[deviceSpeedKey(model.id, deviceName)] = *c.stored;
        HostController& host = serving.load({model}, settings);
        runTask(host.startServing());
        const HostState& state = host.state();
        EXPECT_EQ(state.status, EngineStatus::running);
        EXPECT_EQ(starts(serving.shipped), c.expectedStarts);
        EXPECT_EQ(state.deviceLabel, c.deviceLabel);
        EXPECT_EQ(state.deviceNote, c.note);
        EXPECT_EQ(state.failedDevice, c.failedDevice);
        EXPECT_EQ(state.diskBacked, c.diskBacked);
        // A stored speed is published unchanged, and a case without one must not report a speed.
        EXPECT_EQ(state.deviceSpeed, c.stored);
        // A fall-back that succeeds is told through the note and the failed device, not as an
        // error.
        EXPECT_FALSE(state.error);
        ASSERT_TRUE(state.engine);
        EXPECT_TRUE(state.engine->shipped);
        // The last phase carries no "measuring" and no error, so both are cleared by the time the
        // engine serves.
        EXPECT_EQ(serving.phases.back(), "running model");
    }
}

// The first start tries the device and falls back. For the second, chooseDevice() leaves the
// failed name out, which leaves no device to pick or to test, so the processor is started
// directly.
TEST(HostServing, AFailedDeviceIsSkippedByLaterAutomaticChoices) {
    FakeServing serving(merged(discreteGpu(), {{"failDevices", {"Vulkan0"}}}));
    HostController& host = serving.load({serving.model()});
    runTask(host.startServing());
    ASSERT_EQ(host.state().deviceNote, LlmDeviceNote::gpuFailed);
    runTask(host.startServing());
    EXPECT_EQ(starts(serving.shipped), (std::vector<std::string>{"dev=Vulkan0", "dev=none", "dev=none"}));
    // The note describes the latest start only: this time no device was tried, so none failed.
    EXPECT_EQ(host.state().deviceNote, LlmDeviceNote::none);
    EXPECT_EQ(host.state().status, EngineStatus::running);
}

TEST(HostServing, WithoutAStoredSpeedTwoMeasuringStartsComeFirstAndTheResultIsSaved) {
    FakeServing serving(merged(integratedGpu(), {{"deviceSpeeds", {{"Vulkan0", 40}, {"none", 20}}}}));
    LocalModel model = serving.model();
    // A context size unlike the 2048 of the measuring starts, so contexts() can tell the two kinds
    // apart.
    model.load.contextSize = 4096;
    HostController& host = serving.load({model});
    runTask(host.startServing());

    // Device first, then processor, both measured; 40 against 20 keeps the device, so the third
    // start serves on it.
    EXPECT_EQ(starts(serving.shipped), (std::vector<std::string>{"dev=Vulkan0", "dev=none", "dev=Vulkan0"}));
    EXPECT_EQ(contexts(serving.shipped), (std::vector<std::string>{"2048", "2048", "4096"}));
    // The gate must take its limit from the start that serves. A value left over from measuring
    // would be 2048.
    EXPECT_EQ(serving.gate().contextTokens(), 4096);
    const HostState& state = host.state();
    EXPECT_EQ(state.deviceNote, LlmDeviceNote::measuredGpu);
    EXPECT_EQ(state.deviceLabel, kIntegratedName);
    ASSERT_TRUE(state.deviceSpeed);
    // Only the order of the speeds is checked, not the fake's figures of 40 and 20.
    EXPECT_GT(state.deviceSpeed->gpu, state.deviceSpeed->cpu);
    // Read back from disk, so an entry that exists only in the controller's state would not pass.
    const DeviceSpeeds saved = serving.storedSettings().deviceSpeeds;
    const auto entry = saved.find(deviceSpeedKey(model.id, kIntegratedName));
    ASSERT_NE(entry, saved.end());
    EXPECT_EQ(entry->second, *state.deviceSpeed);
    // Both measuring starts fall under one "measuring" entry: the flag is not dropped between
    // them, or another "starting model" would stand in the middle.
    EXPECT_EQ(serving.phases, (std::vector<std::string>{"stopped", "starting model", "starting model measuring",
                                                        "starting model", "running model"}));
}

// By speed alone, 40 against 20, the device would win. The unreadable answer overrules that, so
// the third start uses the processor.
TEST(HostServing, AGarbledMeasuredAnswerTakesTheProcessor) {
    FakeServing serving(merged(integratedGpu(), {{"deviceSpeeds", {{"Vulkan0", 40}, {"none", 20}}},
                                                 {"deviceAnswers", {{"Vulkan0", "zqx vjk wqz pfh zzq xkv jjq"}}}}));
    HostController& host = serving.load({serving.model()});
    runTask(host.startServing());
    EXPECT_EQ(starts(serving.shipped), (std::vector<std::string>{"dev=Vulkan0", "dev=none", "dev=none"}));
    EXPECT_EQ(host.state().deviceNote, LlmDeviceNote::garbled);
    // The device did start and answer, yet it is named as failed because its answer cannot be
    // used.
    EXPECT_EQ(host.state().failedDevice, kIntegratedName);
    ASSERT_TRUE(host.state().deviceSpeed);
    // The flag is part of the speed record, so a stored garbled result leads to the same verdict
    // later without a new test.
    EXPECT_TRUE(host.state().deviceSpeed->garbled);
}

TEST(HostServing, AMeasuredSpeedThatCannotBeSavedIsLoggedAndTheStartGoesOn) {
    FakeServing serving(merged(integratedGpu(), {{"deviceSpeeds", {{"Vulkan0", 40}, {"none", 20}}}}));
    const LocalModel model = serving.model();
    HostController& host = serving.load({model});
    // Set only after load(), which stores the settings and models through the same cipher. From
    // here on the failing key affects just the save of the measured speed.
    serving.harness.cipher->setKeyFailing(true);
    runTask(host.startServing());
    // The key works again before storedSettings() below uses the same cipher to read the file.
    serving.harness.cipher->setKeyFailing(false);
    EXPECT_EQ(host.state().status, EngineStatus::running);
    EXPECT_EQ(host.state().deviceNote, LlmDeviceNote::measuredGpu);
    // The speed waits in the state's settings for the next save.
    EXPECT_TRUE(host.state().settings->deviceSpeeds.count(deviceSpeedKey(model.id, kIntegratedName)));
    // Nothing reached the disk, which shows that the save really failed and that the entry above
    // exists in memory only.
    EXPECT_TRUE(serving.storedSettings().deviceSpeeds.empty());
}

TEST(HostServing, AStopDuringTheSpeedTestLeavesTheStateToTheStop) {
    // With a load time of a minute the stop is bound to arrive while the first measuring start is
    // still loading.
    FakeServing serving(merged(integratedGpu(), {{"deviceLoadMs", {{"Vulkan0", 60'000}}}}));
    HostController& host = serving.load({serving.model()});
    // Detached, because awaiting the start here would block the test until the speed test is over.
    detach(host.startServing(), QStringLiteral("test start"));
    ASSERT_TRUE(spinUntil([&] { return starts(serving.shipped).size() == 1; }));
    // Checks the precondition: the child seen above belongs to the speed test and is not an
    // ordinary attempt.
    ASSERT_TRUE(host.state().measuringDevice);
    runTask(host.stopServing());
    // The stop has returned, but the start's own coroutine may still be unwinding; settled() waits
    // for that end.
    runTask(host.settled());
    // Gives a wrongly continued start the time to show itself, for instance by measuring the
    // processor next.
    spinFor(100ms);
    EXPECT_EQ(starts(serving.shipped), (std::vector<std::string>{"dev=Vulkan0"}));
    EXPECT_EQ(host.state().status, EngineStatus::stopped);
    EXPECT_FALSE(host.state().measuringDevice);
    EXPECT_FALSE(host.state().error);
    // A test that was cut short has no result, so the next start has to measure again.
    EXPECT_TRUE(host.state().settings->deviceSpeeds.empty());
}

// An engine ended by a stop must not look like one that failed on its device. Otherwise the start
// would go on to the processor, and later starts would skip the device.
TEST(HostServing, AStopDuringAnAttemptEndsTheStartAndRecordsNothing) {
    FakeServing serving(merged(discreteGpu(), {{"deviceLoadMs", {{"Vulkan0", 2'000}}}}));
    HostController& host = serving.load({serving.model()});
    detach(host.startServing(), QStringLiteral("test start"));
    ASSERT_TRUE(spinUntil([&] { return starts(serving.shipped).size() == 1; }));
    runTask(host.stopServing());
    runTask(host.settled());
    spinFor(100ms);
    EXPECT_EQ(starts(serving.shipped), (std::vector<std::string>{"dev=Vulkan0"}));
    EXPECT_EQ(host.state().status, EngineStatus::stopped);
    EXPECT_FALSE(host.state().error);

    // Removes the slow loading but keeps the same device in the list, so the second start faces
    // the same choice.
    serving.shipped.setFaults(discreteGpu());
    runTask(host.startServing());
    // Had the stop been recorded as a device failure, the second entry would be "dev=none".
    EXPECT_EQ(starts(serving.shipped), (std::vector<std::string>{"dev=Vulkan0", "dev=Vulkan0"}));
    EXPECT_EQ(host.state().deviceLabel, kDiscreteName);
    EXPECT_EQ(host.state().deviceNote, LlmDeviceNote::none);
}

TEST(HostServing, OneStartAtATimeAndSettledWaitsForIt) {
    FakeServing serving(json{{"loadMs", 800}});
    HostController& host = serving.load({serving.model()});
    bool firstDone = false;
    // The captures live in the lambda object and not in the coroutine, so it is a named local that
    // lasts until the first start has ended.
    auto first = [&]() -> QCoro::Task<> {
        co_await host.startServing();
        firstDone = true;
    };
    detach(first(), QStringLiteral("first start"));
    runTask(host.startServing());  // returns at once
    // The second call came back while the first was still loading, so it was turned away and did
    // not wait for the running start.
    EXPECT_FALSE(firstDone);
    // A limit shorter than the start: completes without an error, the start goes on.
    runTask(host.settled(50ms));
    EXPECT_EQ(host.state().status, EngineStatus::starting);
    runTask(host.settled());
    EXPECT_EQ(host.state().status, EngineStatus::running);
    // The state can reach running before the wrapper coroutine has resumed. Waiting for the flag
    // keeps its references to these locals valid until it is done.
    spinUntil([&] { return firstDone; });
    EXPECT_EQ(starts(serving.shipped).size(), 1u);
    // No start running: at once.
    runTask(host.settled(1ms));
}

TEST(HostServing, AFailingDownloadedBuildPassesStoppedAndLaterStartsSkipIt) {
    FakeServing serving;
    const QString enginesDir = QDir(serving.harness.dir.path()).filePath(QStringLiteral("engines"));
    // The build sits in the engines folder under its id. The fake lists no device, so the attempt
    // goes to the processor, which is what this build is told to fail on.
    FakeLlamaServer downloaded(QDir(enginesDir).filePath(QStringLiteral("cuda13-b13000")), {{"failDevices", {"none"}}});
    {
        // The inner scope closes the file, so its content is written out before the controller is
        // loaded.
        QFile info(QDir(downloaded.folder()).filePath(QStringLiteral("engine.json")));
        ASSERT_TRUE(info.open(QIODevice::WriteOnly));
        info.write(R"({"backend":"cuda13","build":13000,"version":"1.2.0"})");
    }
    // The outer optional says that the field is to be changed, the inner one is the new value,
    // which could also be empty.
    const HostSettings settings =
        HostSettings{}.copyWith({.engine = std::optional<std::optional<QString>>(QStringLiteral("cuda13"))});
    HostController& host = serving.load({serving.model()}, settings);
    runTask(host.startServing());

    // The downloaded build gets one attempt on the processor, and only then does the shipped build
    // take over.
    EXPECT_EQ(starts(downloaded), (std::vector<std::string>{"dev=none"}));
    EXPECT_EQ(starts(serving.shipped), (std::vector<std::string>{"dev=none"}));
    ASSERT_TRUE(host.state().engine);
    EXPECT_TRUE(host.state().engine->shipped);
    // Names the build that was given up, while `engine` names the one that serves.
    ASSERT_TRUE(host.state().engineFallback);
    EXPECT_EQ(host.state().engineFallback->id(), QStringLiteral("cuda13-b13000"));
    // The second "stopped" separates the two builds: the failed one is fully ended before the
    // shipped one is started.
    EXPECT_EQ(serving.phases,
              (std::vector<std::string>{"stopped", "starting model", "stopped", "starting model", "running model"}));

    runTask(host.startServing());
    // Still 1: the controller remembers the build's failure and goes straight to the shipped one,
    // whose count rises to 2.
    EXPECT_EQ(starts(downloaded).size(), 1u);
    EXPECT_EQ(starts(serving.shipped).size(), 2u);
    // No build failed in this start, so the earlier fall-back is no longer reported.
    EXPECT_FALSE(host.state().engineFallback);
}

// "Without an error" refers to the call: runTask() would rethrow an exception, while here the
// failure is told only through the state.
TEST(HostServing, EveryAttemptFailingEndsInStartFailedWithoutAnError) {
    FakeServing serving(json{{"failDevices", {"none"}}});
    HostController& host = serving.load({serving.model()});
    runTask(host.startServing());
    EXPECT_EQ(host.state().status, EngineStatus::stopped);
    EXPECT_EQ(host.state().error, HostError::startFailed);
    EXPECT_FALSE(host.state().engine);
    // The status and the error arrive in the same change; a bare "stopped" before "stopped
    // startFailed" would mean they were published separately.
    EXPECT_EQ(serving.phases, (std::vector<std::string>{"stopped", "starting model", "stopped startFailed"}));
}

TEST(HostServing, AnErrorOutsideTheAttemptsEndsTheStartBeforeItReachesTheCaller) {
    FakeServing serving;
    // Shared with the lister below, so the same controller can first meet the failure and later a
    // working listing.
    auto broken = std::make_shared<bool>(true);
    // Overridden before load(), so the controller is created with this lister in place.
    serving.harness.scope->overrideWithValue(
        gpuListerProvider, std::make_shared<GpuLister>([broken](QString executable) -> QCoro::Task<QList<GpuDevice>> {
            if (*broken) throw FileSystemError(QStringLiteral("listing broke"), QStringLiteral("llama-server"));
            auto listing = listLlamaDevices(std::move(executable));
            co_return co_await std::move(listing);
        }));
    HostController& host = serving.load({serving.model()});
    // Unlike a failed attempt, an error from the listing is passed on to the caller, but the state
    // is already back at stopped with startFailed by then.
    EXPECT_THROW(runTask(host.startServing()), FileSystemError);
    EXPECT_EQ(host.state().status, EngineStatus::stopped);
    EXPECT_EQ(host.state().error, HostError::startFailed);
    EXPECT_EQ(serving.phases, (std::vector<std::string>{"stopped", "starting model", "stopped startFailed"}));
    // Nothing is left that refuses the next start as one in progress.
    *broken = false;
    runTask(host.startServing());
    EXPECT_EQ(host.state().status, EngineStatus::running);
}

TEST(HostServing, StartsRefusedBeforeStartingPublishOnlyTheirError) {
    struct Refusal {
        const char* name;
        std::function<void(LocalModel&)> change;
        HostError error;
    };
    // Each change is applied after the model was built. The first one alters the path but not the
    // id, so the model is still found as the selected one and only its file is missing.
    const std::vector<Refusal> refusals = {
        {"missing file", [](LocalModel& m) { m.path += QStringLiteral(".gone"); }, HostError::modelMissing},
        {"image model", [](LocalModel& m) { m.meta->kind = ModelKind::image; }, HostError::imageModel},
        {"embeddings model", [](LocalModel& m) { m.meta->kind = ModelKind::embedding; }, HostError::embeddingModel},
    };
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        FakeServing serving;
        LocalModel model = serving.model();
        refusal.change(model);
        HostController& host = serving.load({model});
        runTask(host.startServing());
        // The first recorded phase already holds the error, so "starting" was never published.
        EXPECT_EQ(serving.phases, (std::vector<std::string>{"stopped " + hostEnumName(refusal.error).toStdString()}));
        // The list includes device listings, so the refusal comes before the engine executable is
        // run at all.
        EXPECT_TRUE(serving.shipped.events("start").empty());
    }
    // No engine build at all.
    FakeServing serving;
    serving.harness.scope->overrideWithValue(engineExecutableProvider, std::make_shared<std::optional<QString>>());
    HostController& host = serving.load({serving.model()});
    runTask(host.startServing());
    EXPECT_EQ(serving.phases, (std::vector<std::string>{"stopped noRuntime"}));
}

TEST(HostServing, ALanTurnedOnRestartsAutoSpeculationOnceTheGateIsIdle) {
    FakeServing serving;
    ModelMeta meta;
    // One prediction layer is enough for the automatic mode to speculate, as long as requests come
    // in a single stream. With the LAN off that is the case.
    meta.nextn = 1;
    HostController& host = serving.load({serving.model(kMiB, meta)});
    runTask(host.startServing());
    ASSERT_TRUE(host.state().speculating);

    // A request in progress holds the restart back.
    Completer<void> release;
    GenerationGate& gate = serving.gate();
    GenerationGate::Body<int> body = [release](std::shared_ptr<GenerationGate::Ticket>) -> QCoro::Task<int> {
        auto waiting = Completer<void>(release).future();
        co_await std::move(waiting);
        co_return 0;
    };
    detach(gate.run<int>(0, 10, body), QStringLiteral("held request"));
    // The request must hold the gate before the setting changes, otherwise the restart could slip
    // in ahead of it.
    ASSERT_TRUE(spinUntil([&] { return gate.activeCount() == 1; }));
    runTask(host.updateSettings([](const HostSettings& s) { return s.copyWith({.lanEnabled = true}); }));
    spinFor(400ms);
    // Restarting now would cut off the running request, so the old engine with speculation goes on
    // serving.
    EXPECT_EQ(starts(serving.shipped).size(), 1u);
    EXPECT_TRUE(host.state().speculating);

    release.complete();
    ASSERT_TRUE(
        spinUntil([&] { return starts(serving.shipped).size() == 2 && host.state().status == EngineStatus::running; }));
    EXPECT_FALSE(host.state().speculating);
    // The decision is fresh again: nothing more happens.
    spinFor(200ms);
    EXPECT_EQ(starts(serving.shipped).size(), 2u);
}

TEST(HostServing, TheKeepAwakeGuardServesWhileEitherEngineServes) {
    FakeServing serving;
    HostController& host = serving.load({serving.model()});
    runTask(host.startServing());
    EXPECT_EQ(host.state().sleep, SleepGuardState::preventing);
    // Set before the stop, so there is no moment in which neither engine serves and the guard
    // could let go.
    host.setImageServing(true);
    runTask(host.stopServing());
    // Only the language model has stopped; image serving alone keeps the guard on.
    EXPECT_EQ(host.state().sleep, SleepGuardState::preventing);
    host.setImageServing(false);
    EXPECT_EQ(host.state().sleep, SleepGuardState::idle);
}

TEST(HostServing, RemovingTheRunningModelStopsServingFirst) {
    FakeServing serving;
    const LocalModel model = serving.model();
    HostController& host = serving.load({model});
    runTask(host.startServing());
    qint64 pid = 0;
    // Listing children have process ids of their own and end by themselves, so they are skipped to
    // get the id of the child that serves.
    for (const json& start : serving.shipped.events("start")) {
        const std::vector<std::string> argv = start.at("argv");
        if (std::find(argv.begin(), argv.end(), "--list-devices") == argv.end()) pid = start.at("pid").get<qint64>();
    }
    ASSERT_GT(pid, 0);
    runTask(host.removeModel(model.id));
    EXPECT_EQ(host.state().status, EngineStatus::stopped);
    EXPECT_FALSE(host.session());
    // The process may disappear a little after the stop has returned, so this waits for it.
    EXPECT_TRUE(spinUntil([&] { return test::processGone(pid); }));
    EXPECT_TRUE(host.state().models.empty());
}

// gpus() remembers its list for the executable, while freshGpus() runs the engine at each call.
// That gives 1 listing after two gpus() calls and 1 + 2 = 3 after two fresh ones.
TEST(HostServing, GpusListOncePerExecutableAndFreshGpusEveryTime) {
    FakeServing serving(discreteGpu());
    FakeLlamaServer custom(json{{"listDevices", {"  Vulkan0: Custom Device (1024 MiB, 1000 MiB free)"}}});
    HostController& host = serving.load({serving.model()});
    const QList<GpuDevice> first = runTask(host.gpus());
    ASSERT_EQ(first.size(), 1);
    EXPECT_EQ(first.front().name, kDiscreteName);
    runTask(host.gpus());
    EXPECT_EQ(listings(serving.shipped), 1);
    runTask(host.freshGpus());
    runTask(host.freshGpus());
    EXPECT_EQ(listings(serving.shipped), 3);

    // A build in another folder has another executable, so the list remembered for the shipped
    // build must not answer for it.
    runTask(host.setEngine({.backend = std::optional<QString>(QStringLiteral("custom")),
                            .customDir = std::optional<QString>(custom.folder())}));
    const QList<GpuDevice> other = runTask(host.gpus());
    ASSERT_EQ(other.size(), 1);
    EXPECT_EQ(other.front().name, QStringLiteral("Custom Device"));
    runTask(host.gpus());
    EXPECT_EQ(listings(custom), 1);
    // Changing the build did not list the shipped engine again.
    EXPECT_EQ(listings(serving.shipped), 3);
}

}  // namespace
}  // namespace vorblen
