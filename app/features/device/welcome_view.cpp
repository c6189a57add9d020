/*
 * Builds the page shown while no conversation is current, in one of two layouts chosen once at
 * construction by whether the parent has a SeaStyle. The constructor lays out empty slots, and
 * each later setInputs call fills them: it derives the status text and the recent conversations
 * from the state, then rebuilds cards and chips when a text key of their content has changed.
 * Members that one layout lacks stay null, and the shared code tests them instead of the layout.
 * Taps travel back through the WelcomeActions callbacks, each tested before it is called. The
 * first show asks for the prompts on a zero timer, using the flags that setInputs last stored.
 */
#include "app/features/device/welcome_view.h"

#include <QGraphicsOpacityEffect>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QRegularExpression>
#include <QResizeEvent>
#include <QTextLayout>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "app/l10n/app_localizations.h"
#include "app/ui/app_theme.h"
#include "app/ui/flow_layout.h"
#include "app/ui/kit_paint.h"
#include "app/ui/motion.h"
#include "app/ui/touch_look.h"

namespace vorblen {

namespace {

// Bounds both the chips that chipRow makes and the prompts that enter the key in setInputs; the
// two must use the same limit, or a changed chip would not cause a rebuild.
constexpr int kPromptChips = 4;
constexpr int kRecentCards = 2;

// The colour goes into the palette's WindowText role, and setStatus reads it back from there to
// give the fading copy the same look. Word wrap is on by default, so callers that need a single
// line turn it off again.
QLabel* welcomeLabel(const QString& text, const QFont& font, const QColor& color, QWidget* parent) {
    auto* label = new QLabel(parent);
    // Set before the text, so that a title or model name containing markup is shown literally and
    // not rendered as rich text.
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setFont(font);
    label->setWordWrap(true);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
    return label;
}

// A holder of `inner` whose height follows it as it is shown, hidden or changes, under the motion
// policy: `key` names the holder, and its animated box `key` + "-resize".
QWidget* heightFollowing(QWidget* inner, const QString& key, const QString& name, QWidget* parent) {
    // The layout makes the holder the parent of `inner`, and setStatus relies on that when it
    // names the status line through m_statusBox->parentWidget(). The returned widget is the
    // animated box, not the holder, and it is what the caller adds to its column.
    auto* holder = new QWidget(parent);
    holder->setObjectName(key);
    holder->setAccessibleName(name);
    auto* layout = new QVBoxLayout(holder);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(inner);
    return Motion::resize(parent, holder);
}

// A box whose hinted height is its layout's at its current width, asked again when the width
// changes: the entrance wrapper sizes itself by the hint alone, and wrapped text and chips need more.
class WrapBox : public QWidget {
public:
    explicit WrapBox(QWidget* parent) : QWidget(parent) {}
    QSize sizeHint() const override {
        // Without a layout the size is invalid. While the width is still 0, the height is computed
        // for the layout's own hinted width instead.
        const QSize own = layout() ? layout()->totalSizeHint() : QSize();
        return {own.width(), layoutHeightFor(layout(), width() > 0 ? width() : own.width())};
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        // A change of height alone is skipped: the height follows from the hint, so asking again
        // would add a layout pass without a new answer.
        if (event->size().width() != event->oldSize().width()) updateGeometry();
    }
};

// Plain text in at most two lines (line height 1.4), the second cut with an ellipsis.
class TwoLineText : public QWidget {
public:
    TwoLineText(const QString& text, const QFont& font, const QColor& color, QWidget* parent)
        : QWidget(parent), m_text(text), m_color(color) {
        setFont(font);
        setAccessibleName(text);
        // Ignored horizontally, so a long text takes the width it is given and does not widen the
        // card; the height then follows from that width.
        QSizePolicy policy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }
    QString shownText() const { return lines(width()).join(QLatin1Char(' ')); }
    bool hasHeightForWidth() const override { return true; }
    // Gives 0 for empty text or a width of 0 or less, because lines() is then empty. With a 14 px
    // font a line is 14 * 1.4 = 19.6, rounded up to 20, so two lines need 40.
    int heightForWidth(int width) const override { return lineHeight() * static_cast<int>(lines(width).size()); }
    QSize sizeHint() const override { return {200, heightForWidth(width() > 0 ? width() : 200)}; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setPen(m_color);
        int y = 0;
        for (const QString& line : lines(width())) {
            painter.drawText(QRect(0, y, width(), lineHeight()), Qt::AlignLeft | Qt::AlignVCenter, line);
            y += lineHeight();
        }
    }

private:
    // QFontInfo gives the pixel size of the font in use, even when the font was specified in
    // points and QFont::pixelSize() would be -1.
    int lineHeight() const { return qCeil(QFontInfo(font()).pixelSize() * 1.4); }
    // Painting, height and shownText all go through this split, so they agree for the same width.
    // The text layout is used just to find where the first line breaks; whatever is left becomes
    // one elided line. If 38 of 60 characters fit, the first line holds those 38 and the other 22
    // go to the second, with an ellipsis if they are too wide.
    QStringList lines(int width) const {
        if (width <= 0 || m_text.isEmpty()) return {};
        const QFontMetrics metrics(font());
        QTextLayout layout(m_text, font());
        layout.beginLayout();
        QTextLine first = layout.createLine();
        first.setLineWidth(width);
        const int cut = first.textLength();
        layout.endLayout();
        // Everything fitted, so there is one line and the widget is one line high.
        if (cut >= m_text.size()) return {m_text};
        return {m_text.left(cut).trimmed(), metrics.elidedText(m_text.mid(cut).trimmed(), Qt::ElideRight, width)};
    }

