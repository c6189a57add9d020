// The application's side of the window channel "vorblen/window" and what is built on it.
//
// AppWindow sends the program its window operations (title, drag, minimise, maximise, close,
// quit, hide to the notification area, close interception) and takes its events (maximised state,
// close and quit requests, "openSettings"). A call the program does not implement, or answers
// with an error, simply has no effect: without the program's handler every operation does
// nothing and the window closes the ordinary way.
// Main thread.
#pragma once

#include <QCoroTask>
#include <QString>
#include <QVariant>
#include <functional>
#include <memory>

#include "app/core/app_scope.h"
#include "app/core/method_channel.h"

namespace vorblen {

inline constexpr char kWindowChannel[] = "vorblen/window";

class AppWindow : public QObject {
    Q_OBJECT
public:
    using Callback = std::function<QCoro::Task<>()>;

    explicit AppWindow(MethodChannels& channels, QObject* parent = nullptr);
    ~AppWindow() override;

    // Kept current by the program's "maximizedChanged" events and by refreshMaximized.
    bool maximized() const { return m_maximized; }

    // Stores the two callbacks, then switches interception on: the program reports a close as
    // "closeRequested" and the tray's quit item as "quitRequested" instead of acting.
    QCoro::Task<> intercept(Callback onClose, Callback onQuit);
    QCoro::Task<> hideToTray(QString tooltip, QString open, QString quit, QString balloon);
    QCoro::Task<> setTitle(QString title);
    QCoro::Task<> startDrag();
    QCoro::Task<> minimize();
    QCoro::Task<> toggleMaximize();
    QCoro::Task<> close();
    QCoro::Task<> quit();
    // Asks the program; an answer that is not true reads as false, no answer changes nothing.
    QCoro::Task<> refreshMaximized();

Q_SIGNALS:
    void maximizedChanged(bool maximized);

private:
    QCoro::Task<MethodReply> handle(QString method, QVariant argument);
    QCoro::Task<> send(QString method, QVariant argument = {});
    void setMaximized(bool maximized);

    MethodChannel m_channel;
    bool m_maximized = false;
    Callback m_onClose;
    Callback m_onQuit;
};

inline const Provider<AppWindow> appWindowProvider{
    "appWindow", [](AppScope& scope) { return std::make_shared<AppWindow>(scope.read(methodChannelsProvider)); }};

// A process-wide counter of "openSettings" events; the host shell opens its settings page
// whenever it changes.
class SettingsMenuRequests : public QObject {
    Q_OBJECT
public:
    static SettingsMenuRequests& instance();
    int value() const { return m_value; }
    void add();

Q_SIGNALS:
    void changed(int value);

private:
    int m_value = 0;
};

inline SettingsMenuRequests& settingsMenuRequests() {
    return SettingsMenuRequests::instance();
}

}  // namespace vorblen
