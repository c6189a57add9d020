/*
 * Checks adapter listing, name matching and the reading of VRAM in use, partly against made-up
 * data and partly against the installed Vulkan loader. SysfsTree builds a small /sys in a
 * temporary folder, whose root is handed to the code under test in place of the real one.
 * DriverManifests steers the loader through environment variables, so the loader tests do not
 * depend on the machine's graphics card; they do need the loader and Mesa's software driver
 * installed. A library name that does not exist stands for a machine without Vulkan and forces the
 * sysfs path.
 */
#include "app/engine/gpu_adapters.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "app/engine/gpu_memory_reader.h"
#include "app/engine/vulkan_instance.h"

namespace vorblen {
namespace {

constexpr quint64 kAdapterGiB = 1ull << 30;

// A sysfs tree as the kernel lays it out: class/drm/cardN/device links to the PCI device folder.
class SysfsTree {
public:
    // An empty optional means the file is not written at all, as for a driver that offers no such
    // counter; it is not the same as a counter of 0.
    struct Card {
        int number;
        QString pci;
        QByteArray vendor;
        std::optional<quint64> vramTotal;
        std::optional<quint64> vramUsed;
    };

    explicit SysfsTree(const QList<Card>& cards) {
        for (const Card& card : cards) {
            const QString device = m_dir.filePath(QStringLiteral("bus/pci/devices/") + card.pci);
            QDir().mkpath(device);
            write(device + QStringLiteral("/vendor"), card.vendor + '\n');
            if (card.vramTotal)
                write(device + QStringLiteral("/mem_info_vram_total"), QByteArray::number(*card.vramTotal) + '\n');
            if (card.vramUsed)
                write(device + QStringLiteral("/mem_info_vram_used"), QByteArray::number(*card.vramUsed) + '\n');
            const QString drmCard = m_dir.filePath(QStringLiteral("class/drm/card%1").arg(card.number));
            QDir().mkpath(drmCard);
            // The link text is relative to the folder that holds it, class/drm/cardN, so three
            // steps up reach the root of the tree. readSysfsAdapters() resolves it and takes the
            // PCI address from the folder name at its end.
            QFile::link(QStringLiteral("../../../bus/pci/devices/") + card.pci, drmCard + QStringLiteral("/device"));
            // What else sits in class/drm: a connector and a render node of the same card.
            QDir().mkpath(m_dir.filePath(QStringLiteral("class/drm/card%1-DP-1").arg(card.number)));
            QDir().mkpath(m_dir.filePath(QStringLiteral("class/drm/renderD%1").arg(128 + card.number)));
        }
    }
    QString root() const { return m_dir.path(); }
    // Changes the counter under a reader that is already open. The card must have been given to
    // the constructor, as the folder is not created here.
    void setUsed(const QString& pci, quint64 used) {
        write(m_dir.filePath(QStringLiteral("bus/pci/devices/%1/mem_info_vram_used").arg(pci)),
              QByteArray::number(used));
    }

private:
    // A separate void function because ASSERT_TRUE returns from the function it stands in, which a
    // constructor does not allow. A failure is recorded and ends only this call; the caller goes
    // on. Truncating matters to setUsed(): a shorter number must not leave digits of the longer
    // one behind.
    static void write(const QString& path, const QByteArray& text) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
    }
    // Deletes the folder with the object, so the tree has to outlive whatever reads from it.
    QTemporaryDir m_dir;
};

// Points the loader at other driver manifests for one test.
class DriverManifests {
public:
    // Sets both variables because newer loaders read VK_DRIVER_FILES first and older ones know
    // only VK_ICD_FILENAMES. The old values are saved in the initialiser list, before the body
    // overwrites them. The environment belongs to the whole process, so an instance must be in
    // place before the loader is opened and affects everything else that runs meanwhile.
    explicit DriverManifests(const QByteArray& files)
        : m_old(qgetenv("VK_ICD_FILENAMES")), m_oldDriverFiles(qgetenv("VK_DRIVER_FILES")) {
        qputenv("VK_ICD_FILENAMES", files);
        qputenv("VK_DRIVER_FILES", files);
    }
    ~DriverManifests() {
        restore("VK_ICD_FILENAMES", m_old);
        restore("VK_DRIVER_FILES", m_oldDriverFiles);
    }

private:
    static void restore(const char* name, const QByteArray& value) {
        // qgetenv() gives a null array for an unset variable and a non-null one for a variable set
        // to nothing. Testing isNull() rather than isEmpty() restores each of these as it was.
        if (value.isNull()) {
            qunsetenv(name);
        } else {
            qputenv(name, value);
        }
    }
    QByteArray m_old;
    QByteArray m_oldDriverFiles;
};

// The wildcard allows for an architecture suffix in the file name. With several matches the first
// by name is taken; with none the result is empty, and the caller fails its test with a hint.
QString softwareDriverManifest() {
    const QDir icd(QStringLiteral("/usr/share/vulkan/icd.d"));
    const QStringList found = icd.entryList({QStringLiteral("lvp_icd*.json")}, QDir::Files);
    return found.isEmpty() ? QString() : icd.filePath(found.front());
}

TEST(GpuAdapters, AdaptersFromVulkanDevicesSkipSoftwareAndCountDiscreteHeaps) {
    const QByteArray uuid(16, '\x07');
    const QList<VulkanDeviceInfo> devices{
        {QStringLiteral("llvmpipe (LLVM 15.0.6, 256 bits)"),
         0x10005,
         VulkanDeviceType::cpu,
         {8 * kAdapterGiB},
         {},
         {},
         false},
        {QStringLiteral("AMD Radeon RX 7800 XT (RADV NAVI32)"),
         0x1002,
         VulkanDeviceType::discrete,
         {16 * kAdapterGiB, 256u << 20},
         QStringLiteral("0000:03:00.0"),
         uuid,
         true},
        {QStringLiteral("Intel(R) UHD Graphics 770 (ADL-S GT1)"),
         0x8086,
         VulkanDeviceType::integrated,
         {12 * kAdapterGiB},
         QStringLiteral("0000:00:02.0"),
         {},
         false},
        {QStringLiteral("Virtual GPU"), 0x1af4, VulkanDeviceType::virtualGpu, {kAdapterGiB}, {}, {}, false},
    };
    // The discrete card's two heaps add up: 16 GiB + 256 MiB. The integrated and the virtual
    // device keep 0 although each lists a heap, and the software device is gone while the order of
    // the rest is kept.
    const QList<DxgiAdapter> expected{
        {QStringLiteral("AMD Radeon RX 7800 XT (RADV NAVI32)"), 0x1002, 16 * kAdapterGiB + (256u << 20),
         QStringLiteral("0000:03:00.0"), uuid},
        {QStringLiteral("Intel(R) UHD Graphics 770 (ADL-S GT1)"), 0x8086, 0, QStringLiteral("0000:00:02.0"), {}},
        {QStringLiteral("Virtual GPU"), 0x1af4, 0, {}, {}},
    };
    EXPECT_EQ(adaptersFromVulkan(devices), expected);
}

TEST(GpuAdapters, SysfsCardsGiveVendorsAndAmdVram) {
    // Given as 1, 0, 2 and expected back as 0, 1, 2. Only card 1 has a VRAM file, so the other two
    // must come back with 0 rather than be left out.
    const SysfsTree tree({
        {1, QStringLiteral("0000:03:00.0"), "0x1002", 16 * kAdapterGiB, 3 * kAdapterGiB},
        {0, QStringLiteral("0000:00:02.0"), "0x8086", std::nullopt, std::nullopt},
        {2, QStringLiteral("0000:01:00.0"), "0x10de", std::nullopt, std::nullopt},
    });
    const QList<DxgiAdapter> expected{
        {QString(), 0x8086, 0, QStringLiteral("0000:00:02.0"), {}},
        {QString(), 0x1002, 16 * kAdapterGiB, QStringLiteral("0000:03:00.0"), {}},
        {QString(), 0x10de, 0, QStringLiteral("0000:01:00.0"), {}},
    };
    EXPECT_EQ(readSysfsAdapters(tree.root()), expected);
    EXPECT_TRUE(readSysfsAdapters(QStringLiteral("/nonexistent")).isEmpty());

    // Without a loader the sysfs cards stand in.
    const GpuAdapterSources noLoader{QStringLiteral("libvulkan-missing.so.1"), tree.root()};
    EXPECT_EQ(readDxgiAdapters(noLoader), expected);
}

TEST(GpuAdapters, RealLoaderSkipsTheSoftwareDevice) {
    const QString manifest = softwareDriverManifest();
    ASSERT_FALSE(manifest.isEmpty()) << "mesa-vulkan-drivers is not installed: run scripts/setup";
    // From here on the loader sees this one driver, so exactly one device is expected whatever
    // hardware the machine has. It must stay in scope until the last loader call of the test.
    const DriverManifests only(manifest.toLocal8Bit());
    const VulkanInstance vulkan(QStringLiteral("libvulkan.so.1"));
    ASSERT_TRUE(vulkan.isValid());
    const QList<VulkanDeviceInfo> devices = vulkan.devices();
    ASSERT_EQ(devices.size(), 1);
    EXPECT_TRUE(devices[0].name.startsWith(QStringLiteral("llvmpipe"))) << devices[0].name.toStdString();
    EXPECT_EQ(devices[0].type, VulkanDeviceType::cpu);
    // The software device does report heaps, so it is its type, not a lack of memory, that keeps
    // it out of the adapters.
    EXPECT_FALSE(devices[0].deviceLocalHeaps.isEmpty());
    EXPECT_EQ(devices[0].uuid.size(), 16);
    EXPECT_EQ(vulkan.deviceLocalBytesInUse(0), std::nullopt);  // no budget extension
    // An index past the single device must give nothing rather than read beyond the list.
    EXPECT_EQ(vulkan.deviceLocalBytesInUse(5), std::nullopt);

    // With an empty folder as the sysfs root the fallback finds no cards either, so the empty
    // result shows that the software device was skipped and no real card of this machine slipped
    // in.
    const QTemporaryDir emptySysfs;
    EXPECT_TRUE(readDxgiAdapters({QStringLiteral("libvulkan.so.1"), emptySysfs.path()}).isEmpty());
}

TEST(GpuAdapters, LoaderWithoutDriversGivesNothing) {
    // Serves twice: it holds the manifest and, having no class/drm inside, is also the sysfs root
    // without cards.
    const QTemporaryDir dir;
    const QString nothing = dir.filePath(QStringLiteral("none.json"));
    QFile file(nothing);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("{}");
    // Closing flushes the text to disk, so that the loader finds "{}": valid JSON that names no
    // driver. The other path of the loop is a file that does not exist.
    file.close();
    for (const QString& manifests : {nothing, dir.filePath(QStringLiteral("missing.json"))}) {
        SCOPED_TRACE(manifests.toStdString());
        // Made anew for each path; the previous one has put the environment back at the end of its
        // pass.
        const DriverManifests only(manifests.toLocal8Bit());
        const VulkanInstance vulkan(QStringLiteral("libvulkan.so.1"));
        EXPECT_TRUE(vulkan.devices().isEmpty());
        EXPECT_TRUE(readDxgiAdapters({QStringLiteral("libvulkan.so.1"), dir.path()}).isEmpty());
    }
    EXPECT_FALSE(VulkanInstance(QStringLiteral("libvulkan-missing.so.1")).isValid());
}

TEST(GpuAdapters, MatchesAdapterNames) {
    EXPECT_EQ(normalizedAdapterName(QStringLiteral("AMD Radeon(TM) Graphics")), QStringLiteral("amdradeongraphics"));
    EXPECT_EQ(normalizedAdapterName(QStringLiteral("AMD Radeon RX 6600")), QStringLiteral("amdradeonrx6600"));
    EXPECT_EQ(normalizedAdapterName(QStringLiteral("Intel(R) Arc(tm) A770 (DG2)")), QStringLiteral("intelarca770dg2"));
    // The nameless first entry is like a sysfs card and must never be matched. The order of the
    // two RTX 4070 entries matters: the plain one comes first and its name is contained in "NVIDIA
    // GeForce RTX 4070 Ti", so that case returns 3 only if equal names are tried first. "NVIDIA
    // GeForce RTX" is contained in both, and the earlier one, 2, wins.
    const QList<DxgiAdapter> adapters{
        {QString(), 0x1002, 0, {}, {}},
        {QStringLiteral("AMD Radeon RX 7800 XT (RADV NAVI32)"), 0x1002, 16 * kAdapterGiB, {}, {}},
        {QStringLiteral("NVIDIA GeForce RTX 4070"), 0x10de, 12 * kAdapterGiB, {}, {}},
        {QStringLiteral("NVIDIA GeForce RTX 4070 Ti"), 0x10de, 12 * kAdapterGiB, {}, {}},
    };
    struct Case {
        const char* name;
        const char* device;
        int adapter;  // -1: none
    };
    const Case cases[] = {
        {"engine name inside the driver's", "AMD Radeon RX 7800 XT", 1},
        {"equal beats contained", "NVIDIA GeForce RTX 4070 Ti", 3},
        {"first contained", "NVIDIA GeForce RTX", 2},
        {"no match", "Intel(R) UHD Graphics 770", -1},
        {"empty after normalising", "(R)(TM) -", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto match = matchDxgiAdapter(QString::fromUtf8(c.device), adapters);
        // The whole adapter is compared, not just its name; both sides are optionals, so "none"
        // compares equal to nullopt.
        EXPECT_EQ(match, c.adapter < 0 ? std::nullopt : std::optional(adapters[c.adapter]));
    }
}

TEST(GpuMemoryReader, ReadsVramInUseOfTheMatchedCard) {
    SysfsTree tree({{0, QStringLiteral("0000:03:00.0"), "0x1002", 16 * kAdapterGiB, 3 * kAdapterGiB},
                    {1, QStringLiteral("0000:04:00.0"), "0x1002", kAdapterGiB, kAdapterGiB / 2}});
    // The sizes that decide whether a card is measured come from this list, while the bytes in use
    // come from the tree, found through the PCI address. The last two entries lie on either side
    // of the limit, at kMinDedicatedBytes and one byte below it.
    const QList<DxgiAdapter> adapters{
        {QStringLiteral("AMD Radeon RX 7800 XT (RADV NAVI32)"),
         0x1002,
         16 * kAdapterGiB,
         QStringLiteral("0000:03:00.0"),
         {}},
        {QStringLiteral("AMD Radeon RX 6400 (RADV)"), 0x1002, kAdapterGiB, QStringLiteral("0000:04:00.0"), {}},
        {QStringLiteral("NVIDIA GeForce RTX 4070"), 0x10de, 12 * kAdapterGiB, QStringLiteral("0000:01:00.0"), {}},
        {QStringLiteral("Exactly Enough"), 0x10de, GpuMemoryReader::kMinDedicatedBytes, {}, {}},
        {QStringLiteral("Not Quite Enough"), 0x10de, GpuMemoryReader::kMinDedicatedBytes - 1, {}, {}},
    };
    const GpuAdapterSources sources{QStringLiteral("libvulkan-missing.so.1"), tree.root()};

    auto reader = GpuMemoryReader::open(QStringLiteral("AMD Radeon RX 7800 XT"), adapters, sources);
    // Asserted, not just expected, because the lines below dereference the pointer.
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->dedicatedBytes(), 16 * kAdapterGiB);
    EXPECT_EQ(reader->read(), 3 * kAdapterGiB);
    tree.setUsed(QStringLiteral("0000:03:00.0"), 5 * kAdapterGiB);
    EXPECT_EQ(reader->read(), 5 * kAdapterGiB);  // read afresh each time
    tree.setUsed(QStringLiteral("0000:03:00.0"), 0);
    // 0 bytes in use is a valid reading, distinct from the nullopt that a closed reader gives.
    EXPECT_EQ(reader->read(), 0u);
    reader->close();
    EXPECT_EQ(reader->read(), std::nullopt);

    // 1 GiB dedicated is not measured; nor is an unknown name.
    EXPECT_EQ(GpuMemoryReader::open(QStringLiteral("AMD Radeon RX 6400"), adapters, sources), nullptr);
    EXPECT_EQ(GpuMemoryReader::open(QStringLiteral("Intel(R) UHD Graphics 770"), adapters, sources), nullptr);
    // One byte under the limit is refused, while "Exactly Enough" opens in the loop below, so the
    // limit itself is included.
    EXPECT_EQ(GpuMemoryReader::open(QStringLiteral("Not Quite Enough"), adapters, sources), nullptr);
    // A card without a VRAM counter, or without a known PCI device, opens but reads nothing.
    for (const char* name : {"NVIDIA GeForce RTX 4070", "Exactly Enough"}) {
        SCOPED_TRACE(name);
        auto unread = GpuMemoryReader::open(QString::fromUtf8(name), adapters, sources);
        ASSERT_NE(unread, nullptr);
        EXPECT_EQ(unread->read(), std::nullopt);
    }
    // This machine's own adapters: none of them is that card.
    EXPECT_EQ(GpuMemoryReader::open(QStringLiteral("AMD Radeon RX 7800 XT"), sources), nullptr);
}

// In the first case heaps 0 and 2 are device-local: 16 - 12 GiB and 256 - 200 MiB give 4 GiB + 56
// MiB. Heap 1 would add 31 GiB if its flag were ignored.
TEST(GpuMemoryReader, BudgetFiguresCountDeviceLocalHeapsOnly) {
    EXPECT_EQ(deviceLocalBytesInUse({16 * kAdapterGiB, 32 * kAdapterGiB, 256u << 20},
                                    {12 * kAdapterGiB, 1 * kAdapterGiB, 200u << 20}, {true, false, true}),
              4 * kAdapterGiB + (56u << 20));
    // A budget above the heap size (the driver's estimate) counts as nothing in use.
    EXPECT_EQ(deviceLocalBytesInUse({kAdapterGiB}, {2 * kAdapterGiB}, {true}), 0u);
    EXPECT_EQ(deviceLocalBytesInUse({}, {}, {}), 0u);
}

}  // namespace
}  // namespace vorblen