    QString m_text;
    QColor m_color;
};

}  // namespace

QString cutWholeCharacters(const QString& text, qsizetype length) {
    if (text.size() <= length) return text;
    // A high surrogate in the last kept place means its low half lies just past the cut. For two
    // letters followed by an emoji (4 units) and a length of 3, unit 2 is the high half, so the
    // length drops to 2 and the letters alone remain. The test for 0 keeps at() from reading index
    // -1.
    if (length > 0 && text.at(length - 1).isHighSurrogate()) --length;
    return text.left(length);
}

QString welcomeStatus(const AppLocalizations& l10n, const DeviceState& state, bool drawingShown) {
    // The link is checked first, so an unreachable host reads as offline even while drawing is
    // shown.
    if (state.status != LinkStatus::connected) return l10n.greetingOffline();
    // Drawing without known image details falls through to the plain online text. With them, the
    // size reads like 512×768.
    if (drawingShown && state.info && state.info->image) {
        const HostImageInfo& image = *state.info->image;
        return l10n.greetingImage(image.model,
                                  QString::number(image.width) + QChar(0x00D7) + QString::number(image.height));
    }
    return l10n.greetingOnline();
}

// Nothing is sorted here: the result keeps the order of state.conversations, so that list has to
// arrive most recently changed first. Temporary and empty conversations are passed over without
// using up one of the places.
std::vector<Conversation> recentConversations(const DeviceState& state) {
    std::vector<Conversation> recent;
    for (const Conversation& conversation : state.conversations) {
        if (conversation.temporary || conversation.messages.empty()) continue;
        recent.push_back(conversation);
        if (recent.size() == kRecentCards) break;
    }
    return recent;
}

QString recentSnippet(const Conversation& conversation) {
    if (conversation.messages.empty()) return {};
    // Starts from the last message as the fallback, then searches backwards for a text reply. A
    // question still waiting for its answer therefore shows the reply before it, and a
    // conversation whose replies are all of other kinds shows the last message's text if that
    // message is a reply.
    const ChatMessage* taken = &conversation.messages.back();
    for (auto it = conversation.messages.rbegin(); it != conversation.messages.rend(); ++it) {
        if (!it->fromUser() && it->kind == MessageKind::text) {
            taken = &*it;
            break;
        }
    }
    if (taken->fromUser()) return {};
    static const QRegularExpression marks(QStringLiteral("[#*`>|_~-]+"));
    static const QRegularExpression space(QStringLiteral("\\s+"));
    // Cut before the replacements, so a very long reply costs no more than 400 units of matching;
    // the finished snippet can be shorter than that.
    QString snippet = cutWholeCharacters(taken->text, 400);
    // Marks become a space and not nothing, so that words joined by them stay apart, and the white
    // space step must follow to collapse what this leaves. A heading "## Plan", a line break and
    // "- buy `milk`" end up as "Plan buy milk". Hyphens inside words go too: "well-known" becomes
    // "well known".
    snippet.replace(marks, QStringLiteral(" "));
    snippet.replace(space, QStringLiteral(" "));
    return snippet.trimmed();
}

QString recentTime(const QDateTime& at, const QDateTime& now, const QLocale& locale) {
    const QDateTime local = at.toLocalTime();
    // Both times are converted to local time before their dates are compared. The test is the
    // calendar day, not the distance: at 00:10, a change made at 23:50 shows its date although it
    // is twenty minutes old.
    if (local.date() == now.toLocalTime().date()) return locale.toString(local.time(), QLocale::ShortFormat);
    // Qt has no month-and-day skeleton: the short date's order decides where the day goes.
    const bool dayFirst = locale.dateFormat(QLocale::ShortFormat).trimmed().startsWith(QLatin1Char('d'));
    // A short format such as dd/MM/yyyy gives "5 Mar"; one that starts with the month or the year
    // gives "Mar 5".
    return locale.toString(local.date(), dayFirst ? QStringLiteral("d MMM") : QStringLiteral("MMM d"));
}

PromptChip::PromptChip(AppIcon icon, const QString& label, std::function<void()> onTap, QWidget* parent)
    : QAbstractButton(parent), m_icon(icon) {
    const AppTheme& theme = appThemeOf(parent);
    setText(label);
    setAccessibleName(label);
    setFont(theme.fontFor(theme.text.labelLarge));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    // Maximum lets a chip shrink below its hint in a narrow row, where paintEvent elides the
    // label, but not grow beyond it.
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    connect(this, &QAbstractButton::clicked, this, [onTap = std::move(onTap)] {
        // Calling an empty std::function would throw, so a chip made without an action ignores the
        // click.
        if (onTap) onTap();
    });
}

QSize PromptChip::sizeHint() const {
    const QFontMetrics metrics(font());
    // From the left: 12 margin, 18 icon, 8 gap, the label, 2 spare and 14 margin. A 60 px label
    // gives 114, and paintEvent then has 114 - 38 - 14 = 62 px for it, so rounding does not elide
    // a label at its hinted width. These numbers must change together with those in paintEvent.
    return {12 + 18 + 8 + metrics.horizontalAdvance(text()) + 2 + 14, qMax(40, metrics.height() + 20)};
}

void PromptChip::paintEvent(QPaintEvent*) {
    const AppTheme& theme = appThemeOf(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset puts the 1 px outline on pixel centres, which keeps its straight sides
    // sharp under antialiasing.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath path;
    path.addRoundedRect(box, 12, 12);
    QColor fill = theme.scheme.surfaceContainerLow;
    painter.fillPath(path, fill);
    const QColor over = overlayColor(theme.scheme.onSurface, {.pressed = isDown(), .hovered = underMouse()});
    if (over.alpha() > 0) painter.fillPath(path, over);
    painter.setPen(QPen(hasFocus() ? theme.scheme.primary : theme.colors.line, hasFocus() ? 2 : 1));
    painter.drawPath(path);
    paintAppIcon(painter, m_icon, QRectF(12, (height() - 18) / 2.0, 18, 18), theme.scheme.onSurface);
    painter.setPen(theme.scheme.onSurface);
    const QRect textRect = rect().adjusted(12 + 18 + 8, 0, -14, 0);
    painter.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft,
                     QFontMetrics(font()).elidedText(text(), Qt::ElideRight, textRect.width()));
}

// The snippet and time are computed once here and do not change afterwards; setInputs replaces the
// card when either would differ. The button draws no content of its own: labels inside a glass
// child show it, and the button supplies click, focus and the accessible texts.
RecentCard::RecentCard(const Conversation& conversation, const QDateTime& now, std::function<void()> onTap,
                       QWidget* parent)
    : QAbstractButton(parent),
      m_snippet(recentSnippet(conversation)),
      m_time(recentTime(conversation.updatedAt().at, now, QLocale(L10nContext::localeTag(parent)))) {
    const AppTheme& theme = appThemeOf(parent);
    const AppLocalizations& l10n = L10nContext::l10n(parent);
    const SeaStyle* sea = SeaStyle::of(parent);
    const QColor ink = sea ? sea->ink : theme.scheme.onSurface;
    const QColor muted = sea ? sea->muted : theme.colors.muted;
    const QString title = conversation.title(l10n.newChat());
    setObjectName(QStringLiteral("recent-") + conversation.id);
    setAccessibleName(title);
    setAccessibleDescription(m_snippet);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);

