// A ServingHost whose endpoint the test chooses: session() and settled() ask the test's functions
// (settled() completes at once without one). Everything else goes to the host it wraps, in the
// LAN tests the real host controller's adapter; without one (the local API's tests) the host
// state is an empty one that never changes, and selecting or starting fails with UnsupportedError.
#pragma once

#include <QCoroTask>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "app/core/errors.h"
#include "app/core/notifier.h"
#include "app/host/serving_host.h"

namespace vorblen::test {

class ChosenSessionHost : public ServingHost {
public:
    using Session = std::function<std::optional<EngineSession>()>;
    using Settled = std::function<QCoro::Task<>()>;

    explicit ChosenSessionHost(Session session, Settled settled = {}, std::shared_ptr<ServingHost> rest = {})
        : m_session(std::move(session)), m_settled(std::move(settled)), m_rest(std::move(rest)) {}

    std::optional<EngineSession> session() const override { return m_session(); }
    QCoro::Task<> settled() override {
        if (!m_settled) co_return;
        auto settling = m_settled();
        co_await std::move(settling);
    }

    const HostState& hostState() const override { return m_rest ? m_rest->hostState() : m_empty.state(); }
    NotifierBase& stateNotifier() override { return m_rest ? m_rest->stateNotifier() : m_empty; }
    QCoro::Task<> selectModel(std::optional<QString> id) override {
        auto selecting = rest().selectModel(std::move(id));
        co_await std::move(selecting);
    }
    QCoro::Task<> startServing() override {
        auto starting = rest().startServing();
        co_await std::move(starting);
    }
    QCoro::Task<std::optional<InstalledEngine>> engineFor(std::optional<LocalModel> model) override {
        auto choosing = rest().engineFor(std::move(model));
        co_return co_await std::move(choosing);
    }
    void setOnLocalApiStopped(std::function<QCoro::Task<>()> hook) override {
        if (m_rest) m_rest->setOnLocalApiStopped(std::move(hook));
    }

private:
    class EmptyState : public Notifier<HostState> {
    public:
        EmptyState() : Notifier(HostState{}) {}
    };

    ServingHost& rest() {
        if (!m_rest) throw UnsupportedError(QStringLiteral("no host behind the chosen session"));
        return *m_rest;
    }

    Session m_session;
    Settled m_settled;
    std::shared_ptr<ServingHost> m_rest;
    EmptyState m_empty;
};

}  // namespace vorblen::test
