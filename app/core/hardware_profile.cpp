/*
 * Measures processor and memory by parsing small kernel text files, then derives thread counts and
 * a context size by plain arithmetic. The read helpers return nullopt for a file that is missing,
 * too large or malformed, and readCores turns that into an empty count, which detectUnder replaces
 * with the runtime's processor count. The root prefix is passed down to each path, so the same
 * code runs on the real system (empty root) or on a prepared folder. The two current() functions
 * keep their first result, the plan's being built from the profile's.
 */
#include "app/core/hardware_profile.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace vorblen {
namespace {

constexpr qint64 kMaxSysFileSize = 64 << 10;
// Beyond any kernel's CPU limit; a list naming more is not believed (no core records).
constexpr int kMaxCpuId = 65535;
constexpr std::int64_t kGiB = std::int64_t(1) << 30;

std::optional<QByteArray> readSmallFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    // Asks for one byte over the limit, so a file of exactly 65536 bytes passes while a longer one
    // is detected without reading the rest.
    QByteArray data = file.read(kMaxSysFileSize + 1);
    if (data.size() > kMaxSysFileSize) return std::nullopt;
    // Trimming turns a file that holds only a newline into empty text, which parseCpuList accepts
    // as an empty list.
    return data.trimmed();
}

std::optional<std::int64_t> readNumber(const QString& path) {
    const auto text = readSmallFile(path);
    if (!text) return std::nullopt;
    bool ok = false;
    const qlonglong value = text->toLongLong(&ok);
    if (!ok) return std::nullopt;
    return value;
}

// A kernel CPU list such as "0-3,8,10-11"; nothing when it does not parse or is implausibly large.
std::optional<std::set<int>> parseCpuList(const QByteArray& text) {
    std::set<int> cpus;
    // Splitting empty text would give one empty part, which fails to parse, so the empty list is
    // answered first.
    if (text.isEmpty()) return cpus;
    for (const QByteArray& part : text.split(',')) {
        const QList<QByteArray> bounds = part.trimmed().split('-');
        if (bounds.size() > 2) return std::nullopt;
        bool okFirst = false;
        bool okLast = true;
        const int first = bounds[0].toInt(&okFirst);
        const int last = bounds.size() == 2 ? bounds[1].toInt(&okLast) : first;
        // Checked before the range is expanded, so "0-99999" costs no insertions. A reversed range
        // such as "3-1" rejects the whole list.
        if (!okFirst || !okLast || first < 0 || last < first || last > kMaxCpuId) return std::nullopt;
        for (int cpu = first; cpu <= last; ++cpu) cpus.insert(cpu);
    }
    return cpus;
}

std::optional<std::set<int>> readCpuList(const QString& path) {
    const auto text = readSmallFile(path);
    if (!text) return std::nullopt;
    return parseCpuList(*text);
}

std::set<int> cpuFolders(const QString& cpuRoot) {
    // Anchored at both ends, so sibling folders such as cpufreq and cpuidle do not match.
    static const QRegularExpression name(QStringLiteral("^cpu(\\d+)$"));
    std::set<int> cpus;
    for (const QString& entry : QDir(cpuRoot).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const auto match = name.match(entry);
        if (!match.hasMatch()) continue;
        bool ok = false;
        const int id = match.captured(1).toInt(&ok);
        if (ok && id <= kMaxCpuId) cpus.insert(id);
    }
    return cpus;
}

struct CoreCount {
    std::int64_t logical = 0;  // CPUs with a readable topology
    std::int64_t cores = 0;
    std::int64_t performance = 0;
};

CoreCount readCores(const QString& root) {
    const QString cpuRoot = root + QStringLiteral("/sys/devices/system/cpu");
    std::set<int> online;
    if (QFile::exists(cpuRoot + QStringLiteral("/online"))) {
        const auto listed = readCpuList(cpuRoot + QStringLiteral("/online"));
        // A list that exists but cannot be used gives no core records; counting the folders
        // instead could include offline CPUs.
        if (!listed) return {};
        online = *listed;
    } else {
        online = cpuFolders(cpuRoot);
    }

    // Each core under its (package, core) id, with the CPU that names its class.
    std::map<std::pair<std::int64_t, std::int64_t>, int> coreFirstCpu;
    CoreCount count;
    for (const int cpu : online) {
        const QString topology = cpuRoot + QStringLiteral("/cpu%1/topology/").arg(cpu);
        const auto package = readNumber(topology + QStringLiteral("physical_package_id"));
        const auto core = readNumber(topology + QStringLiteral("core_id"));
        if (!package || !core) continue;
        ++count.logical;
        // The set is walked in ascending order and try_emplace keeps the first entry, so the
        // lowest-numbered CPU stands for its core. If CPUs 0 and 1 both report package 0, core 0,
        // the map holds one entry with CPU 0.
        coreFirstCpu.try_emplace({*package, *core}, cpu);
    }
    count.cores = std::int64_t(coreFirstCpu.size());
    // Zero cores tells detectUnder to fall back, and also keeps max_element below from being
    // dereferenced on an empty vector.
    if (count.cores == 0) return {};

    // Efficiency class of each core: its CPU's capacity where every core reports one, else
    // membership of the hybrid PMU's performance-core list, else one class for all.
    std::vector<std::int64_t> classes;
    for (const auto& [id, cpu] : coreFirstCpu) {
        const auto capacity = readNumber(cpuRoot + QStringLiteral("/cpu%1/cpu_capacity").arg(cpu));
        if (!capacity) {
            // Capacities already gathered are dropped, because a partial list cannot be compared
            // across all cores; the empty vector selects the next method.
            classes.clear();
            break;
        }
        classes.push_back(*capacity);
    }
    if (classes.empty()) {
        const auto big = readCpuList(root + QStringLiteral("/sys/devices/cpu_core/cpus"));
        const auto little = readCpuList(root + QStringLiteral("/sys/devices/cpu_atom/cpus"));
        for (const auto& [id, cpu] : coreFirstCpu) {
            // Both lists must be readable; with only one, all cores go into the same class.
            if (big && little) {
                classes.push_back(big->count(cpu) ? 1 : 0);
            } else {
                classes.push_back(0);
            }
        }
    }
    // There is one class value per core, so the count is of cores, not CPUs. Eight cores at 1024
    // and eight at 512 give highest 1024 and performance 8.
    const std::int64_t highest = *std::max_element(classes.begin(), classes.end());
    count.performance = std::count(classes.begin(), classes.end(), highest);
    return count;
}

