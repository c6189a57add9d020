// The lock gate round the screens. Until the key vault has loaded a neutral cover hides the child
// (with what keeps the vault from loading, when something does), so nothing shows before the vault
// has decided. Once loaded, the lock layer with the lock screen covers the child while the stored
// lock is on and no unlock has followed; the child stays built but hidden. It also applies the
// privacy level of the configuration in use: 1 or 2 turn the capture shield on, withhold the
// window's content from screen readers and route PrivateClipboard through the platform; 0 undoes
// them. With the lock on, input in the window re-arms an idle timer that locks the vault when it
// runs out; minimising or hiding the window neither locks nor re-arms.
//
// Not done here: recreating screens when the vault's epoch rises. Main thread.
#pragma once

#include <QPointer>
#include <QWidget>
#include <memory>
#include <optional>

#include "app/core/app_scope.h"
#include "app/core/async/timer_seam.h"
#include "app/core/notifier.h"

class QLabel;
class QStackedLayout;

namespace vorblen {

class KeyVault;
class PlatformSecurity;
struct VaultState;

// The idle lock's timer: on a QTimer, or fired by hand in tests.
inline const Provider<TimerFactory> idleTimerFactoryProvider{
    "idleTimerFactory", [](AppScope&) { return std::make_shared<TimerFactory>(&makeQtTimer); }};

// The capture shield's last answer from the platform: none before the gate asked; false when the
// window is not kept out of screen capture.
class CaptureShieldAnswer : public Notifier<std::optional<bool>> {
public:
    CaptureShieldAnswer() : Notifier(std::nullopt) {}
    void record(bool active) {
        if (state() != active) setState(active);
    }
};
inline const Provider<CaptureShieldAnswer> captureShieldAnswerProvider{
    "captureShieldAnswer", [](AppScope&) { return std::make_shared<CaptureShieldAnswer>(); }};

class SecurityGate : public QWidget {
    Q_OBJECT
public:
    // Takes the child. desktop: the desktop form of the lock screen.
    SecurityGate(AppScope& scope, QWidget* child, bool desktop, QWidget* parent = nullptr);
    ~SecurityGate() override;

    QWidget* child() const { return m_child; }
    bool isDesktop() const { return m_desktop; }
    // Whether the child is hidden: by the cover while loading or by the lock layer.
    bool isCovered() const;
    // Whether the lock layer with the lock screen is up.
    bool isLocked() const { return m_lockLayer != nullptr; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void render(const VaultState& state);
    void applyPrivacy(int level);
    // Re-arms the idle timer from the configuration in use, or leaves none running.
    void touch();

    AppScope& m_scope;
    std::shared_ptr<KeyVault> m_vault;
    std::shared_ptr<PlatformSecurity> m_platform;
    QWidget* m_child;
    bool m_desktop;
    QStackedLayout* m_layers = nullptr;
    QWidget* m_cover = nullptr;
    QLabel* m_coverText = nullptr;
    QLabel* m_error = nullptr;
    QPointer<QWidget> m_lockLayer;
    std::optional<bool> m_shieldSent;  // none before the first load
    std::unique_ptr<SeamTimer> m_idleTimer;
    std::optional<int> m_idleMinutesSeen;  // of the stored configuration; none before the first load
};

}  // namespace vorblen
