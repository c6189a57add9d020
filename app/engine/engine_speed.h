// Reply timings: the figures llama-server attaches to each reply ("timings"), read strictly, so
// that a missing or meaningless figure gives no timing at all instead of a zero speed.
// A plain value; any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>

namespace vorblen {

struct ReplyTiming {
    double predictedPerSecond = 0;          // generation speed, tokens per second
    int predictedN = 0;                     // generated tokens
    std::optional<double> promptPerSecond;  // prompt-processing speed

    // None unless "predicted_per_second" is a finite number above 0 and "predicted_n" a number
    // above 0; "prompt_per_second" only when finite and above 0.
    static std::optional<ReplyTiming> fromJson(const nlohmann::ordered_json& value);
    // fromJson of a decoded reply's "timings".
    static std::optional<ReplyTiming> fromBody(const nlohmann::ordered_json& body);
    nlohmann::ordered_json toJson() const;

    bool operator==(const ReplyTiming&) const = default;
};

}  // namespace vorblen