    auto* body = new QWidget;
    auto* row = new QHBoxLayout(body);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    auto* text = new QVBoxLayout;
    text->setSpacing(4);
    auto* head = new QHBoxLayout;
    head->setSpacing(8);
    QLabel* titleLabel = welcomeLabel(title, theme.fontFor(theme.text.bodyLarge.withWeight(600)), ink, body);
    // Undoes the wrapping of welcomeLabel. With the Ignored policy a long title gives way down to
    // 40 px and leaves room for the time; the accessible name keeps the whole title.
    titleLabel->setWordWrap(false);
    titleLabel->setMinimumWidth(40);
    titleLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    titleLabel->setText(QFontMetrics(titleLabel->font()).elidedText(title, Qt::ElideRight, 480));
    head->addWidget(titleLabel, 1);
    QLabel* timeLabel = welcomeLabel(m_time, theme.fontFor(theme.text.labelMedium), muted, body);
    timeLabel->setWordWrap(false);
    timeLabel->setObjectName(QStringLiteral("recent-time"));
    head->addWidget(timeLabel);
    text->addLayout(head);
    // Without a snippet no widget is added, so the card is just the title line high.
    if (!m_snippet.isEmpty()) {
        QFont font = theme.fontFor(theme.text.bodyMedium);
        auto* snippet = new TwoLineText(m_snippet, font, muted, body);
        snippet->setObjectName(QStringLiteral("recent-snippet"));
        text->addWidget(snippet);
    }
    row->addLayout(text, 1);
    auto* chevron = new QLabel(body);
    chevron->setPixmap(appIcon(AppIcon::chevronRight, muted, 18, devicePixelRatioF()));
    row->addWidget(chevron, 0, Qt::AlignVCenter);
    for (QWidget* child : body->findChildren<QWidget*>()) child->setAttribute(Qt::WA_TransparentForMouseEvents);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* glass = new SeaGlass(body, QMargins(16, 12, 14, 12), this);
    // The attribute covers the glass and its children, so a press anywhere on the card reaches the
    // button underneath.
    glass->setAttribute(Qt::WA_TransparentForMouseEvents);
    outer->addWidget(glass);
    connect(this, &QAbstractButton::clicked, this, [onTap = std::move(onTap)] {
        if (onTap) onTap();
    });
}

