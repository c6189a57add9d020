// The processor and memory of this computer, measured once per process, and the default engine
// thread counts and context size derived from them. Linux reads the CPU topology from sysfs
// (distinct package and core ids of the online CPUs; efficiency classes from cpu_capacity, else
// from the hybrid PMU folders cpu_core / cpu_atom) and memory from /proc/meminfo.
//
// Nothing here fails: unreadable or odd system files fall back to the runtime's processor count,
// zero memory and no core split. current() values are never measured again, even if the machine
// changes while the application runs. Safe from any thread.
#pragma once

#include <QString>
#include <cstdint>

namespace vorblen {

struct HardwareProfile {
    std::int64_t logicalProcessors = 1;
    std::int64_t physicalCores = 1;
    std::int64_t performanceCores = 1;  // cores of the highest efficiency class; all when not hybrid
    std::int64_t efficiencyCores = 0;   // cores of lower classes; 0 when not hybrid
    std::int64_t totalMemory = 0;       // bytes; 0 when unknown

    // A fresh measurement of this machine.
    static HardwareProfile detect();
    // The same measurement under another file-system root (holding sys/ and proc/), with the given
    // runtime processor count as floor and fallback.
    static HardwareProfile detectUnder(const QString& root, std::int64_t runtimeProcessors);
    // detect(), measured on first use.
    static const HardwareProfile& current();

    // Physical memory available right now, in bytes; 0 when it cannot be read. Measured every call.
    static std::int64_t availableMemoryNow();
    static std::int64_t availableMemoryNowUnder(const QString& root);

    bool operator==(const HardwareProfile&) const = default;
};

struct PerformancePlan {
    std::int64_t threads = 1;       // token generation
    std::int64_t batchThreads = 1;  // prompt processing
    std::int64_t contextSize = 8192;

    static PerformancePlan forProfile(const HardwareProfile& profile);
    // forProfile(HardwareProfile::current()), computed on first use.
    static const PerformancePlan& current();

    // Threads when the model runs on a graphics adapter: batchThreads clamped to 1..4.
    std::int64_t gpuLlmThreads() const;

    bool operator==(const PerformancePlan&) const = default;
};

}  // namespace vorblen