// A field of /proc/meminfo in bytes, 0 when absent.
std::int64_t memInfoField(const QString& root, const QByteArray& field) {
    // Read, not atEnd(): procfs files report a size of 0.
    const auto text = readSmallFile(root + QStringLiteral("/proc/meminfo"));
    if (!text) return 0;
    // The colon is part of the prefix, so a longer field name that begins with the same letters
    // does not match.
    const QByteArray prefix = field + ':';
    for (const QByteArray& line : text->split('\n')) {
        if (!line.startsWith(prefix)) continue;
        const QList<QByteArray> parts = line.mid(prefix.size()).simplified().split(' ');
        bool ok = false;
        const qlonglong value = parts.value(0).toLongLong(&ok);
        if (!ok || value < 0) return 0;
        const QByteArray unit = parts.value(1);
        // Multiplies by 1024, after a check that the product fits: 16777216 kB becomes 16 GiB. An
        // oversized value or another unit counts as unknown.
        if (unit == "kB") return value > (INT64_MAX >> 10) ? 0 : value << 10;
        return unit.isEmpty() ? value : 0;
    }
    return 0;
}

std::int64_t runtimeProcessorCount() {
    // hardware_concurrency() may return 0 when the count is not known.
    return std::max<std::int64_t>(1, std::thread::hardware_concurrency());
}

}  // namespace

HardwareProfile HardwareProfile::detect() {
    return detectUnder(QString(), runtimeProcessorCount());
}

HardwareProfile HardwareProfile::detectUnder(const QString& root, std::int64_t runtimeProcessors) {
    const std::int64_t n = std::max<std::int64_t>(1, runtimeProcessors);
    const CoreCount cores = readCores(root);
    HardwareProfile profile;
    // CPUs without readable topology are missing from cores.logical, so the runtime count serves
    // as the floor.
    profile.logicalProcessors = std::max(n, cores.logical);
    profile.physicalCores = cores.cores > 0 ? cores.cores : n;
    // Without core records the split falls back like the other counts.
    profile.performanceCores = cores.cores > 0 ? cores.performance : n;
    profile.efficiencyCores = cores.cores > 0 ? cores.cores - cores.performance : 0;
    profile.totalMemory = memInfoField(root, "MemTotal");
    return profile;
}

const HardwareProfile& HardwareProfile::current() {
    // Initialisation of a local static runs once even when several threads arrive together.
    static const HardwareProfile profile = detect();
    return profile;
}

std::int64_t HardwareProfile::availableMemoryNow() {
    return availableMemoryNowUnder(QString());
}

std::int64_t HardwareProfile::availableMemoryNowUnder(const QString& root) {
    return memInfoField(root, "MemAvailable");
}

PerformancePlan PerformancePlan::forProfile(const HardwareProfile& profile) {
    const std::int64_t logical = std::max<std::int64_t>(1, profile.logicalProcessors);
    // Leaves a quarter of the CPUs, rounded up and at least 2, to the rest of the system, but
    // keeps one for the engine: 16 logical spare 4, 4 spare 2, 2 spare 1, 1 spares 0.
    const std::int64_t spare = std::min(std::max<std::int64_t>((logical + 3) / 4, 2), logical - 1);
    const std::int64_t gen = std::max<std::int64_t>(1, logical - spare);
    const std::int64_t physical = profile.physicalCores < 1 ? logical : profile.physicalCores;
    PerformancePlan plan;
    // Generation is also held to the physical cores, while batch work may use the second threads:
    // 16 logical and 8 physical give 8 and 12.
    plan.threads = std::clamp<std::int64_t>(std::min(physical, gen), 1, 64);
    plan.batchThreads = std::clamp<std::int64_t>(gen, 1, 64);
    // Unknown memory, reported as 0, gets the smallest context. The limits belong to the upper
    // step: exactly 12 GiB gives 16384.
    if (profile.totalMemory <= 0 || profile.totalMemory < 12 * kGiB) {
        plan.contextSize = 8192;
    } else if (profile.totalMemory < 24 * kGiB) {
        plan.contextSize = 16384;
    } else {
        plan.contextSize = 32768;
    }
    return plan;
}

const PerformancePlan& PerformancePlan::current() {
    static const PerformancePlan plan = forProfile(HardwareProfile::current());
    return plan;
}

std::int64_t PerformancePlan::gpuLlmThreads() const {
    return std::clamp<std::int64_t>(batchThreads, 1, 4);
}

}  // namespace vorblen
