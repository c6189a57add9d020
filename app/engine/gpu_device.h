// The graphics devices an engine build can use, as it lists them itself ("--list-devices"), with
// what the machine adds: whether Vulkan calls a device integrated (its "uma" flag), the matching
// adapter's dedicated memory, and the rules built on them: which device looks discrete, which one
// gets the language model, how much of a unified-memory device's memory counts as free.
//
// Readers never fail: a listing that cannot be run, hangs, exits non-zero or prints what is not
// UTF-8 gives an empty list, and a hanging listing is killed with its process group. The listing
// runs on the main thread (its process belongs to it); the rules are pure.
#pragma once

#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QString>
#include <chrono>
#include <functional>
#include <optional>

#include "app/engine/gpu_adapters.h"

namespace vorblen {

struct GpuDevice {
    QString id;    // the engine's device id ("Vulkan0"), what "-dev" takes
    QString name;  // as the engine prints it
    qint64 memoryBytes = 0;
    qint64 freeBytes = 0;
    std::optional<qint64> dedicatedBytes;  // of the matching adapter; none without a match
    std::optional<bool> integrated;        // the Vulkan "uma" flag; none when not reported

    // Not integrated when the flag is known; else at least 1.5 GiB dedicated when known; else
    // looksDiscrete of the name.
    bool discrete() const;
    // An Apple-silicon device, whose memory is the processor's.
    bool unifiedMemory() const;
    // "<id>: <name>".
    QString text() const;

    static bool looksDiscrete(const QString& name);

    bool operator==(const GpuDevice&) const = default;
};

// Reads the machine's adapters (blocking; called off the main thread).
using GpuAdapterReader = std::function<QList<DxgiAdapter>()>;

// Runs "<executable> -v --list-devices" in the executable's folder and gives its devices with the
// Vulkan flags and dedicated memory applied. By default the adapters are this machine's.
QCoro::Task<QList<GpuDevice>> listLlamaDevices(QString executable,
                                               std::chrono::milliseconds timeout = std::chrono::milliseconds(20'000),
                                               GpuAdapterReader readAdapters = {});

// One device per line of the form "  Vulkan0: <name> (<total> MiB, <free> MiB free)", in order.
QList<GpuDevice> parseLlamaDevices(const QString& output);
// Vulkan device index → whether its "uma" digit is 1, from lines "ggml_vulkan: 0 = ... | uma: 1 ...".
QHash<int, bool> parseVulkanUma(const QString& errorOutput);
// Devices "Vulkan<n>" whose index is in the map get `integrated` from it.
QList<GpuDevice> withVulkanUma(QList<GpuDevice> devices, const QHash<int, bool>& uma);
// For a non-empty list: the adapters read once, each device given its match's dedicated memory.
QList<GpuDevice> withDedicatedMemory(QList<GpuDevice> devices, const QList<DxgiAdapter>& adapters);

// A device of a maker the host knows; others are measured before they are trusted.
bool isMainstreamGpu(const QString& name);
// The discrete device with the most free memory (the engine's order among equals), or none.
std::optional<GpuDevice> pickLlmGpu(const QList<GpuDevice>& devices);
// For unified-memory devices, and only when available > 0: free memory at most available minus
// reserve (not below 0).
QList<GpuDevice> withUnifiedMemoryCap(QList<GpuDevice> devices, qint64 availableBytes, qint64 reserveBytes);

}  // namespace vorblen
