/*
 * Switches a stacked layout between the child, a neutral cover and a lock layer, following the key
 * vault's state. Each vault change runs render(), which keeps the cover up until the vault has
 * loaded, then applies the privacy level, re-arms the idle timer if the stored minutes changed,
 * and builds or drops the lock layer. An application-wide event filter passes input in this window
 * to touch(), which restarts the timer. When it runs out the vault is locked, and that comes back
 * to render() as one more change.
 */
#include "app/features/security/security_gate.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QEvent>
#include <QLabel>
#include <QStackedLayout>
#include <QVBoxLayout>
#include <QWindow>
#include <chrono>

#include "app/core/app_scope.h"
#include "app/core/async/detach.h"
#include "app/features/security/lock_screen.h"
#include "app/l10n/app_localizations.h"
#include "app/store/key_vault.h"
#include "app/store/platform_security.h"
#include "app/ui/app_dialog.h"
#include "app/ui/app_mark.h"
#include "app/ui/app_theme.h"
#include "app/ui/kit_paint.h"

namespace vorblen {

namespace {

// Takes both shared pointers by value, so they live in the coroutine's frame and the answer can
// still be recorded if the gate is gone by the time the platform replies.
QCoro::Task<> switchShield(std::shared_ptr<PlatformSecurity> platform, std::shared_ptr<CaptureShieldAnswer> answer,
                           bool on) {
    auto switching = platform->setCaptureShield(on);
    const bool active = co_await std::move(switching);
    answer->record(active);
    if (on && !active) qInfo("security gate: the platform offers no capture shield");
}

}  // namespace

SecurityGate::SecurityGate(AppScope& scope, QWidget* child, bool desktop, QWidget* parent)
    : QWidget(parent),
      m_scope(scope),
      m_vault(scope.shared(keyVaultProvider)),
      m_platform(scope.shared(platformSecurityProvider)),
      m_child(child),
      m_desktop(desktop) {
    setObjectName(QStringLiteral("security-gate"));
    m_layers = new QStackedLayout(this);
    m_layers->setContentsMargins(0, 0, 0, 0);
    m_layers->addWidget(child);

    // The neutral cover while the vault decides: no lock controls, only what keeps it from loading.
    m_cover = new QWidget(this);
    m_cover->setObjectName(QStringLiteral("security-cover"));
    m_cover->setAutoFillBackground(true);
    auto* column = new QVBoxLayout(m_cover);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(12);
    column->addStretch();
    column->addWidget(new AppMark(56, m_cover), 0, Qt::AlignHCenter);
    m_coverText = new QLabel(m_cover);
    m_coverText->setObjectName(QStringLiteral("security-cover-text"));
    m_coverText->setAlignment(Qt::AlignCenter);
    m_coverText->setWordWrap(true);
    m_coverText->setMaximumWidth(380);
    column->addWidget(m_coverText, 0, Qt::AlignHCenter);
    m_error = new QLabel(m_cover);
    m_error->setObjectName(QStringLiteral("lock-error"));
    m_error->setAlignment(Qt::AlignCenter);
    m_error->setWordWrap(true);
    m_error->setMaximumWidth(380);
    m_error->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(m_error, 0, Qt::AlignHCenter);
    column->addStretch();
    m_layers->addWidget(m_cover);

    QPointer<SecurityGate> self = this;
    // Locking only changes the vault; the lock screen follows through the changed signal below.
    // The weak pointer turns a late firing into nothing once the gate is gone.
    m_idleTimer = m_scope.read(idleTimerFactoryProvider)([self] {
        if (self) self->m_vault->lock();  // does nothing when the vault is locked already
    });
    // Input reaches the window before any widget, also where no child is hit, and keys before
    // the focus widget; the filter only looks.
    QCoreApplication::instance()->installEventFilter(this);

    connect(m_vault.get(), &NotifierBase::changed, this, [this] { render(m_vault->state()); });
    render(m_vault->state());
}

SecurityGate::~SecurityGate() = default;

bool SecurityGate::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseMove:
        case QEvent::Wheel:
        case QEvent::KeyPress:
        case QEvent::TouchBegin: {
            auto* window = qobject_cast<QWindow*>(watched);
            // The null check matters: a widget as receiver gives a null cast, and windowHandle()
            // is null before the native window exists, so the two would otherwise compare equal.
            if (window && window == this->window()->windowHandle()) touch();
            break;
        }
        default:
            break;
    }
    return false;
}

