/*
 * Turns a decoded reply into a HostInfo record, reading one member at a time so that an ill-typed
 * member costs only its own field. Flags, counts and texts go through small readers, and a failed
 * reading ends as false, 0 or an empty optional, depending on the field. The model lists drop
 * single unusable entries, while the image record is all or nothing apart from its id.
 */
#include "app/chat/host_info.h"

#include <climits>

#include "app/core/json_value.h"

namespace vorblen {

namespace {

// Only a JSON true counts; the number 1 and the text "true" read as false. The type test must come
// first, because get<bool>() throws on a value of another type.
bool hostFlag(const Json& object, const char* key) {
    const Json& value = jsonMember(object, key);
    return value.is_boolean() && value.get<bool>();
}

// low is the smallest value accepted: with low 1, a 0 gives none. The upper limit of INT_MAX is
// checked in 64 bits, so the narrowing cast below cannot change the number.
std::optional<int> hostCount(const Json& object, const char* key, int64_t low) {
    const auto n = jsonIntegerIn(jsonMember(object, key), low, INT_MAX);
    return n ? std::optional<int>(static_cast<int>(*n)) : std::nullopt;
}

}  // namespace

std::vector<HostModelOption> HostModelOption::listFrom(const Json& value) {
    std::vector<HostModelOption> options;
    if (!value.is_array()) return options;
    for (const auto& element : value) {
        const auto id = jsonText(jsonMember(element, "id"));
        const auto name = jsonText(jsonMember(element, "name"));
        // A missing or ill-typed "vision" does not cost the entry, it just reads as false.
        if (id && name) options.push_back({*id, *name, hostFlag(element, "vision")});
    }
    return options;
}

std::optional<HostImageInfo> HostImageInfo::fromJson(const Json& value) {
    const auto model = jsonText(jsonMember(value, "model"));
    // INT_MIN as the lower limit lets negative sizes through; what is demanded here is a whole
    // number that fits an int.
    const auto width = hostCount(value, "width", INT_MIN);
    const auto height = hostCount(value, "height", INT_MIN);
    const auto steps = hostCount(value, "steps", INT_MIN);
    if (!model || !width || !height || !steps) return std::nullopt;
    return HostImageInfo{jsonText(jsonMember(value, "id")), *model, *width, *height, *steps};
}

HostInfo HostInfo::fromJson(const Json& value) {
    HostInfo info;
    if (!value.is_object()) return info;
    info.running = hostFlag(value, "running");
    info.remote = hostFlag(value, "remote");
    info.library = hostFlag(value, "library");
    info.context = hostCount(value, "context", 1);
    info.maxReply = hostCount(value, "max_reply", 1);
    // The trimmed text is both the test and the value: "  Den  " becomes "Den", while "   " leaves
    // hostName unset instead of empty.
    if (const auto name = jsonText(jsonMember(value, "host_name")); name && !name->trimmed().isEmpty()) {
        info.hostName = name->trimmed();
    }
    info.model = jsonText(jsonMember(value, "model"));
    info.modelId = jsonText(jsonMember(value, "model_id"));
    info.canSwitch = hostFlag(value, "can_switch");
    // An unreadable count becomes 0 here, whereas context and maxReply stay empty, 0 being outside
    // their range.
    info.modelCount = hostCount(value, "model_count", INT_MIN).value_or(0);
    info.textModels = HostModelOption::listFrom(jsonMember(value, "text_models"));
    info.imageModels = HostModelOption::listFrom(jsonMember(value, "image_models"));
    info.vision = hostFlag(value, "vision");
    info.sharedPrompts = hostCount(value, "shared_prompts", INT_MIN).value_or(0);
    info.image = HostImageInfo::fromJson(jsonMember(value, "image"));
    return info;
}

}  // namespace vorblen