// Draws just the focus ring. Its insets of 3 above and 19 below add up to the 22 px of room the
// glass keeps vertically: on a card 100 high the ring runs from 3 to 81.
void RecentCard::paintEvent(QPaintEvent*) {
    if (!hasFocus()) return;
    const AppTheme& theme = appThemeOf(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(theme.scheme.primary, 2));
    painter.drawRoundedRect(QRectF(rect()).adjusted(11, 3, -11, -19), 20, 20);
}

// The layout is settled here from the parent's style and stays for the widget's life. The content
// follows the viewport's width and there is no horizontal scroll bar, so text and chips have to
// wrap.
Welcome::Welcome(WelcomeActions actions, QWidget* parent)
    : QScrollArea(parent), m_actions(std::move(actions)), m_touch(SeaStyle::of(parent) != nullptr) {
    setObjectName(QStringLiteral("welcome"));
    setAccessibleName(L10nContext::l10n(parent).greeting());
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFocusPolicy(Qt::NoFocus);
    viewport()->setAutoFillBackground(false);
    m_content = new QWidget(this);
    m_content->setObjectName(QStringLiteral("welcome-content"));
    m_content->setAccessibleName(accessibleName());
    m_content->setAutoFillBackground(false);
    if (m_touch) {
        buildTouch();
    } else {
        buildDesktop();
    }
    setWidget(m_content);
    // setWidget turns the fill on; the page's own background (the touch backdrop) shows through.
    m_content->setAutoFillBackground(false);
}

