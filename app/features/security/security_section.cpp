/*
 * Builds the settings section for screen privacy, the app lock and the keys that open it, in a
 * wide desktop form or a single compact card. The vault is the one source of what is shown: rows
 * start coroutines that change the vault, its changed signal leads back to render, and the rows
 * are built anew from the new configuration. Two answers from outside the vault, Hello's
 * availability and the capture shield's result, are kept in members and force a rebuild through
 * refresh. The coroutines can outlive the section, so they hold it by QPointer and look again
 * after a wait before they touch it.
 */
#include "app/features/security/security_section.h"

#include <QLabel>
#include <QPointer>
#include <QScopeGuard>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "app/core/app_scope.h"
#include "app/core/async/detach.h"
#include "app/core/hex.h"
#include "app/features/security/device_lock_rows.h"
#include "app/features/security/emergency_page.h"
#include "app/features/security/password_rows.h"
#include "app/features/security/privacy_pages.h"
#include "app/features/security/security_gate.h"
#include "app/features/security/security_pages.h"
#include "app/host/lan/lan_controller.h"
#include "app/l10n/app_localizations.h"
#include "app/l10n/toolkit_texts.h"
#include "app/store/key_vault.h"
#include "app/store/platform_security.h"
#include "app/store/unlock_method.h"
#include "app/ui/app_dialog.h"
#include "app/ui/app_icons.h"
#include "app/ui/app_style.h"
#include "app/ui/app_theme.h"
#include "app/ui/kit_paint.h"
#include "app/ui/section_label.h"
#include "app/ui/setting_rows.h"
#include "app/ui/sheets.h"
#include "app/ui/surface_card.h"
#include "app/ui/toast.h"

