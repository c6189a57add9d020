#include "app/engine/engine_speed.h"

#include <cmath>
#include <limits>

namespace vorblen {

namespace {

std::optional<double> positiveNumber(const nlohmann::ordered_json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_number()) return std::nullopt;
    const double value = found->get<double>();
    if (!std::isfinite(value) || value <= 0) return std::nullopt;
    return value;
}

}  // namespace

std::optional<ReplyTiming> ReplyTiming::fromJson(const nlohmann::ordered_json& value) {
    if (!value.is_object()) return std::nullopt;
    const auto perSecond = positiveNumber(value, "predicted_per_second");
    const auto count = positiveNumber(value, "predicted_n");
    if (!perSecond || !count) return std::nullopt;
    ReplyTiming timing;
    timing.predictedPerSecond = *perSecond;
    timing.predictedN = *count >= std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                                                   : static_cast<int>(*count);
    timing.promptPerSecond = positiveNumber(value, "prompt_per_second");
    return timing;
}

std::optional<ReplyTiming> ReplyTiming::fromBody(const nlohmann::ordered_json& body) {
    if (!body.is_object()) return std::nullopt;
    const auto timings = body.find("timings");
    return timings == body.end() ? std::nullopt : fromJson(*timings);
}

nlohmann::ordered_json ReplyTiming::toJson() const {
    nlohmann::ordered_json json{{"predicted_per_second", predictedPerSecond}, {"predicted_n", predictedN}};
    if (promptPerSecond) json["prompt_per_second"] = *promptPerSecond;
    return json;
}

}  // namespace vorblen
