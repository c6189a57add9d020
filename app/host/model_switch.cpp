/*
 * Answers a request for a model by comparing it with what serves now, changing over only when they
 * differ, then reading the state again for the status. The choice falls on the image path or the
 * text path by the model's kind. Both build on shared owners held by the coroutine itself, so a
 * suspended switch keeps its controller or host and gate alive. Only the changeover of a text
 * model enters the gate; the early 200 and 409 are decided before it.
 */
#include "app/host/model_switch.h"

#include <functional>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/host/api_failure.h"
#include "app/host/host_controller.h"
#include "app/host/images/image_controller.h"
#include "app/host/serving_host.h"

namespace vorblen {

namespace {

bool servesModel(const HostState& state, const QString& id) {
    return state.status == EngineStatus::running && state.runningModelId == id;
}

SwitchResult busy() {
    return {409, errorBody(QStringLiteral("Busy"), QStringLiteral("busy"))};
}

SwitchResult failedToStart() {
    return {500, errorBody(QStringLiteral("Failed to start"), QStringLiteral("start_failed"))};
}

QCoro::Task<SwitchResult> switchImage(std::shared_ptr<ImageController> images, LocalModel model, QString success) {
    if (images->state().status == ImageServiceStatus::starting) co_return busy();
    if (images->state().status == ImageServiceStatus::running && images->state().runningModelId == model.id) {
        co_return SwitchResult{200, success};
    }
    auto switching = images->switchTo(model.id);
    co_await std::move(switching);
    if (images->state().status == ImageServiceStatus::running) co_return SwitchResult{200, success};
    co_return failedToStart();
}

// The exclusive part of a text switch.
QCoro::Task<bool> selectAndStart(std::shared_ptr<ServingHost> host, QString id) {
    // Checked again inside the gate: a switch that ran while this one waited may already have
    // brought up this model, and then nothing is restarted.
    if (!servesModel(host->hostState(), id)) {
        auto selecting = host->selectModel(id);
        co_await std::move(selecting);
        auto starting = host->startServing();
        co_await std::move(starting);
    }
    co_return servesModel(host->hostState(), id);
}

QCoro::Task<SwitchResult> switchText(std::shared_ptr<ServingHost> host, std::shared_ptr<GenerationGate> gate,
                                     LocalModel model, QString success) {
    if (servesModel(host->hostState(), model.id)) co_return SwitchResult{200, success};
    if (host->hostState().status == EngineStatus::starting) co_return busy();
    // The lambda is not a coroutine itself. It hands copies to selectAndStart, whose frame keeps
    // them, so nothing refers to the captures across a suspension.
    std::function<QCoro::Task<bool>()> body = [host, id = model.id] { return selectAndStart(host, id); };
    auto running = gate->runExclusive<bool>(std::move(body));
    const bool serves = co_await std::move(running);
    co_return serves ? SwitchResult{200, success} : failedToStart();
}

}  // namespace

QCoro::Task<SwitchResult> switchModel(AppScope& scope, LocalModel model) {
    nlohmann::ordered_json body;
    body["model"] = model.name.toStdString();
    QString success = QString::fromStdString(body.dump());
    // A model without metadata takes the text path.
    if (model.meta && model.meta->kind == ModelKind::image) {
        auto switching = switchImage(scope.shared(imageControllerProvider), std::move(model), std::move(success));
        co_return co_await std::move(switching);
    }
    auto switching = switchText(scope.shared(servingHostProvider), scope.shared(generationGateProvider),
                                std::move(model), std::move(success));
    co_return co_await std::move(switching);
}

}  // namespace vorblen
