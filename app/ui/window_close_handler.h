// What closing the window means. WindowCloseHandler sits above the screens: it hides the window
// to the notification area, quits (stopping the host first, waiting at most 5 seconds), or asks
// with CloseChoiceDialog, as the host's close behaviour says. Main thread.
#pragma once

#include <QCoroTask>
#include <QMetaType>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <chrono>
#include <memory>
#include <optional>

#include "app/core/app_scope.h"
#include "app/core/app_window.h"
#include "app/core/host_lifecycle.h"
#include "app/ui/app_dialog.h"
#include "app/ui/navigator.h"

namespace vorblen {

class AppLocalizations;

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

}  // namespace vorblen

Q_DECLARE_METATYPE(vorblen::CloseChoice)
