/*
 * Gives the two providers' default factories something to hand out, so callers get a working
 * object rather than a null pointer. Neither class holds state, and each factory call makes a new
 * instance.
 */
#include "app/core/device_proxy_link.h"

#include "app/core/errors.h"

namespace vorblen {

namespace {

class MissingDeviceProxyLink final : public DeviceProxyLink {
public:
    QCoro::Task<HostAnswer> forwardRaw(QString, ChatDeltaSink, std::shared_ptr<ForwardCancel>) override {
        // The co_return below is never reached, but it makes this function a coroutine: the error
        // is kept in the task and surfaces when the caller awaits it, not at the call.
        throw StateError(QStringLiteral("device chat controller not available: forwardRaw"));
        co_return HostAnswer{};
    }
    QCoro::Task<QList<SharedPrompt>> loadPrompts() override {
        throw StateError(QStringLiteral("device chat controller not available: loadPrompts"));
        co_return QList<SharedPrompt>{};
    }
    bool liveText() override { return false; }
};

class DesktopKeepAlive final : public KeepAlive {
public:
    void setPauseCallback(std::function<void()>) override {}
    void setForegroundCallback(std::function<void()>) override {}
    QCoro::Task<bool> setNotification(bool, QString, QString) override { co_return false; }
};

}  // namespace

std::shared_ptr<DeviceProxyLink> makeMissingDeviceProxyLink() {
    return std::make_shared<MissingDeviceProxyLink>();
}

std::shared_ptr<KeepAlive> makeDesktopKeepAlive() {
    return std::make_shared<DesktopKeepAlive>();
}

}  // namespace vorblen
