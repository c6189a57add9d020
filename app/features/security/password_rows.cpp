/*
 * Shows a password row and an emergency row drawn from the key vault's state, and redraws them at
 * each change the vault reports. A tap on the password row runs a coroutine: without a confirmed
 * password it goes straight to the new-password dialog, otherwise to a sheet that offers change or
 * remove. Both ways end in a call to the vault, except in the decoy view, where they stop short of
 * it. The rows can be destroyed while a dialog or the vault is awaited, so the coroutines watch
 * the widget through a QPointer and hold the vault by shared pointer.
 */
#include "app/features/security/password_rows.h"

#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QVBoxLayout>

#include "app/core/app_scope.h"
#include "app/core/async/detach.h"
#include "app/core/errors.h"
#include "app/l10n/app_localizations.h"
#include "app/store/key_vault.h"
#include "app/ui/app_dialog.h"
#include "app/ui/app_theme.h"
#include "app/ui/kit_paint.h"
#include "app/ui/setting_rows.h"
#include "app/ui/sheets.h"
#include "app/ui/toast.h"

namespace vorblen {
namespace {

// Compared with QString::size(), which counts UTF-16 units: a character outside the basic plane,
// such as most emoji, counts as two.
constexpr int kMinimumPasswordLength = 6;

// Shown as set: by the roles once the vault has read them, else by the configuration in use.
bool displayedAsSet(const VaultState& state) {
    // Once the roles are there they win, even over a configuration that shows a password.
    return state.roles ? state.roles->real.has_value() : state.shown().hasPassword();
}

// Stricter than displayedAsSet: while the roles are unread this is false whatever the
// configuration shows, so onPassword then opens the dialog for setting a password and does not
// offer removal.
bool confirmedAsSet(const VaultState& state) {
    return state.roles && state.roles->real.has_value();
}

QLineEdit* secretField(QWidget* parent, const char* key, const QString& hint) {
    auto* field = new QLineEdit(parent);
    field->setObjectName(QString::fromLatin1(key));
    field->setPlaceholderText(hint);
    // The placeholder disappears with the first character, so the hint is also given as the
    // lasting name for screen readers.
    field->setAccessibleName(hint);
    // In this mode QLineEdit also refuses to copy or cut the text.
    field->setEchoMode(QLineEdit::Password);
    // No suggestions or completion for a secret.
    field->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText |
                               Qt::ImhNoAutoUppercase);
    return field;
}

// The two fields and the error line under the dialog's note.
struct NewPasswordForm {
    // Qt parent of the other three, so whoever takes the box owns the whole form.
    QWidget* box = nullptr;
    QLineEdit* first = nullptr;
    QLineEdit* second = nullptr;
    QLabel* error = nullptr;
};

// The parent may be null, as in askNewPassword; the box then has no owner until the dialog
// receives it as its content.
NewPasswordForm newPasswordForm(QWidget* parent, const AppLocalizations& l10n, const AppTheme& theme) {
    NewPasswordForm form;
    form.box = new QWidget(parent);
    auto* column = new QVBoxLayout(form.box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    form.first = secretField(form.box, "new-password", l10n.passwordNew());
    form.second = secretField(form.box, "new-password-again", l10n.passwordConfirm());
    form.error = new QLabel(form.box);
    form.error->setObjectName(QStringLiteral("new-password-error"));
    form.error->setWordWrap(true);
    applyTextStyle(form.error, theme, theme.text.bodySmall, theme.error);
    // A layout gives a hidden widget no room, so the dialog starts without a gap and grows when
    // the first error is shown.
    form.error->hide();
    column->addWidget(form.first);
    column->addWidget(form.second);
    column->addWidget(form.error);
    return form;
}

}  // namespace

// Title and note are taken by value and live in the coroutine's frame, so the builder below can
// refer to them during the wait. The context is a plain pointer and must be alive when the builder
// runs.
QCoro::Task<std::optional<QString>> askNewPassword(QWidget* context, QString title, std::optional<QString> note) {
    const std::optional<QVariant> answer =
        co_await showAppDialog(context, [context, &title, &note](DialogRoute& route) -> QWidget* {
            const AppLocalizations& l10n = L10nContext::l10n(context);
            const NewPasswordForm form = newPasswordForm(nullptr, l10n, appThemeOf(context));
            // Guarded pointers, because the lambdas are kept by the dialog's actions and
            // connections and check that the widgets still exist before using them.
            QPointer<QLineEdit> first = form.first;
            QPointer<QLineEdit> second = form.second;
            QPointer<QLabel> error = form.error;
            const auto submit = [&route, first, second, error, &l10n] {
                if (!first || !second || !error) return;
                QString message;
                // Length is checked before equality. "abc" twice is too short; "abcdef" with
                // "abcdeg" is a mismatch; "abcdef" twice closes the dialog with that text as its
                // answer.
                if (first->text().size() < kMinimumPasswordLength) {
                    message = l10n.passwordTooShort();
                } else if (second->text() != first->text()) {
                    message = l10n.passwordMismatch();
                } else {
                    route.pop(first->text());
                    return;
                }
                error->setText(message);
                error->show();
                // The message is also tied to the first field, so a screen reader gives it again
                // when focus returns there after the announcement.
                first->setAccessibleDescription(message);
                announce(error);
            };
            // Runs at each keystroke in either field and does nothing while no error is shown.
            // textEdited reports only the user's edits, not changes made by code.
            const auto clearError = [first, error] {
                if (!error || error->isHidden()) return;
                error->hide();
                if (first) first->setAccessibleDescription({});
            };
            QObject::connect(form.first, &QLineEdit::textEdited, form.box, clearError);
            QObject::connect(form.second, &QLineEdit::textEdited, form.box, clearError);
            QObject::connect(form.second, &QLineEdit::returnPressed, form.box, submit);
            AppDialogSpec spec;
            spec.icon = AppIcon::key;
            spec.title = title;
            spec.body = note.value_or(QString());
            spec.content = form.box;
            spec.key = QStringLiteral("new-password-dialog");
            // Save and the Return key in the second field run the same submit, so neither way
            // skips the checks.
            spec.actions = {
                {l10n.toolkitText(ToolkitLabel::cancel), [&route] { route.dismiss(); }, false, false,
                 QStringLiteral("new-password-cancel")},
                {l10n.save(), submit, true, false, QStringLiteral("new-password-save")},
            };
            auto* dialog = new AppDialog(std::move(spec), route.barrier());
            // Both texts go with the dialog; nothing keeps them after it closes.
            QObject::connect(dialog, &QObject::destroyed, [first, second] {
                if (first) first->clear();
                if (second) second->clear();
            });
            // Focus is set once the form belongs to the dialog, so typing starts in the first
            // field.
            form.first->setFocus(Qt::OtherFocusReason);
            return dialog;
        });
    // Dismissing gives no answer at all, while a submitted one has passed the length check, so a
    // returned password is never empty.
    if (!answer) co_return std::nullopt;
    co_return answer->toString();
}

PasswordRows::PasswordRows(AppScope& scope, QWidget* parent)
    : QWidget(parent), m_vault(scope.shared(keyVaultProvider)) {
    setObjectName(QStringLiteral("password-rows"));
    setAccessibleName(L10nContext::l10n(this).passwordTitle());
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // Both rows start with empty specs; render, called at the end of the constructor, fills them
    // in.
    m_password = new SettingRow({}, this);
    m_divider = new QWidget(this);  // the empty separator of the desktop lock card
    m_divider->setFixedHeight(1);
    m_emergency = new SettingRow({}, this);
    column->addWidget(m_password);
    column->addWidget(m_divider);
    column->addWidget(m_emergency);
    // With this as the context object, Qt drops the connection when the rows are destroyed, though
    // the vault may live on.
    connect(m_vault.get(), &NotifierBase::changed, this, [this] { render(m_vault->state()); });
    // The signal covers later changes only, so the present state is drawn here.
    render(m_vault->state());
}

void PasswordRows::showDividerLine() {
    m_divider->setAutoFillBackground(true);
    QPalette palette = m_divider->palette();
    // The colour is read at the time of the call, so the rows must already sit under the widget
    // that carries the theme.
    palette.setColor(QPalette::Window, appThemeOf(this).colors.line);
    m_divider->setPalette(palette);
}

void PasswordRows::render(const VaultState& state) {
    const AppLocalizations& l10n = L10nContext::l10n(this);
    m_password->setSpec({.title = l10n.passwordTitle(),
                         .value = displayedAsSet(state) ? l10n.passwordStateSet() : l10n.passwordStateNone(),
                         .onTap = [this] { detach(onPassword(), QStringLiteral("password row")); },
                         .icon = AppIcon::key,
                         .summary = l10n.passwordBrief(),
                         .key = QStringLiteral("password-row"),
                         .chevron = true});
    // The decoy view leaves out the emergency row with its separator, so nothing on the page hints
    // at emergency passwords. The password row stays and looks usual.
    const bool decoy = state.decoyView();
    m_divider->setVisible(!decoy);
    m_emergency->setVisible(!decoy);
    m_emergency->setSpec({.title = l10n.emergencyTitle(),
                          .onTap = [this] { onEmergency(); },
                          .icon = AppIcon::warning,
                          .summary = l10n.emergencyBrief(),
                          .key = QStringLiteral("emergency-row"),
                          .chevron = true});
}

QCoro::Task<> PasswordRows::onPassword() {
    QPointer<PasswordRows> self = this;
    const AppLocalizations& l10n = L10nContext::l10n(this);
    if (!confirmedAsSet(m_vault->state())) {
        co_await setPassword(l10n.passwordSet());
        co_return;
    }
    std::vector<SheetAction> actions(2);
    actions[0].value = 0;
    actions[0].icon = AppIcon::edit;
    actions[0].label = l10n.passwordChange();
    actions[0].key = QStringLiteral("password-change");
    actions[1].value = 1;
    actions[1].icon = AppIcon::remove;
    actions[1].label = l10n.passwordRemove();
    actions[1].destructive = true;
    actions[1].key = QStringLiteral("password-remove");
    const std::optional<QVariant> picked = co_await showActionSheet(this, std::move(actions), l10n.passwordTitle());
    // The sheet may have been closed without a choice, or the rows destroyed while it was open;
    // the calls below use this and need it alive.
    if (!picked || !self) co_return;
    // The sheet holds only the values 0 for change and 1 for remove, so anything but 0 means
    // remove.
    if (picked->toInt() == 0) {
        co_await setPassword(l10n.passwordChange());
    } else {
        co_await removePassword();
    }
}

QCoro::Task<> PasswordRows::setPassword(QString title) {
    QPointer<PasswordRows> self = this;
    // Keeps the vault alive through the call below even if the rows, and m_vault with them, go in
    // the meantime.
    std::shared_ptr<KeyVault> vault = m_vault;
    std::optional<QString> password = co_await askNewPassword(this, std::move(title));
    if (!password || !self) co_return;
    const AppLocalizations& l10n = L10nContext::l10n(this);
    // The decoy view stores nothing, and says it did.
    if (vault->state().decoyView()) {
        showToast(this, l10n.passwordSaved());
        co_return;
    }
    QString shown = l10n.passwordSaved();
    try {
        co_await vault->setPassword(*password);
    } catch (const StateError& error) {
        // The word "same" is an agreement with the vault: it must match the message of the
        // StateError exactly, or a repeated password is reported as a general failure.
        shown = error.message() == QLatin1String("same") ? l10n.passwordSame() : l10n.unlockFailed();
    }
    password->fill(QChar(0));
    if (self) showToast(this, shown);
}

QCoro::Task<> PasswordRows::removePassword() {
    QPointer<PasswordRows> self = this;
    std::shared_ptr<KeyVault> vault = m_vault;
    const AppLocalizations& l10n = L10nContext::l10n(this);
    ConfirmSpec spec;
    spec.title = l10n.passwordRemoveTitle();
    spec.body = l10n.passwordRemoveBody();
    spec.confirmLabel = l10n.passwordRemove();
    spec.icon = AppIcon::remove;
    spec.destructive = true;
    spec.confirmKey = QStringLiteral("password-remove-confirm");
    const bool confirmed = co_await confirmAction(this, std::move(spec));
    // The decoy view is tested only after the question, so the dialog appears there as usual and
    // confirming it changes nothing.
    if (!confirmed || !self || vault->state().decoyView()) co_return;
    try {
        // The vault decides whether the password may go; a StateError is shown as the warning
        // about the last key. Success gets no toast: the row follows the vault's changed signal.
        co_await vault->removePassword();
    } catch (const StateError&) {
        if (self) showToast(this, L10nContext::l10n(this).keyRemoveLast(), AppIcon::warning);
    }
}

void PasswordRows::onEmergency() {
    // Uses the same test as the row's label, so the answer to a tap agrees with what the row
    // shows, even before the roles are read.
    if (!displayedAsSet(m_vault->state())) {
        showToast(this, L10nContext::l10n(this).emergencyNeedPassword(), AppIcon::info);
        return;
    }
    // Calling an empty std::function throws, and no opener is set until setEmergencyOpener has
    // been called.
    if (m_openEmergency) m_openEmergency();
}

}  // namespace vorblen
