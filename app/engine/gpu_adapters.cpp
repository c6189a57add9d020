/*
 * Builds one list of adapters from either of two sources and finds in it the card that a device
 * name means. readDxgiAdapters() asks the Vulkan loader first and turns to sysfs only when that
 * leaves no adapter, so the two sources are never mixed. Sysfs cards carry no name, so
 * matchDxgiAdapter() cannot find them; they serve for vendor, memory and PCI address. Nothing is
 * cached between calls.
 */
#include "app/engine/gpu_adapters.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <algorithm>
#include <utility>

namespace vorblen {

namespace {

// Group 1 is the card number that readSysfsAdapters() sorts by.
const QRegularExpression kCardName(QStringLiteral("^card(\\d+)$"));
const QRegularExpression kPciAddress(QStringLiteral("^[0-9a-f]{4}:[0-9a-f]{2}:[0-9a-f]{2}\\.[0-7]$"));

// Sysfs values end in a newline, hence the trim: "0x1002\n" in base 16 gives 4098. A missing,
// empty or non-numeric file gives nullopt, which keeps "no figure" apart from a real 0.
std::optional<quint64> readNumber(const QString& path, int base) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    QByteArray text = file.read(64).trimmed();
    if (base == 16 && text.startsWith("0x")) text = text.mid(2);
    bool ok = false;
    const quint64 value = text.toULongLong(&ok, base);
    return ok ? std::optional(value) : std::nullopt;
}

}  // namespace

QList<DxgiAdapter> adaptersFromVulkan(const QList<VulkanDeviceInfo>& devices) {
    QList<DxgiAdapter> adapters;
    for (const VulkanDeviceInfo& device : devices) {
        if (device.type == VulkanDeviceType::cpu) continue;  // a software renderer, not a card
        DxgiAdapter adapter;
        adapter.name = device.name.trimmed();
        adapter.vendorId = device.vendorId;
        if (device.type == VulkanDeviceType::discrete) {
            for (quint64 heap : device.deviceLocalHeaps) adapter.dedicatedVideoMemory += heap;
        }
        adapter.pciAddress = device.pciAddress;
        adapter.uuid = device.uuid;
        adapters.append(std::move(adapter));
    }
    return adapters;
}

QList<DxgiAdapter> readSysfsAdapters(const QString& sysfsRoot) {
    const QDir drm(QDir(sysfsRoot).filePath(QStringLiteral("class/drm")));
    std::vector<std::pair<int, DxgiAdapter>> cards;
    for (const QString& entry : drm.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System)) {
        const auto match = kCardName.match(entry);
        if (!match.hasMatch()) continue;  // connectors (card0-DP-1) and render nodes
        const QString device = drm.filePath(entry + QStringLiteral("/device"));
        const auto vendor = readNumber(device + QStringLiteral("/vendor"), 16);
        // The range check keeps the cast below from cutting off bits. A card without a vendor is
        // dropped, while one without a VRAM counter stays, with 0.
        if (!vendor || *vendor > 0xFFFFFFFFu) continue;
        DxgiAdapter adapter;
        adapter.vendorId = static_cast<quint32>(*vendor);
        adapter.dedicatedVideoMemory = readNumber(device + QStringLiteral("/mem_info_vram_total"), 10).value_or(0);
        // "device" is a link, and the last part of its target is the PCI address. A broken link
        // gives an empty path, which fails the pattern and leaves pciAddress empty.
        const QString pci = QFileInfo(QFileInfo(device).canonicalFilePath()).fileName();
        if (kPciAddress.match(pci).hasMatch()) adapter.pciAddress = pci;
        cards.emplace_back(match.captured(1).toInt(), std::move(adapter));
    }
    // Sorted by number, since the listing by name puts card10 before card2.
    std::sort(cards.begin(), cards.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    QList<DxgiAdapter> adapters;
    for (auto& card : cards) adapters.append(std::move(card.second));
    return adapters;
}

QList<DxgiAdapter> readDxgiAdapters(const GpuAdapterSources& sources) {
    QList<DxgiAdapter> adapters;
    {
        const VulkanInstance vulkan(sources.vulkanLibrary);
        adapters = adaptersFromVulkan(vulkan.devices());
    }
    return adapters.isEmpty() ? readSysfsAdapters(sources.sysfsRoot) : adapters;
}

QString normalizedAdapterName(const QString& name) {
    static const QRegularExpression marks(QStringLiteral("\\((r|tm)\\)"));
    static const QRegularExpression other(QStringLiteral("[^a-z0-9]"));
    QString text = name.toLower();
    // The marks must go before the other characters: once the brackets were stripped, "Radeon(TM)"
    // would become "radeontm".
    text.remove(marks);
    text.remove(other);
    return text;
}

std::optional<DxgiAdapter> matchDxgiAdapter(const QString& deviceName, const QList<DxgiAdapter>& adapters) {
    const QString wanted = normalizedAdapterName(deviceName);
    if (wanted.isEmpty()) return std::nullopt;
    QStringList names;
    for (const DxgiAdapter& adapter : adapters) names.append(normalizedAdapterName(adapter.name));
    // The whole list is tried for an equal name first, so an earlier partial match cannot win over
    // a later exact one.
    for (qsizetype i = 0; i < adapters.size(); ++i) {
        if (names[i] == wanted) return adapters[i];
    }
    for (qsizetype i = 0; i < adapters.size(); ++i) {
        // Every string contains the empty one, so without the isEmpty() test a nameless card would
        // match whatever was asked for.
        if (!names[i].isEmpty() && (names[i].contains(wanted) || wanted.contains(names[i]))) return adapters[i];
    }
    return std::nullopt;
}

}  // namespace vorblen
