/*
 * Shows the shared prompts as a list and edits one of them in a second page. State from the
 * controller reaches render, which rebuilds the list's body when a key made of the shown values
 * changes. A tap on a row goes through openActions into a coroutine that asks with a sheet, then
 * closes the page, opens the editor or calls the controller. The editor collects its fields into a
 * draft and passes it to a second coroutine, which closes the page or lets the user try again.
 * Both coroutines hold their page by QPointer and check it after a wait before they use it again.
 */
#include "app/features/device/prompts_page.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QVBoxLayout>
#include <map>
#include <memory>
#include <optional>

#include <unicode/dtptngen.h>
#include <unicode/smpdtfmt.h>

#include "app/chat/device_controller.h"
#include "app/core/async/detach.h"
#include "app/features/device/chat_source.h"
#include "app/features/device/device_home.h"
#include "app/features/device/device_pages.h"
#include "app/features/device/device_widgets.h"
#include "app/features/device/page_frame.h"
#include "app/l10n/app_localizations.h"
#include "app/ui/app_dialog.h"
#include "app/ui/app_theme.h"
#include "app/ui/empty_state.h"
#include "app/ui/kit_paint.h"
#include "app/ui/sheets.h"
#include "app/ui/spinner.h"
#include "app/ui/status_banner.h"
#include "app/ui/surface_card.h"

namespace vorblen {

QString promptDateText(const QDateTime& time, const QString& localeTag) {
    // A pattern generator costs far more than a row: one pattern per locale, kept.
    static std::map<QString, std::optional<icu::UnicodeString>> patterns;
    // ICU takes the tag as a plain C string; the temporary UTF-8 bytes live until this statement
    // ends, and the locale keeps its own copy.
    const icu::Locale locale(localeTag.toUtf8().constData());
    auto found = patterns.find(localeTag);
    // A failure is remembered too: the tag then maps to an empty optional, so later calls skip the
    // generator and go straight to the fallback.
    if (found == patterns.end()) {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::DateTimePatternGenerator> generator(
            icu::DateTimePatternGenerator::createInstance(locale, status));
        std::optional<icu::UnicodeString> pattern;
        if (U_SUCCESS(status)) {
            // The skeleton names the wanted fields without an order; the locale decides order and
            // punctuation. The same day becomes "May 1, 2024" for "en" and "1. Mai 2024" for "de".
            icu::UnicodeString best = generator->getBestPattern(icu::UnicodeString("yMMMd"), status);
            if (U_SUCCESS(status)) pattern = best;
        }
        found = patterns.emplace(localeTag, pattern).first;
    }
    UErrorCode status = U_ZERO_ERROR;
    if (!found->second) return QLocale().toString(time.toLocalTime().date(), QLocale::ShortFormat);
    // No time zone is given, so ICU formats in the default one. At UTC+2, 23:30 UTC on May 1
    // therefore shows as May 2.
    icu::SimpleDateFormat format(*found->second, locale, status);
    if (U_FAILURE(status)) return QLocale().toString(time.toLocalTime().date(), QLocale::ShortFormat);
    icu::UnicodeString text;
    // UDate counts milliseconds since 1970 in UTC, the same unit and origin as Qt's value, so a
    // cast is enough.
    format.format(static_cast<UDate>(time.toMSecsSinceEpoch()), text);
    // Both sides hold UTF-16. The length is passed because ICU's buffer need not end in a zero,
    // and QString copies the text before the local string goes.
    return QString(reinterpret_cast<const QChar*>(text.getBuffer()), text.length());
}

namespace {

// A prompt's row: the whole row opens its actions (click, Space or Enter), announced as a button.
class PromptRow : public QAbstractButton {
public:
    // The callback is moved into the connection, with the row itself as context, so it goes away
    // together with the row.
    PromptRow(std::function<void()> onTap, QWidget* parent) : QAbstractButton(parent) {
        setFocusPolicy(Qt::StrongFocus);
        setCursor(Qt::PointingHandCursor);
        connect(this, &QAbstractButton::clicked, this, std::move(onTap));
    }
    // The row has the size of the labels that render puts in its layout. Until a layout is set,
    // both hints are the invalid QSize, which asks for nothing.
    QSize sizeHint() const override { return layout() ? layout()->sizeHint() : QSize(); }
    QSize minimumSizeHint() const override { return layout() ? layout()->minimumSize() : QSize(); }

protected:
    // Return and the keypad's Enter click at once. Other keys, Space among them, go on to the base
    // class, which shows the press and clicks on release.
    void keyPressEvent(QKeyEvent* event) override {
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
            click();
            return;
        }
        QAbstractButton::keyPressEvent(event);
    }
    // The base class leaves painting to its subclasses. At rest nothing is drawn and the child
    // labels show alone; focus gives the stronger wash and wins when the pointer is over the row
    // as well.
    void paintEvent(QPaintEvent*) override {
        if (!hasFocus() && !underMouse()) return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath wash;
        wash.addRoundedRect(QRectF(rect()), 10, 10);
        painter.fillPath(wash, withOpacity(appThemeOf(this).onSurface, hasFocus() ? 0.06 : 0.04));
    }
    void enterEvent(QEnterEvent* event) override {
        // A plain button isn't repainted when the pointer comes or goes, so both handlers ask for
        // it; otherwise the hover wash would appear late or stay behind.
        QAbstractButton::enterEvent(event);
        update();
    }
    void leaveEvent(QEvent* event) override {
        QAbstractButton::leaveEvent(event);
        update();
    }
};

}  // namespace

