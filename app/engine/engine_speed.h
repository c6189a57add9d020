// The stored result of measuring a model on a graphics device against the processor alone: the
// host settings keep one per model and device under deviceSpeedKey. Plain values; any thread.
#pragma once

#include <QString>

#include <cmath>
#include <optional>

#include "app/models/json_value.h"

namespace vorblen {

struct DeviceSpeed {
    double gpu = 0;  // blended tokens per second on the device; 0 when that run failed
    double cpu = 0;  // the same on the processor only
    bool garbled = false;

    // "gpu" and "cpu" finite numbers not below 0; "garbled" true only when exactly true.
    static std::optional<DeviceSpeed> fromJson(const Json& value) {
        if (!value.is_object()) return std::nullopt;
        const auto gpu = jsonNumber(jsonMember(value, "gpu"));
        const auto cpu = jsonNumber(jsonMember(value, "cpu"));
        if (!gpu || !cpu || !std::isfinite(*gpu) || !std::isfinite(*cpu) || *gpu < 0 || *cpu < 0) {
            return std::nullopt;
        }
        const Json& garbled = jsonMember(value, "garbled");
        return DeviceSpeed{*gpu, *cpu, garbled.is_boolean() && garbled.get<bool>()};
    }

    // "garbled" only when true.
    Json toJson() const {
        Json json{{"gpu", gpu}, {"cpu", cpu}};
        if (garbled) json["garbled"] = true;
        return json;
    }

    bool operator==(const DeviceSpeed&) const = default;
};

// The model id, "|", and the device's display name as the engine lists it.
inline QString deviceSpeedKey(const QString& modelId, const QString& deviceName) {
    return modelId + QLatin1Char('|') + deviceName;
}

}  // namespace vorblen
