/*
 * Checks the parsing and selection rules on hand-written listings and devices, without starting a
 * process or reading the machine's adapters. The tests follow the order in which a real listing is
 * refined: device lines, Vulkan flags, the discrete decision, dedicated memory, then the choice
 * and the memory cap. Most inputs come from the device() helper, whose defaults leave the optional
 * fields unset, so a test sets just the source it is about. Table cases are traced by name, so a
 * failure tells which row broke.
 */
#include "app/engine/gpu_device.h"

#include <gtest/gtest.h>

namespace vorblen {
namespace {

constexpr qint64 kMiB = 1'048'576;
// The same limit as in the code under test, written out again so that a change there makes the
// boundary cases fail.
constexpr qint64 kOneAndAHalfGiB = 1'610'612'736;

// With both optional arguments left out, discrete() has only the name to go by. Total memory is
// set to twice the free amount, so the two cannot be mixed up unnoticed.
GpuDevice device(QString id, QString name, qint64 freeMiB = 1000, std::optional<qint64> dedicated = std::nullopt,
                 std::optional<bool> integrated = std::nullopt) {
    GpuDevice d;
    d.id = std::move(id);
    d.name = std::move(name);
    d.memoryBytes = 2 * freeMiB * kMiB;
    d.freeBytes = freeMiB * kMiB;
    d.dedicatedBytes = dedicated;
    d.integrated = integrated;
    return d;
}

TEST(GpuDevice, ParsesTheEnginesDeviceLines) {
    // Three of the six device-like lines count. The Intel line lacks the free amount, "0Bad"
    // starts with a digit, and "Vulkan" has no number at its end. The CUDA line shows that a space
    // before the colon and a carriage return are accepted, the MTL line that trailing spaces are.
    const QString output = QStringLiteral(
        "Available devices:\n"
        "  Vulkan0: AMD Radeon RX 7800 XT (16368 MiB, 15500 MiB free)\n"
        "  Vulkan1: Intel(R) UHD Graphics 770 (8000 MiB)\n"
        "CUDA0 : NVIDIA GeForce RTX 4070 (12281 MiB, 11000 MiB free)\r\n"
        "  0Bad: starts with a digit (1 MiB, 1 MiB free)\n"
        "  Vulkan: no digits at the end (1 MiB, 1 MiB free)\n"
        "  MTL0: Apple M2 Max (98304 MiB, 98303 MiB free)   \n");
    const QList<GpuDevice> devices = parseLlamaDevices(output);
    ASSERT_EQ(devices.size(), 3);
    EXPECT_EQ(devices[0].id, QStringLiteral("Vulkan0"));
    EXPECT_EQ(devices[0].name, QStringLiteral("AMD Radeon RX 7800 XT"));
    EXPECT_EQ(devices[0].memoryBytes, 16368 * kMiB);
    EXPECT_EQ(devices[0].freeBytes, 15500 * kMiB);
    EXPECT_EQ(devices[0].dedicatedBytes, std::nullopt);
    EXPECT_EQ(devices[0].integrated, std::nullopt);
    EXPECT_EQ(devices[1].id, QStringLiteral("CUDA0"));
    EXPECT_EQ(devices[1].name, QStringLiteral("NVIDIA GeForce RTX 4070"));
    EXPECT_EQ(devices[2].text(), QStringLiteral("MTL0: Apple M2 Max"));
    EXPECT_TRUE(devices[2].unifiedMemory());
    EXPECT_FALSE(devices[0].unifiedMemory());
    EXPECT_TRUE(parseLlamaDevices(QStringLiteral("Available devices:\n  (none)\n")).isEmpty());
    // Twenty nines do not fit in 64 bits, so the conversion fails and the line is dropped instead
    // of giving a wrapped size.
    EXPECT_TRUE(parseLlamaDevices(QStringLiteral("  Vulkan0: X (99999999999999999999 MiB, 1 MiB free)")).isEmpty());
}

TEST(GpuDevice, VulkanUmaFlagsApplyToVulkanDevicesByIndex) {
    // The line for index 7 has no "|" and so no flag; it must leave no entry in the map, rather
    // than an entry of false.
    const QString errors = QStringLiteral(
        "ggml_vulkan: Found 2 Vulkan devices:\n"
        "ggml_vulkan: 0 = AMD Radeon RX 7800 XT (RADV NAVI32) (radv) | uma: 0 | fp16: 1 | warp size: 64\n"
        "ggml_vulkan: 1 = AMD Radeon(TM) Graphics (RADV RAPHAEL_MENDOCINO) (radv) | uma: 1 | fp16: 1\n"
        "ggml_vulkan: 7 = broken line without a flag\n");
    const QHash<int, bool> uma = parseVulkanUma(errors);
    EXPECT_EQ(uma, (QHash<int, bool>{{0, false}, {1, true}}));

    // The flag wins over the name and over dedicated memory.
    const QList<GpuDevice> devices = withVulkanUma(
        {device("Vulkan0", "AMD Radeon RX 7800 XT"), device("Vulkan1", "NVIDIA GeForce RTX 4090", 1000, 24LL << 30),
         device("CUDA1", "NVIDIA GeForce RTX 4070"), device("Vulkan2", "Unknown")},
        uma);
    EXPECT_EQ(devices[0].integrated, false);
    EXPECT_EQ(devices[1].integrated, true);
    // Name and 24 GiB of dedicated memory both say discrete; the reported flag alone turns the
    // answer round.
    EXPECT_FALSE(devices[1].discrete());
    EXPECT_EQ(devices[2].integrated, std::nullopt);  // not a Vulkan id
    EXPECT_EQ(devices[3].integrated, std::nullopt);  // no flag for index 2
}

TEST(GpuDevice, DiscreteByFlagThenDedicatedMemoryThenName) {
    struct Case {
        const char* name;
        GpuDevice device;
        bool discrete;
    };
    // Most rows set a stronger source against a weaker one. "Mystery" is discrete through the flag
    // alone; the RTX 4070 with 8 GiB is not, because its flag says integrated. The limit is
    // inclusive: 1610612736 bytes make even a UHD 770 discrete, and one byte less makes an RTX
    // 4070 integrated. The last four rows have neither flag nor memory and rest on the name.
    const Case cases[] = {
        {"uma 0 on an unknown name", device("Vulkan0", "Mystery", 1, std::nullopt, false), true},
        {"uma 1 on an NVIDIA name", device("Vulkan0", "NVIDIA GeForce RTX 4070", 1, 8LL << 30, true), false},
        {"exactly 1.5 GiB dedicated", device("Vulkan0", "Intel(R) UHD Graphics 770", 1, kOneAndAHalfGiB), true},
        {"one byte less", device("Vulkan0", "NVIDIA GeForce RTX 4070", 1, kOneAndAHalfGiB - 1), false},
        {"NVIDIA name without a match", device("CUDA0", "NVIDIA GeForce RTX 4070"), true},
        {"Intel UHD name without a match", device("Vulkan0", "Intel(R) UHD Graphics 770"), false},
        {"Radeon graphics", device("Vulkan0", "AMD Radeon(TM) Graphics"), false},
        {"Radeon RX", device("Vulkan0", "AMD Radeon RX 6600"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.device.discrete(), c.discrete);
    }
}

TEST(GpuDevice, NamePatterns) {
    struct Case {
        const char* name;
        bool discrete;
        bool mainstream;
    };
    // The two answers are independent, so rows cover all four combinations. "Tesla T4" is
    // mainstream but not discrete by name, because "tesla" is only in the maker pattern. "Radeon
    // RXstuff" fails the word boundary after "rx", and "Pineapple" the one before "apple". "7G100"
    // is recognised by its model number alone.
    const Case cases[] = {
        {"NVIDIA GeForce RTX 4070", true, true},
        {"Quadro P2000", true, true},
        {"AMD Radeon(TM) RX 7900 XTX", true, true},
        {"AMD Radeon Pro W7800", true, true},
        {"AMD Radeon(TM) Graphics", false, true},
        {"AMD Radeon RXstuff", false, true},
        {"Intel(R) Arc(TM) A770 Graphics", true, true},
        {"Intel(R) Arc(TM) B580", true, true},
        {"Intel(R) Arc(TM) Graphics", false, true},
        {"Intel(R) Iris(R) Xe Graphics", false, true},
        {"Intel(R) UHD Graphics 770", false, true},
        {"Moore Threads MTT S80", true, false},
        {"MTT S4000", true, false},
        {"Lisuan G100", true, false},
        {"7G100", true, false},
        {"Apple M2", false, true},
        {"llvmpipe (LLVM 15.0.6, 256 bits)", false, false},
        {"Tesla T4", false, true},
        {"Pineapple", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the name is judged here; flags and dedicated memory play no part in either
        // function.
        EXPECT_EQ(GpuDevice::looksDiscrete(QString::fromUtf8(c.name)), c.discrete);
        EXPECT_EQ(isMainstreamGpu(QString::fromUtf8(c.name)), c.mainstream);
    }
}

TEST(GpuDevice, DedicatedMemoryComesFromTheMatchingAdapter) {
    // One adapter for each way of matching: a name that differs by a marker, a name longer than
    // the device's, and an empty name, which must not count as contained in every device name.
    const QList<DxgiAdapter> adapters{
        {QStringLiteral("AMD Radeon(TM) Graphics"), 0x1002, 512u << 20, {}, {}},
        {QStringLiteral("NVIDIA GeForce RTX 4070 Laptop GPU"), 0x10de, 8ull << 30, {}, {}},
        {QString(), 0x8086, 0, {}, {}},
    };
    const QList<GpuDevice> devices =
        withDedicatedMemory({device("Vulkan0", "NVIDIA GeForce RTX 4070"), device("Vulkan1", "AMD Radeon Graphics"),
                             device("Vulkan2", "Intel(R) UHD Graphics 770"), device("Vulkan3", "(TM)")},
                            adapters);
    EXPECT_EQ(devices[0].dedicatedBytes, 8LL << 30);    // contained in the adapter's name
    EXPECT_EQ(devices[1].dedicatedBytes, 512LL << 20);  // equal once (TM) goes
    // 512 MiB is known and below 1.5 GiB, so the decision is made on memory, before the name is
    // looked at.
    EXPECT_FALSE(devices[1].discrete());
    EXPECT_EQ(devices[2].dedicatedBytes, std::nullopt);  // a nameless sysfs card matches nothing
    EXPECT_EQ(devices[3].dedicatedBytes, std::nullopt);  // empty once normalised
}

TEST(GpuDevice, PicksTheDiscreteDeviceWithTheMostFreeMemory) {
    struct Case {
        const char* name;
        QList<GpuDevice> devices;
        std::optional<QString> picked;
    };
    // The integrated devices have plenty of free memory on purpose: the UHD with 30000 MiB must
    // lose to the RTX 4090 with 20000. In the last row CUDA1 is listed before CUDA0, so neither a
    // sort by id nor an unstable order would pass for the listing order.
    const Case cases[] = {
        {"empty", {}, std::nullopt},
        {"only integrated",
         {device("Vulkan0", "NVIDIA GeForce RTX 4070", 9000, std::nullopt, true), device("Vulkan1", "Intel(R) UHD")},
         std::nullopt},
        {"most free wins",
         {device("Vulkan0", "NVIDIA GeForce RTX 3060", 5000), device("Vulkan1", "NVIDIA GeForce RTX 4090", 20000),
          device("Vulkan2", "Intel(R) UHD", 30000)},
         QStringLiteral("Vulkan1")},
        {"equal free keeps the engine's order",
         {device("CUDA1", "NVIDIA GeForce RTX 4070", 8000), device("CUDA0", "NVIDIA GeForce RTX 4070", 8000)},
         QStringLiteral("CUDA1")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto picked = pickLlmGpu(c.devices);
        // Reduces the pick to its id inside an optional, so that "nothing picked" can be compared
        // like a value.
        EXPECT_EQ(picked ? std::optional(picked->id) : std::nullopt, c.picked);
    }
}

TEST(GpuDevice, UnifiedMemoryCapLimitsOnlyUnifiedDevices) {
    // One device that shares memory with the processor and one that does not; only the first may
    // change.
    const QList<GpuDevice> input{device("MTL0", "Apple M2 Max", 90000),
                                 device("CUDA0", "NVIDIA GeForce RTX 4070", 9000)};
    struct Case {
        const char* name;
        qint64 available;
        qint64 reserve;
        qint64 appleFree;
    };
    // Traced for 90000 MiB free: 50000 - 2000 caps it at 48000; a cap of 100000 leaves it alone;
    // 1000 - 2000 is negative and becomes 0; an available amount of 0 means unknown, so nothing is
    // capped.
    const Case cases[] = {
        {"capped", 50000 * kMiB, 2000 * kMiB, 48000 * kMiB},
        {"cap above free", 100000 * kMiB, 0, 90000 * kMiB},
        {"reserve above available", 1000 * kMiB, 2000 * kMiB, 0},
        {"unknown available", 0, 0, 90000 * kMiB},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QList<GpuDevice> capped = withUnifiedMemoryCap(input, c.available, c.reserve);
        EXPECT_EQ(capped[0].freeBytes, c.appleFree);
        // The comparison covers every field, so this also catches a change to something other than
        // free memory.
        EXPECT_EQ(capped[1], input[1]);
    }
    // Each device meets just one of the two conditions, the id prefix or the name, and that is not
    // enough.
    EXPECT_FALSE(device("MTL0", "Some GPU").unifiedMemory());
    EXPECT_FALSE(device("Vulkan0", "Apple M1").unifiedMemory());
}

}  // namespace
}  // namespace vorblen
