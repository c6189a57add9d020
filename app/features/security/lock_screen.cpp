/*
 * Draws the form shown while the vault is locked and turns its controls into calls on the key
 * vault. The whole form is built anew from the vault's state and a few fields (typed password,
 * busy, pending slot, error), so a handler changes those fields first and rebuilds after.
 * Unlocking runs in detached coroutines that hold the vault and a weak pointer to the screen,
 * since the screen may be deleted while they wait. They come back through finish(), which sets or
 * clears the error. Nothing here opens the interface: a successful unlock shows only in the
 * vault's state.
 */
#include "app/features/security/lock_screen.h"

#include <QAction>
#include <QCoroTask>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/core/app_scope.h"
#include "app/core/async/detach.h"
#include "app/l10n/app_localizations.h"
#include "app/store/content_store.h"
#include "app/store/key_vault.h"
#include "app/store/unlock_method.h"
#include "app/ui/app_dialog.h"
#include "app/ui/app_icons.h"
#include "app/ui/app_mark.h"
#include "app/ui/app_style.h"
#include "app/ui/app_theme.h"
#include "app/ui/kit_paint.h"
#include "app/ui/spinner.h"
#include "app/ui/window_drag_area.h"

namespace vorblen {

namespace {

constexpr int kColumnWidth = 380;

QLabel* lockLabel(QWidget* parent, const QString& text, const TextStyle& style, const QColor& color,
                  const QString& key) {
    auto* label = new QLabel(text, parent);
    applyTextStyle(label, appThemeOf(parent), style, color);
    // Plain text, because some labels contain a slot's name, and markup in a name must not be
    // rendered.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignHCenter);
    label->setObjectName(key);
    return label;
}

QPushButton* lockButton(QWidget* parent, ButtonKind kind, const QString& text, const QString& key, AppIcon icon) {
    auto* button = new QPushButton(text, parent);
    setButtonKind(button, kind);
    button->setObjectName(key);
    button->setAccessibleName(text);
    if (icon != AppIcon::none) {
        const AppTheme& theme = appThemeOf(parent);
        // The icon is a drawn pixmap and does not follow the button's style, so its colour is
        // chosen here: the on-accent colour for a filled button, the accent itself for the others.
        const QColor ink = kind == ButtonKind::filled ? theme.onAccent : theme.colors.accent;
        button->setIcon(QIcon(appIcon(icon, ink, 18, parent->devicePixelRatioF())));
    }
    return button;
}

AppIcon slotIcon(const QString& kind) {
    if (kind == QLatin1String("fido")) return AppIcon::key;
    if (kind == QLatin1String("phone")) return AppIcon::smartphone;
    return AppIcon::lock;
}

// Phone and fido unlocks replace the form with a spinner and Cancel. Other kinds keep the ordinary
// form while they run, and with nothing pending the answer is false.
bool waits(const std::optional<KeySlot>& slot) {
    return slot && (slot->kind == QLatin1String("phone") || slot->kind == QLatin1String("fido"));
}

}  // namespace

// Gives the text to show for a failed unlock, or nothing when the user cancelled; finish() takes
// nothing as "no error".
std::optional<QString> unlockErrorText(const AppLocalizations& l10n, const UnlockException& error) {
    switch (error.error()) {
        case UnlockError::canceled:
            return std::nullopt;
        case UnlockError::unavailable:
            return l10n.unlockUnavailable();
        case UnlockError::notAuthenticated:
            return l10n.unlockFailed();
        case UnlockError::invalidated:
            return l10n.unlockInvalidatedP();
        case UnlockError::failed:
            // The error code alone does not tell a wrong key from other failures, so the
            // exception's message is compared. It has to match the vault's wording exactly.
            return error.message() == QLatin1String("wrong key") ? l10n.unlockWrongKey() : l10n.unlockFailed();
    }
    // Reached only by a value outside the listed ones. With no default in the switch, the compiler
    // can warn when a new error has no case.
    return l10n.unlockFailed();
}

LockScreen::LockScreen(AppScope& scope, bool desktop, QWidget* parent)
    : QWidget(parent), m_scope(scope), m_vault(scope.shared(keyVaultProvider)), m_desktop(desktop) {
    setObjectName(QStringLiteral("lock-screen"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    if (m_desktop) {
        auto* band = new QWidget;
        band->setFixedHeight(40);
        auto* drag = new WindowDragArea(scope, band, this);
        drag->setObjectName(QStringLiteral("lock-drag"));
        drag->setFixedHeight(40);
        outer->addWidget(drag);
    }
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("lock-scroll"));
    // The scroll area, its viewport and the page leave their backgrounds unfilled, so the colour
    // painted by paintEvent() shows behind the form.
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->viewport()->setAutoFillBackground(false);
    auto* page = new QWidget(scroll);
    page->setAutoFillBackground(false);
    auto* centre = new QHBoxLayout(page);
    centre->setContentsMargins(24, 24, 24, 24);
    m_column = new QWidget(page);
    m_column->setMaximumWidth(kColumnWidth);
    m_columnLayout = new QVBoxLayout(m_column);
    m_columnLayout->setContentsMargins(0, 0, 0, 0);
    centre->addStretch();
    // The column takes the width first, up to its maximum of 380, and the stretches share the
    // rest. A page 900 wide has 852 inside its margins: 380 for the column and 236 on each side.
    // On a narrow screen the column fills the width.
    centre->addWidget(m_column, 100);
    centre->addStretch();
    scroll->setWidget(page);
    outer->addWidget(scroll, 1);

    // Each change in the vault redraws the form, so anything that must survive, such as the typed
    // password, is kept in a field of this class and not in a widget.
    connect(m_vault.get(), &NotifierBase::changed, this, &LockScreen::rebuild);
    rebuild();
}

LockScreen::~LockScreen() {
    m_password.fill(QChar(0));
    m_password.clear();
}

void LockScreen::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // Colours, icons and texts are fixed when the widgets are made, so a new palette or language
    // needs a new form.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::LanguageChange) rebuild();
}

void LockScreen::paintEvent(QPaintEvent*) {
    // Opaque: nothing of the hidden application shows through.
    QPainter painter(this);
    painter.fillRect(rect(), appThemeOf(this).pageBackground);
}

// Builds one of three forms: for a broken vault just the text and the erase link, for a pending
// phone or fido key a spinner with Cancel, and otherwise the password field and a button for each
// other slot. The error and the erase link are added in all three.
void LockScreen::rebuild() {
    // Read before the old form is hidden, because hiding a widget takes the focus from it.
    const bool hadFocus = m_field && m_field->hasFocus();
    if (m_body) {
        // This can run from a signal of a widget inside the old form, such as Enter in the field,
        // so the form is hidden now and deleted once control is back in the event loop.
        m_body->hide();
        m_body->deleteLater();
    }
    // The new form may have no password field, and the pointer must not be left on the old one.
    m_field = nullptr;
    const AppTheme& theme = appThemeOf(this);
    const AppLocalizations& l10n = L10nContext::l10n(this);
    const VaultState& state = m_vault->state();
    const SecurityConfig& config = state.config;
    const bool hasPassword = config.hasPassword();
    const bool interactive = isInteractive();

    m_body = new QWidget(m_column);
    auto* body = new QVBoxLayout(m_body);
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(12);
    m_columnLayout->addWidget(m_body);
    body->addStretch(1);

    auto* mark = new AppMark(56, m_body);
    body->addWidget(mark, 0, Qt::AlignHCenter);
    body->addSpacing(8);
    body->addWidget(
        lockLabel(m_body, l10n.lockedTitle(), theme.text.headlineSmall, theme.onSurface, QStringLiteral("lock-title")));
    // The order matters: a broken vault is reported even if a password is set, and the texts by
    // platform are used only without one.
    QString text = state.broken() ? l10n.lockBrokenBody()
                   : hasPassword  ? l10n.lockedBodyPassword()
                   : m_desktop    ? l10n.lockedBodyDesktop()
                                  : l10n.lockedBodyPhone();
    body->addWidget(lockLabel(m_body, text, theme.text.bodyMedium, theme.colors.muted, QStringLiteral("lock-body")));
    body->addSpacing(12);

    if (!state.broken()) {
        if (waits(m_pending)) {
            body->addWidget(new Spinner(m_body, 28, 3), 0, Qt::AlignHCenter);
            const QString waiting = m_pending->kind == QLatin1String("phone") ? l10n.unlockPhoneWaiting(m_pending->name)
                                                                              : l10n.unlockSecurityKeyWaiting();
            body->addWidget(
                lockLabel(m_body, waiting, theme.text.bodyMedium, theme.onSurface, QStringLiteral("unlock-waiting")));
            QPushButton* cancel =
                lockButton(m_body, ButtonKind::text, l10n.cancel(), QStringLiteral("unlock-cancel"), AppIcon::none);
            // Copied, because m_pending may have changed by the time of the click. Cancel leaves
            // m_pending alone; the coroutine in unlockSlot() clears it when the vault ends the
            // wait.
            const QString kind = m_pending->kind;
            connect(cancel, &QPushButton::clicked, this,
                    [this, kind] { detach(m_vault->cancelUnlock(kind), QStringLiteral("unlock cancel")); });
            body->addWidget(cancel, 0, Qt::AlignHCenter);
        } else {
            if (hasPassword) {
                auto* field = new QLineEdit(m_body);
                field->setObjectName(QStringLiteral("unlock-password"));
                field->setAccessibleName(l10n.passwordHint());
                field->setPlaceholderText(l10n.passwordHint());
                field->setEchoMode(m_shown ? QLineEdit::Normal : QLineEdit::Password);
                field->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase |
                                           Qt::ImhSensitiveData);
                // Puts back what was typed before the rebuild. It is done before textChanged is
                // connected, so the refill does not count as typing.
                field->setText(m_password);
                field->setEnabled(interactive);
                field->addAction(QIcon(appIcon(AppIcon::key, theme.colors.muted, 18, devicePixelRatioF())),
                                 QLineEdit::LeadingPosition);
                auto* eye = field->addAction(QIcon(appIcon(m_shown ? AppIcon::close : AppIcon::info, theme.colors.muted,
                                                           18, devicePixelRatioF())),
                                             QLineEdit::TrailingPosition);
                eye->setObjectName(QStringLiteral("unlock-password-eye"));
                eye->setToolTip(m_shown ? l10n.passwordHide() : l10n.passwordShow());
                eye->setText(eye->toolTip());
                connect(eye, &QAction::triggered, this, [this] {
                    m_shown = !m_shown;
                    rebuild();
                    // The rebuild replaced the field, and outside the desktop it takes the focus
                    // only if the old one had it, so the focus is set here for typing to go on.
                    if (m_field) m_field->setFocus();
                });
                connect(field, &QLineEdit::textChanged, this, [this](const QString& typed) { m_password = typed; });
                connect(field, &QLineEdit::returnPressed, this, &LockScreen::unlockPassword);
                body->addWidget(field);
                m_field = field;

                if (m_busy) {
                    auto* busy = new Spinner(m_body, 20, 2);
                    // The spinner takes the name of the button it stands in for, so
                    // "unlock-password-go" is found in either state.
                    busy->setObjectName(QStringLiteral("unlock-password-go"));
                    busy->setAccessibleName(l10n.unlockButton());
                    body->addWidget(busy, 0, Qt::AlignHCenter);
                } else {
                    QPushButton* go = lockButton(m_body, ButtonKind::filled, l10n.unlockButton(),
                                                 QStringLiteral("unlock-password-go"), AppIcon::none);
                    go->setEnabled(interactive);
                    connect(go, &QPushButton::clicked, this, &LockScreen::unlockPassword);
                    body->addWidget(go);
                }
            }
            for (const KeySlot& slot : config.otherSlots()) {
                // The desktop names the slot. Elsewhere the label speaks of the system's unlock
                // when a password field is also shown, and is plain "unlock" when the slot is the
                // only way in.
                const QString label = m_desktop     ? l10n.lockUnlockWith(slot.name)
                                      : hasPassword ? l10n.unlockWithSystem()
                                                    : l10n.unlockButton();
                QPushButton* button = lockButton(m_body, hasPassword ? ButtonKind::outlined : ButtonKind::filled, label,
                                                 QStringLiteral("unlock-") + slot.id, slotIcon(slot.kind));
                button->setEnabled(interactive);
                // The slot is captured by value: `config` refers to the vault's live state, which
                // may change before the click.
                connect(button, &QPushButton::clicked, this, [this, slot] { unlockSlot(slot); });
                body->addWidget(button);
            }
        }
    }
    if (m_error) {
        body->addWidget(
            lockLabel(m_body, *m_error, theme.text.bodyMedium, theme.colors.danger, QStringLiteral("unlock-error")));
    }
    body->addSpacing(8);
    QPushButton* erase =
        lockButton(m_body, ButtonKind::text, l10n.lockResetLink(), QStringLiteral("lock-reset"), AppIcon::none);
    // The one control that a broken vault still offers. It is off while a reset is already being
    // confirmed.
    erase->setEnabled(interactive && !m_resetting);
    connect(erase, &QPushButton::clicked, this, &LockScreen::reset);
    body->addWidget(erase, 0, Qt::AlignHCenter);
    body->addStretch(1);

