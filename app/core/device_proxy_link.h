// The device proxy's way to the paired host: one OpenAI-style chat of a local program sent as a
// device chat, the host's shared prompts, and whether answers go to programs as they come. The
// device chat controller implements it; until it is there, the default link fails every call with
// StateError naming what is missing, and answers false for live text.
//
// Also the keep-alive service of the phone build: the hold the chat controllers take while their
// requests to the host are in flight, and what the proxy uses to keep running in the background.
// On the desktop it holds nothing, shows nothing and never pauses anything.
// Main thread only.
#pragma once

#include <QCoroTask>
#include <QList>
#include <QString>
#include <functional>
#include <memory>
#include <utility>

#include "app/core/app_scope.h"
#include "app/core/device_chat_forwarder.h"
#include "app/core/host_answer.h"
#include "app/core/shared_prompt.h"

namespace vorblen {

// Ends a forward early, for a program that went away: the link stops waiting for the host and the
// forward answers at once (what it answers then is not looked at). Whether the host stops too is
// the link's affair. Shared by the caller and the forward. Main thread only.
class ForwardCancel {
public:
    bool isCancelled() const { return m_cancelled; }
    // Calls the forward's callback once; later calls do nothing.
    void cancel() {
        if (m_cancelled) return;
        m_cancelled = true;
        if (auto callback = std::exchange(m_onCancel, nullptr)) callback();
    }
    // The forward's callback, called at once when already cancelled; empty to remove it.
    void setOnCancel(std::function<void()> callback) {
        if (m_cancelled) {
            if (callback) callback();
            return;
        }
        m_onCancel = std::move(callback);
    }

private:
    bool m_cancelled = false;
    std::function<void()> m_onCancel;
};

class DeviceProxyLink {
public:
    virtual ~DeviceProxyLink() = default;

    // Sends the body to the paired host (connecting when needed) and answers its final status and
    // body; with a sink, content and reasoning pieces go to it as they arrive. With a cancel, the
    // forward ends soon after it is cancelled.
    virtual QCoro::Task<HostAnswer> forwardRaw(QString body, ChatDeltaSink onDelta,
                                               std::shared_ptr<ForwardCancel> cancel) = 0;
    // Asks the host for its shared prompts and answers the list the controller then holds.
    virtual QCoro::Task<QList<SharedPrompt>> loadPrompts() = 0;
    // Whether programs get answers streamed as they come.
    virtual bool liveText() = 0;
};

std::shared_ptr<DeviceProxyLink> makeMissingDeviceProxyLink();

inline const Provider<DeviceProxyLink> deviceProxyLinkProvider{"deviceProxyLink",
                                                               [](AppScope&) { return makeMissingDeviceProxyLink(); }};

class KeepAlive {
public:
    virtual ~KeepAlive() = default;

    // A chat controller's first request in flight starts the hold and its last one to end stops
    // it; both complete at once. The desktop's do nothing.
    virtual void startHold() {}
    virtual void stopHold() {}

    // Called when the platform pauses the application's background work; empty to remove.
    virtual void setPauseCallback(std::function<void()> callback) = 0;
    // Called when the application comes back to the foreground; empty to remove.
    virtual void setForegroundCallback(std::function<void()> callback) = 0;
    // Shows (with both texts) or hides the background notification; answers whether it is shown.
    virtual QCoro::Task<bool> setNotification(bool show, QString onText, QString pausedText) = 0;
};

// The desktop's: keeps no callback, shows nothing, answers false at once.
std::shared_ptr<KeepAlive> makeDesktopKeepAlive();

inline const Provider<KeepAlive> keepAliveProvider{"keepAlive", [](AppScope&) { return makeDesktopKeepAlive(); }};

}  // namespace vorblen
