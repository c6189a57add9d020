#include "app/host/serving_host.h"

#include <utility>

#include "app/host/host_controller.h"

namespace vorblen {

namespace {

class HostControllerAdapter : public ServingHost {
public:
    explicit HostControllerAdapter(AppScope& scope) : m_host(scope.shared(hostControllerProvider)) {}

    const HostState& hostState() const override { return m_host->state(); }
    NotifierBase& stateNotifier() override { return *m_host; }

    QCoro::Task<> selectModel(std::optional<QString> id) override {
        auto selecting = m_host->selectModel(std::move(id));
        co_await std::move(selecting);
    }

    QCoro::Task<> startServing() override {
        auto starting = m_host->startServing();
        co_await std::move(starting);
    }

    QCoro::Task<std::optional<InstalledEngine>> engineFor(std::optional<LocalModel> model) override {
        auto choosing = m_host->engineFor(std::move(model));
        co_return co_await std::move(choosing);
    }

    void setOnLocalApiStopped(std::function<QCoro::Task<>()> hook) override {
        m_host->setOnLocalApiStopped(std::move(hook));
    }

private:
    std::shared_ptr<HostController> m_host;
};

}  // namespace

std::shared_ptr<ServingHost> hostControllerServingHost(AppScope& scope) {
    return std::make_shared<HostControllerAdapter>(scope);
}

}  // namespace vorblen
