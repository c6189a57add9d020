/*
 * Gives the local API its view of the host: chat, image and embedding state become one list of
 * models, and requests to switch, draw or embed go to the controllers that do the work. models()
 * builds the list anew from the three controllers on each call, so an entry is a snapshot.
 * findApiModel picks an entry by the name a client sent, and the entry's modelId is what later
 * calls pass on. Image errors leave as failures with an HTTP status and a type that clients can
 * read.
 */
#include "app/gateway/local_api_host.h"

#include <QDateTime>
#include <QFileInfo>
#include <QHash>
#include <exception>
#include <utility>

#include "app/engine/sd_server_process.h"
#include "app/host/embedding_controller.h"
#include "app/host/host_controller.h"
#include "app/host/images/image_controller.h"
#include "app/host/perf_monitor.h"

namespace vorblen {

namespace {

// A model without metadata counts as text, and so can be matched for chat.
ApiModelKind kindOf(const LocalModel& model) {
    if (!model.meta) return ApiModelKind::text;
    switch (model.meta->kind) {
        case ModelKind::image:
            return ApiModelKind::image;
        case ModelKind::embedding:
            return ApiModelKind::embedding;
        case ModelKind::text:
            break;
    }
    return ApiModelKind::text;
}

// Empty for an external model, which has no file here, and for a file that is missing or has no
// valid time.
std::optional<std::chrono::system_clock::time_point> modifiedOf(const LocalModel& model) {
    if (model.source == ModelSource::external) return std::nullopt;
    const QFileInfo file(model.path);
    if (!file.exists()) return std::nullopt;
    const QDateTime time = file.lastModified();
    if (!time.isValid()) return std::nullopt;
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(time.toMSecsSinceEpoch()));
}

// Only a fixed message goes to the client, not the engine's own text. A kind not named here ends
// as the general 500.
ApiFailure imageFailure(const ImageEngineException& error) {
    const QString& kind = error.kind();
    if (kind == QLatin1String("unavailable")) {
        return {503, QStringLiteral("No image model is running"), QStringLiteral("image_unavailable")};
    }
    if (kind == QLatin1String("busy"))
        return {429, QStringLiteral("Image queue is full"), QStringLiteral("image_busy")};
    if (kind == QLatin1String("timeout")) {
        return {504, QStringLiteral("Image generation timed out"), QStringLiteral("image_timeout")};
    }
    return {500, QStringLiteral("Image generation failed"), QStringLiteral("image_failed")};
}

}  // namespace

// Clients see these words in the model list, so changing one changes the API.
QString apiModelKindName(ApiModelKind kind) {
    switch (kind) {
        case ApiModelKind::image:
            return QStringLiteral("image");
        case ApiModelKind::embedding:
            return QStringLiteral("embedding");
        case ApiModelKind::text:
            break;
    }
    return QStringLiteral("text");
}

// Case and outer blanks are ignored, and a ":latest" ending, 7 characters, may be left on: "
// Alpha:latest" gives the base "alpha". The full text is compared as well, for ids that themselves
// end that way.
bool ApiModel::matches(const QString& requested) const {
    const QString text = requested.trimmed().toLower();
    const QString base = text.endsWith(QLatin1String(":latest")) ? text.chopped(7) : text;
    const QString id = apiId.toLower();
    return text == id || base == id || base == name.toLower() || text == modelId;
}

// Empty when the value is not text, is blank or fits no model of this kind. With several matches
// the first in list order wins.
std::optional<ApiModel> findApiModel(const std::vector<ApiModel>& models, const Json& requested, ApiModelKind kind) {
    const std::optional<QString> name = jsonText(requested);
    if (!name || name->trimmed().isEmpty()) return std::nullopt;
    for (const ApiModel& model : models) {
        if (model.kind == kind && model.matches(*name)) return model;
    }
    return std::nullopt;
}

