// The endpoint that serves the selected model: an inference server the host started on loopback,
// or an external OpenAI-compatible server. A plain value; any thread.
#pragma once

#include <QString>
#include <optional>

namespace vorblen {

struct EngineSession {
    std::optional<QString> url;           // explicit, normalised base URL of an external server
    std::optional<QString> systemPrompt;  // applied to requests that bring no system message
    int port = 0;                         // loopback port of an owned engine; 0 for external
    QString token;                        // sent as "authorization: Bearer <token>"
    QString model;                        // the model name requests carry
    bool vision = false;                  // the served model accepts images

    // `url`, or the owned engine's "http://127.0.0.1:<port>/v1"; clients append "/models" and the like.
    QString baseUrl() const { return url ? *url : QStringLiteral("http://127.0.0.1:%1/v1").arg(port); }

    bool operator==(const EngineSession&) const = default;
};

}  // namespace vorblen