// The waiting parts of both pages, as static coroutines: their parameters are copied into the
// coroutine, so no member function is left running on a page that closes meanwhile. The struct is
// a friend because it reads and sets private members of the pages.
struct PromptsPageFlows {
    static QCoro::Task<> actions(QPointer<PromptsPage> page, AppScope* scope, SharedPrompt prompt) {
        const AppLocalizations& l10n = L10nContext::l10n(page);
        std::vector<SheetAction> actions{{.value = QStringLiteral("use"),
                                          .icon = AppIcon::chat,
                                          .label = l10n.usePrompt(),
                                          .key = QStringLiteral("prompt-use")},
                                         {.value = QStringLiteral("edit"),
                                          .icon = AppIcon::edit,
                                          .label = l10n.editButton(),
                                          .key = QStringLiteral("prompt-edit")}};
        // Restore needs an earlier version to go back to. It is added here, before delete, so the
        // sheet reads use, edit, restore, delete.
        if (prompt.previous)
            actions.push_back({.value = QStringLiteral("restore"),
                               .icon = AppIcon::refresh,
                               .label = l10n.restorePrompt(),
                               .key = QStringLiteral("prompt-restore")});
        actions.push_back({.value = QStringLiteral("delete"),
                           .icon = AppIcon::remove,
                           .label = l10n.deleteButton(),
                           .destructive = true,
                           .key = QStringLiteral("prompt-delete")});
        auto asking = showActionSheet(page, std::move(actions), prompt.name);
        const std::optional<QVariant> chosen = co_await std::move(asking);
        // An empty result means the sheet was dismissed. The page may also have gone while the
        // sheet was open, and every branch below needs it.
        if (!chosen || !page) co_return;
        const QString option = chosen->toString();
        if (option == QLatin1String("use")) {
            // The callback is copied out first, since closing the page may destroy the member. It
            // runs after the pop, so whatever it opens isn't the page that gets popped.
            PromptsPage::OnUse onUse = page->m_onUse;
            popPage(page);
            if (onUse) onUse(prompt);
        } else if (option == QLatin1String("edit")) {
            openPromptEditor(page, *scope, prompt);
        } else if (option == QLatin1String("restore")) {
            // Nothing touches the page after this wait, so it needs no second check; a changed
            // list arrives through render.
            auto restoring = page->controller().restorePrompt(prompt.id);
            co_await std::move(restoring);
        } else if (option == QLatin1String("delete")) {
            auto confirming = confirmRemoval(page, l10n.deletePromptTitle(prompt.name), l10n.deletePromptBody(),
                                             l10n.deleteButton(), QStringLiteral("prompt-delete"));
            // The page is checked after the answer, not before: it can close while the question is
            // open. A refusal or a closed page ends here with nothing deleted.
            if (!co_await std::move(confirming) || !page) co_return;
            auto deleting = page->controller().deletePrompt(prompt.id);
            co_await std::move(deleting);
        }
    }

