// One model as the local API shows it: built fresh from the host's models on every listing and
// never changed afterwards. Both the OpenAI-style and the Ollama-style listings are made from it.
#pragma once

#include <QString>

#include <chrono>
#include <cstdint>
#include <optional>

namespace vorblen {

enum class ApiModelKind { text, image, embedding };

struct ApiModel {
    // The name when no other host model shares it (ignoring case), else the model id.
    QString apiId;
    QString modelId;
    QString name;
    ApiModelKind kind = ApiModelKind::text;
    bool loaded = false;  // served now
    int64_t size = 0;     // the model file's bytes, as stored with the model
    std::optional<QString> architecture;
    std::optional<QString> sizeLabel;
    std::optional<int64_t> contextLength;
    bool vision = false;
    // The file's last change; none for an external endpoint's model or an unreadable file.
    std::optional<std::chrono::system_clock::time_point> modified;
};

}  // namespace vorblen
