/*
 * Builds the device rows of the security settings and carries out what their switches and taps ask
 * for. The handlers are coroutines started through detach; they wait on the vault, the host or a
 * dialog and hold a QPointer to their row to see afterwards whether it still exists. The two vault
 * rows keep no answer of their own: after a refusal they read the vault's shown configuration
 * again and set the switch from it. The host key row follows the device controller instead, has
 * content only while a pairing exists, and asks the host on each tap what it is waiting for.
 */
#include "app/features/security/device_lock_rows.h"

#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>
#include <algorithm>

#include "app/chat/device_controller.h"
#include "app/core/app_scope.h"
#include "app/core/async/detach.h"
#include "app/core/errors.h"
#include "app/features/security/security_pages.h"
#include "app/features/security/security_section.h"
#include "app/l10n/app_localizations.h"
#include "app/l10n/toolkit_texts.h"
#include "app/store/key_vault.h"
#include "app/store/platform_security.h"
#include "app/store/unlock_method.h"
#include "app/ui/app_dialog.h"
#include "app/ui/setting_rows.h"
#include "app/ui/toast.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;

// The grant's second look: the host unlocks a moment after it took the secret.
constexpr auto kGrantRecheckDelay = 800ms;

// Passing the widget to the constructor installs the layout on it, so the widget must not have one
// yet. Later code can reach the column through layout(), as HostKeyRow::render does.
QVBoxLayout* bareColumn(QWidget* widget) {
    auto* column = new QVBoxLayout(widget);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    return column;
}

UnlockPrompt systemPrompt(const AppLocalizations& l10n) {
    return {.title = l10n.appTitle(), .message = l10n.enrollPromptMessage()};
}

// Returns a copy, so the slot's id stays usable while a coroutine waits and the vault's list
// changes. Slots of other kinds are passed over, and no system slot gives nullopt, which
// BiometricRow shows as a switch that is off.
std::optional<KeySlot> firstSystemSlot(const SecurityConfig& config) {
    const auto found = std::find_if(config.keySlots.begin(), config.keySlots.end(),
                                    [](const KeySlot& slot) { return slot.kind == slot_kind::kSystem; });
    if (found == config.keySlots.end()) return std::nullopt;
    return *found;
}

// The switch goes back to what the vault holds after a refusal or a cancel.
void showVaultValue(SwitchRow* row, bool value) {
    if (row && row->appSwitch()) row->appSwitch()->setValue(value);
}

QCoro::Task<> showNotWaiting(QWidget* context) {
    const AppLocalizations& l10n = L10nContext::l10n(context);
    const QString title = l10n.hostKeyTitle();
    const QString body = l10n.hostKeyNotWaiting();
    const QString cancel = l10n.toolkitText(ToolkitLabel::cancel);
    co_await showAppDialog(context, [&](DialogRoute& route) -> QWidget* {
        AppDialogSpec spec;
        spec.icon = AppIcon::key;
        spec.title = title;
        spec.body = body;
        spec.key = QStringLiteral("host-key-not-waiting");
        DialogRoute* open = &route;
        spec.actions = {{cancel, [open] { open->dismiss(); }, false, false, QStringLiteral("host-key-close")}};
        return new AppDialog(std::move(spec), route.barrier());
    });
}

}  // namespace

// ---- PhoneLockRows ----

PhoneLockRows::PhoneLockRows(AppScope& scope, const SecurityConfig& config, QWidget* divider, QWidget* parent)
    : QWidget(parent), m_vault(scope.shared(keyVaultProvider)) {
    setObjectName(QStringLiteral("phone-lock"));
    const AppLocalizations& l10n = L10nContext::l10n(this);
    setAccessibleName(l10n.lockTitle());
    QVBoxLayout* column = bareColumn(this);
    m_switch = new SwitchRow({.title = l10n.lockTitle(),
                              .description = l10n.lockBodyPhone(),
                              .value = config.lockEnabled,
                              .onChanged = [this](bool on) { detach(toggle(on), QStringLiteral("device lock")); },
                              .icon = AppIcon::lock,
                              .summary = l10n.lockBriefPhone(),
                              .key = QStringLiteral("lock-enabled")},
                             this);
    column->addWidget(m_switch);
    // The idle row exists only while the lock is on. Either branch uses up the divider: it becomes
    // a child of this row or is deleted, so the caller must not use it afterwards.
    if (config.lockEnabled) {
        divider->setParent(this);
        column->addWidget(divider);
        column->addWidget(idleLockRow(this, m_vault, config, false));
    } else {
        delete divider;
    }
}

