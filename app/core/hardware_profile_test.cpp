/*
 * Checks core counting, memory reading and the derived plan against exact numbers. MachineTree
 * writes sysfs and procfs files into a temporary folder, and detectUnder reads them from there, so
 * those results depend only on the files and the runtime count passed in. One test measures the
 * real machine and can therefore check only relations and lower bounds. The plan tests build
 * profiles by hand and touch no files.
 */
#include "app/core/hardware_profile.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <functional>

#include <gtest/gtest.h>

namespace vorblen {
namespace {

constexpr std::int64_t kProfileGiB = std::int64_t(1) << 30;

// A fake file-system root with the sysfs and procfs files the profile reads.
class MachineTree {
public:
    void write(const QString& relative, const QByteArray& text) {
        const QString path = m_dir.filePath(relative);
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        // ASSERT_TRUE returns from write alone, so the calling test goes on, already marked as
        // failed. It also requires write to return void.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
    }
    // One online CPU with its topology and, when given, its capacity.
    void cpu(int id, int package, int core, std::optional<int> capacity = std::nullopt) {
        const QString base = QStringLiteral("sys/devices/system/cpu/cpu%1/").arg(id);
        write(base + QStringLiteral("topology/physical_package_id"), QByteArray::number(package) + '\n');
        write(base + QStringLiteral("topology/core_id"), QByteArray::number(core) + '\n');
        if (capacity) write(base + QStringLiteral("cpu_capacity"), QByteArray::number(*capacity) + '\n');
    }
    void online(const QByteArray& list) { write(QStringLiteral("sys/devices/system/cpu/online"), list + '\n'); }
    void meminfo(std::int64_t totalKb, std::int64_t availableKb) {
        write(QStringLiteral("proc/meminfo"),
              "MemTotal:       " + QByteArray::number(totalKb) +
                  " kB\nMemFree:         1000 kB\nMemAvailable:   " + QByteArray::number(availableKb) + " kB\n");
    }
    QString root() const { return m_dir.path(); }

private:
    QTemporaryDir m_dir;
};

// 8 performance cores with two threads each (CPUs 0-15), then 8 single-thread efficiency cores.
void hybridEightPlusEight(MachineTree& tree, bool withCapacity) {
    // Core ids here go up in fours, 0 to 28, and the efficiency cores take 32 to 39, so ids have
    // gaps but no two cores share one. Both threads of a core get the same id.
    for (int core = 0; core < 8; ++core) {
        tree.cpu(2 * core, 0, core * 4, withCapacity ? std::optional(1024) : std::nullopt);
        tree.cpu(2 * core + 1, 0, core * 4, withCapacity ? std::optional(1024) : std::nullopt);
    }
    for (int core = 0; core < 8; ++core)
        tree.cpu(16 + core, 0, 32 + core, withCapacity ? std::optional(512) : std::nullopt);
    tree.online("0-23");
}

TEST(HardwareProfile, CountsCoresAndClassesFromSysfs) {
    struct Case {
        const char* name;
        std::function<void(MachineTree&)> build;
        std::int64_t runtime;
        // In field order: logical, physical, performance, efficiency, memory. Memory is 0 in each
        // case because no meminfo is written.
        HardwareProfile expected;
    };
    const Case cases[] = {
        {"hybrid 8+8 by capacity", [](MachineTree& t) { hybridEightPlusEight(t, true); }, 24, {24, 16, 8, 8, 0}},
        {"hybrid 8+8 by PMU folders",
         [](MachineTree& t) {
             hybridEightPlusEight(t, false);
             t.write(QStringLiteral("sys/devices/cpu_core/cpus"), "0-15\n");
             t.write(QStringLiteral("sys/devices/cpu_atom/cpus"), "16-23\n");
         },
         24,
         {24, 16, 8, 8, 0}},
        {"one class: 4 cores, 2 threads each",
         [](MachineTree& t) {
             // The remainder pairs CPU 0 with 4, 1 with 5 and so on, which makes 4 cores of 8
             // CPUs.
             for (int cpu = 0; cpu < 8; ++cpu) t.cpu(cpu, 0, cpu % 4);
             t.online("0-7");
         },
         8,
         {8, 4, 4, 0, 0}},
        {"same core ids in two packages are distinct cores",
         [](MachineTree& t) {
             // Gives the (package, core) pairs (0,0), (0,1), (1,0) and (1,1); keyed by core id
             // alone they would count as 2 cores.
             for (int cpu = 0; cpu < 4; ++cpu) t.cpu(cpu, cpu / 2, cpu % 2);
             t.online("0-3");
         },
         4,
         {4, 4, 4, 0, 0}},
        {"offline CPUs do not count",
         [](MachineTree& t) {
             for (int cpu = 0; cpu < 8; ++cpu) t.cpu(cpu, 0, cpu);
             // All eight topology folders exist, so only the online list brings the count down to
             // 3. The runtime count is also 3, as a larger one would raise the logical count.
             t.online("0-1,4");
         },
         3,
         {3, 3, 3, 0, 0}},
        {"a capacity missing on one core means one class",
         [](MachineTree& t) {
             t.cpu(0, 0, 0, 1024);
             // With no capacity for CPU 1, the 1024 of CPU 0 is dropped too, and without PMU lists
             // both cores land in one class.
             t.cpu(1, 0, 1);
             t.online("0-1");
         },
         2,
         {2, 2, 2, 0, 0}},
        {"the runtime count is the floor of logical processors",
         [](MachineTree& t) {
             // The one core read stays the physical count, while logical is raised from 1 to 6.
             t.cpu(0, 0, 0);
             t.online("0");
         },
         6,
         {6, 1, 1, 0, 0}},
        {"missing topology falls back to the runtime count", [](MachineTree&) {}, 6, {6, 6, 6, 0, 0}},
        {"an online list beyond any kernel's limit is not believed",
         [](MachineTree& t) {
             t.cpu(0, 0, 0);
             // CPU 0 has a readable topology, so 6 physical cores rather than 1 shows that the
             // whole list was refused.
             t.online("0-99999");
         },
         6,
         {6, 6, 6, 0, 0}},
        {"a garbled online list is not believed",
         [](MachineTree& t) {
             t.cpu(0, 0, 0);
             t.online("zero");
         },
         5,
         {5, 5, 5, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new tree for each case keeps files of an earlier machine out of the next one.
        MachineTree tree;
        c.build(tree);
        EXPECT_EQ(HardwareProfile::detectUnder(tree.root(), c.runtime), c.expected);
    }
}

TEST(HardwareProfile, ReadsTotalAndAvailableMemory) {
    MachineTree tree;
    // The arguments are in kB: 16 * 1024 * 1024 kB times 1024 bytes is 16 GiB.
    tree.meminfo(16 * 1024 * 1024, 9 * 1024 * 1024);
    EXPECT_EQ(HardwareProfile::detectUnder(tree.root(), 4).totalMemory, 16 * kProfileGiB);
    EXPECT_EQ(HardwareProfile::availableMemoryNowUnder(tree.root()), 9 * kProfileGiB);

    // The total is now not a number and the MemAvailable line is gone, so the two zeros below come
    // from different paths.
    tree.write(QStringLiteral("proc/meminfo"), "MemTotal: lots\n");
    EXPECT_EQ(HardwareProfile::detectUnder(tree.root(), 4).totalMemory, 0);
    EXPECT_EQ(HardwareProfile::availableMemoryNowUnder(tree.root()), 0);

    MachineTree empty;
    EXPECT_EQ(HardwareProfile::availableMemoryNowUnder(empty.root()), 0);
}

TEST(HardwareProfile, ThisMachineHasAtLeastOneCoreAndSomeMemory) {
    const HardwareProfile& profile = HardwareProfile::current();
    // Holds for any topology: each counted core has at least one counted CPU, and the fallback
    // uses the same number for both.
    EXPECT_GE(profile.logicalProcessors, profile.physicalCores);
    EXPECT_GE(profile.physicalCores, 1);
    EXPECT_EQ(profile.performanceCores + profile.efficiencyCores, profile.physicalCores);
    EXPECT_GT(profile.totalMemory, 0);
    EXPECT_GT(HardwareProfile::availableMemoryNow(), 0);
}

TEST(PerformancePlan, WorkedValues) {
    struct Case {
        std::int64_t logical, physical;
        PerformancePlan expected;
        std::int64_t gpu;
    };
    // For 100 logical, spare is 25 and 75 remain, cut to 64. For 8 logical and 8 physical, spare
    // is 2, so both counts are 6, below the physical cores.
    const Case cases[] =
        {
            {16, 8, {8, 12, 8192}, 4},  {8, 8, {6, 6, 8192}, 4}, {4, 4, {2, 2, 8192}, 2},
            {2, 2, {1, 1, 8192}, 1},    {1, 1, {1, 1, 8192}, 1}, {100, 64, {64, 64, 8192}, 4},
            {16, 0, {12, 12, 8192}, 4},  // no core count: the logical count stands in
        };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logical);
        // Memory is 0 here, which is why each expected context size is 8192.
        const auto plan = PerformancePlan::forProfile({c.logical, c.physical, c.physical, 0, 0});
        EXPECT_EQ(plan, c.expected);
        EXPECT_EQ(plan.gpuLlmThreads(), c.gpu);
    }
}

TEST(PerformancePlan, ContextSizeByTotalMemory) {
    struct Case {
        std::int64_t memory, context;
    };
    // Pairs the last byte below each limit with the limit itself, to pin down which side the
    // boundary belongs to.
    const Case cases[] = {
        {0, 8192},
        {12 * kProfileGiB - 1, 8192},
        {12 * kProfileGiB, 16384},
        {24 * kProfileGiB - 1, 16384},
        {24 * kProfileGiB, 32768},
        {256 * kProfileGiB, 32768},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.memory);
        EXPECT_EQ(PerformancePlan::forProfile({8, 8, 8, 0, c.memory}).contextSize, c.context);
    }
}

}  // namespace
}  // namespace vorblen
