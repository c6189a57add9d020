// How fast a running engine answers, and whether a graphics device's answer looks broken next to
// the processor's: the host measures a device it does not trust yet once on the device and once
// on the processor and keeps both figures per model and device.
//
// measureEngine never fails: every failure, and the overall time limit, gives none. Values are
// plain; measureEngine runs on the main thread.
#pragma once

#include <QCoroTask>
#include <QString>
#include <chrono>
#include <optional>

#include <nlohmann/json.hpp>

#include "app/core/engine_session.h"
#include "app/core/reply_timing.h"

namespace vorblen {

struct SpeedSample {
    double tokensPerSecond = 0;  // blended: a request of 120 prompt and 40 generated tokens
    QString text;                // the measured answer's text (reasoning, then content)

    bool operator==(const SpeedSample&) const = default;
};

struct DeviceSpeed {
    double gpu = 0;        // blended speed on the graphics device; 0 when that run failed
    double cpu = 0;        // on the processor only; 0 when that run failed
    bool garbled = false;  // the device's answer looked garbled; written only when true

    static std::optional<DeviceSpeed> fromJson(const nlohmann::ordered_json& value);
    nlohmann::ordered_json toJson() const;

    bool operator==(const DeviceSpeed&) const = default;
};

// The key of a stored device speed: the model id, "|", and the device's display name (not its
// id, which may change between listings).
QString deviceSpeedKey(const QString& modelId, const QString& deviceName);

// 40 / (120 / P + 40 / G), with P the prompt speed (the generation speed when absent) and G the
// generation speed.
double blendedSpeed(const ReplyTiming& timing);

// A warm-up request, then one measured request; the sample of the second.
QCoro::Task<std::optional<SpeedSample>> measureEngine(
    EngineSession session, std::chrono::milliseconds timeout = std::chrono::milliseconds(180'000),
    std::chrono::milliseconds connectTimeout = std::chrono::milliseconds(5'000));

// Whether the device's answer shares too few adjacent character pairs with the processor's.
bool looksGarbled(const QString& deviceText, const QString& processorText);

}  // namespace vorblen
