// One image generation request as it arrives from a paired device, the local API or the host's
// own chat: the prompt, an optional negative prompt, size and step count (unset: the model's
// setup decides) and the seed. An immutable value; fromJson accepts only a request that keeps
// every limit, so nothing out of range reaches the image server. Any thread.
#pragma once

#include <QString>
#include <cstdint>
#include <optional>

#include "app/core/json_value.h"

namespace vorblen {

// What the image server takes of a size and a step count, in requests and in a model's defaults.
inline constexpr int kMinImageSide = 256;
inline constexpr int kMaxImageSide = 2048;
inline constexpr int kMaxImageSteps = 150;

struct ImageRequest {
    QString prompt;          // trimmed, not empty
    QString negativePrompt;  // trimmed, may be empty
    std::optional<int> width;
    std::optional<int> height;
    std::optional<int> steps;
    int64_t seed = -1;  // -1: the server picks one

    // None unless the value is an object that keeps every limit.
    static std::optional<ImageRequest> fromJson(const Json& value);
    // Leaves out an empty negative prompt and unset size and steps; always writes the seed.
    Json toJson() const;

    bool operator==(const ImageRequest&) const = default;
};

}  // namespace vorblen