    for (QWidget* control : m_body->findChildren<QWidget*>()) {
        // Every control that can take the focus gets it by both Tab and click; labels and other
        // widgets without focus are left as they are.
        if (control->focusPolicy() != Qt::NoFocus) control->setFocusPolicy(Qt::StrongFocus);
    }
    // The desktop puts the cursor in the field at once. Elsewhere it only returns to a field that
    // had it, as focusing a field there can bring up the on-screen keyboard.
    if (m_field && (m_desktop || hadFocus) && interactive) m_field->setFocus();
}

// Ends an unlock attempt. `clearField` counts only together with an error: a wrong password
// empties the field, while a failed or cancelled key unlock leaves the typed text in place.
void LockScreen::finish(std::optional<QString> error, bool clearField) {
    m_error = std::move(error);
    if (m_error && clearField) m_password.clear();
    rebuild();
}

void LockScreen::unlockPassword() {
    // Enter in the field comes here too, so an empty password or a screen that is not interactive
    // is turned away here and not just by the disabled button.
    if (m_password.isEmpty() || !isInteractive()) return;
    m_busy = true;
    m_error.reset();
    const QString password = m_password;
    rebuild();
    QPointer<LockScreen> self(this);
    std::shared_ptr<KeyVault> vault = m_vault;
    const AppLocalizations* l10n = &L10nContext::l10n(this);
    // The lambda is a temporary that is gone after this statement, while its coroutine may still
    // be waiting. Everything it needs is therefore passed as a parameter, which the coroutine
    // copies, and nothing is captured.
    detach(
        [](QPointer<LockScreen> self, std::shared_ptr<KeyVault> vault, QString password,
           const AppLocalizations* l10n) -> QCoro::Task<> {
            std::optional<QString> outcome;
            try {
                co_await vault->unlockWithPassword(password);
            } catch (const UnlockException& error) {
                // Here a wrong key means a mistyped password, so it gets its own text; the other
                // errors share the mapping used for keys.
                outcome = error.message() == QLatin1String("wrong key") ? l10n->unlockWrongPassword()
                                                                        : unlockErrorText(*l10n, error);
            } catch (const std::exception&) {
                outcome = l10n->unlockFailed();
            }
            password.fill(QChar(0));
            // The screen may have been deleted during the wait, so this comes before any use of
            // its fields. The busy mark is cleared before finish(), whose rebuild reads it.
            if (!self) co_return;
            self->m_busy = false;
            self->finish(outcome, true);
        }(self, vault, password, l10n),
        QStringLiteral("password unlock"));
}