// Turns the lock on or off. Turning on takes a confirmation, then a system key if there is none,
// then the lock itself, and puts the switch back if one of these steps fails. Turning off asks
// nothing and takes the system keys too.
QCoro::Task<> PhoneLockRows::toggle(bool on) {
    QPointer<PhoneLockRows> self = this;
    const std::shared_ptr<KeyVault> vault = m_vault;
    if (!on) {
        co_await vault->setLockEnabled(false);
        // Every system key goes with the lock, one after the other.
        const SecurityConfig after = vault->state().shown();
        // The loop runs over a copy, so the removals, which change the vault's own list, do not
        // disturb it. With slots of the kinds system, other, system it removes two.
        for (const KeySlot& slot : after.keySlots) {
            if (slot.kind == slot_kind::kSystem) co_await vault->removeSlot(slot.id);
        }
        co_return;
    }
    const bool confirmed = co_await confirmLockEnable(this, L10nContext::l10n(this).lockEnablePhoneBody());
    if (!self) co_return;
    if (!confirmed) {
        showVaultValue(m_switch, vault->state().shown().lockEnabled);
        co_return;
    }
    const AppLocalizations& l10n = L10nContext::l10n(this);
    std::optional<UnlockException> refused;
    try {
        // The key comes before the lock: if it is refused, addSlot throws, setLockEnabled is not
        // reached and the lock stays off. A system key left from before is kept and no second one
        // is added.
        if (!firstSystemSlot(vault->state().shown())) {
            co_await vault->addSlot(slot_kind::kSystem, l10n.keyNameSystem(), systemPrompt(l10n), std::nullopt);
        }
        co_await vault->setLockEnabled(true);
    } catch (const UnlockException& error) {
        refused = error;
    }
    // Success needs no more work here. After a failure the switch still shows the position the
    // user gave it, so it is set from the vault first; a cancelled prompt ends there without a
    // toast, since the user chose it.
    if (!refused || !self) co_return;
    showVaultValue(m_switch, vault->state().shown().lockEnabled);
    if (refused->error() == UnlockError::canceled) co_return;
    const AppLocalizations& now = L10nContext::l10n(this);
    // A missing screen lock is told apart from other refusals only by this exact message, so a
    // change of wording where it is thrown would turn the toast into the general one.
    if (refused->message() == QLatin1String("no screen lock")) {
        showToast(this, now.lockNoScreenLock(), AppIcon::warning);
    } else {
        showToast(this, now.keyAddFailed(), AppIcon::error);
    }
}

// ---- BiometricRow ----

BiometricRow::BiometricRow(AppScope& scope, const SecurityConfig& config, QWidget* parent)
    : QWidget(parent), m_vault(scope.shared(keyVaultProvider)) {
    setObjectName(QStringLiteral("biometric"));
    const AppLocalizations& l10n = L10nContext::l10n(this);
    setAccessibleName(l10n.biometricUnlockTitle());
    m_switch = new SwitchRow({.title = l10n.biometricUnlockTitle(),
                              .description = l10n.biometricUnlockBrief(),
                              .value = firstSystemSlot(config).has_value(),
                              .onChanged = [this](bool on) { detach(change(on), QStringLiteral("biometric key")); },
                              .icon = AppIcon::lock,
                              .summary = l10n.biometricUnlockBrief(),
                              .key = QStringLiteral("biometric-unlock")},
                             this);
    bareColumn(this)->addWidget(m_switch);
}

// Adds a system key or removes the first one, leaving the lock setting alone. A failure is only
// noted inside the try; the switch and the toast are dealt with once after it, when the row is
// known to exist.
QCoro::Task<> BiometricRow::change(bool on) {
    QPointer<BiometricRow> self = this;
    const std::shared_ptr<KeyVault> vault = m_vault;
    // The decoy view has no keys of its own to change.
    if (vault->state().decoyView()) {
        showVaultValue(m_switch, firstSystemSlot(vault->state().shown()).has_value());
        co_return;
    }
    const AppLocalizations& l10n = L10nContext::l10n(this);
    std::optional<UnlockException> refused;
    bool lastKey = false;
    try {
        if (on) {
            co_await vault->addSlot(slot_kind::kSystem, l10n.keyNameSystem(), systemPrompt(l10n), std::nullopt);
        } else if (const std::optional<KeySlot> slot = firstSystemSlot(vault->state().shown())) {
            co_await vault->removeSlot(slot->id);
        }
    } catch (const UnlockException& error) {
        refused = error;
    } catch (const StateError&) {
        lastKey = true;
    }
    if (!self || (!refused && !lastKey)) co_return;
    showVaultValue(m_switch, firstSystemSlot(vault->state().shown()).has_value());
    if (refused && refused->error() == UnlockError::canceled) co_return;
    const AppLocalizations& now = L10nContext::l10n(this);
    showToast(this, lastKey ? now.keyRemoveLast() : now.keyAddFailed(), lastKey ? AppIcon::warning : AppIcon::error);
}

// ---- HostKeyRow ----

HostKeyRow::HostKeyRow(AppScope& scope, QWidget* parent)
    : QWidget(parent), m_scope(scope), m_controller(scope.shared(deviceControllerProvider)) {
    setObjectName(QStringLiteral("host-key-row"));
    setAccessibleName(L10nContext::l10n(this).hostKeyTitle());
    bareColumn(this);
    connect(m_controller.get(), &NotifierBase::changed, this, &HostKeyRow::render);
    m_paired = m_controller->state().link.has_value();
    render();
}