void SecurityGate::touch() {
    if (!m_desktop || !m_idleTimer) return;
    // Stopping comes before the checks, so with the lock turned off or the minutes at 0 the next
    // input ends an old countdown. With 5 minutes in use, each input starts a fresh 5.
    m_idleTimer->stop();
    const VaultState& state = m_vault->state();
    if (!state.loaded) return;
    const SecurityConfig& config = state.shown();
    if (!config.lockEnabled || config.idleMinutes <= 0) return;
    m_idleTimer->start(std::chrono::minutes(config.idleMinutes), false);
}

bool SecurityGate::isCovered() const {
    return m_layers->currentWidget() != m_child;
}

void SecurityGate::render(const VaultState& state) {
    if (const AppLocalizations* l10n = AppLocalizations::of(this)) setAccessibleName(l10n->appTitle());
    if (!state.loaded) {
        const AppTheme& theme = appThemeOf(this);
        const AppLocalizations& l10n = L10nContext::l10n(this);
        QPalette palette = m_cover->palette();
        palette.setColor(QPalette::Window, theme.pageBackground);
        m_cover->setPalette(palette);
        applyTextStyle(m_coverText, theme, theme.text.titleMedium, theme.onSurface);
        applyTextStyle(m_error, theme, theme.text.bodySmall, theme.colors.muted);
        // A plain account of the failure first; the store's own words below it for whoever reports it.
        m_coverText->setText(state.loadError ? l10n.storageUnavailable() : QString());
        m_coverText->setVisible(state.loadError.has_value());
        m_error->setText(state.loadError.value_or(QString()));
        m_error->setVisible(state.loadError.has_value());
        m_layers->setCurrentWidget(m_cover);
        return;
    }
    // Privacy follows the configuration on show, which in a decoy view can differ from the stored
    // one that decides the lock below.
    applyPrivacy(state.shown().level);
    // A change of the stored minutes arms the new time at once; the first load is no change.
    if (m_idleMinutesSeen && *m_idleMinutesSeen != state.config.idleMinutes) {
        m_idleMinutesSeen = state.config.idleMinutes;
        touch();
    }
    m_idleMinutesSeen = state.config.idleMinutes;
    // Turning the lock on in an unlocked session covers nothing yet: lockEnabled true with
    // sessionUnlocked true gives false, until the vault is locked.
    const bool locked = state.config.lockEnabled && !state.sessionUnlocked;
    if (locked && !m_lockLayer) {
        // A route stack of its own: the erase confirmation opens above the lock screen.
        auto* layer = new QWidget(this);
        layer->setObjectName(QStringLiteral("lock-layer"));
        if (const AppLocalizations* l10n = AppLocalizations::of(this)) layer->setAccessibleName(l10n->lockedTitle());
        setOverlayHost(layer);
        auto* fill = new QVBoxLayout(layer);
        fill->setContentsMargins(0, 0, 0, 0);
        fill->addWidget(new LockScreen(m_scope, m_desktop, layer));
        m_lockLayer = layer;
        m_layers->addWidget(layer);
    }
    if (!locked && m_lockLayer) {
        // The pointer is cleared first, so isLocked() is false at once, while deletion waits for
        // the event loop: the unlock that led here may still be running in the lock screen's own
        // code.
        QWidget* layer = m_lockLayer;
        m_lockLayer = nullptr;
        m_layers->removeWidget(layer);
        layer->hide();
        layer->deleteLater();
    }
    m_layers->setCurrentWidget(m_lockLayer ? m_lockLayer.data() : m_child);
}

// Runs on each render after the load. Clipboard and accessibility are simply set again, while the
// shield request goes out only when on or off changes, so a step from level 1 to 2 sends nothing.
void SecurityGate::applyPrivacy(int level) {
    const bool on = level >= 1;
    PrivateClipboard::setPlatform(on ? m_platform : nullptr);
    setAccessibilityWithheld(this, on);
    // An empty optional equals neither true nor false, so the first load sends its request even
    // for off.
    if (m_shieldSent == on) return;
    m_shieldSent = on;
    detach(switchShield(m_platform, m_scope.shared(captureShieldAnswerProvider), on), QStringLiteral("capture shield"));
}

}  // namespace vorblen