    static QCoro::Task<> save(QPointer<PromptEditorPage> page, DeviceController::PromptDraft draft) {
        // The controller is looked up through the page before the first wait, while the page is
        // still there.
        DeviceController& chat = ChatSource::of(page).read(page->m_scope);
        auto saving = chat.savePrompt(std::move(draft));
        const bool saved = co_await std::move(saving);
        // A page closed during the save has no button or banner left to update, so the result is
        // dropped.
        if (!page) co_return;
        if (saved) {
            // m_saving stays true on this path, so a further click while the page is closing sends
            // no second save.
            popPage(page);
            co_return;
        }
        // The flag has to be cleared before a retry, as save() returns at once while it is set.
        // The fields aren't touched, so the typed texts remain.
        page->m_saving = false;
        page->m_failed = true;
        page->showState();
    }
};

// ---- PromptsPage ----

PromptsPage::PromptsPage(AppScope& scope, OnUse onUse, QWidget* parent)
    : QWidget(parent), m_scope(scope), m_onUse(std::move(onUse)) {
    setObjectName(QStringLiteral("prompts-page"));
    const AppLocalizations& l10n = L10nContext::l10n(parent);
    const AppTheme& theme = appThemeOf(parent);
    setAccessibleName(l10n.sharedPrompts());
    // The floating button is built anew after each listing, so that Tab reaches it after the rows.
    m_floating = new QWidget(this);
    (new QVBoxLayout(m_floating))->setContentsMargins(0, 0, 0, 0);
    QPointer<PromptsPage> self(this);
    const PageFrame frame =
        pageFrame(this, {.title = l10n.sharedPrompts(),
                         .children = {inkLabel(this, l10n.sharedPromptsHint(), theme.text.bodyMedium, Ink::muted)},
                         .floatingButton = m_floating,
                         .onRefresh = [self]() -> QCoro::Task<> {
                             if (!self) co_return;
                             auto loading = self->controller().loadPrompts();
                             co_await std::move(loading);
                         }});
    // render builds into these two, so they must be set before the follower below can call it.
    m_content = frame.content;
    m_column = frame.column;
    m_follower = new ChatFollower(this, m_scope, [this](const DeviceState& state) { render(state); });
    // Loaded after the first frame, so that the page shows before the host answers.
    onceShown(this, [this] { detach(controller().loadPrompts(), QStringLiteral("load prompts")); });
}

// Usable once the constructor has made the follower; before that the pointer is null.
DeviceController& PromptsPage::controller() const {
    return m_follower->controller();
}

// Replaces the floating button with a new one, as Tab order follows creation. Whether the old one
// had focus is noted first, because hiding it moves the focus away; the new button then takes it
// back, and a keyboard user stays in place through a refresh.
void PromptsPage::renewNewPrompt() {
    const bool focused = m_newPrompt && m_newPrompt->hasFocus();
    if (m_newPrompt) {
        m_newPrompt->hide();
        // Taking the old button out of its parent removes it from the layout and from lookups by
        // name at once. The deletion itself waits for the event loop, in case the button is still
        // handling an event.
        m_newPrompt->setParent(nullptr);
        m_newPrompt->deleteLater();
    }
    QPushButton* add = pageButton(m_floating, ButtonKind::filled, L10nContext::l10n(this).newPrompt(),
                                  QStringLiteral("new-prompt"), AppIcon::add);
    QPointer<PromptsPage> self(this);
    AppScope* scope = &m_scope;
    connect(add, &QPushButton::clicked, this, [self, scope] {
        if (self) openPromptEditor(self, *scope, std::nullopt);
    });
    m_floating->layout()->addWidget(add);
    if (focused) add->setFocus();
    m_newPrompt = add;
}

