// The program's side of the window channel "vorblen/window": the application's window
// operations (title, drag, minimise, maximise, close, quit, hide to the notification area, close
// interception), the events back to it ("maximizedChanged", "closeRequested", "quitRequested"),
// the notification-area icon while the window hides there, and activation by a second start.
//
// Arguments of the wrong type change nothing and are never an error; a method it does not serve
// is answered "not implemented". While interception is on and the program is not quitting, a
// close becomes "closeRequested" and the window stays; once quitting, every close goes through.
// Without a notification area, hiding minimises instead. Main thread.
#pragma once

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <cstdint>
#include <memory>

#include "app/core/method_channel.h"

namespace vorblen::runner {

class MainWindow;
class TrayBackend;

class WindowChannel : public QObject {
    Q_OBJECT
public:
    // Texts are cut to what a notification area shows.
    static constexpr int kTooltipLimit = 127;
    static constexpr int kBalloonLimit = 255;
    static constexpr int kBalloonTitleLimit = 63;

    WindowChannel(MethodChannels& registry, MainWindow& window, uint64_t instanceHash,
                  std::unique_ptr<TrayBackend> tray, QObject* parent = nullptr);
    // Removes the handler and the icon.
    ~WindowChannel() override;

    // Restores a minimised window or shows a hidden one, brings it forward, removes the icon.
    void showMainWindow();
    // A second start asked to be shown: only for this installation's hash.
    void activate(uint64_t hash);

    bool intercepts() const { return m_intercept; }
    bool isQuitting() const { return m_quitting; }
    bool trayIconShown() const { return m_trayIconShown; }
    TrayBackend& tray() const { return *m_tray; }

private:
    QCoro::Task<MethodReply> handle(QString method, QVariant argument);
    bool allowClose();
    void onWindowStateChanged();
    void updateTrayIcon(const QString& balloon);
    void removeTrayIcon();
    void hideToTray(const QVariant& argument);
    void trayQuit();
    void sendEvent(const QString& method, QVariant argument = {});
    void closeLater();

    MethodChannel m_channel;
    QPointer<MainWindow> m_window;
    uint64_t m_instanceHash;
    std::unique_ptr<TrayBackend> m_tray;
    bool m_intercept = false;
    bool m_quitting = false;
    bool m_trayIconShown = false;
    bool m_lastMaximized = false;
    QString m_tooltip = QStringLiteral("Vorblen");
    QString m_openLabel = QStringLiteral("Open");
    QString m_quitLabel = QStringLiteral("Quit");
};

}  // namespace vorblen::runner
