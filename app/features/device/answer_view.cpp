/*
 * Builds the widget for one reply out of a ChatMessage: the Answer constructor stacks reasoning,
 * markdown and action row from top to bottom, each only when the message has something to put
 * there. Later text arrives through setMessage, which hands it to the markdown made at
 * construction. SeaThoughts keeps the open state, and Answer::paintEvent reads it back to draw the
 * rule beside the open reasoning, on the same surface as the touch card. The touch look follows
 * from the theme's optional sea part, which is tested before each use of its colours.
 */
#include "app/features/device/answer_view.h"

#include <QAccessible>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "app/features/device/chat_markdown.h"
#include "app/l10n/app_localizations.h"
#include "app/store/platform_security.h"
#include "app/ui/app_style.h"
#include "app/ui/app_theme.h"
#include "app/ui/toast.h"

namespace vorblen {

// Fixed notation keeps the decimal even for whole numbers: 7 gives "7.0 tok/s". QString::number
// formats in the C locale, so the decimal sign is a dot in every interface language.
QString replySpeedText(double tokensPerSecond) {
    return QString::number(tokensPerSecond, 'f', 1) + QStringLiteral(" tok/s");
}

MiniAction::MiniAction(AppIcon icon, const QString& tooltip, std::function<void()> onPressed, QWidget* parent)
    : QToolButton(parent), m_icon(icon) {
    setButtonKind(this, ButtonKind::icon);
    setToolTip(tooltip);
    setAccessibleName(tooltip);
    setAutoRaise(true);
    setMinimumSize(34, 34);
    setIconSize(QSize(18, 18));
    setCursor(Qt::PointingHandCursor);
    // An empty std::function converts to false, so the button is disabled and nothing is
    // connected; calling an empty one would throw std::bad_function_call.
    setEnabled(static_cast<bool>(onPressed));
    if (onPressed) connect(this, &QToolButton::clicked, this, [onPressed] { onPressed(); });
    paintIcon();
}

void MiniAction::changeEvent(QEvent* event) {
    QToolButton::changeEvent(event);
    // The icon is drawn in a colour read at that moment, so it would keep the old theme's colour
    // if a palette change did not draw it again.
    if (event->type() == QEvent::PaletteChange) paintIcon();
}

void MiniAction::paintIcon() {
    setIcon(QIcon(appIcon(m_icon, AppThemeContext::appColors(this).muted, 18, devicePixelRatioF())));
}

SeaThoughts::SeaThoughts(const QString& reasoning, bool touch, QWidget* parent) : QWidget(parent), m_touch(touch) {
    setObjectName(QStringLiteral("thoughts-view"));
    const AppTheme& theme = appThemeOf(parent);
    // A touch view under a theme without the sea part falls back to the ordinary muted colour;
    // setOpen makes the same choice for the icon.
    const QColor muted = touch && theme.sea ? theme.sea->muted : theme.colors.muted;
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    m_header = new QToolButton(this);
    m_header->setObjectName(QStringLiteral("thoughts"));
    setButtonKind(m_header, ButtonKind::text);
    m_header->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_header->setText(L10nContext::l10n(parent).thoughts());
    m_header->setAccessibleName(m_header->text());
    setAccessibleName(m_header->text());
    m_header->setCheckable(true);  // announces the expanded state
    m_header->setAutoRaise(true);
    m_header->setIconSize(QSize(18, 18));
    m_header->setMinimumHeight(touch ? 40 : 30);
    m_header->setCursor(Qt::PointingHandCursor);
    QPalette palette = m_header->palette();
    palette.setColor(QPalette::ButtonText, muted);
    m_header->setPalette(palette);
    m_header->setFont(theme.fontFor(theme.text.labelLarge));
    column->addWidget(m_header, 0, Qt::AlignLeft);
    m_text = new QLabel(reasoning, this);
    m_text->setObjectName(QStringLiteral("thoughts-text"));
    // Reasoning is shown character for character. QLabel's default format would guess, and could
    // render text that looks like HTML.
    m_text->setTextFormat(Qt::PlainText);
    m_text->setWordWrap(true);
    m_text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_text->setFont(theme.fontFor(theme.text.bodySmall));
    // Leaves room for the rule that Answer::paintEvent draws 2 px wide: on touch the rule covers 8
    // to 10 and text starts at 18, on desktop it covers 0 to 2 and text starts at 14.
    m_text->setContentsMargins(touch ? 8 + 10 : 12 + 2, 2, 0, 2);
    QPalette textPalette = m_text->palette();
    textPalette.setColor(QPalette::WindowText, theme.colors.muted);
    m_text->setPalette(textPalette);
    m_text->setAccessibleName(reasoning.left(200));
    m_text->hide();
    column->addWidget(m_text);
    // The rule on the left of the open reasoning.
    m_text->installEventFilter(this);
    // A checkable button has already flipped its checked state when clicked arrives. Toggling from
    // m_open and setting the state again in setOpen keeps the two in step.
    connect(m_header, &QToolButton::clicked, this, [this] { setOpen(!m_open); });
    // Gives the header its first icon, which is set nowhere else in the constructor.
    setOpen(false);
}

void SeaThoughts::setOpen(bool open) {
    m_open = open;
    m_header->setChecked(open);
    const AppTheme& theme = appThemeOf(this);
    const QColor muted = m_touch && theme.sea ? theme.sea->muted : theme.colors.muted;
    // Only the touch header shows the state in its icon; the desktop icon is the same open or
    // closed.
    const AppIcon icon = m_touch ? (open ? AppIcon::chevronUp : AppIcon::chevronDown) : AppIcon::thinking;
    m_header->setIcon(QIcon(appIcon(icon, muted, 18, devicePixelRatioF())));
    m_text->setVisible(open);
    QAccessibleEvent changed(m_header, QAccessible::StateChanged);
    QAccessible::updateAccessibility(&changed);
}

Answer::Answer(const ChatMessage& message, std::function<void()> onRegenerate, std::function<void()> onFork,
               bool showActions, QWidget* parent)
    : QWidget(parent), m_message(message) {
    setObjectName(QStringLiteral("answer"));
    const AppTheme& theme = appThemeOf(parent);
    const AppLocalizations& l10n = L10nContext::l10n(parent);
    m_touch = theme.sea.has_value();
    setAccessibleName(message.text.isEmpty() ? l10n.thoughts() : message.text.left(200));
    m_column = new QVBoxLayout(this);
    // On touch, paintEvent ends the card 7 px above the widget's bottom edge, so the bottom margin
    // of 10 leaves 3 px between the content and the card's edge.
    m_column->setContentsMargins(m_touch ? QMargins(16, 14, 16, 10) : QMargins(0, 16, 0, 0));
    m_column->setSpacing(6);
    if (message.reasoning) {
        m_thoughts = new SeaThoughts(*message.reasoning, m_touch, this);
        m_column->addWidget(m_thoughts);
    }
    if (!message.text.isEmpty()) {
        m_markdown = new ChatMarkdown(message.text, this);
        m_column->addWidget(m_markdown);
    }
    // A reply with reasoning alone gets no row, and so no speed label either, even when
    // showActions is true.
    if (showActions && !message.text.isEmpty()) {
        auto* row = new QHBoxLayout;
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(0);
        auto* copy = new MiniAction(
            AppIcon::copy, l10n.copyButton(), [this] { copyText(); }, this);
        copy->setObjectName(QStringLiteral("copy-answer"));
        row->addWidget(copy);
        // A missing callback leaves the button out, where MiniAction by itself would show it
        // disabled.
        if (onRegenerate) {
            auto* regenerate = new MiniAction(AppIcon::refresh, l10n.regenerate(), onRegenerate, this);
            regenerate->setObjectName(QStringLiteral("regenerate"));
            row->addWidget(regenerate);
        }
        if (onFork) {
            auto* fork = new MiniAction(AppIcon::fork, l10n.forkFromHere(), onFork, this);
            fork->setObjectName(QStringLiteral("fork"));
            row->addWidget(fork);
        }
        row->addStretch(1);
        if (message.speed) {
            auto* speed = new QLabel(replySpeedText(*message.speed), this);
            speed->setObjectName(QStringLiteral("reply-speed"));
            speed->setTextFormat(Qt::PlainText);
            QFont font = theme.fontFor(theme.text.labelSmall);
            speed->setFont(font);
            QPalette palette = speed->palette();
            palette.setColor(QPalette::WindowText, theme.colors.muted);
            speed->setPalette(palette);
            row->addWidget(speed);
        }
        m_column->addLayout(row);
    }
}

void Answer::setMessage(const ChatMessage& message) {
    m_message = message;
    if (m_markdown) m_markdown->setText(message.text);
}

void Answer::copyText() {
    // The copy may finish after this widget is gone; the QPointer is null by then and the toast is
    // skipped. The toast's text is fetched beforehand, while the widget certainly exists.
    QPointer<Answer> self(this);
    const QString copied = L10nContext::l10n(this).copied();
    QCoro::connect(PrivateClipboard::copy(m_message.text), this, [self, copied] {
        if (self && self->isVisible()) showToast(self, copied);
    });
}

void Answer::paintEvent(QPaintEvent*) {
    const AppTheme& theme = appThemeOf(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (m_touch && theme.sea) {
        // The touch card: 6 at the top left, 20 elsewhere, an outline and a soft shadow.
        const QRectF box = QRectF(rect()).adjusted(1, 1, -1, -7);
        QPainterPath path;
        const double small = 6, large = 20;
        // Runs clockwise from the end of the small corner. Each quadTo takes the box's corner as
        // its control point, so the curve meets both sides without a kink.
        path.moveTo(box.left() + small, box.top());
        path.lineTo(box.right() - large, box.top());
        path.quadTo(box.topRight(), QPointF(box.right(), box.top() + large));
        path.lineTo(box.right(), box.bottom() - large);
        path.quadTo(box.bottomRight(), QPointF(box.right() - large, box.bottom()));
        path.lineTo(box.left() + large, box.bottom());
        path.quadTo(box.bottomLeft(), QPointF(box.left(), box.bottom() - large));
        path.lineTo(box.left(), box.top() + small);
        path.quadTo(box.topLeft(), QPointF(box.left() + small, box.top()));
        QColor shadow = theme.sea->shadow;
        // Three layers, the farthest first: offsets 6, 4 and 2 px with a quarter, a third and half
        // of the shadow's alpha. The largest offset fits in the 7 px kept free under the box.
        for (int i = 3; i >= 1; --i) {
            QColor layer = shadow;
            layer.setAlphaF(shadow.alphaF() / (i + 1));
            painter.fillPath(path.translated(0, 2.0 * i), layer);
        }
        painter.fillPath(path, theme.sea->card);
        painter.setPen(QPen(theme.sea->outline, 1));
        painter.drawPath(path);
    }
    // The rule beside open reasoning (desktop 2 px at the left of its 12 px indent).
    if (m_thoughts && m_thoughts->isOpen()) {
        // The label is private to SeaThoughts, so it is found by its object name; renaming it
        // there would make the rule vanish without an error.
        const QWidget* text = m_thoughts->findChild<QLabel*>(QStringLiteral("thoughts-text"));
        if (text) {
            const QRect r(text->mapTo(this, QPoint(m_touch ? 8 : 0, 0)), text->size());
            painter.fillRect(QRect(r.left(), r.top(), 2, r.height()), theme.colors.line);
        }
    }
}

}  // namespace vorblen