// Unlocks with a phone, a security key or another slot. `slot` refers to the copy held by the
// clicked button's connection; the rebuild below only schedules that button's deletion, so the
// reference still holds when the coroutine takes its own copy.
void LockScreen::unlockSlot(const KeySlot& slot) {
    if (!isInteractive()) return;
    m_pending = slot;
    m_error.reset();
    rebuild();
    QPointer<LockScreen> self(this);
    const AppLocalizations* l10n = &L10nContext::l10n(this);
    UnlockPrompt prompt{.title = l10n->appTitle(), .message = l10n->unlockPromptMessage()};
    detach(
        [](QPointer<LockScreen> self, std::shared_ptr<KeyVault> vault, KeySlot slot, UnlockPrompt prompt,
           const AppLocalizations* l10n) -> QCoro::Task<> {
            std::optional<QString> outcome;
            try {
                co_await vault->unlock(slot, prompt);
            } catch (const UnlockException& error) {
                outcome = unlockErrorText(*l10n, error);
            } catch (const std::exception&) {
                outcome = l10n->unlockFailed();
            }
            if (!self) co_return;
            // Cleared before finish() rebuilds, or the waiting form would be drawn again.
            self->m_pending.reset();
            self->finish(outcome, false);
        }(self, m_vault, slot, prompt, l10n),
        QStringLiteral("key unlock"));
}

