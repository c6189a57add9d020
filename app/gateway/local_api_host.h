// What the local API asks of the host: its models in the shape the API lists them, switching the
// served model, generating images and lending the embeddings engine. The routes never read the
// host controller, the image service or the embeddings engine themselves; HostApiBackend is the
// host's implementation over them and keeps no state of its own (every call reads the
// controllers' current state). ApiModel is the API's model record, built fresh on every listing
// and never changed afterwards; both the OpenAI-style and the Ollama-style listings are made from
// it. Main thread only.
#pragma once

#include <QCoroTask>
#include <QString>
#include <QStringList>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "app/core/app_scope.h"
#include "app/core/engine_session.h"
#include "app/core/host_answer.h"
#include "app/core/json_value.h"
#include "app/host/api_failure.h"
#include "app/host/local_api_server.h"
#include "app/host/model_switch.h"
#include "app/models/image_request.h"

namespace vorblen {

enum class ApiModelKind { text, image, embedding };

// "text", "image", "embedding": what the listings show.
QString apiModelKindName(ApiModelKind kind);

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

    // The API id or the name, ignoring case, blanks around and a trailing ":latest"; or the
    // model id exactly.
    bool matches(const QString& requested) const;
};

// The generated images of one call, base64 texts in the order produced.
using ApiImage = QStringList;

class LocalApiHost {
public:
    // Gets the embeddings engine's session; answers (status, body text).
    using EmbeddingAction = std::function<QCoro::Task<HostAnswer>(EngineSession session)>;

    virtual ~LocalApiHost() = default;
    // In the host's model order, built anew on each call.
    virtual std::vector<ApiModel> models() const = 0;
    virtual bool allowModelSwitch() const = 0;
    // (status, JSON text); never throws for a model the host does not have.
    virtual QCoro::Task<SwitchResult> switchTo(ApiModel model) = 0;
    // Fails with ApiFailure for the image service's refusals.
    virtual QCoro::Task<ApiImage> generateImage(ImageRequest request) = 0;
    // Runs the action on the embeddings engine for the model (none: the host's default); fails
    // with ApiFailure when no engine can be had.
    virtual QCoro::Task<HostAnswer> withEmbeddingEngine(std::optional<ApiModel> model, EmbeddingAction action) = 0;
};

// The first model of the kind that matches the requested name; none for a missing, non-text or
// blank name.
std::optional<ApiModel> findApiModel(const std::vector<ApiModel>& models, const Json& requested, ApiModelKind kind);

class HostApiBackend : public LocalApiHost {
public:
    explicit HostApiBackend(AppScope& scope) : m_scope(scope) {}

    std::vector<ApiModel> models() const override;
    bool allowModelSwitch() const override;
    QCoro::Task<SwitchResult> switchTo(ApiModel model) override;
    QCoro::Task<ApiImage> generateImage(ImageRequest request) override;
    QCoro::Task<HostAnswer> withEmbeddingEngine(std::optional<ApiModel> model, EmbeddingAction action) override;

private:
    AppScope& m_scope;
};

// The value the app root puts into localApiBackendProvider.
inline LocalApiBackend makeHostApiBackend(AppScope& scope) {
    return std::make_shared<HostApiBackend>(scope);
}

}  // namespace vorblen
