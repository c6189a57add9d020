/*
 * Opens a Vulkan loader by name, creates one instance and records what its physical devices
 * report. The constructor works in a fixed order: loader handle, entry point, global functions,
 * instance, instance functions, device list, descriptions. Vulkan is called through pointers kept
 * in Api, since VK_NO_PROTOTYPES leaves no functions to link against. Later calls read what the
 * constructor stored, except the memory figure, which asks the driver anew and leaves the sum to a
 * free function. A failure before the instance functions are complete leaves a null instance
 * handle, and that handle alone decides validity.
 */
#include "app/engine/vulkan_instance.h"

#define VK_NO_PROTOTYPES
#include <QHash>
#include <QMutex>
#include <algorithm>
#include <cstring>
#include <vector>

#include <dlfcn.h>
#include <vulkan/vulkan.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace vorblen {

namespace {

// Drivers keep state for the life of the process (Mesa's software driver sets up LLVM once), but the
// loader unloads a driver with the last instance, which leaves that state unreachable; under
// LeakSanitizer it would then end every process that looked at the GPUs as a leak.
class DriverAllocations {
public:
#if defined(__SANITIZE_ADDRESS__)
    // Allocations this thread makes until the destructor runs are left out of the leak report.
    DriverAllocations() {
        __lsan_disable();
    }
    ~DriverAllocations() {
        __lsan_enable();
    }
#else
    DriverAllocations() = default;
#endif
    // A copy would call __lsan_enable twice for one __lsan_disable and unbalance the pair.
    DriverAllocations(const DriverAllocations&) = delete;
    DriverAllocations& operator=(const DriverAllocations&) = delete;
};

// Loaders opened so far, by name; never closed (see the header).
void* openLoader(const QString& library) {
    static QMutex mutex;
    static QHash<QString, void*> opened;
    // Held over search, open and insert, so two threads asking for the same name can't both open
    // it.
    const QMutexLocker lock(&mutex);
    if (const auto found = opened.constFind(library); found != opened.constEnd()) return *found;
    // RTLD_NOW makes a library with unresolved symbols fail here rather than at a later call;
    // RTLD_LOCAL keeps its symbols out of the global lookup.
    void* handle = ::dlopen(library.toLocal8Bit().constData(), RTLD_NOW | RTLD_LOCAL);
    // A failed open is not remembered, so the next instance with that name tries again.
    if (handle) opened.insert(library, handle);
    return handle;
}

// Hex throughout: domain 0, bus 10, device 0, function 1 gives "0000:0a:00.1".
QString pciText(const VkPhysicalDevicePCIBusInfoPropertiesEXT& bus) {
    return QString::asprintf("%04x:%02x:%02x.%x", bus.pciDomain, bus.pciBus, bus.pciDevice, bus.pciFunction);
}

VulkanDeviceType typeOf(VkPhysicalDeviceType type) {
    switch (type) {
        case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU:
            return VulkanDeviceType::integrated;
        case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU:
            return VulkanDeviceType::discrete;
        case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU:
            return VulkanDeviceType::virtualGpu;
        case VK_PHYSICAL_DEVICE_TYPE_CPU:
            return VulkanDeviceType::cpu;
        // Also takes any value this switch doesn't know, which a plain cast would turn into an
        // enum value without a name.
        default:
            return VulkanDeviceType::other;
    }
}

}  // namespace

struct VulkanInstance::Api {
    PFN_vkGetInstanceProcAddr getInstanceProcAddr = nullptr;
    PFN_vkDestroyInstance destroyInstance = nullptr;
    PFN_vkEnumeratePhysicalDevices enumeratePhysicalDevices = nullptr;
    PFN_vkGetPhysicalDeviceProperties getProperties = nullptr;
    // Null on a 1.0 instance or when the lookup fails, so callers test it first; the same goes for
    // getMemoryProperties2.
    PFN_vkGetPhysicalDeviceProperties2 getProperties2 = nullptr;
    PFN_vkGetPhysicalDeviceMemoryProperties getMemoryProperties = nullptr;
    PFN_vkGetPhysicalDeviceMemoryProperties2 getMemoryProperties2 = nullptr;
    PFN_vkEnumerateDeviceExtensionProperties enumerateDeviceExtensions = nullptr;
    VkInstance instance = VK_NULL_HANDLE;
    bool version11 = false;  // the instance speaks Vulkan 1.1: properties2 and memory properties2
    // Runs parallel to infos: physical[i] is the handle that infos[i] describes, so one index
    // serves both.
    std::vector<VkPhysicalDevice> physical;
    QList<VulkanDeviceInfo> infos;

    // The result depends on instance at the time of the call: while it is null only global
    // functions such as vkCreateInstance resolve, so the others must be fetched after creation. F
    // must be the named function's own type, as the cast checks nothing.
    template <typename F>
    F get(const char* name) const {
        return reinterpret_cast<F>(getInstanceProcAddr(instance, name));
    }
    bool hasExtension(VkPhysicalDevice device, const char* name) const;
    VulkanDeviceInfo describe(VkPhysicalDevice device) const;
};

