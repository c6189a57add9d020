/*
 * Builds the page that manages two special passwords and rebuilds its whole content from the
 * vault's roles whenever they differ from the ones last drawn. The constructor makes the frame,
 * subscribes to the vault and draws once; render() then replaces the content widget and asks
 * card() for a destroy and a decoy card. The card buttons start the coroutines set() and clear(),
 * which write to the vault and show a toast but never touch the cards. A changed state reaches the
 * screen only through the vault's changed signal, where stateText() can fade from the old text to
 * the new.
 */
#include "app/features/security/emergency_page.h"

#include <QDateTime>
#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <chrono>

#include "app/core/app_scope.h"
#include "app/core/async/detach.h"
#include "app/core/errors.h"
#include "app/features/security/password_rows.h"
#include "app/features/security/security_pages.h"
#include "app/l10n/app_localizations.h"
#include "app/l10n/toolkit_texts.h"
#include "app/store/content_store.h"
#include "app/store/key_vault.h"
#include "app/ui/app_icons.h"
#include "app/ui/app_style.h"
#include "app/ui/app_theme.h"
#include "app/ui/elided_label.h"
#include "app/ui/kit_paint.h"
#include "app/ui/motion.h"
#include "app/ui/surface_card.h"
#include "app/ui/toast.h"
#include "app/ui/touch_look.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;

constexpr auto kStateFade = 200ms;

QLabel* mutedNote(const QString& text, QWidget* parent) {
    const AppTheme& theme = appThemeOf(parent);
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    applyTextStyle(label, theme, theme.text.bodySmall, theme.colors.muted);
    return label;
}

// The pixmap is drawn at 22 and centred in a fixed 24 by 24 box. The parent must not be null,
// because its pixel ratio decides the sharpness.
QLabel* iconLabel(AppIcon icon, const QColor& color, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setPixmap(appIcon(icon, color, 22, parent->devicePixelRatioF()));
    label->setFixedSize(24, 24);
    label->setAlignment(Qt::AlignCenter);
    return label;
}

// The first line of a text, for one preview line.
QString firstLine(const QString& text) {
    // For "Hi  there\nBye" the break is at 9, so "Hi  there" is kept and simplified() makes it "Hi
    // there". Without a break indexOf gives -1 and the whole text is used; a text that starts with
    // a break gives an empty line.
    const qsizetype end = text.indexOf(QLatin1Char('\n'));
    return (end < 0 ? text : text.left(end)).simplified();
}

}  // namespace

EmergencyPage::EmergencyPage(AppScope& scope, QWidget* parent)
    : QWidget(parent), m_vault(scope.shared(keyVaultProvider)) {
    setObjectName(QStringLiteral("emergency-page"));
    // The back action keeps this pointer and reads the scope when it runs, so the scope must
    // outlive the page.
    AppScope* owner = &scope;
    m_list = securityPageFrame(this, L10nContext::l10n(this).emergencyTitle(), QStringLiteral("emergency-back"),
                               [this, owner] { owner->read(securityPageLinksProvider).pop(this); });

    connect(m_vault.get(), &NotifierBase::changed, this, [this] {
        // The vault also signals changes that leave the roles alone. Rebuilding on those would cut
        // off a running fade and replace buttons for nothing.
        if (m_renderedOnce && m_vault->state().roles == m_rendered) return;
        render();
    });
    render();
}

// A language change rebuilds with the roles unchanged, so each card's earlier and present state
// agree and nothing fades.
void EmergencyPage::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The preview and every text follow the interface's language.
    if (event->type() == QEvent::LanguageChange && m_renderedOnce) render();
}

