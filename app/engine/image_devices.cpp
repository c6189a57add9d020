/*
 * Decides which device the image server runs on and which parts go there. listSdDevices runs the
 * server's own listing and parses it; planImageDevices picks one entry and compares its free
 * memory with the model's size. The server's list carries no memory figures, so each entry is
 * joined by name to a GpuDevice from the other engine's listing. An entry without a counterpart
 * counts as having no free memory. backend() turns the finished plan into the server's argument
 * text.
 */
#include "app/engine/image_devices.h"

#include <QRegularExpression>

#include "app/engine/model_process_ownership.h"

namespace vorblen {

namespace {

using namespace std::chrono_literals;

// Headroom a device needs beyond the weights, chosen from what the stages allocate while running.
constexpr qint64 kEncoderHeadroomBytes = 3'221'225'472;  // 3 GiB
constexpr qint64 kOffloadHeadroomBytes = 4'831'838'208;  // 4.5 GiB

// Makes names from two listings comparable: "Intel(R) Arc(TM)  A770" becomes "intel arc a770".
// Lower-casing comes first because the marker pattern is in lower case.
QString normalisedName(const QString& text) {
    static const QRegularExpression marker(QStringLiteral("\\((r|tm)\\)"));
    static const QRegularExpression spaces(QStringLiteral("\\s+"));
    QString name = text.toLower();
    name.remove(marker);
    name.replace(spaces, QStringLiteral(" "));
    return name.trimmed();
}

bool isProcessorDevice(const SdDevice& device) {
    return device.name.toUpper() == QLatin1String("CPU");
}

// The result points into the caller's list and is valid only as long as that list is. Names must
// be equal once normalised; being contained is not enough.
const GpuDevice* matchingGpu(const SdDevice& device, const QList<GpuDevice>& gpus) {
    const QString wanted = normalisedName(device.description);
    for (const GpuDevice& gpu : gpus) {
        if (normalisedName(gpu.name) == wanted) return &gpu;
    }
    return nullptr;
}

// Zero for an unknown card is the cautious answer: it loses to cards with known free memory and
// fails the room checks in the plan.
qint64 freeBytesOf(const SdDevice& device, const QList<GpuDevice>& gpus) {
    const GpuDevice* gpu = matchingGpu(device, gpus);
    return gpu ? gpu->freeBytes : 0;
}

bool isDiscrete(const SdDevice& device, const QList<GpuDevice>& gpus) {
    const GpuDevice* gpu = matchingGpu(device, gpus);
    return gpu ? gpu->discrete() : GpuDevice::looksDiscrete(device.description);
}

// Tries three choices in turn: the device named in the setup, the discrete device with the most
// free memory, then the first fast integrated one. A setup name that is not in the list falls
// through to the automatic choice.
const SdDevice* chooseDevice(const QList<SdDevice>& devices, const QList<GpuDevice>& gpus,
                             const std::optional<QString>& setupDevice) {
    if (setupDevice) {
        const QString wanted = normalisedName(*setupDevice);
        for (const SdDevice& device : devices) {
            if (!isProcessorDevice(device) && normalisedName(device.description) == wanted) return &device;
        }
    }
    const SdDevice* best = nullptr;
    qint64 bestFree = 0;
    for (const SdDevice& device : devices) {
        if (isProcessorDevice(device) || !isDiscrete(device, gpus)) continue;
        const qint64 free = freeBytesOf(device, gpus);
        // Testing for no best yet lets a discrete device with 0 known bytes be chosen; comparing
        // with bestFree alone would pass it over.
        if (!best || free > bestFree) {  // the server's order among equals
            best = &device;
            bestFree = free;
        }
    }
    if (best) return best;
    for (const SdDevice& device : devices) {
        if (!isProcessorDevice(device) && looksFastIntegrated(device.description)) return &device;
    }
    return nullptr;
}

}  // namespace

QString ImageDevicePlan::backend() const {
    if (!device) return QStringLiteral("cpu");
    // With the encoders off the device "Vulkan0", this gives
    // "te=cpu,diffusion=Vulkan0,vae=Vulkan0"; the second argument fills both later places.
    return QStringLiteral("te=%1,diffusion=%2,vae=%2").arg(encodersOnDevice ? *device : QStringLiteral("cpu"), *device);
}

QCoro::Task<QList<SdDevice>> listSdDevices(QString executable, std::chrono::milliseconds timeout) {
    auto running = runOwnedProcess(executable, {QStringLiteral("--list-devices")}, timeout);
    const std::optional<FinishedRun> run = co_await std::move(running);
    if (!run) co_return {};
    // Device lines are accepted from either stream. The line break between keeps an unfinished
    // last line of one from running into the first of the other.
    const QString output = QString::fromUtf8(run->out) + u'\n' + QString::fromUtf8(run->err);
    co_return parseSdDevices(output);
}

QList<SdDevice> parseSdDevices(const QString& output) {
    // Name and description are separated by a tab, so ordinary log lines with spaces do not match.
    static const QRegularExpression line(QStringLiteral("^([A-Za-z]+\\d*)\\t(.+)$"));
    static const QRegularExpression trailingSpace(QStringLiteral("\\s+$"));
    QList<SdDevice> devices;
    for (QString text : output.split(u'\n')) {
        text.remove(trailingSpace);
        const QRegularExpressionMatch match = line.match(text);
        if (!match.hasMatch()) continue;
        devices.append(SdDevice{match.captured(1), match.captured(2).trimmed()});
    }
    return devices;
}

bool looksFastIntegrated(const QString& description) {
    static const QRegularExpression arc(QStringLiteral("\\barc\\b"));
    // Covers 740M to 790M, 800M to 890M, and 8050S and 8060S. "Radeon(TM) 780M" matches; "Radeon
    // 680M" and "Radeon RX 7800" do not.
    static const QRegularExpression radeon(QStringLiteral("radeon\\s*(\\(tm\\)\\s*)?(7[4-9]0m|8[0-9]0m|80[5-6]0s)\\b"));
    const QString lower = description.toLower();
    return lower.contains(arc) || lower.contains(radeon);
}

ImageDevicePlan planImageDevices(qint64 totalBytes, const QList<SdDevice>& devices, qint64 modelBytes,
                                 const QList<GpuDevice>& gpus, std::optional<bool> offloadToCpu,
                                 const std::optional<QString>& setupDevice, bool clipOnCpu) {
    if (setupDevice && *setupDevice == QLatin1String("cpu")) return ImageDevicePlan::processor();
    const SdDevice* chosen = chooseDevice(devices, gpus, setupDevice);
    if (!chosen) return ImageDevicePlan::processor();
    const qint64 free = freeBytesOf(*chosen, gpus);
    ImageDevicePlan plan;
    plan.device = chosen->name;
    plan.label = chosen->description;
    // With a totalBytes of 8 GiB, the encoders need at least 11 GiB free to go on the device;
    // clipOnCpu keeps them off however much there is.
    plan.encodersOnDevice = !clipOnCpu && free >= totalBytes + kEncoderHeadroomBytes;
    // An explicit setting wins over the estimate. Without one, a 6 GiB model is offloaded below
    // 10.5 GiB free, and at exactly 10.5 GiB it is not.
    plan.offload = offloadToCpu.value_or(free < modelBytes + kOffloadHeadroomBytes);
    return plan;
}

}  // namespace vorblen
