/*
 * Checks the start decisions with tables of cases whose expected values are worked out by hand
 * from the header's constants. The first tests take the memory estimates one at a time: resident
 * bytes, expert layers and load mode. Later ones call tuningFor, which combines such estimates
 * with the user's load options, and the rest cover the device choice, the speed verdict and the
 * expert-layer attempts. Models, devices and the plan come from small builders that touch no file
 * or hardware, so a test sets only the inputs it depends on and no test relies on another.
 */
#include "app/host/start_tuning.h"

#include <vector>

#include <gtest/gtest.h>

namespace vorblen {
namespace {

constexpr std::int64_t GiB = kGiB;

// Builds a model whose size and header counts are the inputs under test. The architecture is a
// mixture-of-experts name even when experts is empty or 1, so a dense result in these tests comes
// from the expert count and not from the architecture.
LocalModel modelOf(std::int64_t size, std::optional<std::int64_t> blocks, std::optional<std::int64_t> experts,
                   LoadOptions load = {}, std::optional<std::int64_t> nextn = std::nullopt) {
    LocalModel model;
    // The device choice looks stored speeds up by this id, so a speed stored under another id must
    // not be found.
    model.id = QStringLiteral("m-1");
    model.name = QStringLiteral("model");
    model.path = QStringLiteral("/models/model.gguf");
    model.size = size;
    model.architecture = QStringLiteral("qwen3moe");
    ModelMeta meta;
    meta.blocks = blocks;
    meta.experts = experts;
    meta.nextn = nextn;
    model.meta = meta;
    model.load = load;
    return model;
}

// Total and free memory are equal, so an expected value does not depend on which of the two an
// estimate reads. The id is what a tuning reports as its device.
GpuDevice deviceWithFree(std::int64_t freeBytes) {
    GpuDevice device;
    device.id = QStringLiteral("Vulkan0");
    device.name = QStringLiteral("Test GPU");
    device.memoryBytes = freeBytes;
    device.freeBytes = freeBytes;
    return device;
}

// The two thread counts differ so that a mix-up shows: 8 is for generating and 12 for batches. A
// generating count of 4 in a later test is therefore a reduction from this plan, not a value taken
// from it.
PerformancePlan plan() {
    return PerformancePlan{.threads = 8, .batchThreads = 12, .contextSize = 8192};
}

// Unlike deviceWithFree, this sets the name and the integrated flag too, because the device choice
// judges the maker by name, remembers failures by name and ranks discrete devices apart from
// integrated ones.
GpuDevice listedDevice(const char* id, const char* name, bool integrated, std::int64_t freeBytes) {
    GpuDevice device;
    device.id = QString::fromLatin1(id);
    device.name = QString::fromLatin1(name);
    device.memoryBytes = freeBytes;
    device.freeBytes = freeBytes;
    device.integrated = integrated;
    return device;
}

TEST(StartTuning, ResidentBytesFollowTheLayerSplit) {
    struct Case {
        const char* name;
        // A count above zero or -1 (every block) decides the split before gpuLayers is looked at;
        // 0 counts as not set.
        std::optional<int> cpuMoe;
        std::optional<int> gpuLayers;
        bool device;
        std::int64_t size;
        std::int64_t expected;
    };
    const std::int64_t ten = 10 * GiB;
    // Ten GiB is 10,737,418,240 bytes and 95% of it lies in the blocks. Twenty of 40 expert layers
    // keep 0.95 * 20 / 40 of the size, or 5,100,273,664 bytes; -1 and 99 both mean all 40 blocks,
    // or 10,200,547,328. With 30 layers on the device the other 10 of 40 keep a quarter of the
    // whole size, with no block share applied. With nothing set, 9 GiB free less 1.5 of headroom
    // holds 7.5, which leaves 2.5 resident.
    const Case cases[] = {
        {"20 expert layers of 40", 20, std::nullopt, true, ten, 5'100'273'664},
        {"all expert layers", -1, std::nullopt, true, ten, 10'200'547'328},
        {"expert layers above the blocks are clamped", 99, std::nullopt, true, ten, 10'200'547'328},
        {"30 of 40 layers on the device", std::nullopt, 30, true, ten, ten / 4},
        {"all layers on the device", std::nullopt, -1, true, ten, 0},
        {"expert layers 0 falls to the layer split", 0, 30, true, ten, ten / 4},
        {"nothing set: what exceeds free memory less headroom", std::nullopt, std::nullopt, true, ten,
         ten - (9 * GiB - kGraphicsHeadroom)},
        {"no device keeps everything", 20, -1, false, ten, ten},
        {"empty model", -1, std::nullopt, true, 0, 0},
    };
    for (const auto& c : cases) {
        // The case name is added to the message of a failed expectation, which does not stop the
        // loop, so one run reports all failing rows.
        SCOPED_TRACE(c.name);
        const auto device = c.device ? std::optional(deviceWithFree(9 * GiB)) : std::nullopt;
        EXPECT_EQ(cpuResidentBytes(modelOf(c.size, 40, 8), c.cpuMoe, device, c.gpuLayers), c.expected);
    }
    // 24 GiB less 1.5 of headroom is more than the model's 10, so the remainder is held at 0
    // instead of going negative.
    EXPECT_EQ(cpuResidentBytes(modelOf(ten, 40, 8), std::nullopt, deviceWithFree(24 * GiB), std::nullopt), 0);
    // Both counts are set, yet neither can be turned into a share of the size without a block
    // count, so the estimate falls back to free memory, where 22.5 GiB holds the whole model.
    EXPECT_EQ(cpuResidentBytes(modelOf(ten, std::nullopt, 8), 20, deviceWithFree(24 * GiB), 30), 0)
        << "without blocks neither split applies";
}

TEST(StartTuning, AutomaticExpertLayersLeaveWhatFitsOnTheDevice) {
    struct Case {
        const char* name;
        std::optional<std::int64_t> experts;
        std::optional<std::int64_t> blocks;
        std::optional<std::int64_t> free;
        // Counted at one and a half times its size when room on the device is worked out.
        std::int64_t projector;
        std::optional<int> expected;
    };
    // A 20 GiB model has 1 GiB outside its blocks and 19 / 48, about 0.396 GiB, in each block.
    // With 16 GiB free, 16 - 1.5 - 1 = 13.5 GiB holds 34 whole blocks, so 14 stay on the
    // processor. A 2 GiB projector takes 3 GiB: 24 - 1.5 - 3 = 19.5 no longer holds all 20, and
    // the 18.5 left for blocks holds 46, so 2 stay. With 1 GiB free the room is negative and the
    // count stops at 48.
    const Case cases[] = {
        {"fits whole", 64, 48, 24 * GiB, 0, std::nullopt},
        {"34 of 48 blocks fit", 64, 48, 16 * GiB, 0, 14},
        {"the projector takes room", 64, 48, 24 * GiB, 2 * GiB, 2},
        {"no room at all keeps every block", 64, 48, 1 * GiB, 0, 48},
        {"dense model", 1, 48, 16 * GiB, 0, std::nullopt},
        {"no expert count", std::nullopt, 48, 16 * GiB, 0, std::nullopt},
        {"no blocks", 64, std::nullopt, 16 * GiB, 0, std::nullopt},
        {"no device", 64, 48, std::nullopt, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto device = c.free ? std::optional(deviceWithFree(*c.free)) : std::nullopt;
        EXPECT_EQ(autoCpuMoeLayers(modelOf(20 * GiB, c.blocks, c.experts), device, c.projector), c.expected);
    }
}

TEST(StartTuning, LoadModeReadsFullyOnlyWithRoomToSpare) {
    struct Case {
        const char* name;
        std::int64_t resident, available, total;
        LoadMode expected;
    };
    // At 32 GiB total the reserve is 4, so the threshold is 10 + 1 + 4 = 15 GiB, and exactly 15 is
    // enough. At 128 GiB the reserve grows to 16 and the threshold to 27, so 18 available falls
    // short. With nothing resident there is nothing to read into memory, however much is free.
    const Case cases[] = {
        {"below resident + margin + reserve", 10 * GiB, 14 * GiB, 32 * GiB, LoadMode::Auto},
        {"exactly at the threshold", 10 * GiB, 15 * GiB, 32 * GiB, LoadMode::None},
        {"above the threshold", 10 * GiB, 16 * GiB, 32 * GiB, LoadMode::None},
        {"a large machine reserves an eighth", 10 * GiB, 18 * GiB, 128 * GiB, LoadMode::Auto},
        {"available unknown", 10 * GiB, 0, 32 * GiB, LoadMode::Auto},
        {"nothing resident", 0, 64 * GiB, 128 * GiB, LoadMode::Auto},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(autoLoadMode(c.resident, c.available, c.total), c.expected);
    }
}

TEST(StartTuning, SingleStreamUnlessPairedDevicesMayRunAtOnce) {
    struct Case {
        const char* name;
        bool loaded, lan;
        // None means the automatic limit, which counts as more than one request at a time.
        std::optional<int> maxConcurrent;
        bool expected;
    };
    const Case cases[] = {
        {"settings not loaded", false, true, 4, true},     {"LAN off", true, false, 4, true},
        {"LAN on, one at a time", true, true, 1, true},    {"LAN on, automatic limit", true, true, std::nullopt, false},
        {"LAN on, three at a time", true, true, 3, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts from settings built out of a null value; the two fields the answer depends on are
        // then set for each row.
        HostSettings settings = HostSettings::fromJson(nullptr);
        settings.lanEnabled = c.lan;
        settings.maxConcurrent = c.maxConcurrent;
        EXPECT_EQ(singleStream(c.loaded ? std::optional(settings) : std::nullopt), c.expected);
    }
}

TEST(StartTuning, ExpertSettingsApplyOnlyToMixtureOfExpertsModels) {
    LoadOptions load;
    load.cpuMoeLayers = 5;
    load.expertsUsed = 4;
    load.moeCacheMib = 512;
    // A missing expert count and a count of 1 must both be treated as dense.
    for (const auto experts : {std::optional<std::int64_t>(), std::optional<std::int64_t>(1)}) {
        const RuntimeTuning dense =
            tuningFor(modelOf(4 * GiB, 32, experts, load), deviceWithFree(24 * GiB), plan(), true, {.autoCpuMoe = 10});
        EXPECT_EQ(dense.cpuMoeLayers, std::nullopt);
        EXPECT_EQ(dense.expertsUsed, std::nullopt);
        EXPECT_EQ(dense.moeCacheMib, std::nullopt);
        // The candidate count of 10 is passed here too. Had it been taken, the layer count would
        // be -1, as it is for a mixture-of-experts model, so an empty value shows the candidate
        // was dropped as a whole.
        EXPECT_EQ(dense.gpuLayers, std::nullopt);
    }
    const RuntimeTuning moe =
        tuningFor(modelOf(4 * GiB, 32, 8, load), deviceWithFree(24 * GiB), plan(), true, {.autoCpuMoe = 10});
    EXPECT_EQ(moe.cpuMoeLayers, 5) << "the user's own count wins over the candidate";
    EXPECT_EQ(moe.expertsUsed, 4);
    EXPECT_EQ(moe.moeCacheMib, 512);

    LocalModel unknownArchitecture = modelOf(4 * GiB, 32, 8, load);
    unknownArchitecture.architecture.reset();
    EXPECT_EQ(tuningFor(unknownArchitecture, std::nullopt, plan(), true).expertsUsed, std::nullopt)
        << "the override's key needs the architecture";
}

TEST(StartTuning, TheCandidateExpertCountPutsEveryLayerOnTheDevice) {
    const auto device = std::optional(deviceWithFree(8 * GiB));
    // Taking the candidate sets two values together: 10 expert layers stay on the processor and -1
    // sends all layers to the device. The thread count stays at the plan's 8 because the processor
    // still does part of the generating.
    const RuntimeTuning automatic = tuningFor(modelOf(20 * GiB, 48, 64), device, plan(), true, {.autoCpuMoe = 10});
    EXPECT_EQ(automatic.cpuMoeLayers, 10);
    EXPECT_EQ(automatic.gpuLayers, -1);
    EXPECT_EQ(automatic.threads, 8) << "expert layers on the processor make it generate";
    EXPECT_EQ(automatic.device, QStringLiteral("Vulkan0"));

    // A layer count of the user's own rules the candidate out, so the two ways of splitting the
    // model are not combined.
    LoadOptions twentyLayers;
    twentyLayers.gpuLayers = 20;
    const RuntimeTuning own =
        tuningFor(modelOf(20 * GiB, 48, 64, twentyLayers), device, plan(), true, {.autoCpuMoe = 10});
    EXPECT_EQ(own.cpuMoeLayers, std::nullopt);
    EXPECT_EQ(own.gpuLayers, 20);
}

TEST(StartTuning, SpeculationResolvesAgainstTheModelAndTheStream) {
    LocalModel draftModel = modelOf(GiB, 24, std::nullopt);
    draftModel.path = QStringLiteral("/models/draft.gguf");
    struct Case {
        const char* name;
        SpeculativeMode asked;
        // The number of prediction layers in the model's header; none and 0 both mean there is
        // nothing for Mtp to use.
        std::optional<std::int64_t> nextn;
        // Only the automatic mode looks at single: with several streams it turns speculation off,
        // while Mtp or Draft asked for by name stays on.
        bool single, draft;
        SpeculativeMode expected;
    };
    const Case cases[] = {
        {"auto, prediction layers, single stream", SpeculativeMode::Auto, 1, true, false, SpeculativeMode::Mtp},
        {"auto, prediction layers, several streams", SpeculativeMode::Auto, 1, false, false, SpeculativeMode::Off},
        {"auto without prediction layers", SpeculativeMode::Auto, 0, true, false, SpeculativeMode::Off},
        {"mtp without prediction layers", SpeculativeMode::Mtp, std::nullopt, true, false, SpeculativeMode::Off},
        {"mtp with prediction layers, several streams", SpeculativeMode::Mtp, 2, false, false, SpeculativeMode::Mtp},
        {"draft without a draft model", SpeculativeMode::Draft, std::nullopt, true, false, SpeculativeMode::Off},
        {"draft with a draft model", SpeculativeMode::Draft, std::nullopt, false, true, SpeculativeMode::Draft},
        {"off", SpeculativeMode::Off, 1, true, true, SpeculativeMode::Off},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoadOptions load;
        load.speculative = c.asked;
        // Set in all rows, so the check below shows that the token count is dropped whenever the
        // resolved mode is Off.
        load.draftTokens = 8;
        const RuntimeTuning tuning = tuningFor(modelOf(4 * GiB, 32, std::nullopt, load, c.nextn), std::nullopt, plan(),
                                               c.single, {.draft = c.draft ? std::optional(draftModel) : std::nullopt});
        EXPECT_EQ(tuning.speculative, c.expected);
        EXPECT_EQ(tuning.draftTokens, c.expected == SpeculativeMode::Off ? std::nullopt : std::optional(8));
        // The path is passed on only for Draft. The last row gives a draft model while asking for
        // Off, and the path must still be empty.
        EXPECT_EQ(tuning.draftModelPath,
                  c.expected == SpeculativeMode::Draft ? std::optional(draftModel.path) : std::nullopt);
    }
}

TEST(StartTuning, LoadModeAndThreadsFollowWhereTheModelRuns) {
    struct Case {
        const char* name;
        LoadMode asked;
        std::optional<std::int64_t> free;  // none: no device
        bool unified;
        std::int64_t available;
        LoadMode expected;
        int threads;
    };
    // The 8 GiB model needs 8 + 1 + 4 = 13 GiB to be read fully when it stays in main memory: 32
    // is enough and 8 is not. On the 24 GiB device it fits whole, so nothing is resident and
    // generating needs only 4 of the plan's 8 threads. The user's own mode is kept even with the
    // available memory unknown.
    const Case cases[] = {
        {"processor only with room reads fully", LoadMode::Auto, std::nullopt, false, 32 * GiB, LoadMode::None, 8},
        {"processor only without room", LoadMode::Auto, std::nullopt, false, 8 * GiB, LoadMode::Auto, 8},
        {"fits the device: nothing resident", LoadMode::Auto, 24 * GiB, false, 64 * GiB, LoadMode::Auto, 4},
        {"unified memory stays automatic", LoadMode::Auto, std::nullopt, true, 64 * GiB, LoadMode::Auto, 8},
        {"the user's own mode", LoadMode::Mlock, 24 * GiB, false, 0, LoadMode::Mlock, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoadOptions load;
        load.loadMode = c.asked;
        std::optional<GpuDevice> device;
        if (c.free) device = deviceWithFree(*c.free);
        if (c.unified) {
            device = deviceWithFree(64 * GiB);
            device->id = QStringLiteral("MTL0");
            device->name = QStringLiteral("Apple M2 Max");
            // Stops the test if the device is not recognised as sharing main memory, since the row
            // would then check an ordinary device instead.
            ASSERT_TRUE(device->unifiedMemory());
        }
        const RuntimeTuning tuning = tuningFor(modelOf(8 * GiB, 32, std::nullopt, load), device, plan(), true,
                                               {.availableMemory = c.available, .totalMemory = 32 * GiB});
        EXPECT_EQ(tuning.loadMode, c.expected);
        if (!c.unified) {
            EXPECT_EQ(tuning.threads, c.threads);
        }
        // Unlike the generating threads, the batch threads stay at the plan's 12 wherever the
        // model runs.
        EXPECT_EQ(tuning.batchThreads, 12);
        // Without a device the engine is told "none" by name instead of being left to pick one
        // itself.
        EXPECT_EQ(tuning.device, device ? device->id : QStringLiteral("none"));
    }
}

TEST(StartTuning, TheDeviceComesFromTheNameTheListTheFailuresAndTheStoredSpeeds) {
    // Free memory sets the rank among discrete devices: 20, then 14, then 6 GiB. The integrated
    // device's 8 GiB is more than the smallest discrete one has, yet it is not preferred for that.
    const GpuDevice big = listedDevice("Vulkan0", "NVIDIA GeForce RTX 4090", false, 20 * GiB);
    const GpuDevice small = listedDevice("Vulkan1", "AMD Radeon RX 7600", false, 6 * GiB);
    const GpuDevice unknown = listedDevice("Vulkan2", "Moore Threads MTT S80", false, 14 * GiB);
    const GpuDevice integrated = listedDevice("Vulkan3", "Fake Integrated Graphics", true, 8 * GiB);
    // The device's rate, the processor's rate and whether the answer was garbled, in that order.
    const DeviceSpeed measured{12, 10, false};
    struct Case {
        const char* name;
        std::optional<QString> named;  // the load options' device
        QList<GpuDevice> listed;
        QSet<QString> failed;
        std::optional<QString> storedFor;  // the model id the speed of the tested device is stored for
        DeviceChoice expected;
    };
    const QString model = QStringLiteral("m-1");
    // A device named by the user is used as it is: the second row has a failure and a stored speed
    // for it, and still expects no test and no speed. An unlisted id picks the device as the
    // automatic choice would, 14 GiB over 6, but without the test that choice would bring. An
    // integrated device appears only under tested, with device left empty, so the processor stays
    // chosen until a result says otherwise.
    const Case cases[] = {
        {"none by name: the processor, untested", QStringLiteral("none"), {big, integrated}, {}, std::nullopt, {}},
        {"a listed id by name, also one that failed",
         QStringLiteral("Vulkan2"),
         {big, unknown},
         {unknown.name},
         model,
         {.device = unknown}},
        {"an id not listed: the automatic choice, untested",
         QStringLiteral("Vulkan9"),
         {small, unknown},
         {},
         std::nullopt,
         {.device = unknown}},
        {"automatic: the discrete device with the most free memory",
         std::nullopt,
         {small, big, integrated},
         {},
         std::nullopt,
         {.device = big}},
        {"a device that failed is passed over",
         std::nullopt,
         {small, big},
         {big.name},
         std::nullopt,
         {.device = small}},
        {"a maker the host does not know is tested",
         std::nullopt,
         {unknown},
         {},
         std::nullopt,
         {.device = unknown, .tested = unknown}},
        {"its stored speed comes with it",
         std::nullopt,
         {unknown},
         {},
         model,
         {.device = unknown, .tested = unknown, .storedSpeed = measured}},
        {"a speed stored for another model does not count",
         std::nullopt,
         {unknown},
         {},
         QStringLiteral("m-2"),
         {.device = unknown, .tested = unknown}},
        {"only an integrated device: the processor, the device tested",
         std::nullopt,
         {integrated},
         {},
         model,
         {.tested = integrated, .storedSpeed = measured}},
        {"every discrete device failed: the integrated one tested",
         std::nullopt,
         {big, integrated},
         {big.name},
         std::nullopt,
         {.tested = integrated}},
        {"an integrated device that failed is not tested",
         std::nullopt,
         {integrated},
         {integrated.name},
         std::nullopt,
         {}},
        {"nothing listed: the processor", std::nullopt, {}, {}, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoadOptions load;
        load.device = c.named;
        LocalModel chosen = modelOf(4 * GiB, 32, std::nullopt, load);
        chosen.id = model;
        DeviceSpeeds stored;
        if (c.storedFor) {
            // The speed is stored for all listed devices under the row's model id. A row can then
            // expect no speed either because the id differs or because no device is tested.
            for (const GpuDevice& device : c.listed) stored[deviceSpeedKey(*c.storedFor, device.name)] = measured;
        }
        const DeviceChoice choice = chooseDevice(chosen, c.listed, c.failed, stored);
        // Compares ids, with a word in place of an empty choice, so a failure message names the
        // device or the processor.
        EXPECT_EQ(choice.device ? choice.device->id : QStringLiteral("processor"),
                  c.expected.device ? c.expected.device->id : QStringLiteral("processor"));
        EXPECT_EQ(choice.tested ? choice.tested->id : QStringLiteral("untested"),
                  c.expected.tested ? c.expected.tested->id : QStringLiteral("untested"));
        EXPECT_EQ(choice.storedSpeed, c.expected.storedSpeed);
    }
}

TEST(StartTuning, ASpeedTestKeepsTheDeviceOnlyAtNineTenthsOfTheProcessorAndAnHonestAnswer) {
    const GpuDevice tested = listedDevice("Vulkan0", "Fake Integrated Graphics", true, 8 * GiB);
    struct Case {
        const char* name;
        std::optional<DeviceSpeed> speed;
        bool kept;
        LlmDeviceNote note;
        bool failed;
    };
    // The rule asks for 0.9 * 11 = 9.9 tokens: 10 passes and 9 does not. A processor rate of 0
    // puts the bar at 0, so a device at 5 is kept; a device at 0 would meet that bar too, yet it
    // must lose, so a rate of 0 counts as a failed run. A garbled answer overrules any speed.
    const Case cases[] = {
        {"10 against 11 keeps it", DeviceSpeed{10, 11, false}, true, LlmDeviceNote::measuredGpu, false},
        {"9 against 11 takes the processor", DeviceSpeed{9, 11, false}, false, LlmDeviceNote::measuredCpu, false},
        {"faster but garbled takes the processor and names the device", DeviceSpeed{30, 11, true}, false,
         LlmDeviceNote::garbled, true},
        {"only the device ran", DeviceSpeed{5, 0, false}, true, LlmDeviceNote::measuredGpu, false},
        {"the device run failed", DeviceSpeed{0, 11, false}, false, LlmDeviceNote::measuredCpu, false},
        {"both runs failed", DeviceSpeed{0, 0, false}, false, LlmDeviceNote::measuredCpu, false},
        {"no result at all", std::nullopt, false, LlmDeviceNote::measuredCpu, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TestedDevice verdict = afterSpeedTest(tested, c.speed);
        EXPECT_EQ(verdict.device.has_value(), c.kept);
        if (verdict.device) {
            EXPECT_EQ(verdict.device->id, tested.id);
        }
        EXPECT_EQ(verdict.note, c.note);
        // Only a garbled answer names the device as failed. Being slow or giving no result leaves
        // it unnamed, so those outcomes do not add it to the failures that a later choice passes
        // over.
        EXPECT_EQ(verdict.failedDevice, c.failed ? std::optional(tested.name) : std::nullopt);
    }
}

TEST(StartTuning, ExpertLayerAttemptsWidenOnceAndEndWithTheLoadOptions) {
    struct Case {
        const char* name;
        std::optional<std::int64_t> blocks;
        std::optional<int> automatic;
        std::vector<std::optional<int>> expected;
    };
    // The step is an eighth of the blocks but at least 2: 48 / 8 = 6 takes 10 to 16, while 4 / 8
    // rounds down to 0 and becomes 2, taking 1 to 3. From 7 of 8 the step of 2 would reach 9 and
    // is cut to 8. When the wider count equals the first it is left out, so the same attempt is
    // not made twice.
    const Case cases[] = {
        {"no automatic count: the load options' own only", 48, std::nullopt, {std::nullopt}},
        {"48 blocks from 10: an eighth more", 48, 10, {10, 16, std::nullopt}},
        {"8 blocks from 7: no more than every block", 8, 7, {7, 8, std::nullopt}},
        {"already every block: nothing wider", 8, 8, {8, std::nullopt}},
        {"few blocks still widen by 2", 4, 1, {1, 3, std::nullopt}},
        {"no block count: nothing wider", std::nullopt, 5, {5, std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cpuMoeCandidates(modelOf(20 * GiB, c.blocks, 64), c.automatic), c.expected);
    }
}

TEST(StartTuning, OnlyTheFirst64ExtraArgumentsReachTheEngine) {
    LoadOptions load;
    QStringList typed;
    for (int i = 0; i < 70; ++i) typed << QStringLiteral("--no-warmup");
    // The context option and its value come first in the text and must both be gone before the
    // limit of 64 is applied. Were the limit applied first, they would use up two places and only
    // 62 of the 70 flags would remain.
    load.extraArgs = QStringLiteral("-c 99 ") + typed.join(QLatin1Char(' '));
    load.threads = 3;
    load.temperature = 0.25;
    const RuntimeTuning tuning = tuningFor(modelOf(GiB, 16, std::nullopt, load), std::nullopt, plan(), true);
    EXPECT_EQ(tuning.extraArgs, typed.mid(0, 64)) << "the context size is the application's own";
    // The user's 3 threads win over the plan's 8, although the model runs on the processor alone.
    EXPECT_EQ(tuning.threads, 3);
    EXPECT_EQ(tuning.temperature, 0.25);
    EXPECT_FALSE(tuning.embeddings);
}

}  // namespace
}  // namespace vorblen
