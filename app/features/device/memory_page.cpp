/*
 * Shows the saved memory items with a field to add more, a switch, and ways to edit, delete or
 * clear them. The constructor builds the lasting parts and then a ChatFollower, whose states go to
 * render(), which rebuilds the notice, the usage line and the item cards. Actions do not touch the
 * list themselves: they call the controller, and the list changes when a new state arrives. The
 * flows that wait for an answer can outlast the page, so they hold it by QPointer and test it
 * after waiting.
 */
#include "app/features/device/memory_page.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/chat/device_controller.h"
#include "app/core/async/detach.h"
#include "app/features/device/chat_source.h"
#include "app/features/device/device_pages.h"
#include "app/features/device/device_widgets.h"
#include "app/features/device/page_frame.h"
#include "app/l10n/app_localizations.h"
#include "app/ui/app_dialog.h"
#include "app/ui/app_theme.h"
#include "app/ui/empty_state.h"
#include "app/ui/kit_paint.h"
#include "app/ui/setting_rows.h"
#include "app/ui/status_banner.h"
#include "app/ui/surface_card.h"
#include "app/ui/toast.h"

namespace vorblen {

namespace {

// Runs after add() has trimmed the text. The controller pointer is used only before the first
// wait; afterwards the page may be gone, and nothing but the QPointer is consulted.
QCoro::Task<> addFlow(QPointer<MemoryPage> page, DeviceController* controller, QString text) {
    auto adding = controller->addMemory(text);
    const bool added = co_await std::move(adding);
    if (!page) co_return;
    if (added) {
        // Only when the field still holds what was added: a newer text stays.
        if (page->input()->toPlainText().trimmed() == text) page->input()->clear();
    } else {
        // The field is left as it is, so the refused text can be shortened or tried again.
        showToast(page, L10nContext::l10n(page).memoryFull(), AppIcon::info);
    }
}

// Takes the item by value, because the list it came from may be replaced while the dialog is open.
// Only its id and the new text go back to the controller.
QCoro::Task<> editFlow(QPointer<MemoryPage> page, AppScope* scope, MemoryItem item) {
    const AppLocalizations& l10n = L10nContext::l10n(page);
    auto asking = askText(page, {.title = l10n.memoryEdit(),
                                 .confirmLabel = l10n.save(),
                                 .cancelLabel = l10n.cancelButton(),
                                 .icon = AppIcon::edit,
                                 .initial = item.text,
                                 .maxLines = 4,
                                 .maxLength = kMemoryItemLimit,
                                 .validate = [](const QString& text) -> std::optional<QString> {
                                     // Spaces alone count as empty, in line with the trimming done
                                     // before the update.
                                     if (text.trimmed().isEmpty()) return QString();
                                     return std::nullopt;
                                 },
                                 .key = QStringLiteral("memory-edit")});
    const std::optional<QString> text = co_await std::move(asking);
    // Ends here when the dialog was dismissed or the page was closed under it.
    if (!text || !page) co_return;
    auto updating = ChatSource::of(page).read(*scope).updateMemory(item.id, text->trimmed());
    const bool taken = co_await std::move(updating);
    // The page is tested again because updating was a second wait. The strings are fetched anew
    // too, not through the reference taken before the dialog.
    if (!taken && page) showToast(page, L10nContext::l10n(page).memoryFull(), AppIcon::info);
}

QCoro::Task<> clearFlow(QPointer<MemoryPage> page, AppScope* scope) {
    const AppLocalizations& l10n = L10nContext::l10n(page);
    auto asking = confirmRemoval(page, l10n.memoryClear(), l10n.memoryClearBody(), l10n.memoryClear(),
                                 QStringLiteral("memory-clear"));
    // The page test has to stand after the wait in this condition, as the page can go away while
    // the question is open.
    if (!co_await std::move(asking) || !page) co_return;
    auto clearing = ChatSource::of(page).read(*scope).clearMemory();
    co_await std::move(clearing);
}

// Counts UTF-16 units, the same measure the input limit uses: items "abc" and "de" give 5, and an
// emoji outside the basic plane counts as 2.
int totalCharacters(const DeviceState& state) {
    int total = 0;
    for (const MemoryItem& item : state.memories) total += static_cast<int>(item.text.size());
    return total;
}

}  // namespace

MemoryPage::MemoryPage(AppScope& scope, QWidget* parent) : QWidget(parent), m_scope(scope) {
    setObjectName(QStringLiteral("memory-page"));
    const AppLocalizations& l10n = L10nContext::l10n(parent);
    const AppTheme& theme = appThemeOf(parent);
    setAccessibleName(l10n.memoryTitle());
    const PageFrame frame = pageFrame(this, {.title = l10n.memoryTitle()});
    QWidget* content = frame.content;
    QVBoxLayout* column = frame.column;
    m_noticeSlot = new QWidget(content);
    (new QVBoxLayout(m_noticeSlot))->setContentsMargins(0, 0, 0, 0);
    column->addWidget(m_noticeSlot);
    column->addWidget(inkLabel(content, l10n.memoryDesc(), theme.text.bodyMedium, Ink::muted));

    auto* switchCard = new SurfaceCard({}, content);
    // Only title and key for now; render() supplies the value and the change handler.
    m_memoryOn = new SwitchRow({.title = l10n.memoryUse(), .key = QStringLiteral("memory-on")}, switchCard);
    switchCard->body()->addWidget(m_memoryOn);

    auto* inputRow = new QHBoxLayout;
    inputRow->setSpacing(10);
    m_input = new QPlainTextEdit(content);
    m_input->setObjectName(QStringLiteral("memory-input"));
    m_input->setAccessibleName(l10n.memoryTitle());
    m_input->setPlaceholderText(l10n.memoryHint());
    // Tab leaves the field instead of typing a tab, so the keyboard can reach the add button.
    m_input->setTabChangesFocus(true);
    const int line = QFontMetrics(m_input->font()).lineSpacing();
    // Room for two lines and 16 pixels more: a line spacing of 18 gives 52.
    m_input->setFixedHeight(line * 2 + 16);
    // Lets eventFilter() see Enter before the field turns it into a line break.
    m_input->installEventFilter(this);
    // Typing stops at the item limit; a paste is cut there too.
    connect(m_input, &QPlainTextEdit::textChanged, this, [this] {
        const QString text = m_input->toPlainText();
        if (text.size() <= kMemoryItemLimit) return;
        // Setting the text would emit textChanged again and re-enter this handler, so signals are
        // held back until it ends.
        QSignalBlocker quiet(m_input);
        m_input->setPlainText(text.left(kMemoryItemLimit));
        // setPlainText() puts the cursor at the start; without this, further typing would land in
        // front of the text.
        m_input->moveCursor(QTextCursor::End);
    });
    inputRow->addWidget(m_input, 1);
    QPushButton* addButton = pageButton(content, ButtonKind::filled, l10n.memoryAdd(), QStringLiteral("memory-add"));
    connect(addButton, &QPushButton::clicked, this, &MemoryPage::add);
    m_add = addButton;
    inputRow->addWidget(addButton, 0, Qt::AlignTop);

    m_column = new QVBoxLayout;
    m_column->setContentsMargins(0, 0, 0, 0);
    // Items and the usage line below the field are rebuilt on changes.
    column->addWidget(switchCard);
    column->addLayout(inputRow);
    column->addLayout(m_column);
    column->addStretch(1);
    // Comes last because its callback leads to render(), which uses the notice slot, switch,
    // field, add button and column made above.
    m_follower = new ChatFollower(this, m_scope, [this](const DeviceState& state) { render(state); });
}

// Usable only once the constructor has made the follower.
DeviceController& MemoryPage::controller() const {
    return m_follower->controller();
}

// Enter, on the main keys or the number pad, adds the item; with Shift it passes through and
// breaks the line. Returning true keeps the field from also inserting a break.
bool MemoryPage::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_input && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && !(key->modifiers() & Qt::ShiftModifier)) {
            add();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// Blank input does nothing. The field is not cleared here but in addFlow(), once the controller
// has accepted the text.
void MemoryPage::add() {
    const QString text = m_input->toPlainText().trimmed();
    if (text.isEmpty()) return;
    detach(addFlow(this, &controller(), text), QStringLiteral("add memory"));
}

// Brings the page in line with a state. Everything shown from the state must also be part of the
// key below, or a change to it would not appear.
void MemoryPage::render(const DeviceState& state) {
    const AppLocalizations& l10n = L10nContext::l10n(this);
    const AppTheme& theme = appThemeOf(this);
    QStringList parts{QString::number(static_cast<int>(state.memoryNotice)), QString::number(state.storageError),
                      QString::number(state.memoryOn)};
    for (const MemoryItem& item : state.memories) parts << item.id << item.text;
    // Joined with a control character that is unlikely in typed text, so neighbouring parts do not
    // run together: "ab", "c" and "a", "bc" give different keys.
    const QString key = parts.join(QChar(0x1f));
    // States also arrive for changes this page does not show; skipping them keeps focus and
    // selected text in the cards.
    if (key == m_shownKey) return;
    m_shownKey = key;
    QPointer<MemoryPage> self(this);
    AppScope* scope = &m_scope;
    // Tab follows the page from top to bottom, though the parts above the field are rebuilt later.
    QList<QWidget*> chain;

    // The notice.
    for (QWidget* old : m_noticeSlot->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        // Unparenting removes the old banner from the slot at once. The deletion waits for the
        // event loop, since this may be running from a click on the banner's own button.
        old->setParent(nullptr);
        old->deleteLater();
    }
    if (state.memoryNotice != MemoryNotice::none) {
        // An unreadable memory that was kept is only reported, so its banner gets no retry button.
        const bool info = state.memoryNotice == MemoryNotice::keptUnreadable;
        const QString text = state.memoryNotice == MemoryNotice::notSaved         ? l10n.memoryNotSaved()
                             : state.memoryNotice == MemoryNotice::keptUnreadable ? l10n.memoryKeptUnreadable()
                                                                                  : l10n.memoryRenameFailed();
        std::optional<BannerAction> action;
        if (!info) {
            // Captured by value at this render. storageError is part of the key, so when it
            // changes the banner is rebuilt with the matching retry.
            const bool storage = state.storageError;
            action = BannerAction{l10n.retry(),
                                  [self, scope, storage] {
                                      if (!self) return;
                                      DeviceController& chat = ChatSource::of(self).read(*scope);
                                      detach(storage ? chat.retryStorage() : chat.retryMemory(),
                                             QStringLiteral("memory retry"));
                                  },
                                  QStringLiteral("memory-retry")};
        }
        auto* banner = new StatusBanner({.tone = info ? BannerTone::info : BannerTone::error,
                                         .text = text,
                                         .action = action,
                                         .key = QStringLiteral("memory-notice")},
                                        m_noticeSlot);
        // The info banner has no button and so adds nothing to the tab chain.
        if (banner->actionButton()) chain << banner->actionButton();
        m_noticeSlot->layout()->addWidget(banner);
    }

    // The switch.
    m_memoryOn->setSpec({.title = l10n.memoryUse(),
                         .description = l10n.memoryUseDesc(),
                         .value = state.memoryOn,
                         .onChanged =
                             [self, scope](bool on) {
                                 if (self)
                                     detach(ChatSource::of(self).read(*scope).setMemoryOn(on),
                                            QStringLiteral("memory switch"));
                             },
                         .key = QStringLiteral("memory-on")});
    // The lasting widgets join the chain on every rebuild, so that they link up with the new
    // buttons around them.
    chain << m_memoryOn << m_input << m_add;

    // The usage line and the items.
    QVBoxLayout* body = renewBody(m_body, m_noticeSlot->parentWidget(), m_column, 8);
    auto* usage = new QHBoxLayout;
    QLabel* usageText =
        inkLabel(m_body, l10n.memoryUsage(static_cast<qint64>(state.memories.size()), totalCharacters(state)),
                 theme.text.bodySmall, Ink::muted);
    usageText->setObjectName(QStringLiteral("memory-usage"));
    usage->addWidget(usageText, 1);
    if (!state.memories.empty()) {
        QPushButton* clear = pageButton(m_body, ButtonKind::text, l10n.memoryClear(), QStringLiteral("memory-clear"));
        clear->setIcon(QIcon(appIcon(AppIcon::remove, theme.error, 16, devicePixelRatioF())));
        clear->setProperty(kButtonForegroundProperty, theme.error);
        connect(clear, &QPushButton::clicked, this,
                [self, scope] { detach(clearFlow(self, scope), QStringLiteral("clear memory")); });
        usage->addWidget(clear);
        chain << clear;
    }
    body->addLayout(usage);
    // Links neighbours in pairs: a chain of A, B, C sets A to B, then B to C. It is called once
    // the chain is complete, on both ways out of render().
    const auto orderTabs = [&chain] {
        for (qsizetype i = 1; i < chain.size(); ++i) QWidget::setTabOrder(chain[i - 1], chain[i]);
    };
    if (state.memories.empty()) {
        auto* empty = new EmptyState({.icon = AppIcon::memory,
                                      .title = l10n.memoryNone(),
                                      .message = l10n.memoryNoneHint(),
                                      .key = QStringLiteral("memory-empty")},
                                     m_body);
        empty->setAccessibleName(l10n.memoryNone());
        body->addWidget(empty);
        orderTabs();
        return;
    }
    for (const MemoryItem& item : state.memories) {
        auto* card =
            new SurfaceCard({.padding = QMargins(14, 10, 8, 10), .key = QStringLiteral("memory-") + item.id}, m_body);
        card->setAccessibleName(item.text);
        auto* row = new QHBoxLayout;
        row->setSpacing(10);
        auto* mark = new QLabel(card);
        mark->setPixmap(appIcon(AppIcon::memory, theme.colors.accent, 18, devicePixelRatioF()));
        row->addWidget(mark, 0, Qt::AlignTop);
        QLabel* text = inkLabel(card, item.text, theme.text.bodyMedium);
        text->setTextInteractionFlags(Qt::TextSelectableByMouse);
        row->addWidget(text, 1);
        auto iconButton = [&](AppIcon icon, const QString& tip, const QString& key) {
            auto* button = new QToolButton(card);
            button->setIcon(QIcon(appIcon(icon, theme.onSurfaceVariant, 18, devicePixelRatioF())));
            button->setToolTip(tip);
            button->setAccessibleName(tip);
            button->setAutoRaise(true);
            // A tool button takes focus by Tab alone by default; this adds focus by click.
            button->setFocusPolicy(Qt::StrongFocus);
            if (!key.isEmpty()) button->setObjectName(key);
            row->addWidget(button, 0, Qt::AlignTop);
            return button;
        };
        QToolButton* edit = iconButton(AppIcon::edit, l10n.memoryEdit(), QStringLiteral("memory-edit-") + item.id);
        QToolButton* remove =
            iconButton(AppIcon::remove, l10n.deleteButton(), QStringLiteral("memory-delete-") + item.id);
        connect(edit, &QToolButton::clicked, this,
                [self, scope, item] { detach(editFlow(self, scope, item), QStringLiteral("edit memory")); });
        // A copy of the id, since the loop's reference ends with this call while the button lives
        // on.
        const QString id = item.id;
        connect(remove, &QToolButton::clicked, this, [self, scope, id] {
            if (self) detach(ChatSource::of(self).read(*scope).deleteMemory(id), QStringLiteral("delete memory"));
        });
        card->body()->addLayout(row);
        body->addWidget(card);
        // Added card by card, so Tab visits edit and delete of one item before moving to the next.
        chain << edit << remove;
    }
    orderTabs();
}

}  // namespace vorblen
