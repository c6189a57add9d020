/*
 * Implements the proxy link as thin calls into the device controller. Two free coroutines take a
 * shared pointer to it, so their frames own the controller, while liveText() reads the state at
 * once and has nothing to keep alive.
 */
#include "app/chat/controller_proxy_link.h"

#include <utility>

#include "app/chat/device_controller.h"

namespace vorblen {

namespace {

QCoro::Task<HostAnswer> forwardThrough(std::shared_ptr<DeviceController> controller, QString body,
                                       ChatDeltaSink onDelta, std::shared_ptr<ForwardCancel> cancel) {
    auto forwarding = controller->forwardRaw(std::move(body), std::move(onDelta), std::move(cancel));
    co_return co_await std::move(forwarding);
}

// The prompts are taken from the state after loadPrompts() has finished, so the caller gets the
// list as it stands then.
QCoro::Task<QList<SharedPrompt>> promptsOf(std::shared_ptr<DeviceController> controller) {
    auto loading = controller->loadPrompts();
    co_await std::move(loading);
    co_return controller->state().prompts;
}

class ControllerProxyLink final : public DeviceProxyLink {
public:
    explicit ControllerProxyLink(AppScope& scope) : m_scope(scope) {}

    QCoro::Task<HostAnswer> forwardRaw(QString body, ChatDeltaSink onDelta,
                                       std::shared_ptr<ForwardCancel> cancel) override {
        return forwardThrough(m_scope.shared(deviceControllerProvider), std::move(body), std::move(onDelta),
                              std::move(cancel));
    }
    QCoro::Task<QList<SharedPrompt>> loadPrompts() override {
        return promptsOf(m_scope.shared(deviceControllerProvider));
    }
    bool liveText() override { return m_scope.read(deviceControllerProvider).state().liveText; }

private:
    // Held by reference, so the scope has to outlive each link made from it.
    AppScope& m_scope;
};

}  // namespace

std::shared_ptr<DeviceProxyLink> makeControllerProxyLink(AppScope& scope) {
    return std::make_shared<ControllerProxyLink>(scope);
}

}  // namespace vorblen
