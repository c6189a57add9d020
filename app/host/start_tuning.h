// The choices of one inference server start: which graphics device (or the processor) to try,
// whether a speed test decides it, the order of the expert-layer attempts, and the engine settings
// of each attempt, derived from a model's load options and header metadata, the device and the
// machine's performance plan, with the memory estimates they rest on. Pure functions of their
// inputs: no I/O, no clock; any thread. The serving controller reads the device list, the failed
// devices, the stored speeds, the available memory and the settings and passes them in.
#pragma once

#include <QList>
#include <QSet>
#include <QString>
#include <cstdint>
#include <optional>
#include <vector>

#include "app/core/hardware_profile.h"
#include "app/engine/engine_speed.h"
#include "app/engine/gpu_device.h"
#include "app/engine/runtime_tuning.h"
#include "app/host/host_settings.h"
#include "app/host/host_state.h"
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
// A tested graphics device stays chosen when it is at least this fast against the processor.
inline constexpr double kSpeedRule = 0.9;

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

// Where a start's first attempts run, and whether a speed test against the processor decides it.
struct DeviceChoice {
    std::optional<GpuDevice> device{};         // none: the processor
    std::optional<GpuDevice> tested{};         // measured against the processor before it is trusted
    std::optional<DeviceSpeed> storedSpeed{};  // the tested device's speed stored for this model

    bool operator==(const DeviceChoice&) const = default;
};

// The model's load options name the device: "none" is the processor, a listed id is that device
// (also one that failed before), another id counts as the automatic choice. Without a name the
// choice is automatic: the discrete device with the most free memory of those that have not
// failed (by name). Only an automatic choice is tested: a device of a maker the host does not
// know, or, when no discrete device is left, the first integrated one (while the processor is
// chosen). The stored speed is looked up under deviceSpeedKey(model id, tested device's name).
DeviceChoice chooseDevice(const LocalModel& model, const QList<GpuDevice>& listed, const QSet<QString>& failedDevices,
                          const DeviceSpeeds& storedSpeeds);

// What a speed test's result makes of the tested device.
struct TestedDevice {
    std::optional<GpuDevice> device;  // the tested device when it stays chosen, else the processor
    LlmDeviceNote note = LlmDeviceNote::none;
    std::optional<QString> failedDevice;  // the tested device's name when its answer was garbled

    bool operator==(const TestedDevice&) const = default;
};

// Kept when its answer was not garbled and it made tokens at kSpeedRule of the processor's rate
// or more; a test that gave no result (none) leaves the processor.
TestedDevice afterSpeedTest(const GpuDevice& tested, const std::optional<DeviceSpeed>& speed);

// The counts of processor expert layers a start tries in turn on its device, best first: the
// automatic count (autoCpuMoeLayers), then about an eighth of the blocks more (at least 2, at most
// every block), and always last none (the load options' own).
std::vector<std::optional<int>> cpuMoeCandidates(const LocalModel& model, std::optional<int> automatic);

// True unless paired devices can send requests and more than one may run at a time; true while
// the settings are not loaded.
bool singleStream(const std::optional<HostSettings>& settings);

}  // namespace vorblen
