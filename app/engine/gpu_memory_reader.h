// The dedicated memory in use on one graphics card while the host serves, for the performance
// monitor. Two sources, in this order: amdgpu's mem_info_vram_used of the card's PCI device in
// sysfs, else the Vulkan memory budget of its device-local heaps (heap size minus budget). Only
// cards that match an adapter with at least 1.5 GiB dedicated memory are measured: shared-memory
// and small adapters give no reader.
//
// Never fails: no match, no source or any error give no reader or no value. The reader keeps its
// file path or its Vulkan instance between reads, so a read is one file read or one driver call.
// Any thread, one at a time.
#pragma once

#include <QList>
#include <QString>
#include <memory>
#include <optional>

#include "app/engine/gpu_adapters.h"

namespace vorblen {

class VulkanInstance;

class GpuMemoryReader {
public:
    // Dedicated memory below this is not measured.
    static constexpr quint64 kMinDedicatedBytes = 1'610'612'736;  // 1.5 GiB

    // For the engine's device of that name, against this machine's adapters.
    static std::unique_ptr<GpuMemoryReader> open(const QString& deviceName, const GpuAdapterSources& sources = {});
    // Against the given adapters; sysfs and the loader from the sources.
    static std::unique_ptr<GpuMemoryReader> open(const QString& deviceName, const QList<DxgiAdapter>& adapters,
                                                 const GpuAdapterSources& sources);
    ~GpuMemoryReader();
    GpuMemoryReader(const GpuMemoryReader&) = delete;
    GpuMemoryReader& operator=(const GpuMemoryReader&) = delete;

    // Bytes in use now, or none.
    std::optional<quint64> read();
    // Lets go of the Vulkan instance; reads give none from then on.
    void close();

    quint64 dedicatedBytes() const { return m_adapter.dedicatedVideoMemory; }

private:
    explicit GpuMemoryReader(DxgiAdapter adapter);

    DxgiAdapter m_adapter;
    QString m_usedFile;  // sysfs mem_info_vram_used, when the card has one
    std::unique_ptr<VulkanInstance> m_vulkan;
    int m_vulkanIndex = -1;
    bool m_closed = false;
};

}  // namespace vorblen
