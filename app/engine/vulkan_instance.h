// The machine's Vulkan loader, opened at run time (libvulkan.so.1), so that the program starts and
// runs where there is none: one instance and its physical devices, as the graphics-adapter list
// and the memory reader need them. The loader stays loaded once opened: drivers are not made to
// be unloaded. Nothing here throws: a missing loader, no driver or a failing call give an instance
// that is not valid, or no device. Any thread; one instance belongs to one thread at a time.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <memory>
#include <optional>

namespace vorblen {

// VkPhysicalDeviceType, in its order.
enum class VulkanDeviceType { other, integrated, discrete, virtualGpu, cpu };

// What one physical device reports about itself.
struct VulkanDeviceInfo {
    QString name;  // deviceName, the name the engine's Vulkan back end prints
    quint32 vendorId = 0;
    VulkanDeviceType type = VulkanDeviceType::other;
    QList<quint64> deviceLocalHeaps;  // sizes in bytes of the heaps flagged device-local
    QString pciAddress;               // "0000:03:00.0" when the driver tells it, else empty
    QByteArray uuid;                  // deviceUUID (16 bytes) when the driver tells it, else empty
    bool memoryBudget = false;        // the device offers VK_EXT_memory_budget

    bool operator==(const VulkanDeviceInfo&) const = default;
};

class VulkanInstance {
public:
    // The loader at that path or name ("libvulkan.so.1" as a rule).
    explicit VulkanInstance(const QString& library);
    ~VulkanInstance();
    VulkanInstance(const VulkanInstance&) = delete;
    VulkanInstance& operator=(const VulkanInstance&) = delete;

    bool isValid() const;
    // Every physical device, in the loader's order; empty when not valid.
    QList<VulkanDeviceInfo> devices() const;
    // Bytes in use on the device-local heaps of the device at that index of devices(), as the
    // memory budget extension tells it (heap size minus budget); none without the extension or on
    // any failure. One driver call.
    std::optional<quint64> deviceLocalBytesInUse(int index) const;

    struct Api;

private:
    std::unique_ptr<Api> d;
};

// Bytes in use by the budget extension's figures: the sum over device-local heaps of size minus
// budget (never below 0 per heap).
quint64 deviceLocalBytesInUse(const QList<quint64>& heapSizes, const QList<quint64>& heapBudgets,
                              const QList<bool>& deviceLocal);

}  // namespace vorblen
