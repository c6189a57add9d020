/*
 * Serves window requests that arrive over a method channel and reports window changes back as
 * events on the same channel. Requests enter through handle(), which acts on the window directly
 * or, for a close or a drag, queues the work so that the answer comes first. A close then returns
 * through the guard set in the constructor, where allowClose() weighs m_intercept against
 * m_quitting. The tray signals lead to the same show and close helpers, and m_trayIconShown keeps
 * showing and removing the icon in step. The window is held by a QPointer because it is not owned
 * here.
 */
#include "runner/window_channel.h"

#include <QLoggingCategory>
#include <QMetaObject>
#include <QWindow>

#include "app/core/app_window.h"
#include "app/core/async/detach.h"
#include "runner/main_window.h"
#include "runner/tray_backend.h"

Q_LOGGING_CATEGORY(lcWindow, "vorblen.runner.window", QtWarningMsg)

namespace vorblen::runner {

namespace {

// Cut to a number of UTF-16 units without splitting a surrogate pair.
QString cut(const QString& text, qsizetype limit) {
    if (text.size() <= limit) return text;
    qsizetype end = limit;
    // The last unit kept must not be the first half of a pair. With limit 127 and a pair at
    // indexes 126 and 127, at(126) is a high surrogate, so 126 units are kept.
    if (end > 0 && text.at(end - 1).isHighSurrogate()) --end;
    return text.left(end);
}

bool isText(const QVariant& value) {
    return value.typeId() == QMetaType::QString;
}

}  // namespace

WindowChannel::WindowChannel(MethodChannels& registry, MainWindow& window, uint64_t instanceHash,
                             std::unique_ptr<TrayBackend> tray, QObject* parent)
    : QObject(parent),
      m_channel(registry, QString::fromLatin1(kWindowChannel), ChannelSide::program),
      m_window(&window),
      m_instanceHash(instanceHash),
      m_tray(std::move(tray)) {
    m_channel.setMethodCallHandler(
        [this](QString method, QVariant argument) { return handle(std::move(method), std::move(argument)); });
    window.setCloseGuard([this] { return allowClose(); });
    connect(&window, &MainWindow::windowStateChanged, this, &WindowChannel::onWindowStateChanged);
    connect(m_tray.get(), &TrayBackend::activated, this, &WindowChannel::showMainWindow);
    connect(m_tray.get(), &TrayBackend::openChosen, this, &WindowChannel::showMainWindow);
    connect(m_tray.get(), &TrayBackend::quitChosen, this, &WindowChannel::trayQuit);
}

WindowChannel::~WindowChannel() {
    // Both callbacks capture this, so they are cleared before the object goes. The window may
    // already be gone, hence the check.
    m_channel.setMethodCallHandler({});
    if (m_window) m_window->setCloseGuard({});
    removeTrayIcon();
}

QCoro::Task<MethodReply> WindowChannel::handle(QString method, QVariant argument) {
    if (!m_window) co_return MethodReply::notImplemented();
    MainWindow& window = *m_window;
    if (method == QLatin1String("setIntercept")) {
        if (argument.typeId() == QMetaType::Bool) m_intercept = argument.toBool();
    } else if (method == QLatin1String("hideToTray")) {
        hideToTray(argument);
    } else if (method == QLatin1String("show")) {
        showMainWindow();
    } else if (method == QLatin1String("setTitle")) {
        if (isText(argument)) window.setWindowTitle(argument.toString());
    } else if (method == QLatin1String("startDrag")) {
        // After the answer: the application is not held while the window moves.
        QMetaObject::invokeMethod(
            &window,
            [target = m_window] {
                // The QPointer copy reads null if the window is destroyed before the queued call
                // runs; windowHandle() is null until a native window exists.
                if (target && target->windowHandle()) target->windowHandle()->startSystemMove();
            },
            Qt::QueuedConnection);
    } else if (method == QLatin1String("minimize")) {
        window.showMinimized();
    } else if (method == QLatin1String("toggleMaximize")) {
        if (window.isMaximized()) {
            window.showNormal();
        } else {
            window.showMaximized();
        }
    } else if (method == QLatin1String("isMaximized")) {
        co_return MethodReply::success(window.isMaximized());
    } else if (method == QLatin1String("close")) {
        closeLater();
    } else if (method == QLatin1String("quit")) {
        // Set before the close is queued, so that allowClose() lets it through even while
        // interception is on.
        m_quitting = true;
        removeTrayIcon();
        closeLater();
    } else {
        co_return MethodReply::notImplemented();
    }
    co_return MethodReply::success();
}

void WindowChannel::closeLater() {
    // Queued, because close() runs allowClose() at once and could send closeRequested before the
    // request in hand is answered.
    QMetaObject::invokeMethod(
        m_window.data(),
        [target = m_window] {
            if (target) target->close();
        },
        Qt::QueuedConnection);
}

bool WindowChannel::allowClose() {
    if (m_intercept && !m_quitting) {
        sendEvent(QStringLiteral("closeRequested"));
        return false;
    }
    removeTrayIcon();
    return true;
}

void WindowChannel::onWindowStateChanged() {
    if (!m_window) return;
    const Qt::WindowStates state = m_window->windowState();
    // Returning before m_lastMaximized is touched keeps the state from before minimising, so a
    // maximised window that is minimised and restored reports nothing.
    if (state & Qt::WindowMinimized) return;
    const bool maximized = state & Qt::WindowMaximized;
    if (maximized == m_lastMaximized) return;
    m_lastMaximized = maximized;
    sendEvent(QStringLiteral("maximizedChanged"), maximized);
}

void WindowChannel::hideToTray(const QVariant& argument) {
    QString balloon;
    // The tooltip and labels are stored in members, so a later call that leaves one out reuses the
    // last value. The balloon text is local and lasts for this call.
    if (argument.typeId() == QMetaType::QVariantMap) {
        const QVariantMap texts = argument.toMap();
        if (isText(texts.value(QStringLiteral("tooltip"))))
            m_tooltip = texts.value(QStringLiteral("tooltip")).toString();
        if (isText(texts.value(QStringLiteral("open")))) m_openLabel = texts.value(QStringLiteral("open")).toString();
        if (isText(texts.value(QStringLiteral("quit")))) m_quitLabel = texts.value(QStringLiteral("quit")).toString();
        if (isText(texts.value(QStringLiteral("balloon")))) balloon = texts.value(QStringLiteral("balloon")).toString();
    }
    if (!m_tray->isAvailable()) {
        // Nowhere to hide to: a hidden window could not be found again.
        qCInfo(lcWindow, "no notification area: minimised instead of hidden");
        m_window->showMinimized();
        return;
    }
    updateTrayIcon(balloon);
    m_window->hide();
    qCInfo(lcWindow, "hidden to the notification area");
}

void WindowChannel::updateTrayIcon(const QString& balloon) {
    m_tray->show(cut(m_tooltip, kTooltipLimit), m_openLabel, m_quitLabel);
    m_trayIconShown = true;
    // The balloon takes its title from the full tooltip, cut to its own shorter limit.
    if (!balloon.isEmpty()) m_tray->showBalloon(cut(m_tooltip, kBalloonTitleLimit), cut(balloon, kBalloonLimit));
}

void WindowChannel::removeTrayIcon() {
    if (!m_trayIconShown) return;
    m_tray->hide();
    m_trayIconShown = false;
}

void WindowChannel::showMainWindow() {
    if (!m_window) return;
    MainWindow& window = *m_window;
    if (window.isMinimized()) {
        // Clears the minimised bit alone; a maximised window therefore comes back maximised, where
        // showNormal() would lose that.
        window.setWindowState(window.windowState() & ~Qt::WindowMinimized);
    }
    window.show();
    window.raise();
    window.activateWindow();
    removeTrayIcon();
    qCInfo(lcWindow, "window shown");
}

void WindowChannel::activate(uint64_t hash) {
    if (hash != m_instanceHash) {
        qCInfo(lcWindow, "activation for another installation ignored");
        return;
    }
    qCInfo(lcWindow, "activated by a second start");
    showMainWindow();
}

void WindowChannel::trayQuit() {
    // The application decides here: m_quitting stays false and the icon stays until a quit request
    // or another action follows.
    if (m_intercept) {
        sendEvent(QStringLiteral("quitRequested"));
        return;
    }
    m_quitting = true;
    removeTrayIcon();
    closeLater();
}

void WindowChannel::sendEvent(const QString& method, QVariant argument) {
    // Nobody waits for an event; a failure of its handling goes to the unhandled-error log.
    detach(m_channel.invokeMethod(method, std::move(argument)), QStringLiteral("window event ") + method);
}

}  // namespace vorblen::runner