// The coroutine gets a QPointer to the page and a copy of the prompt, so the caller's reference
// need not outlive this call.
void PromptsPage::openActions(const SharedPrompt& prompt) {
    detach(PromptsPageFlows::actions(this, &m_scope, prompt), QStringLiteral("prompt actions"));
}

// Builds the body for one state and ends in one of three ways: a spinner, an empty notice or the
// card of rows. The scope guard runs on each of these returns, so the button is renewed after
// whatever was built.
void PromptsPage::render(const DeviceState& state) {
    const AppLocalizations& l10n = L10nContext::l10n(this);
    const AppTheme& theme = appThemeOf(this);
    const QString tag = L10nContext::localeTag(this);
    QStringList parts{QString::number(state.promptsLoaded),
                      state.problem ? QString::number(static_cast<int>(*state.problem)) : QString()};
    for (const SharedPrompt& prompt : state.prompts) {
        parts << prompt.id << prompt.name << prompt.description << prompt.updatedBy
              << sharedPromptTimeText(prompt.updatedAt) << QString::number(prompt.previous != nullptr);
    }
    // The separator keeps neighbouring values apart: "ab" with "c" and "a" with "bc" give
    // different keys. A key has at least two parts and so contains 0x1f, which the initial "\x01"
    // doesn't; the first render therefore always builds.
    const QString key = parts.join(QChar(0x1f));
    // An equal key leaves the widgets alone, and with them focus and hover.
    if (key == m_shownKey) return;
    m_shownKey = key;
    // The widgets below are made as children of m_body, so this has to come first.
    QVBoxLayout* body = renewBody(m_body, m_content, m_column, 12);
    // Built after the rows: Tab reads the page top to bottom.
    const auto last = qScopeGuard([this] { renewNewPrompt(); });
    // A problem doesn't end the build: the banner stands above rows listed earlier, or above the
    // empty notice if there are none.
    if (state.problem) {
        body->addWidget(new StatusBanner({.tone = BannerTone::error,
                                          .text = problemText(l10n, *state.problem),
                                          .key = QStringLiteral("prompts-problem")},
                                         m_body));
    }
    // Once a problem is known the spinner would promise an answer that isn't coming, so a failed
    // first listing falls through to the empty notice below.
    if (!state.promptsLoaded && !state.problem) {
        auto* spinner = new Spinner(m_body, 28, 3);
        spinner->setObjectName(QStringLiteral("prompts-loading"));
        spinner->setAccessibleName(l10n.sharedPrompts());
        body->addSpacing(28);
        body->addWidget(spinner, 0, Qt::AlignHCenter);
        return;
    }
    if (state.prompts.isEmpty()) {
        auto* empty = new EmptyState({.icon = AppIcon::devices,
                                      .title = l10n.noPrompts(),
                                      .message = l10n.noPromptsBody(),
                                      .key = QStringLiteral("prompts-empty")},
                                     m_body);
        empty->setAccessibleName(l10n.noPrompts());
        body->addWidget(empty);
        return;
    }
    auto* card = new SurfaceCard({.padding = QMargins(4, 4, 4, 4), .key = QStringLiteral("prompts-card")}, m_body);
    card->setAccessibleName(l10n.sharedPrompts());
    QPointer<PromptsPage> self(this);
    bool first = true;
    for (const SharedPrompt& prompt : state.prompts) {
        // The divider goes before each row but the first, so three rows get two dividers and none
        // hangs at the end.
        if (!first) card->body()->addWidget(thinDivider(card, 14));
        first = false;
        // The closure keeps its own copy of the prompt, since the state passed to render may be
        // gone by the time of the click.
        auto* row = new PromptRow(
            [self, prompt] {
                if (self) self->openActions(prompt);
            },
            card);
        row->setObjectName(QStringLiteral("prompt-") + prompt.id);
        row->setAccessibleName(prompt.name);
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(12, 10, 10, 10);
        line->setSpacing(10);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        QLabel* name = inkLabel(row, prompt.name, theme.text.titleSmall);
        name->setObjectName(QStringLiteral("prompt-name"));
        texts->addWidget(name);
        if (!prompt.description.isEmpty()) {
            QLabel* description = inkLabel(row, prompt.description, theme.text.bodySmall, Ink::muted);
            description->setObjectName(QStringLiteral("prompt-description"));
            texts->addWidget(description);
        }
        QLabel* updated = inkLabel(row, l10n.promptUpdated(prompt.updatedBy, promptDateText(prompt.updatedAt, tag)),
                                   theme.text.bodySmall, Ink::muted);
        updated->setObjectName(QStringLiteral("prompt-updated"));
        texts->addWidget(updated);
        // The pattern matches any character and so drops empty strings. Without a description the
        // text is just the "updated" line, with no blank line before it.
        row->setAccessibleDescription(QStringList{prompt.description, updated->text()}
                                          .filter(QRegularExpression(QStringLiteral(".")))
                                          .join(QStringLiteral("\n")));
        // The stretch gives the texts all spare width and pushes the icon to the right edge.
        line->addLayout(texts, 1);
        auto* more = new QLabel(row);
        more->setPixmap(appIcon(AppIcon::more, theme.onSurfaceVariant, 20, devicePixelRatioF()));
        line->addWidget(more, 0, Qt::AlignVCenter);
        card->body()->addWidget(row);
    }
    body->addWidget(card);
}

