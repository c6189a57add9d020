#include "app/features/device/user_bubble.h"

#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/features/device/answer_view.h"
#include "app/l10n/app_localizations.h"
#include "app/store/platform_security.h"
#include "app/ui/app_style.h"
#include "app/ui/app_theme.h"
#include "app/ui/toast.h"

namespace vorblen {

namespace {

// The text bubble: corners of 18 but 6 at the bottom end one, on the container surface.
class BubbleText : public QLabel {
public:
    BubbleText(const QString& text, QWidget* parent) : QLabel(text, parent) {
        setTextFormat(Qt::PlainText);  // the user's own text, never markup
        setWordWrap(true);
        setTextInteractionFlags(Qt::TextSelectableByMouse);
        setContentsMargins(14, 10, 14, 10);
        setObjectName(QStringLiteral("user-text"));
        setAccessibleName(text.left(300));
        setContextMenuPolicy(Qt::NoContextMenu);  // the bubble's own menu
    }

    // As wide as its longest line up to 640, so that the end alignment does not squeeze it; the
    // layout narrows it to the column and the label wraps.
    QSize sizeHint() const override {
        int widest = 0;
        const QFontMetrics metrics(font());
        for (const QString& line : text().split(QLatin1Char('\n')))
            widest = qMax(widest, metrics.horizontalAdvance(line));
        const QMargins m = contentsMargins();
        const int width = qMin(640, widest + m.left() + m.right() + 2);
        return {width, heightForWidth(width)};
    }
    QSize minimumSizeHint() const override { return {48, QLabel::minimumSizeHint().height()}; }

protected:
    void paintEvent(QPaintEvent* event) override {
        const AppTheme& theme = appThemeOf(this);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF box = QRectF(rect());
        const double r = 18, small = 6;
        QPainterPath path;
        path.moveTo(box.left() + r, box.top());
        path.lineTo(box.right() - r, box.top());
        path.quadTo(box.topRight(), QPointF(box.right(), box.top() + r));
        path.lineTo(box.right(), box.bottom() - small);
        path.quadTo(box.bottomRight(), QPointF(box.right() - small, box.bottom()));
        path.lineTo(box.left() + r, box.bottom());
        path.quadTo(box.bottomLeft(), QPointF(box.left(), box.bottom() - r));
        path.lineTo(box.left(), box.top() + r);
        path.quadTo(box.topLeft(), QPointF(box.left() + r, box.top()));
        painter.fillPath(path, theme.scheme.surfaceContainerHigh);
        painter.end();
        QLabel::paintEvent(event);
    }
};

}  // namespace

UserBubble::UserBubble(const ChatMessage& message, bool editable, std::function<void(QString)> onEdit, QWidget* parent)
    : QWidget(parent), m_message(message), m_editable(editable), m_onEdit(std::move(onEdit)) {
    setObjectName(QStringLiteral("user-bubble"));
    setAccessibleName(message.text.left(300));
    m_column = new QVBoxLayout(this);
    m_column->setContentsMargins(48, 12, 0, 0);
    m_column->setSpacing(4);
    renderView();
}

void UserBubble::renderView() {
    const AppTheme& theme = appThemeOf(this);
    m_view = new QWidget(this);
    m_view->setObjectName(QStringLiteral("user-bubble-view"));
    m_view->setAccessibleName(m_message.text.left(300));
    auto* column = new QVBoxLayout(m_view);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    if (!m_message.text.isEmpty()) {
        auto* text = new BubbleText(m_message.text, m_view);
        text->setFont(theme.fontFor(theme.text.bodyLarge));
        column->addWidget(text, 0, Qt::AlignRight);
    }
    if (m_editable) {
        auto* edit = new MiniAction(
            AppIcon::edit, L10nContext::l10n(this).editMessage(), [this] { openEditor(); }, m_view);
        edit->setObjectName(QStringLiteral("edit-user-message"));
        column->addWidget(edit, 0, Qt::AlignRight);
    }
    m_column->addWidget(m_view);
}

void UserBubble::openEditor() {
    if (m_editor) return;
    const AppTheme& theme = appThemeOf(this);
    const AppLocalizations& l10n = L10nContext::l10n(this);
    m_view->hide();
    m_column->setContentsMargins(24, 12, 0, 0);
    auto* box = new QFrame(this);
    box->setObjectName(QStringLiteral("user-editor"));
    box->setAccessibleName(l10n.editMessage());
    box->setStyleSheet(
        QStringLiteral("QFrame#user-editor { background: %1; border: 1.2px solid %2; border-radius: 18px; }")
            .arg(theme.scheme.surface.name(), theme.scheme.onSurface.name()));
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(14, 10, 14, 10);
    column->setSpacing(6);
    m_editor = new QPlainTextEdit(m_message.text, box);
    m_editor->setObjectName(QStringLiteral("edit-message"));
    m_editor->setAccessibleName(l10n.editMessage());
    m_editor->setFrameShape(QFrame::NoFrame);
    m_editor->setStyleSheet(QStringLiteral("QPlainTextEdit { background: transparent; border: none; color: %1; }")
                                .arg(theme.scheme.onSurface.name()));
    m_editor->setFont(theme.fontFor(theme.text.bodyLarge));
    const int line = QFontMetrics(m_editor->font()).lineSpacing();
    const int lines = qBound(1, static_cast<int>(m_message.text.count(QLatin1Char('\n'))) + 1, 8);
    m_editor->setFixedHeight(lines * line + 12);
    column->addWidget(m_editor);
    auto* hint = new QLabel(l10n.editMessageHint(), box);
    hint->setObjectName(QStringLiteral("edit-hint"));
    hint->setWordWrap(true);
    hint->setFont(theme.fontFor(theme.text.bodySmall));
    QPalette palette = hint->palette();
    palette.setColor(QPalette::WindowText, theme.colors.muted);
    hint->setPalette(palette);
    column->addWidget(hint);
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    row->addStretch(1);
    auto* cancel = new QPushButton(l10n.cancelButton(), box);
    cancel->setObjectName(QStringLiteral("edit-cancel"));
    cancel->setAccessibleName(cancel->text());
    setButtonKind(cancel, ButtonKind::text);
    connect(cancel, &QPushButton::clicked, this, [this] { closeEditor(); });
    row->addWidget(cancel);
    auto* send = new QPushButton(l10n.sendEdited(), box);
    send->setObjectName(QStringLiteral("edit-send"));
    send->setAccessibleName(send->text());
    setButtonKind(send, ButtonKind::filled);
    connect(send, &QPushButton::clicked, this, [this] { submit(); });
    row->addWidget(send);
    column->addLayout(row);
    m_column->addWidget(box);
    m_editor->setFocus();
    m_editor->moveCursor(QTextCursor::End);
}

void UserBubble::closeEditor() {
    if (!m_editor) return;
    QWidget* box = m_editor->parentWidget();
    m_editor = nullptr;
    box->hide();
    box->deleteLater();
    m_column->setContentsMargins(48, 12, 0, 0);
    m_view->show();
}

void UserBubble::submit() {
    if (!m_editor) return;
    const QString text = m_editor->toPlainText();
    closeEditor();
    if (m_onEdit) m_onEdit(text);
}

void UserBubble::copyText() {
    QPointer<UserBubble> self(this);
    const QString copied = L10nContext::l10n(this).copied();
    QCoro::connect(PrivateClipboard::copy(m_message.text), this, [self, copied] {
        if (self && self->isVisible()) showToast(self, copied);
    });
}

void UserBubble::contextMenuEvent(QContextMenuEvent* event) {
    if (m_editor) return;
    const AppLocalizations& l10n = L10nContext::l10n(this);
    QMenu menu(this);
    menu.setObjectName(QStringLiteral("user-bubble-actions"));
    menu.addAction(l10n.copyButton(), this, [this] { copyText(); });
    if (m_editable) menu.addAction(l10n.editMessage(), this, [this] { openEditor(); });
    menu.exec(event->globalPos());
}

}  // namespace vorblen