void LockScreen::reset() {
    if (!isInteractive() || m_resetting) return;
    // Set before the dialog opens, so a second click returns at the top instead of opening another
    // one. The form is not rebuilt here, so the link itself may still look enabled.
    m_resetting = true;
    const AppLocalizations& l10n = L10nContext::l10n(this);
    ConfirmSpec spec{.title = l10n.lockResetTitle(),
                     .body = l10n.lockResetBody(),
                     .confirmLabel = l10n.lockResetConfirm(),
                     .cancelLabel = l10n.cancel(),
                     .icon = AppIcon::remove,
                     .destructive = true,
                     .confirmKey = QStringLiteral("lock-reset-confirm"),
                     .cancelKey = QStringLiteral("lock-reset-cancel")};
    QPointer<LockScreen> self(this);
    std::shared_ptr<ContentStore> content = m_scope.shared(contentStoreProvider);
    detach(
        [](QPointer<LockScreen> self, std::shared_ptr<KeyVault> vault, std::shared_ptr<ContentStore> content,
           ConfirmSpec spec) -> QCoro::Task<> {
            const bool yes = co_await confirmAction(self, std::move(spec));
            if (!self) co_return;
            self->m_resetting = false;
            // Checked again because an unlock may have begun while the dialog was open. The
            // rebuild turns the erase link back on if it was drawn disabled in the meantime.
            if (!yes || !self->isInteractive()) {
                self->rebuild();
                co_return;
            }
            std::function<QCoro::Task<>()> wipe = content->wipe;
            // The wipe of the content is handed to the vault's reset and not run here. The
            // coroutine holds both the vault and the content store until it ends, and does not use
            // the screen after this point.
            co_await vault->reset(std::move(wipe));
        }(self, m_vault, content, spec),
        QStringLiteral("lock reset"));
}

}  // namespace vorblen
