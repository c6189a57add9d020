#include "app/features/security/security_gate.h"

#include <QCoroTask>
#include <QLabel>
#include <QStackedLayout>
#include <QVBoxLayout>

#include "app/core/app_scope.h"
#include "app/core/async/detach.h"
#include "app/store/key_vault.h"
#include "app/store/platform_security.h"

namespace vorblen {

namespace {

QCoro::Task<> switchShield(std::shared_ptr<PlatformSecurity> platform, bool on) {
    auto switching = platform->setCaptureShield(on);
    const bool active = co_await std::move(switching);
    if (on && !active) qInfo("security gate: the platform offers no capture shield");
}

}  // namespace

SecurityGate::SecurityGate(AppScope& scope, QWidget* child, bool desktop, QWidget* parent)
    : QWidget(parent),
      m_vault(scope.shared(keyVaultProvider)),
      m_platform(scope.shared(platformSecurityProvider)),
      m_child(child),
      m_desktop(desktop) {
    setObjectName(QStringLiteral("security-gate"));
    m_layers = new QStackedLayout(this);
    m_layers->setContentsMargins(0, 0, 0, 0);
    m_layers->addWidget(child);

    m_lock = new QWidget(this);
    m_lock->setObjectName(QStringLiteral("lock-screen"));
    auto* column = new QVBoxLayout(m_lock);
    column->addStretch();
    auto* title = new QLabel(QStringLiteral("Vorblen is locked"), m_lock);
    title->setObjectName(QStringLiteral("lock-title"));
    title->setAlignment(Qt::AlignCenter);
    column->addWidget(title);
    m_error = new QLabel(m_lock);
    m_error->setObjectName(QStringLiteral("lock-error"));
    m_error->setAlignment(Qt::AlignCenter);
    m_error->setWordWrap(true);
    column->addWidget(m_error);
    column->addStretch();
    m_layers->addWidget(m_lock);

    connect(m_vault.get(), &NotifierBase::changed, this, [this] { render(m_vault->state()); });
    render(m_vault->state());
}

SecurityGate::~SecurityGate() = default;

bool SecurityGate::isCovered() const {
    return m_layers->currentWidget() == m_lock;
}

void SecurityGate::render(const VaultState& state) {
    const bool covered = !state.loaded || (state.shown().lockEnabled && !state.sessionUnlocked);
    m_layers->setCurrentWidget(covered ? m_lock : m_child);
    m_error->setText(state.loadError.value_or(QString()));
    m_error->setVisible(state.loadError.has_value());
    if (state.loaded) applyPrivacy(state.shown().level > 0);
}

void SecurityGate::applyPrivacy(bool on) {
    if (m_privacyOn == on) return;
    // At start nothing is on yet: only turning it on needs the platform.
    const bool first = !m_privacyOn.has_value();
    m_privacyOn = on;
    PrivateClipboard::setPlatform(on ? m_platform : nullptr);
    if (first && !on) return;
    detach(switchShield(m_platform, on), QStringLiteral("capture shield"));
}

}  // namespace vorblen
