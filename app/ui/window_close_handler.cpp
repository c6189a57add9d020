/*
 * Decides what happens when AppWindow passes on a request to close or quit. The constructor
 * registers closeStep and quitStep as interceptors; closeStep then hides, quits or asks according
 * to the host's close behaviour, and a dialog answer leads into the same hideStep or quitStep. Two
 * flags guard the flow: m_asking holds while the question is open, and m_quitting stays set once
 * quitting began. The steps are coroutines that may resume after this widget is gone, so they keep
 * shared pointers to what they need later or check a QPointer after waiting.
 */
#include "app/ui/window_close_handler.h"

#include <QCheckBox>
#include <QEvent>
#include <QTimer>
#include <QVBoxLayout>
#include <QtDebug>

#include "app/core/async/detach.h"
#include "app/core/async/timeout.h"
#include "app/core/autostart.h"
#include "app/core/errors.h"
#include "app/core/launched_at_login.h"
#include "app/l10n/app_localizations.h"

namespace vorblen {

namespace {

// A task that finishes at once, given to the window when a request comes after the handler is
// gone.
QCoro::Task<> nothing() {
    co_return;
}

// Appends the product name unless the title already is that name: "Home" gives "Home Vorblen",
// while "Vorblen" stays as it is.
QString windowTitleFor(const QString& appTitle) {
    const QString product = QStringLiteral("Vorblen");
    return appTitle == product ? product : appTitle + QLatin1Char(' ') + product;
}

}  // namespace

// Static because it runs before the AppDialog base exists, whose constructor needs the result. For
// the same reason the check box starts out under parent and not under the dialog.
AppDialogSpec CloseChoiceDialog::specFor(DialogRoute& route, const AppLocalizations& texts, QWidget* parent) {
    auto* remember = new QCheckBox(texts.closeDialogRemember(), parent);
    remember->setObjectName(QStringLiteral("close-remember"));
    remember->setChecked(false);
    const QPointer<QCheckBox> box = remember;
    // Makes the handler for one button. Both close the route with a CloseChoice and differ only in
    // the behaviour; the box is read at the press, not when the dialog is built. The route is held
    // by reference and must outlive the buttons.
    const auto closeWith = [&route, box](CloseBehavior behavior) {
        return [&route, box, behavior] {
            // Anything but a checked box counts as unchecked.
            route.pop(QVariant::fromValue(CloseChoice{behavior, box && box->checkState() == Qt::Checked}));
        };
    };
    AppDialogSpec spec;
    spec.key = QStringLiteral("close-dialog");
    spec.icon = AppIcon::close;
    spec.tone = DialogTone::normal;
    spec.title = texts.closeDialogTitle();
    spec.body = texts.closeDialogBodyP();
    spec.content = remember;
    spec.actions = {
        {texts.closeBehaviorExit(), closeWith(CloseBehavior::exit), false, false, QStringLiteral("close-exit")},
        {texts.closeDialogMinimize(), closeWith(CloseBehavior::background), true, false,
         QStringLiteral("close-background")},
    };
    spec.width = 440;
    return spec;
}

CloseChoiceDialog::CloseChoiceDialog(DialogRoute& route, const AppLocalizations& texts, QWidget* parent)
    : AppDialog(specFor(route, texts, parent), parent) {}

QCoro::Task<std::optional<CloseChoice>> CloseChoiceDialog::show(QWidget* context) {
    const AppLocalizations* found = AppLocalizations::of(context);
    const AppLocalizations& texts = found ? *found : lookupAppLocalizations(AppLocale(QStringLiteral("en")));
    const std::optional<QVariant> value = co_await showAppDialog(context, [&texts](DialogRoute& route) -> QWidget* {
        return new CloseChoiceDialog(route, texts, route.barrier());
    });
    // A route that ends without a CloseChoice counts as dismissed.
    if (!value || !value->canConvert<CloseChoice>()) co_return std::nullopt;
    co_return value->value<CloseChoice>();
}

// WindowCloseHandler

WindowCloseHandler::WindowCloseHandler(AppScope& scope, std::shared_ptr<NavigatorKey> navigator, QWidget* child,
                                       QWidget* parent)
    : QWidget(parent),
      m_window(scope.shared(appWindowProvider)),
      m_host(scope.shared(hostLifecycleProvider)),
      m_navigator(std::move(navigator)) {
    setObjectName(QStringLiteral("window-close-handler"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(child);

    // The window is shared and can outlive this widget, so the callbacks hold a guarded pointer
    // and check it on each request.
    const QPointer self = this;
    detach(m_window->intercept([self]() { return self ? self->closeStep() : nothing(); },
                               [self]() { return self ? self->quitStep() : nothing(); }),
           QStringLiteral("window interception"));
    if (scope.read(launchedAtLoginProvider)) {
        m_balloonShown = true;  // a launch at login never shows the balloon
        // With this as the context, the timer does nothing if the widget is destroyed before it
        // fires.
        QTimer::singleShot(0, this, [this] { detach(hideStep(), QStringLiteral("hiding to the notification area")); });
    }
    detach(scope.read(autostartProvider).repair(), QStringLiteral("autostart repair"));
    updateTitle();
}

void WindowCloseHandler::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LanguageChange) updateTitle();
}

void WindowCloseHandler::updateTitle() {
    const AppLocalizations* texts = AppLocalizations::of(this);
    // No localizations above this widget yet: the title is left alone until a language change
    // calls this again.
    if (!texts) return;
    const QString title = windowTitleFor(texts->appTitle());
    if (m_lastTitle == title) return;
    // Records the title asked for, before the window has taken it. It starts empty, so the first
    // title is always sent.
    m_lastTitle = title;
    detach(m_window->setTitle(title), QStringLiteral("window title"));
}

QCoro::Task<> WindowCloseHandler::closeStep() {
    // A second close request is dropped while the dialog is open or a quit is running, so dialogs
    // never stack.
    if (m_asking || m_quitting) co_return;
    switch (m_host->closeBehavior()) {
        case CloseBehavior::exit:
            co_await quitStep();
            break;
        case CloseBehavior::background:
            co_await hideStep();
            break;
        case CloseBehavior::ask:
            co_await askStep();
            break;
    }
}

QCoro::Task<> WindowCloseHandler::hideStep() {
    QWidget* context = m_navigator ? m_navigator->currentContext() : nullptr;
    const AppLocalizations* found = AppLocalizations::of(context ? context : this);
    const AppLocalizations& texts = found ? *found : lookupAppLocalizations(AppLocale(QStringLiteral("en")));
    const QString balloon = m_balloonShown ? QString() : texts.trayBalloon();
    // Set before the wait, so another hide that starts meanwhile does not bring the balloon text
    // again.
    m_balloonShown = true;
    // The window object outlives this handler's frames: the scope holds it.
    const std::shared_ptr<AppWindow> window = m_window;
    co_await window->hideToTray(texts.trayTooltip(), texts.trayOpen(), texts.trayQuit(), balloon);
}

QCoro::Task<> WindowCloseHandler::askStep() {
    QWidget* context = m_navigator ? m_navigator->currentContext() : nullptr;
    // With no screen to show the dialog on, the question cannot be asked and closing means
    // quitting.
    if (!context) {
        co_await quitStep();
        co_return;
    }
    // Set before the first wait, so a close request arriving while the dialog opens already finds
    // it.
    m_asking = true;
    QPointer self = this;
    const std::shared_ptr<HostLifecycle> host = m_host;
    try {
        const std::optional<CloseChoice> choice = co_await CloseChoiceDialog::show(context);
        // The widget may have been destroyed during the wait; from here on members are used only
        // after this check, which is repeated after each further wait.
        if (!self) co_return;
        if (choice) {
            // The choice is stored before it is acted on, since quitting may end the program. A
            // dismissed dialog skips all this and leaves the window open.
            if (choice->remember) {
                co_await host->setCloseBehavior(choice->behavior);
                if (!self) co_return;
            }
            if (choice->behavior == CloseBehavior::background) {
                co_await hideStep();
            } else {
                co_await quitStep();
            }
            if (!self) co_return;
        }
    } catch (...) {
        // Left set, the flag would make closeStep ignore every later close request.
        if (self) self->m_asking = false;
        throw;
    }
    m_asking = false;
}

QCoro::Task<> WindowCloseHandler::quitStep() {
    if (m_quitting) co_return;
    // Never cleared again: further close and quit requests return at once while this one waits for
    // the host.
    m_quitting = true;
    // Copied because the wait below can take up to kStopLimit, and the handler may be gone by the
    // time quit is called.
    const std::shared_ptr<AppWindow> window = m_window;
    try {
        co_await withTimeout(m_host->stopServing(), kStopLimit, QStringLiteral("Stopping the host on quit"));
    } catch (const std::exception& error) {
        // Neither a failed nor a slow stop keeps the program from quitting.
        qWarning("quitting without a clean stop: %s", qPrintable(errorText(error)));
    }
    // Quits also when this handler went meanwhile: quitting was asked for.
    co_await window->quit();
}

}  // namespace vorblen