// Leaves m_statusBox, m_recentBlock and m_recentSlot null, so setInputs skips the recent cards and
// does not hide the status line. The greeting, status and chips enter one after another, 80 ms
// apart.
void Welcome::buildDesktop() {
    const AppTheme& theme = appThemeOf(this);
    const AppLocalizations& l10n = L10nContext::l10n(this);
    auto* column = new QVBoxLayout(m_content);
    column->setContentsMargins(24, 48, 24, 24);
    column->setSpacing(0);
    QLabel* hello =
        welcomeLabel(l10n.greeting(), theme.fontFor(theme.text.displayLarge), theme.scheme.onSurface, m_content);
    hello->setObjectName(QStringLiteral("welcome-greeting"));
    column->addWidget(new EntranceFade(hello, m_content, {.delay = std::chrono::milliseconds(0), .offset = 12}));
    column->addSpacing(8);
    auto* statusBox = new WrapBox(m_content);
    auto* statusColumn = new QGridLayout(statusBox);  // one cell: old and new text cross-fade in it
    statusColumn->setContentsMargins(0, 0, 0, 0);
    m_statusLabel = welcomeLabel({}, theme.fontFor(theme.text.titleMedium), theme.colors.muted, statusBox);
    statusColumn->addWidget(m_statusLabel, 0, 0);
    m_statusFade = new EntranceFade(statusBox, m_content, {.delay = std::chrono::milliseconds(80), .offset = 12});
    column->addWidget(m_statusFade);
    column->addSpacing(28);
    m_chipsBlock = new WrapBox(m_content);
    m_chipsSlot = new QVBoxLayout(m_chipsBlock);
    m_chipsSlot->setContentsMargins(0, 0, 0, 0);
    m_chipsFade = new EntranceFade(m_chipsBlock, m_content, {.delay = std::chrono::milliseconds(160), .offset = 12});
    column->addWidget(m_chipsFade);
    column->addStretch(1);
}

