/*
 * Turns the text of an engine's device listing into GpuDevice values and applies the rules that
 * choose among them. listLlamaDevices drives the chain: device lines come from standard output,
 * integrated flags from standard error, dedicated memory from the machine's adapters, each step
 * taking the list from the one before and filling in one more optional field. discrete() weighs
 * those fields, and pickLlmGpu builds on it, so it should see a list only after the chain has run.
 * Apart from compiled patterns, nothing is kept between calls.
 */
#include "app/engine/gpu_device.h"

#include <QRegularExpression>
#include <QStringDecoder>
#include <algorithm>
#include <limits>

#include "app/core/async/worker_task.h"
#include "app/engine/model_process_ownership.h"

namespace vorblen {

namespace {

using namespace std::chrono_literals;

constexpr qint64 kMiB = 1'048'576;
constexpr qint64 kDiscreteDedicatedBytes = 1'610'612'736;  // 1.5 GiB

// Declaring the result as QString makes the decoding happen on that line; the decoder hands back a
// lazy proxy, so hasError() would have nothing to report if it were asked earlier.
std::optional<QString> strictUtf8(const QByteArray& bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString text = decoder(bytes);
    if (decoder.hasError()) return std::nullopt;
    return text;
}

// The limit is tested by division before multiplying, because signed overflow is undefined. The
// largest count accepted is 8796093022207 MiB; one more gives none.
std::optional<qint64> mibToBytes(const QString& digits) {
    bool ok = false;
    const qint64 mib = digits.toLongLong(&ok);
    if (!ok || mib > std::numeric_limits<qint64>::max() / kMiB) return std::nullopt;
    return mib * kMiB;
}

}  // namespace

// The first source that is known settles the answer, even against the later ones: a card named
// "GeForce" with 512 MiB dedicated is not discrete, because the name is not consulted any more.
bool GpuDevice::discrete() const {
    if (integrated) return !*integrated;
    if (dedicatedBytes) return *dedicatedBytes >= kDiscreteDedicatedBytes;
    return looksDiscrete(name);
}

// Both parts are needed: "Vulkan0: Apple M1" fails on the id, "MTL0: Some GPU" on the name. The id
// prefix is case-sensitive, the name is not.
bool GpuDevice::unifiedMemory() const {
    return id.startsWith(QLatin1String("MTL")) && name.toLower().contains(QLatin1String("apple"));
}

QString GpuDevice::text() const {
    return id + QStringLiteral(": ") + name;
}

bool GpuDevice::looksDiscrete(const QString& name) {
    // The patterns are in lower case because they run on the lower-cased name. "Radeon" alone
    // proves nothing, since integrated graphics carry it too: "radeon(tm) rx 7900" matches,
    // "radeon(tm) graphics" does not.
    static const QRegularExpression radeon(QStringLiteral("radeon\\s*(\\(tm\\)\\s*)?(rx|pro)\\b"));
    // Needs a model number after the family name: "arc(tm) a770" matches, "arc(tm) graphics" does
    // not.
    static const QRegularExpression arc(QStringLiteral("arc\\s*(\\(tm\\)\\s*)?[ab]\\d{3}"));
    static const QRegularExpression mtt(QStringLiteral("\\bmtt\\s*s\\d"));
    static const QRegularExpression sevenG(QStringLiteral("\\b7g\\d{3}\\b"));
    const QString lower = name.toLower();
    for (const char* word : {"nvidia", "geforce", "quadro", "moore threads", "lisuan"}) {
        if (lower.contains(QLatin1String(word))) return true;
    }
    return lower.contains(radeon) || lower.contains(arc) || lower.contains(mtt) || lower.contains(sevenG);
}

QCoro::Task<QList<GpuDevice>> listLlamaDevices(QString executable, std::chrono::milliseconds timeout,
                                               GpuAdapterReader readAdapters) {
    auto running = runOwnedProcess(executable, {QStringLiteral("-v"), QStringLiteral("--list-devices")}, timeout);
    const std::optional<FinishedRun> run = co_await std::move(running);
    // A missing run, a crash and a non-zero exit code all end here, even if device lines were
    // printed before.
    if (!run || !run->normalExit || run->exitCode != 0) co_return {};
    const std::optional<QString> output = strictUtf8(run->out);
    const std::optional<QString> errors = strictUtf8(run->err);
    // One undecodable stream discards both, so devices are not returned without the flags that
    // might have corrected them.
    if (!output || !errors) co_return {};

    QList<GpuDevice> devices = withVulkanUma(parseLlamaDevices(*output), parseVulkanUma(*errors));
    // Without devices there is nothing to match, so the adapter read is skipped.
    if (devices.isEmpty()) co_return devices;
    if (!readAdapters) readAdapters = [] { return readDxgiAdapters(); };
    QList<DxgiAdapter> adapters;
    try {
        // The reader blocks, so it runs on a worker while this coroutine is suspended. An
        // exception it throws comes out of the co_await, inside the try.
        auto reading = onWorker(std::move(readAdapters));
        adapters = co_await std::move(reading);
    } catch (...) {
        adapters.clear();  // the devices stand without dedicated memory
    }
    co_return withDedicatedMemory(std::move(devices), adapters);
}

QList<GpuDevice> parseLlamaDevices(const QString& output) {
    // The name is matched lazily up to the memory bracket that ends the line, so brackets inside
    // it survive: "Vulkan1: AMD Radeon(TM) Graphics (4096 MiB, 4000 MiB free)" gives the name "AMD
    // Radeon(TM) Graphics". The trailing \s* also takes up a carriage return.
    static const QRegularExpression line(QStringLiteral(
        "^\\s*([A-Za-z][A-Za-z0-9_]*\\d+)\\s*:\\s*(.+?)\\s*\\((\\d+)\\s*MiB,\\s*(\\d+)\\s*MiB free\\)\\s*$"));
    QList<GpuDevice> devices;
    for (const QString& text : output.split(u'\n')) {
        const auto match = line.match(text);
        if (!match.hasMatch()) continue;
        const auto total = mibToBytes(match.captured(3));
        const auto free = mibToBytes(match.captured(4));
        // A number too large for bytes drops its own line only; the rest of the listing is still
        // read.
        if (!total || !free) continue;
        GpuDevice device;
        device.id = match.captured(1);
        device.name = match.captured(2);
        device.memoryBytes = *total;
        device.freeBytes = *free;
        devices.append(std::move(device));
    }
    return devices;
}

QHash<int, bool> parseVulkanUma(const QString& errorOutput) {
    // The flag must follow the first "|" after the index. The text between may hold neither "|"
    // nor a line break, so a line without a flag cannot borrow the one from the next line.
    static const QRegularExpression flag(QStringLiteral("ggml_vulkan:\\s*(\\d+)\\s*=[^\\n|]*\\|\\s*uma:\\s*([01])"));
    QHash<int, bool> uma;
    for (auto it = flag.globalMatch(errorOutput); it.hasNext();) {
        const auto match = it.next();
        bool ok = false;
        const int index = match.captured(1).toInt(&ok);
        // An index repeated in the output keeps its last flag.
        if (ok) uma.insert(index, match.captured(2) == QLatin1String("1"));
    }
    return uma;
}

QList<GpuDevice> withVulkanUma(QList<GpuDevice> devices, const QHash<int, bool>& uma) {
    static const QRegularExpression vulkanId(QStringLiteral("^Vulkan(\\d+)$"));
    for (GpuDevice& device : devices) {
        const auto match = vulkanId.match(device.id);
        if (!match.hasMatch()) continue;
        bool ok = false;
        const int index = match.captured(1).toInt(&ok);
        // contains() keeps "not reported" apart from "uma: 0". value() alone would give false for
        // a missing index, and discrete() would then take the device for a discrete one.
        if (ok && uma.contains(index)) device.integrated = uma.value(index);
    }
    return devices;
}

QList<GpuDevice> withDedicatedMemory(QList<GpuDevice> devices, const QList<DxgiAdapter>& adapters) {
    for (GpuDevice& device : devices) {
        const auto adapter = matchDxgiAdapter(device.name, adapters);
        // The unsigned size is capped before the cast, so a huge value cannot turn negative. A
        // device without a match is reset to none, whatever it held before.
        device.dedicatedBytes = adapter ? std::optional<qint64>(static_cast<qint64>(std::min<quint64>(
                                              adapter->dedicatedVideoMemory, std::numeric_limits<qint64>::max())))
                                        : std::nullopt;
    }
    return devices;
}

bool isMainstreamGpu(const QString& name) {
    // Short words carry \b so that they do not match inside others: "Pineapple" is not "apple".
    // This list is separate from looksDiscrete: "Moore Threads" is discrete there but not
    // mainstream here.
    static const QRegularExpression known(QStringLiteral(
        "nvidia|geforce|quadro|tesla|\\brtx\\b|\\bamd\\b|radeon|firepro|intel|\\barc\\b|iris|\\buhd\\b|\\bapple\\b"));
    return name.toLower().contains(known);
}

std::optional<GpuDevice> pickLlmGpu(const QList<GpuDevice>& devices) {
    QList<GpuDevice> discrete;
    for (const GpuDevice& device : devices) {
        if (device.discrete()) discrete.append(device);
    }
    if (discrete.isEmpty()) return std::nullopt;
    // Integrated devices are already gone, so their often larger free memory cannot win. The sort
    // must be stable for equal devices to stay in listing order.
    std::stable_sort(discrete.begin(), discrete.end(),
                     [](const GpuDevice& a, const GpuDevice& b) { return a.freeBytes > b.freeBytes; });
    return discrete.front();
}

QList<GpuDevice> withUnifiedMemoryCap(QList<GpuDevice> devices, qint64 availableBytes, qint64 reserveBytes) {
    // Zero or less means the amount is unknown; going on would give a cap of 0 and report no free
    // memory at all.
    if (availableBytes <= 0) return devices;
    const qint64 cap = std::max<qint64>(availableBytes - reserveBytes, 0);
    for (GpuDevice& device : devices) {
        // The cap can only lower the figure: with 50000 MiB available and 2000 in reserve, 90000
        // free becomes 48000, while 30000 stays.
        if (device.unifiedMemory()) device.freeBytes = std::min(device.freeBytes, cap);
    }
    return devices;
}

}  // namespace vorblen