// ---- PromptEditorPage ----

namespace {

// "12/40" under a field, updated as it changes.
QLabel* counterLabel(QWidget* parent, int limit) {
    const AppTheme& theme = appThemeOf(parent);
    QLabel* counter = inkLabel(parent, QStringLiteral("0/%1").arg(limit), theme.text.bodySmall, Ink::muted);
    counter->setAlignment(Qt::AlignRight);
    return counter;
}

}  // namespace

PromptEditorPage::PromptEditorPage(AppScope& scope, std::optional<SharedPrompt> prompt, QWidget* parent)
    : QWidget(parent), m_scope(scope), m_prompt(std::move(prompt)) {
    setObjectName(QStringLiteral("prompt-editor"));
    const AppLocalizations& l10n = L10nContext::l10n(parent);
    const AppTheme& theme = appThemeOf(parent);
    const QString title = m_prompt ? l10n.editButton() : l10n.newPrompt();
    setAccessibleName(title);
    // "Save" sits in the title bar, above the fields: built first, it comes first for Tab.
    m_save = pageButton(this, ButtonKind::filled, l10n.save(), QStringLiteral("prompt-save"));
    connect(m_save, &QPushButton::clicked, this, &PromptEditorPage::save);
    const PageFrame frame = pageFrame(this, {.title = title, .action = m_save}, 6);
    QWidget* content = frame.content;
    QVBoxLayout* column = frame.column;
    m_banner = new StatusBanner(
        {.tone = BannerTone::error, .text = l10n.promptSaveFailed(), .key = QStringLiteral("prompt-save-failed")},
        content);
    column->addWidget(m_banner);
    column->addSpacing(6);

    // These helpers capture the constructor's locals by reference and may be used only while it
    // runs.
    auto fieldLabel = [&](const QString& text) {
        QLabel* label = inkLabel(content, text, theme.text.labelLarge, Ink::muted);
        column->addWidget(label);
        return label;
    };
    auto lineField = [&](const QString& label, const QString& initial, int limit, const QString& key) {
        QLabel* caption = fieldLabel(label);
        auto* field = new QLineEdit(content);
        field->setObjectName(key);
        field->setAccessibleName(label);
        field->setMaxLength(limit);
        // QLineEdit counts its limit in UTF-16 units, as size() does, so the counter can reach the
        // limit but not pass it: 45 letters typed into a field of 40 read "40/40".
        field->setText(initial.left(limit));
        caption->setBuddy(field);
        column->addWidget(field);
        QLabel* counter = counterLabel(content, limit);
        // The pointers are captured by value because this closure outlives the constructor. The
        // text was set before the connection exists, so the first count is made by hand.
        const auto count = [counter, field, limit] {
            counter->setText(QStringLiteral("%1/%2").arg(field->text().size()).arg(limit));
        };
        connect(field, &QLineEdit::textChanged, counter, count);
        count();
        column->addWidget(counter);
        return field;
    };
    m_name = lineField(l10n.promptName(), m_prompt ? m_prompt->name : QString(), SharedPrompt::kMaxName,
                       QStringLiteral("prompt-name-field"));
    m_description = lineField(l10n.promptDescription(), m_prompt ? m_prompt->description : QString(),
                              SharedPrompt::kMaxDescription, QStringLiteral("prompt-description-field"));

    fieldLabel(l10n.promptSystem());
    m_system = new QPlainTextEdit(content);
    m_system->setObjectName(QStringLiteral("prompt-system-field"));
    m_system->setAccessibleName(l10n.promptSystem());
    // Otherwise Tab would insert a tab character and the keyboard could not leave the field.
    m_system->setTabChangesFocus(true);
    m_system->setPlainText((m_prompt ? m_prompt->system : QString()).left(SharedPrompt::kMaxSystem));
    column->addWidget(m_system);
    QLabel* systemCounter = counterLabel(content, SharedPrompt::kMaxSystem);
    column->addWidget(systemCounter);
    const auto systemChanged = [this, systemCounter] {
        QString text = m_system->toPlainText();
        // QPlainTextEdit has no maximum length, so the text is cut after the change. Signals are
        // blocked because setPlainText would call this closure again, and the cursor is moved
        // because it would be left at the start. With a limit of 8000, 8100 characters become
        // 8000.
        if (text.size() > SharedPrompt::kMaxSystem) {
            // Typing stops at the limit; a paste is cut there.
            QSignalBlocker quiet(m_system);
            text = text.left(SharedPrompt::kMaxSystem);
            m_system->setPlainText(text);
            m_system->moveCursor(QTextCursor::End);
        }
        systemCounter->setText(QStringLiteral("%1/%2").arg(text.size()).arg(SharedPrompt::kMaxSystem));
        // Six to sixteen lines, growing with the text.
        const int line = QFontMetrics(m_system->font()).lineSpacing();
        // For a plain text edit the document's height is counted in lines, not pixels. Two lines
        // still get room for six, and forty get sixteen and scroll. With a line spacing of 17, the
        // height runs from 6 * 17 + 16 = 118 to 16 * 17 + 16 = 288 pixels.
        const int lines = std::clamp(static_cast<int>(m_system->document()->size().height()), 6, 16);
        m_system->setFixedHeight(lines * line + 16);
    };
    connect(m_system, &QPlainTextEdit::textChanged, this, systemChanged);
    systemChanged();

    showState();
}

