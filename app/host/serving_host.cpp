/*
 * Passes the calls of a ServingHost on to a HostController. One adapter class serves two kinds of
 * ownership: the provider's adapter shares the controller and keeps it alive, while a view only
 * watches it. Calls go through live(), which throws once the controller is gone, except session()
 * and settled(), which then have a plain answer.
 */
#include "app/host/serving_host.h"

#include <QPointer>
#include <utility>

#include "app/core/errors.h"
#include "app/host/host_controller.h"

namespace vorblen {

namespace {

class HostControllerAdapter : public ServingHost {
public:
    // `kept` is null for a view.
    HostControllerAdapter(HostController& host, std::shared_ptr<HostController> kept)
        : m_host(&host), m_kept(std::move(kept)) {}

    const HostState& hostState() const override { return live().state(); }
    NotifierBase& stateNotifier() override { return live(); }

    std::optional<EngineSession> session() const override {
        if (!m_host) return std::nullopt;
        return m_host->session();
    }

    QCoro::Task<> settled() override {
        if (!m_host) co_return;
        auto waiting = m_host->settled();
        co_await std::move(waiting);
    }

    QCoro::Task<> selectModel(std::optional<QString> id) override {
        auto selecting = live().selectModel(std::move(id));
        co_await std::move(selecting);
    }

    QCoro::Task<> startServing() override {
        auto starting = live().startServing();
        co_await std::move(starting);
    }

    QCoro::Task<std::optional<InstalledEngine>> engineFor(std::optional<LocalModel> model) override {
        auto choosing = live().engineFor(std::move(model));
        co_return co_await std::move(choosing);
    }

    void setOnLocalApiStopped(std::function<QCoro::Task<>()> hook) override {
        live().setOnLocalApiStopped(std::move(hook));
    }

private:
    HostController& live() const {
        if (!m_host) throw StateError(QStringLiteral("host controller disposed"));
        return *m_host;
    }

    // Turns null by itself when the controller is destroyed, which is how a view notices it.
    QPointer<HostController> m_host;
    // Held for ownership alone; calls go through m_host.
    std::shared_ptr<HostController> m_kept;
};

}  // namespace

std::shared_ptr<ServingHost> hostControllerServingHost(AppScope& scope) {
    std::shared_ptr<HostController> host = scope.shared(hostControllerProvider);
    // Stays valid after the move below, which hands over the pointer and leaves the controller
    // where it is.
    HostController& controller = *host;
    return std::make_shared<HostControllerAdapter>(controller, std::move(host));
}

std::shared_ptr<ServingHost> servingHostView(HostController& host) {
    return std::make_shared<HostControllerAdapter>(host, nullptr);
}

}  // namespace vorblen
