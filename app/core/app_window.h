// The application's side of the window channel "vorblen/window" and what is built on it.
//
// AppWindow sends the program its window operations (title, drag, minimise, maximise, close,
// quit, hide to the notification area, close interception) and takes its events (maximised state,
// close and quit requests, "openSettings"). A call the program does not implement, or answers
// with an error, simply has no effect: without the program's handler every operation does
// nothing and the window closes the ordinary way.
//
// WindowCloseHandler sits above the screens and decides what closing means: hide to the
// notification area, quit (stopping the host first, waiting at most 5 seconds), or ask with
// CloseChoiceDialog. WindowDragArea lets the custom title bar move and maximise the window.
// Main thread.
#pragma once

#include <QMetaType>
#include <QPoint>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QWidget>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "app/core/app_scope.h"
#include "app/core/host_lifecycle.h"
#include "app/core/method_channel.h"
#include "app/ui/app_dialog.h"

namespace vorblen {

class AppLocalizations;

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

// The root's handle on its navigator, made once and kept: dialogs of the close handler open from
// the navigator's current context.
struct NavigatorKey {
    QPointer<QWidget> navigator;
    QWidget* currentContext() const { return navigator.data(); }
};

struct CloseChoice {
    CloseBehavior behavior = CloseBehavior::ask;
    bool remember = false;
};

// "Close Vorblen?": quit or minimise to the notification area, and whether to remember it.
class CloseChoiceDialog : public AppDialog {
    Q_OBJECT
public:
    CloseChoiceDialog(DialogRoute& route, const AppLocalizations& texts, QWidget* parent);

    // None when dismissed.
    static QCoro::Task<std::optional<CloseChoice>> show(QWidget* context);

private:
    static AppDialogSpec specFor(DialogRoute& route, const AppLocalizations& texts, QWidget* parent);
};

class WindowCloseHandler : public QWidget {
    Q_OBJECT
public:
    // Takes the child (the screens). Switches interception on at once; a launch at login is sent
    // to the notification area on the next turn of the loop, without a balloon.
    WindowCloseHandler(AppScope& scope, std::shared_ptr<NavigatorKey> navigator, QWidget* child,
                       QWidget* parent = nullptr);

    bool isAsking() const { return m_asking; }
    bool isQuitting() const { return m_quitting; }
    const std::optional<QString>& lastTitle() const { return m_lastTitle; }

    // How long quitting waits for the host to stop.
    static constexpr std::chrono::seconds kStopLimit{5};

protected:
    void changeEvent(QEvent* event) override;

private:
    QCoro::Task<> closeStep();
    QCoro::Task<> hideStep();
    QCoro::Task<> askStep();
    QCoro::Task<> quitStep();
    void updateTitle();

    std::shared_ptr<AppWindow> m_window;
    std::shared_ptr<HostLifecycle> m_host;
    std::shared_ptr<NavigatorKey> m_navigator;
    bool m_asking = false;
    bool m_quitting = false;
    bool m_balloonShown = false;
    std::optional<QString> m_lastTitle;
};

// Holds a title bar: a drag that starts on it moves the window, a double click maximises or
// restores it. Presses that a control inside takes never reach it.
class WindowDragArea : public QWidget {
    Q_OBJECT
public:
    WindowDragArea(AppScope& scope, QWidget* child, QWidget* parent = nullptr);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    std::shared_ptr<AppWindow> m_window;
    std::optional<QPoint> m_pressedAt;
    bool m_dragging = false;
};

}  // namespace vorblen

Q_DECLARE_METATYPE(vorblen::CloseChoice)
