#include "app/host/serving_host.h"

#include <QPointer>

#include <utility>

#include <QCoroSignal>

#include "app/core/errors.h"
#include "app/host/engine_controller.h"
#include "app/host/host_controller.h"

namespace vorblen {

namespace {

class HostControllerAdapter : public ServingHost {
public:
    explicit HostControllerAdapter(AppScope& scope)
        : m_scope(scope), m_host(scope.shared(hostControllerProvider)) {}

    const HostState& hostState() const override { return m_host->state(); }
    NotifierBase& stateNotifier() override { return *m_host; }

    QCoro::Task<> selectModel(std::optional<QString> id) override {
        auto selecting = m_host->selectModel(std::move(id));
        co_await std::move(selecting);
    }

    QCoro::Task<> startServing() override {
        throw UnsupportedError(QStringLiteral("serving start not available"));
        co_return;
    }

    QCoro::Task<std::optional<InstalledEngine>> engineFor(std::optional<LocalModel> model) override {
        QPointer<EngineController> engines = &m_scope.read(engineControllerProvider);
        // The first listing of the installed builds, which the controller starts when it is built.
        while (engines && !engines->state().loaded) {
            co_await qCoro(engines.data(), &EngineController::changed);
        }
        if (!engines) co_return std::nullopt;
        std::optional<QString> backend;
        if (model && model->load.engine) {
            backend = model->load.engine;
        } else if (const auto& settings = m_host->state().settings) {
            backend = settings->engine;
        }
        co_return chooseEngine(engines->state().installed, {}, parseEngineBackend(backend),
                               m_scope.read(gpuVendorsProvider));
    }

    void setOnLocalApiStopped(std::function<QCoro::Task<>()> hook) override {
        m_host->setOnLocalApiStopped(std::move(hook));
    }

private:
    AppScope& m_scope;
    std::shared_ptr<HostController> m_host;
};

}  // namespace

std::shared_ptr<ServingHost> hostControllerServingHost(AppScope& scope) {
    return std::make_shared<HostControllerAdapter>(scope);
}

}  // namespace vorblen
