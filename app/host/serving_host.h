// The part of the host controller that model switching, the embeddings engine and the
// performance monitor use: the host state and its changes, selecting a model, starting serving,
// the engine build for a model and the hook run when the local API stops. The host controller's
// adapter is the default; tests put a host of their own in its place. Main thread only.
#pragma once

#include <QCoroTask>
#include <functional>
#include <memory>
#include <optional>

#include "app/core/app_scope.h"
#include "app/core/notifier.h"
#include "app/engine/engine_catalog.h"
#include "app/host/host_state.h"
#include "app/models/local_model.h"

namespace vorblen {

class ServingHost {
public:
    virtual ~ServingHost() = default;
    virtual const HostState& hostState() const = 0;
    // Announces every new host state.
    virtual NotifierBase& stateNotifier() = 0;
    virtual QCoro::Task<> selectModel(std::optional<QString> id) = 0;
    // Starts serving the selected model; returns when that start has ended.
    virtual QCoro::Task<> startServing() = 0;
    virtual QCoro::Task<std::optional<InstalledEngine>> engineFor(std::optional<LocalModel> model) = 0;
    // Runs at the end of every local API stop; an empty function clears it.
    virtual void setOnLocalApiStopped(std::function<QCoro::Task<>()> hook) = 0;
};

// The host controller's adapter.
std::shared_ptr<ServingHost> hostControllerServingHost(AppScope& scope);

inline const Provider<ServingHost> servingHostProvider{
    "servingHost", [](AppScope& scope) { return hostControllerServingHost(scope); }};

}  // namespace vorblen
