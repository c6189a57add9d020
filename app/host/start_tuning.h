// The engine settings of one inference server start, derived from a model's load options and
// header metadata, the chosen graphics device and the machine's performance plan, and the memory
// estimates they rest on. Pure functions of their inputs: no I/O, no clock; any thread. The host
// controller reads the device list, the available memory and the settings and passes them in.
#pragma once

#include <cstdint>
#include <optional>

#include "app/core/hardware_profile.h"
#include "app/engine/gpu_device.h"
#include "app/engine/runtime_tuning.h"
#include "app/host/host_settings.h"
#include "app/models/local_model.h"

namespace vorblen {

inline constexpr std::int64_t kGiB = 1'073'741'824;
// Kept free on the device beyond the weights: the cache, buffers and the engine's own.
inline constexpr std::int64_t kGraphicsHeadroom = kGiB * 3 / 2;
// What loading the weights fully into memory must leave beyond them and the reserve.
inline constexpr std::int64_t kLoadModeMargin = kGiB;
// The part of a model's size in its repeating blocks, and the part outside them.
inline constexpr double kBlockShare = 0.95;
inline constexpr double kOutsideBlockShare = 0.05;
inline constexpr double kProjectorFactor = 1.5;
inline constexpr int kMaxExtraArgs = 64;

// Main memory the system keeps for itself: an eighth of the total, at least 4 GiB. Unified-memory
// devices are capped by the same reserve.
std::int64_t memoryReserve(std::int64_t totalMemory);

struct TuningExtras {
    std::optional<int> autoCpuMoe{};    // the candidate count of CPU expert layers
    std::int64_t availableMemory = 0;   // bytes; 0: unknown
    std::optional<LocalModel> draft{};  // the draft model, when one is set and present
    std::int64_t totalMemory = 0;       // bytes; 0: unknown
};

RuntimeTuning tuningFor(const LocalModel& model, const std::optional<GpuDevice>& device, const PerformancePlan& plan,
                        bool singleStream, const TuningExtras& extras = {});

// The bytes of the model that stay in main memory.
std::int64_t cpuResidentBytes(const LocalModel& model, std::optional<int> cpuMoeLayers,
                              const std::optional<GpuDevice>& device, std::optional<int> gpuLayers);

// How many expert layers of a mixture-of-experts model stay on the processor so the rest fits the
// device; none when the model is not one, there is no device, or it fits whole.
std::optional<int> autoCpuMoeLayers(const LocalModel& model, const std::optional<GpuDevice>& device,
                                    std::int64_t projectorBytes);

// None (read the weights fully into memory) only when that leaves the margin and the reserve.
LoadMode autoLoadMode(std::int64_t residentBytes, std::int64_t availableMemory, std::int64_t totalMemory);

// True unless paired devices can send requests and more than one may run at a time; true while
// the settings are not loaded.
bool singleStream(const std::optional<HostSettings>& settings);

}  // namespace vorblen
