// The machine's graphics adapters, each with its PCI vendor id and dedicated memory: the figures
// the engine's device list lacks. The source is the Vulkan loader's physical devices (opened at
// run time, so the program runs without it); a software (CPU-type) device is skipped, as it is no
// graphics card. Where the loader is missing or lists no device, the cards of /sys/class/drm stand
// in (vendor id and, for amdgpu, the VRAM size; no name), so that vendor detection still works.
//
// Readers never fail: any failure gives an empty list. Blocking (the loader loads the drivers):
// call it off the main thread where that matters. Any thread.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <optional>

#include "app/engine/vulkan_instance.h"

namespace vorblen {

struct DxgiAdapter {
    QString name;  // the name the engine's Vulkan back end prints; empty for a card seen in sysfs only
    quint32 vendorId = 0;
    // The device-local heaps of a discrete device (the VRAM size amdgpu reports for a sysfs card);
    // 0 for an integrated one, which shares the processor's memory.
    quint64 dedicatedVideoMemory = 0;
    QString pciAddress;  // "0000:03:00.0", empty when unknown
    QByteArray uuid;     // the Vulkan device's uuid, empty for a sysfs card

    bool operator==(const DxgiAdapter&) const = default;
};

struct GpuAdapterSources {
    QString vulkanLibrary = QStringLiteral("libvulkan.so.1");
    QString sysfsRoot = QStringLiteral("/sys");
};

// The Vulkan adapters, or, when there are none, the sysfs cards.
QList<DxgiAdapter> readDxgiAdapters(const GpuAdapterSources& sources = {});

// The adapters of a list of Vulkan devices, in order, without the CPU-type ones.
QList<DxgiAdapter> adaptersFromVulkan(const QList<VulkanDeviceInfo>& devices);

// The cards under <root>/class/drm ("card0", "card1", ...), by card number.
QList<DxgiAdapter> readSysfsAdapters(const QString& sysfsRoot);

// The name lower-cased, without "(r)" and "(tm)" marks, then only a to z and 0 to 9.
QString normalizedAdapterName(const QString& name);

// The adapter of the same normalised name, else the first whose normalised name contains the
// device's or is contained in it; none for an empty name.
std::optional<DxgiAdapter> matchDxgiAdapter(const QString& deviceName, const QList<DxgiAdapter>& adapters);

}  // namespace vorblen