// Needs a SeaStyle, since the pointer is dereferenced unchecked; the constructor calls it just
// when the parent has one. No entrance wrappers are made here, so m_statusFade and m_chipsFade
// stay null.
void Welcome::buildTouch() {
    const AppTheme& theme = appThemeOf(this);
    const AppLocalizations& l10n = L10nContext::l10n(this);
    const SeaStyle& sea = *SeaStyle::of(this);
    auto* column = new QVBoxLayout(m_content);
    column->setContentsMargins(16, 12, 16, 16);
    column->setSpacing(0);
    m_statusBox = new QWidget(m_content);
    auto* statusColumn = new QGridLayout(m_statusBox);
    // The 12 px gap below the status belongs to its box, so it disappears with the line when
    // setInputs hides it.
    statusColumn->setContentsMargins(0, 0, 0, 12);
    m_statusLabel = welcomeLabel({}, theme.fontFor(theme.text.bodyLarge), sea.muted, m_statusBox);
    m_statusLabel->setObjectName(QStringLiteral("welcome-status"));
    statusColumn->addWidget(m_statusLabel, 0, 0);
    column->addWidget(heightFollowing(m_statusBox, QStringLiteral("welcome-status-box"), {}, m_content));
    m_recentBlock = new QWidget(m_content);
    m_recentSlot = new QVBoxLayout(m_recentBlock);
    m_recentSlot->setContentsMargins(0, 0, 0, 0);
    m_recentSlot->setSpacing(10 - 22);  // the glass keeps 22 px of shadow room below and above
    QLabel* label = welcomeLabel(l10n.continueChat(), theme.fontFor(theme.text.labelLarge), sea.muted, m_recentBlock);
    // The bottom margin of 12 cancels the spacing of 10 - 22 = -12, so the first card's box begins
    // right below the text and the glass's own room forms the gap.
    label->setContentsMargins(4, 0, 0, 12);
    // The heading is item 0 of its slot, and so is the one in the chips block. The rebuilds in
    // setInputs empty the slot down to one item, so the heading has to stay first.
    m_recentSlot->addWidget(label);
    column->addWidget(heightFollowing(m_recentBlock, QStringLiteral("welcome-recent"), l10n.continueChat(), m_content));
    // Takes up the spare height that resizeEvent creates, which pushes the prompts to the bottom.
    column->addStretch(1);
    column->addSpacing(20);
    m_chipsBlock = new QWidget(m_content);
    m_chipsSlot = new QVBoxLayout(m_chipsBlock);
    m_chipsSlot->setContentsMargins(0, 0, 0, 0);
    m_chipsSlot->setSpacing(10);
    QLabel* shared = welcomeLabel(l10n.sharedPrompts(), theme.fontFor(theme.text.labelLarge), sea.muted, m_chipsBlock);
    shared->setContentsMargins(4, 0, 0, 0);
    m_chipsSlot->addWidget(shared);
    column->addWidget(heightFollowing(m_chipsBlock, QStringLiteral("welcome-chips"), l10n.sharedPrompts(), m_content));
}

// Reads m_prompts, so setInputs must store the new list first. The row starts without a parent and
// gets one when it is added to the slot. With no prompts it holds just the chip that opens the
// full list.
QWidget* Welcome::chipRow(const QString& allLabel) {
    auto* row = new QWidget;
    row->setObjectName(QStringLiteral("welcome-prompts"));
    row->setAccessibleName(L10nContext::l10n(this).sharedPrompts());
    auto* flow = new FlowLayout(row, {.gap = 8, .lineGap = 8});
    m_chips.clear();
    const int shown = qMin<int>(kPromptChips, static_cast<int>(m_prompts.size()));
    for (int i = 0; i < shown; ++i) {
        // Copied into the tap action, so a chip keeps starting the prompt it shows when m_prompts
        // is replaced later.
        const SharedPrompt prompt = m_prompts.at(i);
        auto* chip = new PromptChip(
            AppIcon::bolt, prompt.name,
            [this, prompt] {
                if (m_actions.start) m_actions.start(prompt);
            },
            row);
        chip->setObjectName(QStringLiteral("prompt-chip-%1").arg(i));
        m_chips << chip;
        flow->addWidget(new PressScale(chip, row));
    }
    auto* all = new PromptChip(
        AppIcon::people, allLabel,
        [this] {
            if (m_actions.openPrompts) m_actions.openPrompts();
        },
        row);
    all->setObjectName(QStringLiteral("shared-prompts"));
    m_chips << all;
    flow->addWidget(new PressScale(all, row));
    return row;
}