// Asks for the count, then for the list; a failing query counts as the extension being absent.
bool VulkanInstance::Api::hasExtension(VkPhysicalDevice device, const char* name) const {
    uint32_t count = 0;
    if (enumerateDeviceExtensions(device, nullptr, &count, nullptr) != VK_SUCCESS || count == 0) return false;
    std::vector<VkExtensionProperties> extensions(count);
    // VK_INCOMPLETE is above VK_SUCCESS and passes: the list grew between the two calls, and the
    // entries that fitted are still searched.
    if (enumerateDeviceExtensions(device, nullptr, &count, extensions.data()) < VK_SUCCESS) return false;
    extensions.resize(count);
    return std::any_of(extensions.begin(), extensions.end(),
                       [name](const VkExtensionProperties& e) { return std::strcmp(e.extensionName, name) == 0; });
}

VulkanDeviceInfo VulkanInstance::Api::describe(VkPhysicalDevice device) const {
    VulkanDeviceInfo info;
    VkPhysicalDeviceProperties properties{};
    getProperties(device, &properties);
    // The length is bounded by the array, so a name without a terminator is not read past its end.
    info.name = QString::fromUtf8(properties.deviceName, qstrnlen(properties.deviceName, sizeof properties.deviceName));
    info.vendorId = properties.vendorID;
    info.type = typeOf(properties.deviceType);

    VkPhysicalDeviceMemoryProperties memory{};
    getMemoryProperties(device, &memory);
    for (uint32_t i = 0; i < memory.memoryHeapCount && i < VK_MAX_MEMORY_HEAPS; ++i) {
        if (memory.memoryHeaps[i].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT)
            info.deviceLocalHeaps.append(memory.memoryHeaps[i].size);
    }

    // The properties2 query is core from 1.1 on, and both the instance and the device must speak
    // it; otherwise uuid, pciAddress and memoryBudget keep their defaults.
    const bool deviceIs11 = properties.apiVersion >= VK_API_VERSION_1_1;
    if (version11 && deviceIs11 && getProperties2) {
        const bool pciInfo = hasExtension(device, VK_EXT_PCI_BUS_INFO_EXTENSION_NAME);
        VkPhysicalDevicePCIBusInfoPropertiesEXT bus{};
        bus.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PCI_BUS_INFO_PROPERTIES_EXT;
        VkPhysicalDeviceIDProperties ids{};
        ids.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES;
        // The bus struct is chained only when the extension is there; unfilled, its zeros would
        // pass for the address "0000:00:00.0".
        ids.pNext = pciInfo ? &bus : nullptr;
        VkPhysicalDeviceProperties2 properties2{};
        properties2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
        properties2.pNext = &ids;
        getProperties2(device, &properties2);
        info.uuid = QByteArray(reinterpret_cast<const char*>(ids.deviceUUID), VK_UUID_SIZE);
        if (pciInfo) info.pciAddress = pciText(bus);
        // Set only when the query function exists too, so the flag alone tells a caller that a
        // figure can be asked for.
        info.memoryBudget = getMemoryProperties2 && hasExtension(device, VK_EXT_MEMORY_BUDGET_EXTENSION_NAME);
    }
    return info;
}

