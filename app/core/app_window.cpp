/*
 * Turns window operations into calls on one method channel, and the program's calls on that
 * channel into state changes, callbacks and signals. Outgoing operations pass through send, which
 * ignores the reply; refreshMaximized reads its reply instead. Incoming calls reach handle, whose
 * reply tells the program whether the method was known. Events and refreshes both end in
 * setMaximized, so its signal fires only on a real change.
 */
#include "app/core/app_window.h"

namespace vorblen {

AppWindow::AppWindow(MethodChannels& channels, QObject* parent)
    : QObject(parent), m_channel(channels, QString::fromLatin1(kWindowChannel), ChannelSide::app) {
    m_channel.setMethodCallHandler(
        [this](QString method, QVariant argument) { return handle(std::move(method), std::move(argument)); });
}

AppWindow::~AppWindow() {
    // The handler captures this, so it has to be removed before the object is gone.
    m_channel.setMethodCallHandler({});
}

QCoro::Task<MethodReply> AppWindow::handle(QString method, QVariant argument) {
    if (method == QLatin1String("closeRequested") || method == QLatin1String("quitRequested")) {
        // A copy: the callback may replace the stored one, or this object go, while it runs.
        const Callback callback = method == QLatin1String("closeRequested") ? m_onClose : m_onQuit;
        // The program gets its reply only after the callback has finished. No member is touched
        // after this point, since the object may be gone.
        if (callback) co_await callback();
        co_return MethodReply::success();
    }
    if (method == QLatin1String("maximizedChanged")) {
        // The type check comes first because toBool would also turn the text "true" or the number
        // 1 into true.
        setMaximized(argument.typeId() == QMetaType::Bool && argument.toBool());
        co_return MethodReply::success();
    }
    if (method == QLatin1String("openSettings")) {
        settingsMenuRequests().add();
        co_return MethodReply::success();
    }
    co_return MethodReply::notImplemented();
}

QCoro::Task<> AppWindow::send(QString method, QVariant argument) {
    // No handler, or an error of the program: the operation has no effect.
    co_await m_channel.invokeMethod(std::move(method), std::move(argument));
}

void AppWindow::setMaximized(bool maximized) {
    if (m_maximized == maximized) return;
    m_maximized = maximized;
    Q_EMIT maximizedChanged(maximized);
}

QCoro::Task<> AppWindow::intercept(Callback onClose, Callback onQuit) {
    m_onClose = std::move(onClose);
    m_onQuit = std::move(onQuit);
    // The callbacks are already stored here, so a request that arrives as soon as interception is
    // on finds them.
    return send(QStringLiteral("setIntercept"), true);
}

QCoro::Task<> AppWindow::hideToTray(QString tooltip, QString open, QString quit, QString balloon) {
    return send(QStringLiteral("hideToTray"), QVariantMap{{QStringLiteral("tooltip"), tooltip},
                                                          {QStringLiteral("open"), open},
                                                          {QStringLiteral("quit"), quit},
                                                          {QStringLiteral("balloon"), balloon}});
}

QCoro::Task<> AppWindow::setTitle(QString title) {
    return send(QStringLiteral("setTitle"), std::move(title));
}

QCoro::Task<> AppWindow::startDrag() {
    return send(QStringLiteral("startDrag"));
}

QCoro::Task<> AppWindow::minimize() {
    return send(QStringLiteral("minimize"));
}

QCoro::Task<> AppWindow::toggleMaximize() {
    return send(QStringLiteral("toggleMaximize"));
}

QCoro::Task<> AppWindow::close() {
    return send(QStringLiteral("close"));
}

QCoro::Task<> AppWindow::quit() {
    return send(QStringLiteral("quit"));
}

QCoro::Task<> AppWindow::refreshMaximized() {
    // The window may be deleted while the call is pending; the pointer then reads as null and no
    // member is touched.
    QPointer self = this;
    const MethodReply reply = co_await m_channel.invokeMethod(QStringLiteral("isMaximized"));
    if (!self || !reply.isValue()) co_return;
    setMaximized(reply.value.typeId() == QMetaType::Bool && reply.value.toBool());
}

// SettingsMenuRequests

SettingsMenuRequests& SettingsMenuRequests::instance() {
    // Never deleted, so the reference stays valid even while other static objects are being
    // destroyed.
    static auto* requests = new SettingsMenuRequests();
    return *requests;
}

void SettingsMenuRequests::add() {
    // Counts before emitting, so a slot that calls value() sees the new number.
    ++m_value;
    Q_EMIT changed(m_value);
}

}  // namespace vorblen
