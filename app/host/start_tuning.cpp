/*
 * Turns a model, its load options, the listed devices and memory figures into the decisions of a
 * serving start. The functions keep no state and start nothing. chooseDevice() picks a device and
 * says whether it needs a speed test, and afterSpeedTest() judges the result. autoCpuMoeLayers()
 * estimates a split for mixture models, cpuMoeCandidates() lists the splits to try, and
 * tuningFor() combines one of them with the load options. Explicit load options generally win over
 * automatic values.
 */
#include "app/host/start_tuning.h"

#include <algorithm>
#include <cmath>

namespace vorblen {
namespace {

bool isMixtureOfExperts(const LocalModel& model) {
    return model.meta && model.meta->experts && *model.meta->experts > 1;
}

bool hasPredictionLayers(const LocalModel& model) {
    return model.meta && model.meta->nextn && *model.meta->nextn > 0;
}

// 0 stands for an unknown block count, and callers then avoid dividing by it.
std::int64_t blocksOf(const LocalModel& model) {
    return model.meta && model.meta->blocks ? *model.meta->blocks : 0;
}

// Nearest integer, halves away from zero.
std::int64_t rounded(double value) {
    return static_cast<std::int64_t>(std::llround(value));
}

// Only the automatic mode depends on the single stream. A mode whose requirement is missing
// becomes Off and does not fail the start.
SpeculativeMode resolvedSpeculation(const LocalModel& model, bool singleStream, bool haveDraft) {
    switch (model.load.speculative) {
        case SpeculativeMode::Auto:
            return hasPredictionLayers(model) && singleStream ? SpeculativeMode::Mtp : SpeculativeMode::Off;
        case SpeculativeMode::Mtp:
            return hasPredictionLayers(model) ? SpeculativeMode::Mtp : SpeculativeMode::Off;
        case SpeculativeMode::Draft:
            return haveDraft ? SpeculativeMode::Draft : SpeculativeMode::Off;
        case SpeculativeMode::Off:
            break;
    }
    return SpeculativeMode::Off;
}

}  // namespace

// An eighth of the memory, but at least 4 GiB: 64 GiB reserves 8, 16 GiB reserves 4.
std::int64_t memoryReserve(std::int64_t totalMemory) {
    return std::max(totalMemory / 8, 4 * kGiB);
}

RuntimeTuning tuningFor(const LocalModel& model, const std::optional<GpuDevice>& device, const PerformancePlan& plan,
                        bool singleStream, const TuningExtras& extras) {
    const LoadOptions& load = model.load;
    const bool moe = isMixtureOfExperts(model);
    // A value set by the user for either option switches the automatic split off, so the two are
    // never mixed.
    const bool automatic = moe && !load.cpuMoeLayers && !load.gpuLayers && extras.autoCpuMoe;

    RuntimeTuning tuning;
    tuning.cpuMoeLayers = !moe ? std::nullopt : automatic ? extras.autoCpuMoe : load.cpuMoeLayers;
    tuning.gpuLayers = automatic ? std::optional<int>(-1) : load.gpuLayers;
    tuning.speculative = resolvedSpeculation(model, singleStream, extras.draft.has_value());

    const std::int64_t resident = cpuResidentBytes(model, tuning.cpuMoeLayers, device, tuning.gpuLayers);
    // Even one expert layer on the processor makes it take part in generating, so the larger
    // question is who computes, not whether a device exists.
    const bool processorGenerates = !device || (tuning.cpuMoeLayers && *tuning.cpuMoeLayers != 0) || resident > 0;
    if (load.loadMode != LoadMode::Auto) {
        tuning.loadMode = load.loadMode;
    } else if (device && device->unifiedMemory()) {
        tuning.loadMode = LoadMode::Auto;
    } else {
        tuning.loadMode = autoLoadMode(resident, extras.availableMemory, extras.totalMemory);
    }

    tuning.threads =
        load.threads ? load.threads
                     : std::optional<int>(static_cast<int>(processorGenerates ? plan.threads : plan.gpuLlmThreads()));
    tuning.batchThreads =
        load.batchThreads ? load.batchThreads : std::optional<int>(static_cast<int>(plan.batchThreads));
    tuning.device = device ? device->id : QStringLiteral("none");

    tuning.expertsUsed = moe && model.architecture ? load.expertsUsed : std::nullopt;
    tuning.moeCacheMib = moe ? load.moeCacheMib : std::nullopt;
    tuning.architecture = model.architecture;

    if (tuning.speculative == SpeculativeMode::Draft) tuning.draftModelPath = extras.draft->path;
    // Without speculation the user's draft token count is dropped.
    tuning.draftTokens = tuning.speculative == SpeculativeMode::Off ? std::nullopt : load.draftTokens;

    tuning.extraArgs = sanitizeExtraArgs(parseExtraArgs(load.extraArgs)).kept.mid(0, kMaxExtraArgs);
    tuning.embeddings = false;

    tuning.batchSize = load.batchSize;
    tuning.ubatchSize = load.ubatchSize;
    tuning.flashAttention = load.flashAttention;
    tuning.kvCacheType = load.kvCacheType;
    tuning.vCacheType = load.vCacheType;
    tuning.fitMemory = load.fitMemory;
    tuning.kvOffload = load.kvOffload;
    tuning.ropeFreqBase = load.ropeFreqBase;
    tuning.ropeFreqScale = load.ropeFreqScale;
    tuning.lazyMode = load.lazyMode;
    tuning.shards = load.shards;
    tuning.temperature = load.temperature;
    tuning.topK = load.topK;
    tuning.topP = load.topP;
    tuning.minP = load.minP;
    tuning.repeatPenalty = load.repeatPenalty;
    tuning.presencePenalty = load.presencePenalty;
    tuning.seed = load.seed;
    tuning.reasoning = load.reasoning;
    tuning.reasoningBudget = load.reasoningBudget;
    tuning.reasoningBudgetMessage = load.reasoningBudgetMessage;
    tuning.ctxCheckpoints = load.ctxCheckpoints;
    tuning.chatTemplateFile = load.chatTemplateFile;
    tuning.systemPrompt = load.systemPrompt;
    return tuning;
}

std::int64_t cpuResidentBytes(const LocalModel& model, std::optional<int> cpuMoeLayers,
                              const std::optional<GpuDevice>& device, std::optional<int> gpuLayers) {
    const std::int64_t size = model.size;
    if (size <= 0) return 0;
    if (!device) return size;
    const std::int64_t blocks = blocksOf(model);
    if (cpuMoeLayers && *cpuMoeLayers != 0 && blocks > 0) {
        // -1 means every block, and larger numbers are cut to the block count. With 10 of 48
        // blocks, 10/48 of the block share of the file counts as resident.
        const std::int64_t layers = *cpuMoeLayers == -1 ? blocks : std::clamp<std::int64_t>(*cpuMoeLayers, 0, blocks);
        return rounded(static_cast<double>(size) * kBlockShare * static_cast<double>(layers) /
                       static_cast<double>(blocks));
    }
    if (gpuLayers == -1) return 0;
    if (gpuLayers && blocks > 0) {
        const std::int64_t onDevice = std::clamp<std::int64_t>(*gpuLayers, 0, blocks);
        return rounded(static_cast<double>(size) * static_cast<double>(blocks - onDevice) /
                       static_cast<double>(blocks));
    }
    // No split is given, so what exceeds the free memory less the headroom is taken to stay with
    // the processor.
    return std::max<std::int64_t>(0, size - (device->freeBytes - kGraphicsHeadroom));
}

std::optional<int> autoCpuMoeLayers(const LocalModel& model, const std::optional<GpuDevice>& device,
                                    std::int64_t projectorBytes) {
    const std::int64_t blocks = blocksOf(model);
    if (!device || !isMixtureOfExperts(model) || blocks <= 0 || model.size <= 0) return std::nullopt;
    const double size = static_cast<double>(model.size);
    const double free = static_cast<double>(device->freeBytes);
    const double projector = kProjectorFactor * static_cast<double>(projectorBytes);
    const double headroom = static_cast<double>(kGraphicsHeadroom);
    // The whole model fits, so no split is needed.
    if (size + projector <= free - headroom) return std::nullopt;
    const double room = free - kOutsideBlockShare * size - headroom - projector;
    const double perBlock = kBlockShare * size / static_cast<double>(blocks);
    // Rounded down, since a block that fits only in part does not fit. Without room, 0 blocks fit
    // and all stay on the processor.
    const std::int64_t fitting = room > 0 ? static_cast<std::int64_t>(std::floor(room / perBlock)) : 0;
    return static_cast<int>(std::clamp<std::int64_t>(blocks - fitting, 1, blocks));
}

LoadMode autoLoadMode(std::int64_t residentBytes, std::int64_t availableMemory, std::int64_t totalMemory) {
    // Missing figures leave the choice to the engine's default mode.
    if (residentBytes < 1 || availableMemory < 1) return LoadMode::Auto;
    return availableMemory >= residentBytes + kLoadModeMargin + memoryReserve(totalMemory) ? LoadMode::None
                                                                                           : LoadMode::Auto;
}

DeviceChoice chooseDevice(const LocalModel& model, const QList<GpuDevice>& listed, const QSet<QString>& failedDevices,
                          const DeviceSpeeds& storedSpeeds) {
    QList<GpuDevice> usable;
    for (const GpuDevice& device : listed) {
        if (!failedDevices.contains(device.name)) usable.append(device);
    }

    const std::optional<QString>& named = model.load.device;
    DeviceChoice choice;
    if (!named) {
        choice.device = pickLlmGpu(usable);
    } else if (*named != QLatin1String("none")) {
        // Searched in `listed`, not `usable`: a device the user names is used even if it failed
        // before. An unknown id falls back to the automatic pick.
        const auto match =
            std::find_if(listed.begin(), listed.end(), [&](const GpuDevice& device) { return device.id == *named; });
        choice.device = match != listed.end() ? std::optional<GpuDevice>(*match) : pickLlmGpu(usable);
    }

    if (!named) {
        if (!choice.device) {
            // An integrated device is only proposed for a test; `device` stays empty until
            // afterSpeedTest() accepts it.
            const auto integrated =
                std::find_if(usable.begin(), usable.end(), [](const GpuDevice& device) { return !device.discrete(); });
            if (integrated != usable.end()) choice.tested = *integrated;
        } else if (!isMainstreamGpu(choice.device->name)) {
            choice.tested = choice.device;
        }
    }
    if (choice.tested) {
        const auto stored = storedSpeeds.find(deviceSpeedKey(model.id, choice.tested->name));
        if (stored != storedSpeeds.end()) choice.storedSpeed = stored->second;
    }
    return choice;
}

TestedDevice afterSpeedTest(const GpuDevice& tested, const std::optional<DeviceSpeed>& speed) {
    const DeviceSpeed result = speed.value_or(DeviceSpeed{});
    // The check for a speed above 0 matters when both are 0, as 0 >= 0 would otherwise keep the
    // device.
    const bool keep = !result.garbled && result.gpu > 0 && result.gpu >= kSpeedRule * result.cpu;
    TestedDevice verdict;
    if (keep) verdict.device = tested;
    verdict.note = result.garbled ? LlmDeviceNote::garbled
                   : keep         ? LlmDeviceNote::measuredGpu
                                  : LlmDeviceNote::measuredCpu;
    if (result.garbled) verdict.failedDevice = tested.name;
    return verdict;
}

std::vector<std::optional<int>> cpuMoeCandidates(const LocalModel& model, std::optional<int> automatic) {
    std::vector<std::optional<int>> candidates;
    if (automatic) {
        const int n = *automatic;
        candidates.emplace_back(n);
        const std::int64_t blocks = blocksOf(model);
        if (blocks > 0) {
            // An eighth of the blocks, rounded up, at least 2: 48 blocks give 6, 8 blocks give 2.
            const std::int64_t step = std::max<std::int64_t>((blocks + 7) / 8, 2);
            const int wider = static_cast<int>(std::min<std::int64_t>(blocks, n + step));
            // When n already covers all blocks, the wider split would repeat the same attempt.
            if (wider != n) candidates.emplace_back(wider);
        }
    }
    // No value means the load options as they stand. It comes last and is present in each result,
    // so the list is never empty.
    candidates.emplace_back(std::nullopt);
    return candidates;
}

bool singleStream(const std::optional<HostSettings>& settings) {
    // Missing settings count as a single stream, as does a LAN limited to one request at a time.
    return !settings || !settings->lanEnabled || settings->maxConcurrent == 1;
}

}  // namespace vorblen