// Brings the button and banner in line with the two flags; call it after changing either one.
void PromptEditorPage::showState() {
    m_save->setEnabled(!m_saving);
    m_banner->setVisible(m_failed);
}

void PromptEditorPage::save() {
    // The disabled button already stops clicks, but save() is public and can be called directly.
    if (m_saving) return;
    m_saving = true;
    m_failed = false;
    showState();
    DeviceController::PromptDraft draft;
    // The id marks the draft as a change to an existing prompt; for a new one it stays as the
    // draft was made.
    if (m_prompt) draft.id = m_prompt->id;
    draft.name = m_name->text();
    draft.description = m_description->text();
    draft.system = m_system->toPlainText();
    detach(PromptsPageFlows::save(this, std::move(draft)), QStringLiteral("save prompt"));
}

void openPromptsPage(QWidget* context, AppScope& scope, PromptsPage::OnUse onUse) {
    // The context is also the parent, through which the constructor reads language and theme. An
    // empty callback is allowed: "use" then just closes the page.
    pushPage(context, ChatSource::keep(context, new PromptsPage(scope, std::move(onUse), context)));
}

void openPromptEditor(QWidget* context, AppScope& scope, std::optional<SharedPrompt> prompt) {
    pushPage(context, ChatSource::keep(context, new PromptEditorPage(scope, std::move(prompt), context)));
}

}  // namespace vorblen