std::vector<ApiModel> HostApiBackend::models() const {
    const HostState host = m_scope.read(hostControllerProvider).state();
    const ImageState image = m_scope.read(imageControllerProvider).state();
    const EmbeddingState embedding = m_scope.read(embeddingControllerProvider).state();
    // The id counts only while the service runs. Otherwise this is empty, which equals no model
    // id, so no image model shows as loaded.
    const std::optional<QString> imageRunning =
        image.status == ImageServiceStatus::running ? image.runningModelId : std::nullopt;

    QHash<QString, int> names;
    // Counted in lower case because matching ignores case: "alpha" and "ALPHA" count as 2, so both
    // are listed by id.
    for (const LocalModel& model : host.models) ++names[model.name.toLower()];

    std::vector<ApiModel> list;
    list.reserve(host.models.size());
    for (const LocalModel& model : host.models) {
        ApiModel entry;
        entry.apiId = names.value(model.name.toLower()) > 1 ? model.id : model.name;
        entry.modelId = model.id;
        entry.name = model.name;
        entry.kind = kindOf(model);
        switch (entry.kind) {
            case ApiModelKind::image:
                entry.loaded = imageRunning == model.id;
                break;
            case ApiModelKind::embedding:
                // An engine still starting is not reported as loaded.
                entry.loaded = embedding.modelId == model.id && !embedding.starting;
                break;
            case ApiModelKind::text:
                entry.loaded = host.status == EngineStatus::running && host.runningModelId == model.id;
                break;
        }
        entry.size = model.size;
        entry.architecture = model.architecture;
        if (model.meta) {
            entry.sizeLabel = model.meta->sizeLabel;
            entry.contextLength = model.meta->ctx;
        }
        // A local model can see only with a projector file; for an external one the stored flag
        // decides.
        entry.vision = model.source == ModelSource::external ? model.remoteVision : model.projectorPath.has_value();
        entry.modified = modifiedOf(model);
        list.push_back(std::move(entry));
    }
    return list;
}

bool HostApiBackend::allowModelSwitch() const {
    const auto& settings = m_scope.read(hostControllerProvider).state().settings;
    // Switching is allowed as long as no settings are there to forbid it.
    return !settings || settings->localApiModelSwitch;
}

QCoro::Task<SwitchResult> HostApiBackend::switchTo(ApiModel model) {
    // Looked up again by id, since the entry passed in is a snapshot and the model may have been
    // removed meanwhile.
    const std::optional<LocalModel> found = m_scope.read(hostControllerProvider).state().model(model.modelId);
    if (!found || (found->meta && found->meta->kind == ModelKind::embedding)) {
        co_return SwitchResult{404, errorBody(QStringLiteral("Unknown model"), QStringLiteral("unknown_model"))};
    }
    auto switching = switchModel(m_scope, *found);
    co_return co_await std::move(switching);
}

QCoro::Task<ApiImage> HostApiBackend::generateImage(ImageRequest request) {
    // The shared pointer keeps the controller alive while the coroutine is suspended.
    const std::shared_ptr<ImageController> images = m_scope.shared(imageControllerProvider);
    ImageResult result;
    try {
        auto generating = images->generate(std::move(request));
        result = co_await std::move(generating);
    } catch (const ImageEngineException& error) {
        throw imageFailure(error);
    }
    // Reached only on success, so failed jobs leave no timing.
    m_scope.read(perfMonitorProvider).recordImage(ImageTiming{result.width, result.height, result.elapsed});
    co_return result.images;
}

QCoro::Task<HostAnswer> HostApiBackend::withEmbeddingEngine(std::optional<ApiModel> model, EmbeddingAction action) {
    const std::shared_ptr<EmbeddingController> embeddings = m_scope.shared(embeddingControllerProvider);
    // Stays empty when the request names no model, which leaves the choice to the controller.
    std::optional<QString> id;
    if (model) id = model->modelId;
    std::function<QCoro::Task<HostAnswer>(EngineSession)> body = std::move(action);
    auto using_ = embeddings->use<HostAnswer>(std::move(id), std::move(body));
    co_return co_await std::move(using_);
}

}  // namespace vorblen
