#include "app/features/host/host_widgets.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/ui/app_theme.h"
#include "app/ui/kit_paint.h"

namespace vorblen {

QLabel* styledLabel(QWidget* parent, const QString& text, const TextStyle& style, LabelTone tone) {
    auto* label = new QLabel(text, parent);
    const AppTheme& theme = appThemeOf(parent);
    QColor color = style.color.isValid() ? style.color : theme.onSurface;
    if (tone == LabelTone::muted) color = theme.colors.muted;
    if (tone == LabelTone::warning) color = theme.colors.warning;
    // The colour of error text; colors.danger is the error container behind it.
    if (tone == LabelTone::danger) color = theme.error;
    applyTextStyle(label, theme, style, color);
    label->setTextFormat(Qt::PlainText);
    return label;
}

QPushButton* keyedButton(QWidget* parent, ButtonKind kind, const QString& text, const QString& key, AppIcon icon) {
    auto* button = new QPushButton(text, parent);
    setButtonKind(button, kind);
    if (!key.isEmpty()) button->setObjectName(key);
    button->setAccessibleName(text);
    if (icon != AppIcon::none) {
        const AppTheme& theme = appThemeOf(parent);
        const QColor ink = kind == ButtonKind::filled ? theme.onAccent : theme.colors.accent;
        button->setIcon(QIcon(appIcon(icon, ink, 18, parent ? parent->devicePixelRatioF() : 1.0)));
    }
    return button;
}

QWidget* dividerLine(QWidget* parent) {
    auto* line = new QWidget(parent);
    line->setFixedHeight(1);
    line->setAutoFillBackground(true);
    QPalette palette = line->palette();
    palette.setColor(QPalette::Window, appThemeOf(parent).divider);
    line->setPalette(palette);
    return line;
}

}  // namespace vorblen

namespace vorblen {

WrapLayout::WrapLayout(QWidget* parent, int spacing, int lineSpacing)
    : QLayout(parent), m_spacing(spacing), m_lineSpacing(lineSpacing) {
    setContentsMargins(0, 0, 0, 0);
}

WrapLayout::~WrapLayout() {
    while (QLayoutItem* item = takeAt(0)) delete item;
}

void WrapLayout::addItem(QLayoutItem* item) {
    m_items.append(item);
}

QLayoutItem* WrapLayout::itemAt(int index) const {
    return index >= 0 && index < m_items.size() ? m_items.at(index) : nullptr;
}

QLayoutItem* WrapLayout::takeAt(int index) {
    return index >= 0 && index < m_items.size() ? m_items.takeAt(index) : nullptr;
}

QSize WrapLayout::minimumSize() const {
    QSize size;
    for (const QLayoutItem* item : m_items) size = size.expandedTo(item->minimumSize());
    return size;
}

void WrapLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    arrange(rect, true);
}

int WrapLayout::arrange(const QRect& rect, bool apply) const {
    int x = rect.x();
    int y = rect.y();
    int lineHeight = 0;
    for (QLayoutItem* item : m_items) {
        if (item->isEmpty()) continue;
        const QSize hint = item->sizeHint();
        if (x > rect.x() && x + hint.width() > rect.right() + 1) {
            x = rect.x();
            y += lineHeight + m_lineSpacing;
            lineHeight = 0;
        }
        if (apply) item->setGeometry(QRect(QPoint(x, y), QSize(std::min(hint.width(), rect.width()), hint.height())));
        x += hint.width() + m_spacing;
        lineHeight = std::max(lineHeight, hint.height());
    }
    return y + lineHeight - rect.y();
}

}  // namespace vorblen
