/*
 * Measures the memory in use on one card. open() matches the device to an adapter and settles on a
 * single source, a sysfs file or a Vulkan device; read() then uses that source each time without
 * trying the other, until close() ends it.
 */
#include "app/engine/gpu_memory_reader.h"

#include <QDir>
#include <QFile>

#include "app/engine/vulkan_instance.h"

namespace vorblen {

GpuMemoryReader::GpuMemoryReader(DxgiAdapter adapter) : m_adapter(std::move(adapter)) {}

// Defined here because the header only declares VulkanInstance, and the unique_ptr member needs
// the complete type to destroy it.
GpuMemoryReader::~GpuMemoryReader() = default;

std::unique_ptr<GpuMemoryReader> GpuMemoryReader::open(const QString& deviceName, const GpuAdapterSources& sources) {
    return open(deviceName, readDxgiAdapters(sources), sources);
}

std::unique_ptr<GpuMemoryReader> GpuMemoryReader::open(const QString& deviceName, const QList<DxgiAdapter>& adapters,
                                                       const GpuAdapterSources& sources) {
    const std::optional<DxgiAdapter> adapter = matchDxgiAdapter(deviceName, adapters);
    if (!adapter || adapter->dedicatedVideoMemory < kMinDedicatedBytes) return nullptr;
    // The constructor is private, so std::make_unique cannot reach it.
    std::unique_ptr<GpuMemoryReader> reader(new GpuMemoryReader(*adapter));
    if (!adapter->pciAddress.isEmpty()) {
        const QString used =
            QDir(sources.sysfsRoot)
                .filePath(QStringLiteral("bus/pci/devices/%1/mem_info_vram_used").arg(adapter->pciAddress));
        // The path is kept only if the file exists; an empty path is what lets the Vulkan search
        // below run.
        if (QFile::exists(used)) reader->m_usedFile = used;
    }
    if (reader->m_usedFile.isEmpty() && !adapter->uuid.isEmpty()) {
        auto vulkan = std::make_unique<VulkanInstance>(sources.vulkanLibrary);
        const QList<VulkanDeviceInfo> devices = vulkan->devices();
        for (qsizetype i = 0; i < devices.size(); ++i) {
            if (devices[i].uuid == adapter->uuid && devices[i].memoryBudget) {
                reader->m_vulkanIndex = static_cast<int>(i);
                // The index counts within this instance's device list, so both are stored
                // together. The loop must end here, as the local pointer is empty after the move.
                reader->m_vulkan = std::move(vulkan);
                break;
            }
        }
    }
    // A reader without a source is still returned; its read() gives none.
    return reader;
}

std::optional<quint64> GpuMemoryReader::read() {
    if (m_closed) return std::nullopt;
    if (!m_usedFile.isEmpty()) {
        QFile file(m_usedFile);
        if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
        bool ok = false;
        const quint64 used = file.read(64).trimmed().toULongLong(&ok);
        return ok ? std::optional(used) : std::nullopt;
    }
    if (m_vulkan) return m_vulkan->deviceLocalBytesInUse(m_vulkanIndex);
    return std::nullopt;
}

void GpuMemoryReader::close() {
    // The flag also stops sysfs reads, since the path itself stays set.
    m_closed = true;
    m_vulkan.reset();
}

}  // namespace vorblen
