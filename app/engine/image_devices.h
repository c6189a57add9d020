// Where the image server runs its three stages (text encoders, diffusion model, VAE): the devices
// the image server reports itself, matched by name with the inference server's graphics devices
// for their free memory and whether they are discrete, and the plan made from them, which becomes
// the server's "--backend" text and its offload switch.
//
// Listing never fails (a listing that cannot run or hangs gives an empty list, and a hanging one
// is killed with its process group); parsing and planning are pure. The listing runs on the main
// thread (its process belongs to it).
#pragma once

#include <QCoroTask>
#include <QList>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "app/core/app_scope.h"
#include "app/engine/gpu_device.h"

namespace vorblen {

struct SdDevice {
    QString name;         // "Vulkan0", "CPU": letters and optional digits
    QString description;  // the adapter's name as the server prints it

    bool operator==(const SdDevice&) const = default;
};

struct ImageDevicePlan {
    std::optional<QString> device;  // runs the diffusion model and the VAE; none: the processor
    std::optional<QString> label;   // that device's description
    bool encodersOnDevice = false;
    bool offload = false;  // weights wait in system memory until the device needs them

    static ImageDevicePlan processor() { return {}; }
    bool isProcessor() const { return !device.has_value(); }
    // "cpu", or "te=<device|cpu>,diffusion=<device>,vae=<device>".
    QString backend() const;

    bool operator==(const ImageDevicePlan&) const = default;
};

// Runs "<executable> --list-devices" in its own folder, at most `timeout`, and parses what it
// printed on both streams.
QCoro::Task<QList<SdDevice>> listSdDevices(QString executable,
                                           std::chrono::milliseconds timeout = std::chrono::milliseconds(30'000));

// Lines "Name<TAB>Description" (trailing white space ignored), in order; other lines are skipped.
QList<SdDevice> parseSdDevices(const QString& output);

// An integrated part fast enough for images: Intel Arc, recent Radeon 7x0M/8x0M/80x0S.
bool looksFastIntegrated(const QString& description);

// totalBytes: the model file and every configured component file; modelBytes: the model file.
// setupDevice: the setup's device description, or "cpu" for the processor.
ImageDevicePlan planImageDevices(qint64 totalBytes, const QList<SdDevice>& devices, qint64 modelBytes,
                                 const QList<GpuDevice>& gpus, std::optional<bool> offloadToCpu,
                                 const std::optional<QString>& setupDevice, bool clipOnCpu);

using SdDeviceLister = std::function<QCoro::Task<QList<SdDevice>>(QString executable)>;

inline const Provider<SdDeviceLister> sdDeviceListerProvider{
    "sdDeviceLister", [](AppScope&) {
        return std::make_shared<SdDeviceLister>(
            [](QString executable) { return listSdDevices(std::move(executable)); });
    }};

}  // namespace vorblen
