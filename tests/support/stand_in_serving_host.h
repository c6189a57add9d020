// Serving as the host controller will do it, for tests until the controller starts serving
// itself: a real host controller for the library, the settings and selecting (with its store), a
// real llama-server (or none) for the selected model, and the serving members of the state kept
// here. Its start publishes starting, then running or stopped with startFailed, as the
// controller's does, and tells the gate the engine started. setServing moves the state by hand.
#pragma once

#include <QCoroTask>
#include <QFileInfo>
#include <QObject>
#include <QPointer>
#include <memory>
#include <optional>
#include <utility>

#include "app/core/notifier.h"
#include "app/engine/engine_test_helpers.h"
#include "app/engine/llama_server_process.h"
#include "app/host/generation_gate.h"
#include "app/host/host_controller.h"
#include "app/host/serving_host.h"

namespace vorblen::test {

class StandInServingHost : public Notifier<HostState>, public ServingHost {
public:
    static constexpr int kContext = 4096;

    StandInServingHost(HostController& host, std::shared_ptr<GenerationGate> gate, std::optional<QString> executable)
        : Notifier<HostState>(host.state()),
          m_host(&host),
          m_gate(std::move(gate)),
          m_executable(std::move(executable)) {
        QObject::connect(&host, &HostController::changed, this, [this] { refresh(); });
    }
    ~StandInServingHost() override {
        if (m_host) m_host->setOnLocalApiStopped({});
    }

    const HostState& hostState() const override { return state(); }
    NotifierBase& stateNotifier() override { return *this; }

    QCoro::Task<> selectModel(std::optional<QString> id) override {
        ++selects;
        auto selecting = m_host->selectModel(std::move(id));
        co_await std::move(selecting);
    }

    QCoro::Task<> startServing() override {
        ++starts;
        if (m_status == EngineStatus::starting) co_return;
        const std::optional<LocalModel> model = state().selectedModel();
        if (!model || !m_executable) co_return;
        if (!QFileInfo(model->path).isFile()) {
            m_error = HostError::modelMissing;
            refresh();
            co_return;
        }
        QPointer self(this);
        session.reset();
        auto stopping = m_server.stop();
        co_await std::move(stopping);
        if (!self) co_return;
        setServing(EngineStatus::starting, model->id);
        try {
            auto starting = m_server.start(kContext, *m_executable, model->id, model->path, oneThread());
            EngineSession started = co_await std::move(starting);
            if (!self) co_return;
            session = started;
            m_gate->engineStarted(kContext, model->id);
            setServing(EngineStatus::running, model->id);
        } catch (const std::exception&) {
            if (!self) co_return;
            m_error = HostError::startFailed;
            setServing(EngineStatus::stopped, std::nullopt);
        }
    }

    QCoro::Task<std::optional<InstalledEngine>> engineFor(std::optional<LocalModel>) override {
        if (!m_executable) co_return std::nullopt;
        InstalledEngine engine;
        engine.exePath = *m_executable;
        engine.shipped = true;
        co_return engine;
    }

    void setOnLocalApiStopped(std::function<QCoro::Task<>()> hook) override {
        if (m_host) m_host->setOnLocalApiStopped(std::move(hook));
    }

    void setServing(EngineStatus status, std::optional<QString> modelId, std::optional<QString> device = std::nullopt) {
        m_status = status;
        m_modelId = std::move(modelId);
        m_device = std::move(device);
        refresh();
    }

    LlamaServerProcess& server() { return m_server; }

    std::optional<EngineSession> session;
    int selects = 0;
    int starts = 0;

private:
    void refresh() {
        if (!m_host) return;
        setState(m_host->state().copyWith(
            {.status = m_status, .runningModelId = m_modelId, .deviceLabel = m_device, .error = m_error}));
    }

    QPointer<HostController> m_host;
    std::shared_ptr<GenerationGate> m_gate;
    std::optional<QString> m_executable;
    LlamaServerProcess m_server;
    EngineStatus m_status = EngineStatus::stopped;
    std::optional<QString> m_modelId;
    std::optional<QString> m_device;
    std::optional<HostError> m_error;
};

}  // namespace vorblen::test
