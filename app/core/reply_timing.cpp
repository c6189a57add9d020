/*
 * Converts between a reply's JSON timing block and the value type. fromBody() finds the block and
 * leaves the checks to fromJson(), which needs both a speed and a count; toJson() writes the same
 * keys back.
 */
#include "app/core/reply_timing.h"

#include <algorithm>
#include <cmath>

namespace vorblen {

namespace {

using Json = nlohmann::ordered_json;

// Treats a missing key, a non-number, zero, a negative and a non-finite number alike as absent.
std::optional<double> positiveFinite(const Json& value, const char* key) {
    const auto found = value.find(key);
    if (found == value.end() || !found->is_number()) return std::nullopt;
    const double number = found->get<double>();
    if (!std::isfinite(number) || number <= 0) return std::nullopt;
    return number;
}

}  // namespace

std::optional<ReplyTiming> ReplyTiming::fromBody(const Json& body) {
    if (!body.is_object()) return std::nullopt;
    const auto timings = body.find("timings");
    return timings == body.end() ? std::nullopt : fromJson(*timings);
}

std::optional<ReplyTiming> ReplyTiming::fromJson(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    const auto predicted = positiveFinite(value, "predicted_per_second");
    const auto count = positiveFinite(value, "predicted_n");
    if (!predicted || !count) return std::nullopt;
    ReplyTiming timing;
    timing.predictedPerSecond = *predicted;
    // The cap keeps the cast within qint64, whose maximum is about 9.22e18; the cast drops
    // fractions, so 7.9 becomes 7.
    timing.predictedN = static_cast<qint64>(std::min(*count, 9.0e18));
    // An unusable prompt speed empties this field only, not the whole result.
    timing.promptPerSecond = positiveFinite(value, "prompt_per_second");
    return timing;
}

Json ReplyTiming::toJson() const {
    Json json{{"predicted_per_second", predictedPerSecond}, {"predicted_n", predictedN}};
    if (promptPerSecond) json["prompt_per_second"] = *promptPerSecond;
    return json;
}

}  // namespace vorblen