void EmergencyPage::render() {
    // Copied before m_rendered is overwritten, since the cards need both the old and the new
    // roles.
    const std::optional<PasswordRoles> before = m_rendered;
    const bool first = !m_renderedOnce;
    m_rendered = m_vault->state().roles;
    m_renderedOnce = true;
    if (m_content) {
        // Hidden at once so that old and new content don't show together, but deleted later,
        // because a rebuild may begin while a signal from one of the old buttons is still being
        // handled.
        m_content->hide();
        m_content->deleteLater();
    }
    // Must be replaced before card() runs, which parents its cards to m_content.
    m_content = new QWidget(m_list->parentWidget());
    auto* column = new QVBoxLayout(m_content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(14);
    const AppLocalizations& l10n = L10nContext::l10n(this);
    column->addWidget(mutedNote(l10n.emergencyIntro(), m_content));
    // A vault without roles counts as both passwords being off.
    const bool destroyOn = m_rendered && m_rendered->destroy.has_value();
    const bool decoyOn = m_rendered && m_rendered->decoy.has_value();
    // What each card showed before, so that a changed state can fade; nothing on the first build.
    const auto was = [&](bool decoy) -> std::optional<bool> {
        if (first) return std::nullopt;
        // With no roles before, this gives false rather than nothing, so a first password still
        // fades in from "Not set".
        return before && (decoy ? before->decoy : before->destroy).has_value();
    };
    column->addWidget(card(QStringLiteral("destroy"), destroyOn, was(false), false));
    column->addWidget(card(QStringLiteral("decoy"), decoyOn, was(true), true));
    column->addWidget(mutedNote(l10n.emergencyLimits(), m_content));
    m_list->addWidget(m_content);
    // Qt leaves a child created under an already visible parent hidden until it is shown.
    m_content->show();
}

// The flag decoy picks the texts, the icon, the preview and the password the buttons act on. The
// key only prefixes object names, as in "destroy-set" and "destroy-clear".
QWidget* EmergencyPage::card(const QString& key, bool on, std::optional<bool> was, bool decoy) {
    const AppLocalizations& l10n = L10nContext::l10n(this);
    const AppTheme& theme = appThemeOf(this);
    auto* card = new SurfaceCard({.padding = QMargins(18, 16, 18, 14), .key = key}, m_content);
    card->setAccessibleName(decoy ? l10n.decoyTitle() : l10n.destroyTitle());
    QVBoxLayout* body = card->body();
    body->setSpacing(10);

    auto* header = new QHBoxLayout;
    header->setSpacing(10);
    const AppIcon icon = decoy ? AppIcon::masks : AppIcon::deleteForever;
    if (SeaStyle::of(this)) {
        // The touch look's round tile, lit while the password is set.
        header->addWidget(new SeaTile(icon, 36, on, card));
    } else {
        header->addWidget(iconLabel(icon, theme.colors.accent, card));
    }
    auto* title = new QLabel(decoy ? l10n.decoyTitle() : l10n.destroyTitle(), card);
    applyTextStyle(title, theme, theme.text.titleMedium, theme.onSurface);
    header->addWidget(title, 1);
    header->addWidget(stateText(key, on, was, card));
    body->addLayout(header);

    auto* text = new QLabel(decoy ? l10n.decoyBody() : l10n.destroyBody(), card);
    text->setWordWrap(true);
    applyTextStyle(text, theme, theme.text.bodyMedium, theme.onSurfaceVariant);
    body->addWidget(text);

    if (decoy) {
        auto* preview = new SurfaceCard(
            {.padding = QMargins(14, 10, 14, 10), .color = theme.colors.tint, .key = QStringLiteral("decoy-preview")},
            card);
        preview->setAccessibleName(l10n.decoyPreviewTitle());
        preview->body()->setSpacing(4);
        auto* heading = new QLabel(l10n.decoyPreviewTitle(), preview);
        applyTextStyle(heading, theme, theme.text.labelLarge, theme.colors.onTint);
        preview->body()->addWidget(heading);
        // Built anew on each render, whether or not the decoy password is set, with the same
        // locale tag that set() hands to the vault.
        const std::vector<Conversation> conversations =
            decoyConversations(L10nContext::localeTag(this), QDateTime::currentDateTimeUtc());
        int index = 0;
        for (const Conversation& conversation : conversations) {
            // front() needs at least one message. The index grows only for lines that are shown,
            // so the names stay consecutive: if the second of three conversations is empty, the
            // lines are decoy-preview-0 and decoy-preview-1.
            if (conversation.messages.empty()) continue;
            auto* line = new ElidedLabel(QStringLiteral("· ") + firstLine(conversation.messages.front().text), preview);
            line->setObjectName(QStringLiteral("decoy-preview-%1").arg(index++));
            applyTextStyle(line, theme, theme.text.bodySmall, theme.colors.onTint);
            preview->body()->addWidget(line);
        }
        body->addWidget(preview);
    }

    auto* actions = new QHBoxLayout;
    actions->setSpacing(8);
    actions->addStretch(1);
    if (on) {
        auto* clearButton = new QPushButton(l10n.specialClear(), card);
        clearButton->setObjectName(key + QStringLiteral("-clear"));
        clearButton->setAccessibleName(l10n.specialClear());
        setButtonKind(clearButton, ButtonKind::text);
        connect(clearButton, &QPushButton::clicked, this,
                [this, decoy] { detach(clear(decoy), QStringLiteral("emergency clear")); });
        actions->addWidget(clearButton);
    }
    auto* setButton = new QPushButton(on ? l10n.specialChange() : l10n.specialSet(), card);
    setButton->setObjectName(key + QStringLiteral("-set"));
    setButton->setAccessibleName(setButton->text());
    setButtonKind(setButton, ButtonKind::filled);
    connect(setButton, &QPushButton::clicked, this,
            [this, decoy] { detach(set(decoy), QStringLiteral("emergency set")); });
    actions->addWidget(setButton);
    body->addLayout(actions);
    return card;
}

// "Set" or "Not set"; a change from what the card showed before cross-fades from the old text.
QWidget* EmergencyPage::stateText(const QString& key, bool on, std::optional<bool> was, QWidget* card) {
    const AppLocalizations& l10n = L10nContext::l10n(this);
    const AppTheme& theme = appThemeOf(this);
    const auto label = [&](bool set) {
        auto* text = new QLabel(set ? l10n.passwordStateSet() : l10n.passwordStateNone(), card);
        applyTextStyle(text, theme, theme.text.labelLarge, set ? theme.colors.accent : theme.colors.muted);
        return text;
    };
    QLabel* state = label(on);
    state->setObjectName(key + QStringLiteral("-state"));
    const std::chrono::milliseconds duration = Motion::of(this, kStateFade);
    // A plain label is enough on the first build, for an unchanged state, or when Motion gives no
    // duration. Otherwise, as with was false and on true, both texts are needed.
    if (!was || *was == on || duration.count() == 0) return state;

    auto* cell = new QWidget(card);
    auto* stack = new QGridLayout(cell);
    stack->setContentsMargins(0, 0, 0, 0);
    QLabel* old = label(*was);
    old->setAccessibleName(old->text());
    old->setObjectName(key + QStringLiteral("-state-was"));
    // Both labels share grid cell 0,0 and are aligned right, so they overlap and the text keeps
    // its edge when the widths differ.
    for (QLabel* each : {old, state}) {
        each->setParent(cell);
        stack->addWidget(each, 0, 0, Qt::AlignRight | Qt::AlignVCenter);
    }
    auto* coming = new QGraphicsOpacityEffect(state);
    auto* going = new QGraphicsOpacityEffect(old);
    // Set before the first paint, or the new text would flash at full strength.
    coming->setOpacity(0);
    state->setGraphicsEffect(coming);
    old->setGraphicsEffect(going);
    // Owned by the cell, so a rebuild in mid-fade takes the animation away together with the
    // labels it changes.
    auto* fade = new QVariantAnimation(cell);
    fade->setObjectName(key + QStringLiteral("-state-fade"));
    fade->setDuration(static_cast<int>(duration.count()));
    fade->setStartValue(0.0);
    fade->setEndValue(1.0);
    connect(fade, &QVariantAnimation::valueChanged, cell, [coming, going](const QVariant& value) {
        // The two opacities add up to 1: at 0.25 the new text has 0.25 and the old one 0.75.
        coming->setOpacity(value.toDouble());
        going->setOpacity(1 - value.toDouble());
    });
    connect(fade, &QVariantAnimation::finished, cell, [state, old] {
        // Removing the effect deletes it, which is fine only here, as the last valueChanged comes
        // before finished.
        state->setGraphicsEffect(nullptr);
        old->hide();
        old->deleteLater();
    });
    fade->start(QAbstractAnimation::DeleteWhenStopped);
    return cell;
}

QCoro::Task<> EmergencyPage::set(bool decoy) {
    // The page can be destroyed while the coroutine is suspended. The guarded pointer reveals that
    // after each wait, and the shared pointer below keeps the vault alive for the call.
    QPointer<EmergencyPage> self = this;
    std::shared_ptr<KeyVault> vault = m_vault;
    const AppLocalizations& l10n = L10nContext::l10n(this);
    std::optional<QString> password = co_await askNewPassword(
        this, decoy ? l10n.specialSetDecoy() : l10n.specialSetDestroy(), l10n.specialNeedDifferent());
    // A cancelled dialog, or a page that is gone or hidden by now, ends here with nothing saved.
    if (!password || !self || !self->isVisible()) co_return;
    std::optional<QString> refusal;
    try {
        co_await vault->setSpecialPassword(*password, decoy, L10nContext::localeTag(this));
    } catch (const StateError& error) {
        refusal = error.message();
    }
    // Zeroes this string's characters after success and after a StateError alike, ahead of the
    // return below.
    password->fill(QChar(0));
    // The page may have gone while the vault worked; it is read again only while it is shown.
    if (!self || !self->isVisible()) co_return;
    // Looked up again because the language may have changed during the wait.
    const AppLocalizations& texts = L10nContext::l10n(self);
    // No refusal means saved. The message "same" has its own text, and every other StateError gets
    // the general failure text.
    showToast(self, !refusal                            ? texts.specialSaved()
                    : *refusal == QLatin1String("same") ? texts.passwordSame()
                                                        : texts.unlockFailed());
}

// Nothing is caught here, so an exception from the vault skips the toast and goes on to detach().
QCoro::Task<> EmergencyPage::clear(bool decoy) {
    QPointer<EmergencyPage> self = this;
    std::shared_ptr<KeyVault> vault = m_vault;
    co_await vault->clearSpecialPassword(decoy);
    if (self && self->isVisible()) showToast(this, L10nContext::l10n(this).specialCleared());
}

void openEmergencyPage(AppScope& scope, QWidget* context) {
    AppScope* owner = &scope;
    // The page is created by the callback with the parent it is given; the callback holds only a
    // pointer, so the scope must still exist when it runs.
    scope.read(securityPageLinksProvider).push(context, [owner](QWidget* parent) {
        return new EmergencyPage(*owner, parent);
    });
}

}  // namespace vorblen
