// The timing block that llama-server attaches to each reply: the host's speed measurement, the
// forwarders and the performance monitor read it. A plain value; any thread.
#pragma once

#include <QtGlobal>
#include <optional>

#include <nlohmann/json.hpp>

namespace vorblen {

struct ReplyTiming {
    double predictedPerSecond = 0;          // "predicted_per_second": generation, tokens per second
    qint64 predictedN = 0;                  // "predicted_n": generated tokens
    std::optional<double> promptPerSecond;  // "prompt_per_second", written only when present

    // The reply body's "timings", read as fromJson does.
    static std::optional<ReplyTiming> fromBody(const nlohmann::ordered_json& body);
    // None unless a map with a finite "predicted_per_second" above 0 and a "predicted_n" above 0.
    static std::optional<ReplyTiming> fromJson(const nlohmann::ordered_json& value);
    nlohmann::ordered_json toJson() const;

    bool operator==(const ReplyTiming&) const = default;
};

}  // namespace vorblen
