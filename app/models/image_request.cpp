/*
 * Converts an image request from JSON and back. Reading stops at the first field that breaks a
 * limit and gives none, so a caller gets a complete request or nothing. Writing checks nothing
 * again and uses the same keys that reading looks up.
 */
#include "app/models/image_request.h"

#include <limits>

namespace vorblen {

namespace {

// Counted in UTF-16 units before trimming, so an emoji outside the basic plane costs 2 and
// surrounding blanks count too.
constexpr qsizetype kMaxPromptChars = 4000;
constexpr int kSideMultiple = 64;

// An integer field: absent is fine (none), anything but an integer in [low, high] is not.
bool readInteger(const Json& object, const char* key, int64_t low, int64_t high, std::optional<int64_t>& out) {
    const auto it = object.find(key);
    if (it == object.end()) return true;
    // out is filled before the range check, so after a false result it can hold a value out of
    // range and must not be used.
    out = jsonInteger(*it);
    if (!out) return false;
    return *out >= low && *out <= high;
}

bool readSide(const Json& object, const char* key, std::optional<int>& out) {
    std::optional<int64_t> value;
    if (!readInteger(object, key, kMinImageSide, kMaxImageSide, value)) return false;
    // 1000 lies within the side limits but leaves 40 when divided by 64, so it is refused; 1024
    // passes.
    if (value && *value % kSideMultiple != 0) return false;
    if (value) out = static_cast<int>(*value);
    return true;
}

}  // namespace

std::optional<ImageRequest> ImageRequest::fromJson(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    const auto prompt = value.find("prompt");
    if (prompt == value.end() || !prompt->is_string()) return std::nullopt;
    ImageRequest request;
    const QString promptText = QString::fromStdString(prompt->get<std::string>());
    if (promptText.size() > kMaxPromptChars || promptText.trimmed().isEmpty()) return std::nullopt;
    request.prompt = promptText.trimmed();

    const auto negative = value.find("negative_prompt");
    // A null counts as absent and leaves the negative prompt empty.
    if (negative != value.end() && !negative->is_null()) {
        if (!negative->is_string()) return std::nullopt;
        const QString text = QString::fromStdString(negative->get<std::string>());
        if (text.size() > kMaxPromptChars) return std::nullopt;
        request.negativePrompt = text.trimmed();
    }
    if (!readSide(value, "width", request.width) || !readSide(value, "height", request.height)) return std::nullopt;
    std::optional<int64_t> steps;
    if (!readInteger(value, "steps", 1, kMaxImageSteps, steps)) return std::nullopt;
    if (steps) request.steps = static_cast<int>(*steps);
    std::optional<int64_t> seed;
    // Negative seeds stop at -1, the value an absent seed also gets.
    if (!readInteger(value, "seed", -1, std::numeric_limits<int64_t>::max(), seed)) return std::nullopt;
    request.seed = seed.value_or(-1);
    return request;
}

Json ImageRequest::toJson() const {
    Json json = Json::object();
    json["prompt"] = prompt.toStdString();
    if (!negativePrompt.isEmpty()) json["negative_prompt"] = negativePrompt.toStdString();
    if (width) json["width"] = *width;
    if (height) json["height"] = *height;
    if (steps) json["steps"] = *steps;
    json["seed"] = seed;
    return json;
}

}  // namespace vorblen