// Without a pairing m_content is null, so a change gets past the first test and stops at the check
// for paired. With one, changes to other controller state end at the first test and the row is not
// rebuilt.
void HostKeyRow::render() {
    const bool paired = m_controller->state().link.has_value();
    // Only a pairing that comes or goes changes the row.
    if (m_content && paired == m_paired) return;
    m_paired = paired;
    if (m_content) {
        // Hidden at once but deleted from the event loop, because the change may arrive while the
        // row inside is still handling its own tap.
        m_content->hide();
        m_content->deleteLater();
        m_content = nullptr;
    }
    if (!paired) return;
    const AppLocalizations& l10n = L10nContext::l10n(this);
    m_content = new QWidget(this);
    QVBoxLayout* column = bareColumn(m_content);
    column->addWidget(securityDivider(m_content));
    auto* row = new SettingRow({.title = l10n.hostKeyTitle(),
                                .description = l10n.hostKeyDesc(),
                                .onTap = [this] { detach(run(), QStringLiteral("computer key")); },
                                .icon = AppIcon::key,
                                .summary = l10n.hostKeyDesc(),
                                .key = QStringLiteral("host-key"),
                                .chevron = true},
                               m_content);
    row->setAccessibleName(l10n.hostKeyTitle());
    column->addWidget(row);
    layout()->addWidget(m_content);
    // Qt leaves a child hidden when it is created under a parent that is already visible, so a
    // pairing made while the page is open needs this call.
    m_content->show();
}

// Answers whether the host key may be used. A failed and a cancelled verification both give false
// without a toast, so run() then ends silently.
QCoro::Task<bool> HostKeyRow::authenticate() {
    const std::shared_ptr<PlatformSecurity> platform = m_scope.shared(platformSecurityProvider);
    // Without a secured screen lock there is nothing to verify with.
    if (!co_await platform->deviceSecure()) co_return true;
    const AppLocalizations& l10n = L10nContext::l10n(this);
    try {
        co_await platform->systemAuthenticate(l10n.appTitle(), l10n.hostKeyAuthMessage());
        co_return true;
    } catch (const UnlockException&) {
        co_return false;
    }
}

// Asks the host what it waits for and takes that one step: enrol, unlock, or say that it waits for
// neither. The local controller pointer keeps the controller alive during a call even if the row
// is deleted meanwhile.
QCoro::Task<> HostKeyRow::run() {
    QPointer<HostKeyRow> self = this;
    const std::shared_ptr<DeviceController> controller = m_controller;
    const std::optional<HostInfo>& info = controller->state().info;
    // The name is copied out before the first wait, since info refers into the controller's state,
    // which may change meanwhile. Without host info, or with info lacking a name, the default name
    // is used.
    const QString hostName = info && info->hostName ? *info->hostName : L10nContext::l10n(this).hostDefaultName();
    const std::optional<HostKeyStatus> status = co_await controller->hostKeyStatus();
    if (!self) co_return;
    if (!status) {
        showToast(this, L10nContext::l10n(this).hostKeyUnreachable(), AppIcon::error);
        co_return;
    }
    if (!status->supported) {
        showToast(this, L10nContext::l10n(this).hostKeyUnsupported(), AppIcon::warning);
        co_return;
    }
    if (status->waiting == QLatin1String("enroll")) {
        const AppLocalizations& l10n = L10nContext::l10n(this);
        ConfirmSpec spec;
        spec.title = l10n.hostKeyEnrollTitle();
        spec.body = l10n.hostKeyEnrollBody(hostName);
        spec.confirmLabel = l10n.hostKeyEnrollConfirm();
        spec.icon = AppIcon::key;
        spec.confirmKey = QStringLiteral("host-key-enroll");
        spec.cancelKey = QStringLiteral("host-key-cancel");
        const bool confirmed = co_await confirmAction(this, std::move(spec));
        if (!confirmed || !self) co_return;
        if (!co_await authenticate() || !self) co_return;
        const bool enrolled = co_await controller->enrollAsHostKey();
        if (!self) co_return;
        const AppLocalizations& now = L10nContext::l10n(this);
        if (enrolled) {
            showToast(this, now.hostKeyEnrollDone());
        } else {
            showToast(this, now.keyAddFailed(), AppIcon::error);
        }
        co_return;
    }
    if (status->waiting == QLatin1String("unlock")) {
        if (!co_await authenticate() || !self) co_return;
        const bool granted = co_await controller->grantHostUnlock();
        if (!self) co_return;
        if (!granted) {
            showToast(this, L10nContext::l10n(this).unlockFailed(), AppIcon::error);
            co_return;
        }
        co_await pauseFor(m_scope.read(securityTimerFactoryProvider), kGrantRecheckDelay);
        if (!self) co_return;
        const std::optional<HostKeyStatus> after = co_await controller->hostKeyStatus();
        if (!self) co_return;
        const AppLocalizations& now = L10nContext::l10n(this);
        // Done is claimed only on an answer that says the host is no longer locked. No answer at
        // this second look and an answer of still locked both give the weaker message.
        if (!after || after->locked) {
            showToast(this, now.hostKeySent());
        } else {
            showToast(this, now.hostKeyGrantDone());
        }
        co_return;
    }
    co_await showNotWaiting(this);
}

}  // namespace vorblen