VulkanInstance::VulkanInstance(const QString& library) : d(std::make_unique<Api>()) {
    // Declared first so that it is destroyed last, on each early return as well.
    [[maybe_unused]] const DriverAllocations driverAllocations;
    void* loader = openLoader(library);
    if (!loader) return;
    d->getInstanceProcAddr = reinterpret_cast<PFN_vkGetInstanceProcAddr>(::dlsym(loader, "vkGetInstanceProcAddr"));
    if (!d->getInstanceProcAddr) return;
    const auto createInstance = d->get<PFN_vkCreateInstance>("vkCreateInstance");
    const auto enumerateVersion = d->get<PFN_vkEnumerateInstanceVersion>("vkEnumerateInstanceVersion");
    if (!createInstance) return;
    uint32_t loaderVersion = VK_API_VERSION_1_0;
    // Loaders of Vulkan 1.0 have no vkEnumerateInstanceVersion; a null pointer or a failing call
    // both mean 1.0.
    if (enumerateVersion && enumerateVersion(&loaderVersion) != VK_SUCCESS) loaderVersion = VK_API_VERSION_1_0;
    d->version11 = loaderVersion >= VK_API_VERSION_1_1;

    VkApplicationInfo application{};
    application.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    application.pApplicationName = "vorblen";
    // Capped at 1.1, the newest level used here; a 1.0 implementation may refuse an instance that
    // asks for more.
    application.apiVersion = d->version11 ? VK_API_VERSION_1_1 : VK_API_VERSION_1_0;
    VkInstanceCreateInfo create{};
    create.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    create.pApplicationInfo = &application;
    if (createInstance(&create, nullptr, &d->instance) != VK_SUCCESS) {
        d->instance = VK_NULL_HANDLE;
        return;
    }
    // The instance now exists, so get() resolves instance functions from here on.
    d->destroyInstance = d->get<PFN_vkDestroyInstance>("vkDestroyInstance");
    d->enumeratePhysicalDevices = d->get<PFN_vkEnumeratePhysicalDevices>("vkEnumeratePhysicalDevices");
    d->getProperties = d->get<PFN_vkGetPhysicalDeviceProperties>("vkGetPhysicalDeviceProperties");
    d->getMemoryProperties = d->get<PFN_vkGetPhysicalDeviceMemoryProperties>("vkGetPhysicalDeviceMemoryProperties");
    d->enumerateDeviceExtensions =
        d->get<PFN_vkEnumerateDeviceExtensionProperties>("vkEnumerateDeviceExtensionProperties");
    if (d->version11) {
        d->getProperties2 = d->get<PFN_vkGetPhysicalDeviceProperties2>("vkGetPhysicalDeviceProperties2");
        d->getMemoryProperties2 =
            d->get<PFN_vkGetPhysicalDeviceMemoryProperties2>("vkGetPhysicalDeviceMemoryProperties2");
    }
    // The two 1.1 functions are not required, since their users check for null. The instance is
    // destroyed here because the handle is then cleared and the destructor will skip it.
    if (!d->destroyInstance || !d->enumeratePhysicalDevices || !d->getProperties || !d->getMemoryProperties ||
        !d->enumerateDeviceExtensions) {
        if (d->destroyInstance) d->destroyInstance(d->instance, nullptr);
        d->instance = VK_NULL_HANDLE;
        return;
    }
    uint32_t count = 0;
    // From here on a failure leaves a valid instance that lists no devices.
    if (d->enumeratePhysicalDevices(d->instance, &count, nullptr) != VK_SUCCESS) return;
    d->physical.resize(count);
    if (count > 0 && d->enumeratePhysicalDevices(d->instance, &count, d->physical.data()) < VK_SUCCESS) count = 0;
    // Drops handles the second call didn't fill, so that describe() is not given a null device.
    d->physical.resize(count);
    for (VkPhysicalDevice device : d->physical) d->infos.append(d->describe(device));
}

VulkanInstance::~VulkanInstance() {
    if (d->instance != VK_NULL_HANDLE && d->destroyInstance) d->destroyInstance(d->instance, nullptr);
}

bool VulkanInstance::isValid() const {
    return d->instance != VK_NULL_HANDLE;
}

QList<VulkanDeviceInfo> VulkanInstance::devices() const {
    return d->infos;
}

std::optional<quint64> VulkanInstance::deviceLocalBytesInUse(int index) const {
    // Index and flag are checked before physical is touched; it has the same length as infos.
    if (index < 0 || index >= d->infos.size() || !d->infos[index].memoryBudget || !d->getMemoryProperties2) {
        return std::nullopt;
    }
    VkPhysicalDeviceMemoryBudgetPropertiesEXT budget{};
    budget.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_BUDGET_PROPERTIES_EXT;
    VkPhysicalDeviceMemoryProperties2 memory{};
    memory.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PROPERTIES_2;
    // The driver fills budget through this chain in the same call, so sizes and budgets belong
    // together.
    memory.pNext = &budget;
    d->getMemoryProperties2(d->physical[static_cast<std::size_t>(index)], &memory);
    QList<quint64> sizes;
    QList<quint64> budgets;
    QList<bool> local;
    const uint32_t heaps = std::min<uint32_t>(memory.memoryProperties.memoryHeapCount, VK_MAX_MEMORY_HEAPS);
    for (uint32_t i = 0; i < heaps; ++i) {
        sizes.append(memory.memoryProperties.memoryHeaps[i].size);
        budgets.append(budget.heapBudget[i]);
        local.append((memory.memoryProperties.memoryHeaps[i].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) != 0);
    }
    // Qualified because the member of the same name would otherwise hide the free function.
    return vorblen::deviceLocalBytesInUse(sizes, budgets, local);
}

// Extra entries in a longer list are ignored. With device-local heaps of 8 GiB and 1 GiB and
// budgets of 6 GiB and 2 GiB the result is 2 GiB: the second heap adds nothing, and the comparison
// keeps the unsigned subtraction from wrapping.
quint64 deviceLocalBytesInUse(const QList<quint64>& heapSizes, const QList<quint64>& heapBudgets,
                              const QList<bool>& deviceLocal) {
    quint64 used = 0;
    const qsizetype heaps = std::min({heapSizes.size(), heapBudgets.size(), deviceLocal.size()});
    for (qsizetype i = 0; i < heaps; ++i) {
        if (deviceLocal[i] && heapSizes[i] > heapBudgets[i]) used += heapSizes[i] - heapBudgets[i];
    }
    return used;
}

}  // namespace vorblen