void Welcome::setStatus(const QString& text) {
    m_status = text;
    const QString old = m_statusLabel->text();
    // An unchanged text leaves a running fade alone, so frequent setInputs calls do not restart
    // it.
    if (old == text) return;
    // A fade still running ends at once: stop() does not finish it, so its leaving text goes here.
    if (m_statusFadeAnimation) m_statusFadeAnimation->stop();
    // The pointer clears itself once the label is deleted, so this runs when a fade was cut short
    // or its label still awaits deletion. Removing the effect also deletes it and returns the
    // status label to full opacity.
    if (m_statusLeaving) {
        m_statusLeaving->hide();
        m_statusLeaving->deleteLater();
        m_statusLabel->setGraphicsEffect(nullptr);
    }
    m_statusLabel->setText(text);
    m_statusLabel->setAccessibleName(text);
    if (m_statusBox) m_statusBox->parentWidget()->setAccessibleName(text);  // the holder that sizes the line
    // The first text, a hidden page and reduced motion all get the new text at once, without a
    // fade.
    if (!old.isEmpty() && isVisible() && !Motion::reduced(this)) {
        // The old text fades out where it stood while the new one fades in, over 200 ms.
        QWidget* box = m_statusLabel->parentWidget();
        QLabel* leaving =
            welcomeLabel(old, m_statusLabel->font(), m_statusLabel->palette().color(QPalette::WindowText), box);
        leaving->setObjectName(QStringLiteral("welcome-status-leaving"));
        leaving->setAlignment(Qt::AlignTop | Qt::AlignLeft);
        // Sharing cell 0,0 lays the two labels over each other. The cast requires the label's
        // parent to have a QGridLayout, which both build methods give it.
        static_cast<QGridLayout*>(box->layout())->addWidget(leaving, 0, 0);
        leaving->show();
        auto* out = new QGraphicsOpacityEffect(leaving);
        leaving->setGraphicsEffect(out);
        auto* in = new QGraphicsOpacityEffect(m_statusLabel);
        // Transparent before it is attached, so the new text does not flash at full strength
        // before the first step.
        in->setOpacity(0);
        m_statusLabel->setGraphicsEffect(in);
        auto* fade = new QVariantAnimation(this);
        fade->setStartValue(0.0);
        fade->setEndValue(1.0);
        fade->setDuration(200);
        // The labels own the effects. Using the leaving label as context ends this connection when
        // that label is deleted. The opacities add up to 1: after 50 of 200 ms the old text is at
        // 0.75 and the new at 0.25.
        connect(fade, &QVariantAnimation::valueChanged, leaving, [out, in](const QVariant& value) {
            out->setOpacity(1 - value.toDouble());
            in->setOpacity(value.toDouble());
        });
        connect(fade, &QVariantAnimation::finished, this, [this, leaving] {
            leaving->hide();
            leaving->deleteLater();
            m_statusLabel->setGraphicsEffect(nullptr);
        });
        m_statusFadeAnimation = fade;
        m_statusLeaving = leaving;
        // The animation deletes itself on stopping, whether finished or cut short, and the
        // QPointer in m_statusFadeAnimation then becomes null.
        fade->start(QAbstractAnimation::DeleteWhenStopped);
    }
    // The entrance wrapper goes by the size hint, so it must be told that the new text may need
    // another height.
    if (m_statusFade) m_statusFade->updateGeometry();
}

