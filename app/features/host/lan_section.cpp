/*
 * Shows the LAN card: three switches, an error line and, while the service runs and has a key, an
 * identity block with fingerprint, port and reset button. The constructor makes the fixed rows;
 * render() fills them from the states of the host and LAN controllers and runs again whenever
 * either signals a change. The switch handlers only pass the choice to a controller. m_shown holds
 * what was drawn last, so render() can skip a repeated state and keep the identity block when
 * nothing in it has changed.
 */
#include "app/features/host/lan_section.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/core/async/detach.h"
#include "app/features/host/host_widgets.h"
#include "app/host/host_controller.h"
#include "app/host/lan/lan_controller.h"
#include "app/l10n/app_localizations.h"
#include "app/pairing/pairing_code.h"
#include "app/ui/app_dialog.h"
#include "app/ui/app_theme.h"
#include "app/ui/section_label.h"
#include "app/ui/setting_rows.h"
#include "app/ui/surface_card.h"

namespace vorblen {

namespace {

// Starts a settings write without waiting for it; with the host controller gone it does nothing.
// The change is applied to a copy of the settings that updateSettings hands in, not to those
// render() saw, so flipping one switch carries the other fields over from there.
void storeLanSetting(const QPointer<HostController>& host, std::function<void(HostSettings&)> change) {
    if (!host) return;
    detach(host->updateSettings([change = std::move(change)](const HostSettings& old) {
        HostSettings next = old;
        change(next);
        return next;
    }),
           QStringLiteral("LAN settings"));
}

}  // namespace

LanSection::LanSection(AppScope& scope, QWidget* parent)
    : QWidget(parent), m_host(&scope.read(hostControllerProvider)), m_lan(&scope.read(lanControllerProvider)) {
    setObjectName(QStringLiteral("lan-section"));
    const AppLocalizations& l10n = L10nContext::l10n(parent);
    const AppTheme& theme = appThemeOf(parent);
    setAccessibleName(l10n.lanSection());
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    layout->addWidget(new SectionLabel(l10n.lanSection(), QMargins(4, 8, 4, 2), this));
    auto* card = new SurfaceCard({.padding = QMargins(0, 4, 0, 4), .key = QStringLiteral("lan-card")}, this);
    card->setAccessibleName(l10n.lanSection());
    QVBoxLayout* rows = card->body();
    rows->setSpacing(0);
    // Disabled until render hands them values and handlers.
    m_switch = new SwitchRow({.title = l10n.lanSwitch(), .key = QStringLiteral("lan-switch")}, card);
    m_modelSwitch = new SwitchRow(
        {.title = l10n.allowDeviceModelSwitch(), .key = QStringLiteral("allow-device-model-switch")}, card);
    m_keepAwake =
        new SwitchRow({.title = l10n.keepAwakeOnBattery(), .key = QStringLiteral("keep-awake-on-battery")}, card);
    rows->addWidget(m_switch);
    rows->addWidget(dividerLine(card));
    rows->addWidget(m_modelSwitch);
    rows->addWidget(dividerLine(card));
    rows->addWidget(m_keepAwake);
    m_error = styledLabel(card, QString(), theme.text.bodySmall, LabelTone::danger);
    m_error->setObjectName(QStringLiteral("lan-error"));
    m_error->setWordWrap(true);
    m_error->setContentsMargins(16, 4, 16, 8);
    m_error->hide();
    rows->addWidget(m_error);
    // An empty place at the end of the card that render() fills with the identity block, or leaves
    // empty when there is no key to show.
    m_identitySlot = new QVBoxLayout;
    m_identitySlot->setContentsMargins(0, 0, 0, 0);
    m_identitySlot->setSpacing(0);
    rows->addLayout(m_identitySlot);
    layout->addWidget(card);

    if (m_host) connect(m_host, &HostController::changed, this, &LanSection::render);
    if (m_lan) connect(m_lan, &LanController::changed, this, &LanSection::render);
    // The first fill comes last, since render() uses the three switches, the error label and the
    // identity slot.
    render();
}

// Collects all it is going to draw into one Shown value, compares that with the last one and
// updates only on a difference. The switches and the error line are updated in place, while the
// identity block is thrown away and built anew.
void LanSection::render() {
    // Leaves before m_shown is set, so a later call still counts as the first and draws
    // everything.
    if (!scopeLocaleOf(this)) return;
    const std::optional<HostSettings> settings = m_host ? m_host->state().settings : std::nullopt;
    const LanState lan = m_lan ? m_lan->state() : LanState{};
    const int storedPort = settings ? settings->lanPort : 0;
    // The error is kept as the stored port it is reported with: an error with lanPort 5000 gives
    // 5000, no error gives nullopt. The key counts only while the service runs, so stopping it
    // removes the identity block.
    const Shown shown{
        .loaded = lan.loaded,
        .enabled = settings && settings->lanEnabled,
        .modelSwitch = settings && settings->allowDeviceModelSwitch,
        .keepAwake = settings && settings->keepAwakeOnBattery,
        .errorPort = lan.error ? std::optional<int>(storedPort) : std::nullopt,
        .key = lan.running ? lan.publicKey : std::nullopt,
        .port = lan.port,
        .prompts = lan.sharedPromptCount,
    };
    if (m_shown == shown) return;
    // Has to be worked out before m_shown is overwritten below. The first render counts as
    // changed. Flipping a switch alone does not, so the block and any text selected in it stay.
    const bool identityChanged =
        !m_shown || m_shown->key != shown.key || m_shown->port != shown.port || m_shown->prompts != shown.prompts;
    m_shown = shown;
    const AppLocalizations& l10n = L10nContext::l10n(this);
    // The handlers below hold guarded pointers of their own, because a click can come after a
    // controller has been destroyed.
    QPointer<LanController> lanController = m_lan;
    QPointer<HostController> host = m_host;
    // The stored value shows from the start; it can be changed once the devices are read.
    m_switch->setSpec({.title = l10n.lanSwitch(),
                       .description = l10n.lanDescriptionP(),
                       .value = shown.enabled,
                       .onChanged = shown.loaded ? std::function<void(bool)>([lanController](bool on) {
                           if (lanController) detach(lanController->setEnabled(on), QStringLiteral("LAN service"));
                       })
                                                 : std::function<void(bool)>(),
                       .key = QStringLiteral("lan-switch")});
    // Until the settings are there, both switches show off and get an empty handler, so no write
    // can start from them.
    const bool haveSettings = settings.has_value();
    m_modelSwitch->setSpec({.title = l10n.allowDeviceModelSwitch(),
                            .description = l10n.allowDeviceModelSwitchHint(),
                            .value = shown.modelSwitch,
                            .onChanged = haveSettings ? std::function<void(bool)>([host](bool on) {
                                storeLanSetting(host, [on](HostSettings& s) { s.allowDeviceModelSwitch = on; });
                            })
                                                      : std::function<void(bool)>(),
                            .key = QStringLiteral("allow-device-model-switch")});
    m_keepAwake->setSpec({.title = l10n.keepAwakeOnBattery(),
                          .description = l10n.keepAwakeOnBatteryHintP(),
                          .value = shown.keepAwake,
                          .onChanged = haveSettings ? std::function<void(bool)>([host](bool on) {
                              storeLanSetting(host, [on](HostSettings& s) { s.keepAwakeOnBattery = on; });
                          })
                                                    : std::function<void(bool)>(),
                          .key = QStringLiteral("keep-awake-on-battery")});
    m_error->setVisible(shown.errorPort.has_value());
    // The text is set only when there is an error to show; otherwise the hidden label just keeps
    // its last one.
    if (shown.errorPort) m_error->setText(l10n.lanError(*shown.errorPort));
    if (!identityChanged) return;

    // deleteLater() leaves the old block alive until the event loop runs, so it is hidden at once
    // to keep it from showing beside the new one. Clearing the pointer keeps the next render from
    // handling the same block again.
    if (m_identity) {
        m_identity->hide();
        m_identity->deleteLater();
        m_identity = nullptr;
    }
    if (!shown.key) return;
    const AppTheme& theme = appThemeOf(this);
    // The error label's parent is the widget that holds the rows, so the block starts out inside
    // the card and its labels can be styled there.
    auto* block = new QWidget(m_error->parentWidget());
    block->setObjectName(QStringLiteral("lan-identity"));
    block->setAccessibleName(l10n.lanFingerprint());
    auto* layout = new QVBoxLayout(block);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(dividerLine(block));
    auto* body = new QVBoxLayout;
    body->setContentsMargins(16, 10, 16, 6);
    body->setSpacing(6);
    QLabel* prompts = styledLabel(block, l10n.sharedPromptCount(shown.prompts), theme.text.bodySmall, LabelTone::muted);
    prompts->setObjectName(QStringLiteral("lan-shared-prompts"));
    prompts->setWordWrap(true);
    body->addWidget(prompts);
    body->addWidget(styledLabel(block, l10n.lanFingerprint(), theme.text.labelMedium, LabelTone::muted));
    // Both forms come from the same public key. The words also depend on the language, while the
    // hex form takes the key alone, so it reads the same in either language.
    const QString fingerprint = fingerprintWords(*shown.key, L10nContext::simplifiedChinese(this)) +
                                QStringLiteral("  \u00b7  ") + fingerprintHex(*shown.key);
    QLabel* words = styledLabel(block, fingerprint, theme.text.titleMedium.withWeight(600));
    words->setObjectName(QStringLiteral("lan-fingerprint"));
    words->setAccessibleName(l10n.lanFingerprint() + QStringLiteral(": ") + fingerprint);
    words->setWordWrap(true);
    // Makes the fingerprint selectable by mouse and keyboard, so it can be copied.
    words->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    body->addWidget(words);
    // This is the port from the LAN controller's state, not the stored setting that the error line
    // names. Without one, only the label shows.
    QLabel* port = styledLabel(
        block, l10n.lanPort() + QStringLiteral("  ") + (shown.port ? QString::number(*shown.port) : QString()),
        theme.text.bodySmall, LabelTone::muted);
    port->setObjectName(QStringLiteral("lan-port"));
    body->addWidget(port);
    layout->addLayout(body);
    auto* actions = new QHBoxLayout;
    actions->setContentsMargins(8, 0, 8, 6);
    QPushButton* reset =
        keyedButton(block, ButtonKind::text, l10n.resetIdentity(), QStringLiteral("reset-identity"), AppIcon::key);
    connect(reset, &QPushButton::clicked, this, [this] { detach(confirmReset(), QStringLiteral("identity reset")); });
    actions->addWidget(reset);
    actions->addStretch(1);
    layout->addLayout(actions);
    m_identitySlot->addWidget(block);
    m_identity = block;
}

// Asks first and resets the identity only on a yes. The section may be destroyed while the
// question is open, so the texts are looked up before the wait and self is checked after it.
QCoro::Task<> LanSection::confirmReset() {
    QPointer self = this;
    const AppLocalizations& l10n = L10nContext::l10n(this);
    auto asking = confirmAction(this, {.title = l10n.resetIdentityTitle(),
                                       .body = l10n.resetIdentityBody(),
                                       .confirmLabel = l10n.resetIdentityConfirm(),
                                       .cancelLabel = l10n.cancel(),
                                       .icon = AppIcon::key,
                                       .destructive = true,
                                       .confirmKey = QStringLiteral("reset-identity-confirm"),
                                       .cancelKey = QStringLiteral("reset-identity-cancel")});
    const bool confirmed = co_await std::move(asking);
    // self has to be tested first, because m_lan is a member and must not be read once the section
    // is gone.
    if (!self || !confirmed || !m_lan) co_return;
    // Nothing of the section is used after this wait, so no second check is needed. A new key
    // reaches the card through LanController::changed and render(), which then replaces the
    // identity block.
    co_await m_lan->resetIdentity();
}

}  // namespace vorblen