namespace vorblen {
namespace {

// The lowest key API version addSecurityKey goes on with: 3 ends in a toast, 4 starts the
// enrolment.
constexpr int kSecurityKeyApiVersion = 4;

// A muted, wrapping line of text under a card. The key becomes the object name, by which the note
// can be found in the widget tree.
QLabel* sectionNote(const QString& text, const QString& key, QWidget* parent) {
    const AppTheme& theme = appThemeOf(parent);
    auto* label = new QLabel(text, parent);
    label->setObjectName(key);
    label->setWordWrap(true);
    label->setContentsMargins(6, 0, 6, 0);
    applyTextStyle(label, theme, theme.text.bodySmall, theme.colors.muted);
    return label;
}

// The pixmap is drawn for the parent's device pixel ratio, so the parent must already be the
// widget the icon will sit in.
QWidget* trailingIcon(AppIcon icon, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setPixmap(appIcon(icon, appThemeOf(parent).onSurfaceVariant, 20, parent->devicePixelRatioF()));
    return label;
}

UnlockPrompt enrolPrompt(const AppLocalizations& l10n) {
    return {.title = l10n.appTitle(), .message = l10n.enrollPromptMessage()};
}

// Turns a failed enrolment into at most one toast. A null unlock stands for a failure that was no
// UnlockException and gets the general text; a cancelled one stays silent, since the user ended
// it; a section that is gone gets nothing.
void reportEnrolFailure(QWidget* section, const UnlockException* unlock) {
    if (!section) return;
    const AppLocalizations& l10n = L10nContext::l10n(section);
    if (unlock && unlock->error() == UnlockError::canceled) return;
    // The match is on the exact message text. If the thrower words it differently, the user gets
    // the general failure toast instead of this reason.
    if (unlock && unlock->message() == QLatin1String("no hmac-secret")) {
        showToast(section, l10n.keySecurityKeyNoSecret(), AppIcon::warning);
        return;
    }
    showToast(section, l10n.keyAddFailed(), AppIcon::error);
}

// Only security keys and phones come through the waiting dialog here; addHello enrols without it,
// so the lock is just the fallback for another kind.
AppIcon waitIcon(const QString& kind) {
    if (kind == slot_kind::kPhone) return AppIcon::smartphone;
    if (kind == slot_kind::kFido) return AppIcon::key;
    return AppIcon::lock;
}

// The enrolment behind a dialog that only its Cancel ends; Cancel asks the vault to end the wait,
// and the failure that follows closes the dialog.
QCoro::Task<> waitForEnrolment(QPointer<QWidget> section, std::shared_ptr<KeyVault> vault, QString message,
                               QString kind, QString title, QString name, std::optional<QString> deviceId) {
    // The parameters are taken by value because the coroutine runs on after its caller has
    // returned; references to the caller's strings would dangle at the first wait.
    if (!section) co_return;
    const AppLocalizations& l10n = L10nContext::l10n(section);
    QPointer<DialogRoute> route;
    // A QCoro task starts running when it is created, so the dialog is up while addSlot waits
    // below. It is awaited only at the end. The builder captures this frame by reference, which
    // holds because the frame lives until then.
    auto dialog = showAppDialog(
        section,
        [&](DialogRoute& open) -> QWidget* {
            route = &open;
            AppDialogSpec spec;
            spec.icon = waitIcon(kind);
            spec.title = title;
            spec.body = message;
            spec.key = QStringLiteral("key-waiting");
            spec.actions = {{l10n.toolkitText(ToolkitLabel::cancel),
                             [vault, kind] { detach(vault->cancelUnlock(kind), QStringLiteral("cancel enrolment")); },
                             false, false, QStringLiteral("key-waiting-cancel")}};
            auto* page = new AppDialog(std::move(spec), open.barrier());
            // The focus is set from the event loop, after the builder has returned the page and it
            // can be put in its window. With the page as context, the call is dropped if the page
            // is deleted first.
            QMetaObject::invokeMethod(
                page,
                [page] {
                    if (!page->actionButtons().empty() && page->actionButtons().front())
                        page->actionButtons().front()->setFocus(Qt::OtherFocusReason);
                },
                Qt::QueuedConnection);
            return page;
        },
        false);
    const UnlockPrompt prompt = enrolPrompt(l10n);
    bool added = false;
    // The outcome is kept in locals because C++ allows no co_await inside a catch block, and the
    // dialog still has to be closed and awaited before the toast.
    std::optional<UnlockException> failure;
    bool otherFailure = false;
    try {
        co_await vault->addSlot(kind, name, prompt, deviceId);
        added = true;
    } catch (const UnlockException& error) {
        failure = error;
    } catch (const std::exception&) {
        otherFailure = true;
    }
    // The route is a QPointer because the dialog may have gone with its window while the key was
    // awaited; then there is nothing to dismiss.
    if (route) route->dismiss();
    // Waits until the dialog has ended, so the toast comes after it and the frame its builder
    // refers to is not left early.
    co_await std::move(dialog);
    if (!section) co_return;
    if (added) {
        showToast(section, L10nContext::l10n(section).keyAdded());
    } else if (failure || otherFailure) {
        reportEnrolFailure(section, failure ? &*failure : nullptr);
    }
}

// Turning the lock off needs no question and not even a living section. Turning it on asks first,
// and happens only if the answer is yes and the section still exists.
QCoro::Task<> toggleLock(QPointer<QWidget> section, std::shared_ptr<KeyVault> vault, SecurityConfig config, bool on) {
    if (!on) {
        co_await vault->setLockEnabled(false);
        co_return;
    }
    const AppLocalizations& l10n = L10nContext::l10n(section);
    QString body = l10n.lockEnableDesktopBody();
    // A single key gets a second paragraph in the question: with keyCount() 1 the body is the
    // general text, an empty line and the single key text; with 2 it is the general text alone.
    if (config.keyCount() == 1) body += QStringLiteral("\n\n") + l10n.lockEnableSingleKey();
    const bool confirmed = co_await confirmLockEnable(section, body);
    if (!confirmed || !section) {
        // The switch goes back to what the vault holds.
        if (auto* shown = qobject_cast<SecuritySection*>(section.data())) shown->refresh();
        co_return;
    }
    co_await vault->setLockEnabled(true);
}

// Works on the configuration and slot the row was drawn with. With the lock on and one key left,
// the request ends in a toast before any question; with two keys, or the lock off, it goes on to
// the confirmation.
QCoro::Task<> removeKey(QPointer<QWidget> section, std::shared_ptr<KeyVault> vault, SecurityConfig config,
                        KeySlot slot) {
    const AppLocalizations& l10n = L10nContext::l10n(section);
    if (config.lockEnabled && config.keyCount() == 1) {
        showToast(section, l10n.keyRemoveLast(), AppIcon::warning);
        co_return;
    }
    ConfirmSpec spec;
    spec.title = l10n.keyRemoveTitle();
    spec.body = l10n.keyRemoveBody();
    spec.confirmLabel = l10n.keyRemoveAction();
    spec.icon = AppIcon::remove;
    spec.destructive = true;
    spec.confirmKey = QStringLiteral("key-remove-confirm");
    const bool confirmed = co_await confirmAction(section, std::move(spec));
    if (!confirmed || !section) co_return;
    co_await vault->removeSlot(slot.id);
}

QCoro::Task<> addHello(QPointer<QWidget> section, std::shared_ptr<KeyVault> vault,
                       std::shared_ptr<PlatformSecurity> platform) {
    // Asked again although the row is shown only after a positive answer: Hello can have been
    // switched off since the section was built.
    const bool available = co_await platform->helloAvailable();
    if (!section) co_return;
    const AppLocalizations& l10n = L10nContext::l10n(section);
    if (!available) {
        showToast(section, l10n.keyHelloUnavailable(), AppIcon::warning);
        co_return;
    }
    bool added = false;
    std::optional<UnlockException> failure;
    try {
        co_await vault->addSlot(slot_kind::kHello, l10n.keyNameHello(), enrolPrompt(l10n), std::nullopt);
        added = true;
    } catch (const UnlockException& error) {
        // Only an UnlockException is kept. Any other exception leaves failure empty, which reaches
        // reportEnrolFailure as null and gives the general toast.
        failure = error;
    } catch (const std::exception&) {
    }
    if (!section) co_return;
    if (added) {
        showToast(section, L10nContext::l10n(section).keyAdded());
    } else {
        reportEnrolFailure(section, failure ? &*failure : nullptr);
    }
}

QCoro::Task<> addSecurityKey(QPointer<QWidget> section, std::shared_ptr<KeyVault> vault,
                             std::shared_ptr<PlatformSecurity> platform) {
    const int version = co_await platform->keyApiVersion();
    if (!section) co_return;
    const AppLocalizations& l10n = L10nContext::l10n(section);
    if (version < kSecurityKeyApiVersion) {
        showToast(section, l10n.keySecurityKeyUnavailableP(), AppIcon::warning);
        co_return;
    }
    const SecurityConfig& config = vault->state().shown();
    // Counts the security keys already there to number the new one: with none the name gets 1,
    // with two it gets 3.
    const auto fido = std::count_if(config.keySlots.begin(), config.keySlots.end(),
                                    [](const KeySlot& slot) { return slot.kind == slot_kind::kFido; });
    co_await waitForEnrolment(section, vault, l10n.keyWaitingSecurityKey(), slot_kind::kFido, l10n.keyAddSecurityKey(),
                              l10n.keyNameSecurityKey(static_cast<qint64>(fido) + 1), std::nullopt);
}

// Offers the paired phones that are not keys yet, then enrols the picked one behind the waiting
// dialog. When no phone is left to offer, a toast takes the place of an empty sheet.
QCoro::Task<> addPhone(QPointer<QWidget> section, std::shared_ptr<KeyVault> vault, std::vector<PairedDevice> devices) {
    const AppLocalizations& l10n = L10nContext::l10n(section);
    QStringList enrolled;
    for (const KeySlot& slot : vault->state().shown().keySlots) {
        // A phone's slot names its device in the "device" parameter, compared below with the hex
        // of the device's key. The same hex text goes to the vault as the device id, so both sides
        // must keep one spelling.
        if (slot.kind == slot_kind::kPhone) enrolled << slot.param(QStringLiteral("device"));
    }
    std::vector<SheetAction> actions;
    std::vector<PairedDevice> candidates;
    for (const PairedDevice& device : devices) {
        const QString key = hexOf(device.key);
        if (enrolled.contains(key)) continue;
        SheetAction action;
        // The value is the place in candidates, not in devices. With A enrolled and B and C free,
        // B gets 0 and C gets 1, so picking C reads candidates.at(1). Both lists must therefore
        // grow together.
        action.value = static_cast<int>(candidates.size());
        action.icon = AppIcon::smartphone;
        action.label = device.name;
        action.key = QStringLiteral("phone-") + key.left(16);
        actions.push_back(std::move(action));
        candidates.push_back(device);
    }
    if (candidates.empty()) {
        showToast(section, l10n.keyNoPhones(), AppIcon::info);
        co_return;
    }
    const std::optional<QVariant> picked = co_await showActionSheet(section, std::move(actions), l10n.keyPickPhone());
    if (!picked || !section) co_return;
    const PairedDevice& device = candidates.at(static_cast<size_t>(picked->toInt()));
    // The texts are looked up again after the sheet, so the dialog speaks the language that holds
    // now.
    const AppLocalizations& now = L10nContext::l10n(section);
    co_await waitForEnrolment(section, vault, now.keyWaitingPhoneBody(device.name), slot_kind::kPhone,
                              now.keyWaitingPhoneTitle(), device.name, hexOf(device.key));
}

// The text comes back through out, not as the return value. A kind not named here leaves out as it
// was, so its row has no description.
QString kindDescription(const AppLocalizations& l10n, const QString& kind, std::optional<QString>& out) {
    if (kind == slot_kind::kHello) out = l10n.keyKindHello();
    if (kind == slot_kind::kFido) out = l10n.keyKindSecurityKey();
    if (kind == slot_kind::kPhone) out = l10n.keyKindPhone();
    return {};
}

// A row that acts as one button: the trailing icon is only a picture, and the tap belongs to the
// row.
SettingRow* tapRow(QWidget* parent, const QString& key, const QString& title, std::optional<QString> description,
                   AppIcon trailing, std::function<void()> onTap) {
    auto* row = new SettingRow({.title = title,
                                .description = std::move(description),
                                .trailing = trailingIcon(trailing, parent),
                                .onTap = std::move(onTap),
                                .key = key},
                               parent);
    row->setAccessibleName(title);
    return row;
}

}  // namespace

// The choice of minutes until the app locks itself, 0 meaning off. The handler only writes to the
// vault, and holds its own share of it, so it needs neither the row's parent nor the section.
OptionRow* idleLockRow(QWidget* parent, const std::shared_ptr<KeyVault>& vault, const SecurityConfig& config,
                       bool desktop) {
    const AppLocalizations& l10n = L10nContext::l10n(parent);
    OptionList options;
    options.emplace_back(0, l10n.idleLockOff());
    for (int minutes : {1, 5, 15, 30}) options.emplace_back(minutes, l10n.idleLockMinutes(minutes));
    return new OptionRow({.key = QStringLiteral("idle-lock"),
                          .title = l10n.idleLockTitle(),
                          .description = desktop ? l10n.idleLockDesc() : l10n.idleLockDescPhone(),
                          .value = config.idleMinutes,
                          .options = std::move(options),
                          .onChanged =
                              [vault](const QVariant& value) {
                                  detach(vault->setIdleMinutes(value.toInt()), QStringLiteral("auto-lock"));
                              }},
                         parent);
}

// The context must be alive at the call, since its texts are read at once. It may be gone when the
// answer arrives, so a caller that goes on using it needs a QPointer of its own, as toggleLock
// has.
QCoro::Task<bool> confirmLockEnable(QWidget* context, QString body) {
    const AppLocalizations& l10n = L10nContext::l10n(context);
    ConfirmSpec spec;
    spec.title = l10n.lockEnableTitle();
    spec.body = std::move(body);
    spec.confirmLabel = l10n.lockEnableConfirm();
    spec.icon = AppIcon::lock;
    spec.confirmKey = QStringLiteral("lock-enable-confirm");
    spec.cancelKey = QStringLiteral("lock-enable-cancel");
    co_return co_await confirmAction(context, std::move(spec));
}

SecuritySection::SecuritySection(AppScope& scope, bool desktop, QWidget* parent)
    : QWidget(parent), m_scope(scope), m_vault(scope.shared(keyVaultProvider)), m_desktop(desktop) {
    setObjectName(QStringLiteral("security-section"));
    setAccessibleName(L10nContext::l10n(this).securitySection());
    m_column = new QVBoxLayout(this);
    m_column->setContentsMargins(0, 0, 0, 0);
    m_column->setSpacing(0);
    connect(m_vault.get(), &NotifierBase::changed, this, &SecuritySection::render);
    CaptureShieldAnswer* shield = &scope.read(captureShieldAnswerProvider);
    // The current answer is taken before the first render, as the signal reports only later
    // changes.
    m_shieldAnswer = shield->state();
    connect(shield, &NotifierBase::changed, this, [this, shield] { setCaptureShieldAnswer(shield->state()); });
    render();
    // Only the desktop form has a Hello row, so the compact one does not ask. The first build does
    // not wait for the answer; a different one brings a rebuild.
    if (desktop) detach(askHello(), QStringLiteral("hello check"));
}

QCoro::Task<> SecuritySection::askHello() {
    // The section can be deleted while the platform answers, so members are touched only after
    // this pointer is checked. An unchanged answer ends here too and spares the rows a rebuild.
    QPointer<SecuritySection> self = this;
    const std::shared_ptr<PlatformSecurity> platform = m_scope.shared(platformSecurityProvider);
    const bool available = co_await platform->helloAvailable();
    if (!self || available == m_helloAvailable) co_return;
    m_helloAvailable = available;
    refresh();
}

// Forces a rebuild with an unchanged configuration, by dropping the copy renderNow compares with.
// Needed for whatever that comparison does not see: the Hello and shield answers, and a switch the
// user moved but then did not confirm.
void SecuritySection::refresh() {
    m_renderedConfig.reset();
    render();
}

void SecuritySection::setCaptureShieldAnswer(std::optional<bool> answer) {
    if (m_shieldAnswer == answer) return;
    m_shieldAnswer = answer;
    refresh();
}

void SecuritySection::render() {
    // A row's first read can start a controller that changes the vault at once (the chat makes its
    // content key); that change is drawn after this build, not inside it.
    if (m_rendering) {
        m_renderAgain = true;
        return;
    }
    m_rendering = true;
    // The guard clears the flag on an exception too; left set, it would turn each later render
    // into a mere request that nobody carries out.
    const auto done = qScopeGuard([this] { m_rendering = false; });
    // A change during a build only sets the flag, and this loop then runs renderNow once more. If
    // the configuration turns out the same, that extra pass returns early and the widgets stay.
    do {
        m_renderAgain = false;
        renderNow();
    } while (m_renderAgain);
}

void SecuritySection::renderNow() {
    const VaultState& state = m_vault->state();
    // Unchanged configurations keep their widgets, and the focus in them.
    if (m_content && state.loaded == m_renderedLoaded && m_renderedConfig && *m_renderedConfig == state.shown()) {
        return;
    }
    m_renderedLoaded = state.loaded;
    m_renderedConfig = state.shown();
    if (m_content) {
        // The change may come from a handler of one of these rows, so the old content is hidden at
        // once but deleted only from the event loop; a direct delete would destroy a widget whose
        // signal is still running.
        m_content->hide();
        m_content->deleteLater();
        m_content = nullptr;
    }
    // Until the vault has loaded, the section stays empty rather than showing a lock that seems
    // off. The changed signal after loading brings the first build.
    if (!state.loaded) return;
    m_content = m_desktop ? buildDesktop(state.shown()) : buildCompact(state.shown());
    m_column->addWidget(m_content);
    m_content->show();
}

QWidget* SecuritySection::buildDesktop(const SecurityConfig& config) {
    const AppLocalizations& l10n = L10nContext::l10n(this);
    auto* content = new QWidget(this);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    column->addWidget(new SectionLabel(l10n.securitySection(), QMargins(4, 8, 4, 2), content));

    const std::shared_ptr<KeyVault> vault = m_vault;
    auto* shieldCard =
        new SurfaceCard({.padding = QMargins(0, 4, 0, 4), .key = QStringLiteral("privacy-card")}, content);
    shieldCard->setAccessibleName(l10n.shieldTitle());
    auto* shield = new SwitchRow(
        {.title = l10n.shieldTitle(),
         .description = l10n.shieldBodyDesktop(),
         .value = config.level >= 1,
         .onChanged =
             [vault](bool on) { detach(vault->setPrivacyLevel(on ? 1 : 0), QStringLiteral("privacy shield")); },
         .key = QStringLiteral("privacy-shield")},
        shieldCard);
    shieldCard->body()->addWidget(shield);
    column->addWidget(shieldCard);
    if (config.level >= 1) {
        column->addWidget(sectionNote(l10n.shieldLimit(), QStringLiteral("shield-limit"), content));
        // True only for a definite no. While the shield has not answered, the optional is empty,
        // compares unequal to false, and no note appears.
        if (m_shieldAnswer == false) {
            column->addWidget(sectionNote(l10n.shieldCaptureUnavailable(), QStringLiteral("shield-capture"), content));
        }
    }

    QPointer<QWidget> section = this;
    auto* lock = new SurfaceCard({.padding = QMargins(0, 4, 0, 4), .key = QStringLiteral("lock-card")}, content);
    lock->setAccessibleName(l10n.lockTitle());
    QVBoxLayout* rows = lock->body();
    QString lockBody = l10n.lockBodyDesktop();
    // The row's paragraph breaks a line only at a line separator.
    if (config.keyCount() == 0) lockBody += QChar(QChar::LineSeparator) + l10n.keysEmpty();
    // With no key and the lock off, the switch gets no handler, as nothing could open the lock. If
    // the lock is on, it keeps its handler even with no key, so it can still be turned off.
    const bool switchable = config.keyCount() != 0 || config.lockEnabled;
    std::function<void(bool)> onToggle;
    if (switchable) {
        onToggle = [section, vault, config](bool on) {
            detach(toggleLock(section, vault, config, on), QStringLiteral("lock switch"));
        };
    }
    rows->addWidget(new SwitchRow({.title = l10n.lockTitle(),
                                   .description = lockBody,
                                   .value = config.lockEnabled,
                                   .onChanged = std::move(onToggle),
                                   .key = QStringLiteral("lock-enabled")},
                                  lock));
    rows->addWidget(securityDivider(lock));
    auto* keysHeading = new QLabel(l10n.keysTitle(), lock);
    keysHeading->setObjectName(QStringLiteral("keys-title"));
    keysHeading->setContentsMargins(16, 10, 16, 2);
    applyTextStyle(keysHeading, appThemeOf(this), appThemeOf(this).text.labelMedium, appThemeOf(this).colors.muted);
    rows->addWidget(keysHeading);

    for (const KeySlot& slot : config.otherSlots()) {
        std::optional<QString> description;
        kindDescription(l10n, slot.kind, description);
        auto* remove = new QToolButton(lock);
        remove->setObjectName(QStringLiteral("key-remove-") + slot.id);
        remove->setToolTip(l10n.keyRemoveAction());
        // The buttons share one tooltip, so the slot's name is added here to tell them apart for a
        // screen reader.
        remove->setAccessibleName(l10n.keyRemoveAction() + QStringLiteral(" ") + slot.name);
        remove->setIcon(QIcon(appIcon(AppIcon::remove, appThemeOf(this).onSurfaceVariant, 20, devicePixelRatioF())));
        setButtonKind(remove, ButtonKind::icon);
        // The configuration and slot are copied into the handler, since the vault may replace its
        // own before the click.
        connect(remove, &QToolButton::clicked, this, [section, vault, config, slot] {
            detach(removeKey(section, vault, config, slot), QStringLiteral("remove key"));
        });
        auto* row = new SettingRow({.title = slot.name,
                                    .description = description,
                                    .trailing = remove,
                                    .key = QStringLiteral("key-") + slot.id},
                                   lock);
        row->setAccessibleName(slot.name);
        rows->addWidget(row);
    }

    auto* passwords = new PasswordRows(m_scope, lock);
    AppScope* scope = &m_scope;
    passwords->setEmergencyOpener([scope, section] {
        if (section) openEmergencyPage(*scope, section);
    });
    rows->addWidget(passwords);

    const std::shared_ptr<PlatformSecurity> platform = m_scope.shared(platformSecurityProvider);
    const bool hasHello = std::any_of(config.keySlots.begin(), config.keySlots.end(),
                                      [](const KeySlot& slot) { return slot.kind == slot_kind::kHello; });
    // One Hello key is enough, so the row goes once a slot of that kind exists. The rows for
    // security keys and phones stay, as several of those can be added.
    if (!hasHello && m_helloAvailable) {
        rows->addWidget(tapRow(
            lock, QStringLiteral("key-add-hello"), l10n.keyAddHello(), l10n.keyAddHelloDesc(), AppIcon::add,
            [section, vault, platform] { detach(addHello(section, vault, platform), QStringLiteral("add hello")); }));
    }
    rows->addWidget(tapRow(lock, QStringLiteral("key-add-security-key"), l10n.keyAddSecurityKey(),
                           l10n.keyAddSecurityKeyDesc(), AppIcon::add, [section, vault, platform] {
                               detach(addSecurityKey(section, vault, platform), QStringLiteral("add security key"));
                           }));
    rows->addWidget(tapRow(lock, QStringLiteral("key-add-phone"), l10n.keyAddPhone(), l10n.keyAddPhoneDesc(),
                           AppIcon::add, [this, section, vault] {
                               // The devices are read at the tap, not at the build: pairing a
                               // phone does not by itself redraw this section, and a list captured
                               // earlier would miss it.
                               std::vector<PairedDevice> devices = m_scope.read(lanControllerProvider).state().devices;
                               detach(addPhone(section, vault, std::move(devices)), QStringLiteral("add phone"));
                           }));
    if (config.lockEnabled) {
        rows->addWidget(securityDivider(lock));
        rows->addWidget(idleLockRow(lock, vault, config, true));
        rows->addWidget(tapRow(lock, QStringLiteral("lock-now"), l10n.lockNow(), std::nullopt, AppIcon::lock,
                               [vault] { vault->lock(); }));
    }
    column->addWidget(lock);
    return content;
}

QWidget* SecuritySection::buildCompact(const SecurityConfig& config) {
    const AppLocalizations& l10n = L10nContext::l10n(this);
    auto* content = new QWidget(this);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    column->addWidget(new SectionLabel(l10n.securitySection(), QMargins(4, 8, 4, 2), content));
    auto* card = new SurfaceCard({.padding = QMargins(0, 4, 0, 4), .key = QStringLiteral("security-card")}, content);
    card->setAccessibleName(l10n.securitySection());
    // Levels 1 and 2 have names of their own; any other value reads as off. The brief below
    // follows the same split and must be changed along with it.
    const QString value = config.level == 1   ? l10n.privacyModeShield()
                          : config.level == 2 ? l10n.privacyModeStrict()
                                              : l10n.privacyModeOff();
    const QString brief = config.level == 1   ? l10n.privacyBriefShield()
                          : config.level == 2 ? l10n.privacyBriefStrict()
                                              : l10n.privacyBriefOff();
    AppScope* scope = &m_scope;
    QPointer<QWidget> section = this;
    auto* privacy = new SettingRow({.title = l10n.privacyModeTitle(),
                                    .description = brief,
                                    .value = value,
                                    .onTap =
                                        [scope, section] {
                                            if (section) openPrivacyModePage(*scope, section);
                                        },
                                    .icon = AppIcon::shield,
                                    .summary = brief,
                                    .key = QStringLiteral("privacy-mode"),
                                    .chevron = true},
                                   card);
    privacy->setAccessibleName(l10n.privacyModeTitle());
    card->body()->addWidget(privacy);
    card->body()->addWidget(securityDivider(card));
    // The divider passed in is not added to the card here, unlike those around it; the rows
    // receive it and a copy of nothing else from the layout.
    card->body()->addWidget(new PhoneLockRows(m_scope, config, securityDivider(card), card));
    card->body()->addWidget(securityDivider(card));
    auto* passwords = new PasswordRows(m_scope, card);
    passwords->showDividerLine();
    passwords->setEmergencyOpener([scope, section] {
        if (section) openEmergencyPage(*scope, section);
    });
    card->body()->addWidget(passwords);
    // The biometric row, with the line above it, appears only when there is a password and the
    // lock is on. Changing either changes the configuration, so the rebuild adds or removes both
    // together.
    if (config.hasPassword() && config.lockEnabled) {
        card->body()->addWidget(securityDivider(card));
        card->body()->addWidget(new BiometricRow(m_scope, config, card));
    }
    card->body()->addWidget(new HostKeyRow(m_scope, card));
    column->addWidget(card);
    return content;
}

}  // namespace vorblen