// May be called as often as the state changes. Widgets are rebuilt when their key differs, so
// unchanged cards and chips keep their focus and pressed state. Both keys start as a value that no
// built key can equal, so the first call fills the slots and sets their visibility even for an
// empty state.
void Welcome::setInputs(const DeviceState& state, bool drawingShown, const QDateTime& now) {
    const AppLocalizations& l10n = L10nContext::l10n(this);
    m_connected = state.status == LinkStatus::connected;
    m_promptsLoaded = state.promptsLoaded;
    const std::vector<Conversation> recent =
        m_touch && !drawingShown ? recentConversations(state) : std::vector<Conversation>{};
    setStatus(welcomeStatus(l10n, state, drawingShown));
    // The line is hidden when the host is connected, nothing is being drawn and there are recent
    // cards to show; offline it remains visible.
    if (m_statusBox) m_statusBox->setVisible(!(m_connected && !drawingShown && !recent.empty()));

    if (m_recentSlot) {
        // Holds everything a card displays. The time text is part of it, so a call after midnight
        // replaces a card that showed a time of day with one that shows the date.
        QString recentKey;
        for (const Conversation& conversation : recent) {
            recentKey += conversation.id + QLatin1Char('\t') + conversation.title(l10n.newChat()) + QLatin1Char('\t') +
                         recentSnippet(conversation) + QLatin1Char('\t') +
                         recentTime(conversation.updatedAt().at, now, QLocale(L10nContext::localeTag(this))) +
                         QLatin1Char('\n');
        }
        if (recentKey != m_recentKey) {
            m_recentKey = recentKey;
            while (m_recentSlot->count() > 1) {
                QLayoutItem* item = m_recentSlot->takeAt(m_recentSlot->count() - 1);
                // takeAt hands over the layout item but does not delete its widget, so both need
                // removing. The widget goes through deleteLater because a tap on it may be what
                // led to this rebuild.
                if (item->widget()) item->widget()->deleteLater();
                delete item;
            }
            m_cards.clear();
            for (const Conversation& conversation : recent) {
                auto* card = new RecentCard(
                    conversation, now,
                    [this, id = conversation.id] {
                        if (m_actions.select) m_actions.select(id);
                    },
                    m_recentBlock);
                m_cards << card;
                m_recentSlot->addWidget(new PressScale(card, m_recentBlock));
            }
            // Being empty or not is visible in the key, so the visibility needs no update outside
            // this branch.
            m_recentBlock->setVisible(!recent.empty());
        }
    }
    // The leading sign makes a switch to or from drawing change the key even with the same
    // prompts, because the visibility of the chips is set in this branch as well.
    QString chipsKey = drawingShown ? QStringLiteral("-") : QStringLiteral("+");
    for (int i = 0; i < qMin<int>(kPromptChips, static_cast<int>(state.prompts.size())); ++i)
        chipsKey += QLatin1Char('\n') + state.prompts.at(i).id + QLatin1Char('\t') + state.prompts.at(i).name;
    if (chipsKey != m_chipsKey) {
        m_chipsKey = chipsKey;
        m_prompts = state.prompts;
        const QString allLabel = m_touch ? l10n.promptsAll() : l10n.sharedPrompts();
        // The touch slot keeps its heading; the desktop slot has none and is emptied completely.
        while (m_chipsSlot->count() > (m_touch ? 1 : 0)) {
            QLayoutItem* item = m_chipsSlot->takeAt(m_chipsSlot->count() - 1);
            if (item->widget()) item->widget()->deleteLater();
            delete item;
        }
        m_chipsSlot->addWidget(chipRow(allLabel));
        m_chipsBlock->updateGeometry();
        if (m_chipsFade) m_chipsFade->updateGeometry();
        m_chipsBlock->setVisible(!drawingShown);
        // On the desktop the wrapper is what stands in the page's column, so it is hidden along
        // with the block inside it.
        if (m_chipsFade) m_chipsFade->setVisible(!drawingShown);
    }

    // Cards and chips may be made in either order; Tab follows the page from top to bottom.
    QList<QAbstractButton*> stops;
    // Widgets already deleted read as null here and are skipped.
    for (const QPointer<QAbstractButton>& stop : m_cards + m_chips) {
        if (stop) stops << stop;
    }
    // setTabOrder links one pair at a time, so the pairs must run from first to last to form a
    // chain. Two cards and five chips make seven stops and six links.
    for (qsizetype i = 1; i < stops.size(); ++i) QWidget::setTabOrder(stops[i - 1], stops[i]);
}

void Welcome::showEvent(QShowEvent* event) {
    QScrollArea::showEvent(event);
    if (m_startScheduled) return;
    m_startScheduled = true;
    // After the first frame, once: the prompts are asked for when the host is there to answer.
    QTimer::singleShot(0, this, [this] {
        // The flags are read when the timer fires, not when the page is shown, so a setInputs call
        // made in between still counts.
        if (m_connected && !m_promptsLoaded && m_actions.loadPrompts) m_actions.loadPrompts();
    });
}

void Welcome::resizeEvent(QResizeEvent* event) {
    QScrollArea::resizeEvent(event);
    // The touch look pushes the prompts to the bottom of the visible area.
    if (m_touch) m_content->setMinimumHeight(qMax(0, viewport()->height() - 28));
}

}  // namespace vorblen
