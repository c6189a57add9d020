// The part of the host controller that model switching, the embeddings engine, the performance
// monitor, the LAN controller's chats and the local API use: the host state and its changes, the
// endpoint that serves and the wait for a start in progress, selecting a model, starting serving,
// the engine build for a model and the hook run when the local API stops. The host controller's
// adapter is the default; tests put a host of their own in its place. Main thread only.
#pragma once

#include <QCoroTask>
#include <functional>
#include <memory>
#include <optional>

#include "app/core/app_scope.h"
#include "app/core/engine_session.h"
#include "app/core/notifier.h"
#include "app/engine/engine_catalog.h"
#include "app/host/host_state.h"
#include "app/models/local_model.h"

namespace vorblen {

class HostController;

class ServingHost {
public:
    virtual ~ServingHost() = default;
    virtual const HostState& hostState() const = 0;
    // Announces every new host state.
    virtual NotifierBase& stateNotifier() = 0;
    // The endpoint that serves the selected model now, or none.
    virtual std::optional<EngineSession> session() const = 0;
    // Completes when the serving start in progress has ended, at once when none runs; never fails
    // for a start that failed.
    virtual QCoro::Task<> settled() = 0;
    virtual QCoro::Task<> selectModel(std::optional<QString> id) = 0;
    // Starts serving the selected model; returns when that start has ended.
    virtual QCoro::Task<> startServing() = 0;
    virtual QCoro::Task<std::optional<InstalledEngine>> engineFor(std::optional<LocalModel> model) = 0;
    // Runs at the end of every local API stop; an empty function clears it.
    virtual void setOnLocalApiStopped(std::function<QCoro::Task<>()> hook) = 0;
};

// The host controller's adapter; it keeps the controller.
std::shared_ptr<ServingHost> hostControllerServingHost(AppScope& scope);

// The same over a controller it does not keep, for what the controller owns that may outlive it
// (its local API server, until that one's stop has ended): once the controller is gone there is
// no session and settled() completes at once; the other calls throw StateError.
std::shared_ptr<ServingHost> servingHostView(HostController& host);

inline const Provider<ServingHost> servingHostProvider{
    "servingHost", [](AppScope& scope) { return hostControllerServingHost(scope); }};

}  // namespace vorblen
