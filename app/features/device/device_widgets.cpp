/*
 * Builds labels, buttons, dividers and fields whose fonts and colours come from the theme that
 * appThemeOf finds for the given parent. The widgets are made as children of that parent, so Qt
 * frees them with it; placing them in a layout is left to the caller. Colours are read once while
 * building, and nothing here recolours a widget afterwards.
 */
#include "app/features/device/device_widgets.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/ui/app_theme.h"
#include "app/ui/kit_paint.h"

namespace vorblen {

// The ink wins over the style: onSurface is the fallback, a valid colour in the style replaces it,
// and muted or danger replaces both.
QLabel* inkLabel(QWidget* parent, const QString& text, const TextStyle& style, Ink ink) {
    auto* label = new QLabel(text, parent);
    const AppTheme& theme = appThemeOf(parent);
    QColor color = style.color.isValid() ? style.color : theme.onSurface;
    if (ink == Ink::muted) color = theme.colors.muted;
    if (ink == Ink::danger) color = theme.error;
    applyTextStyle(label, theme, style, color);
    // QLabel's default format guesses at rich text; plain text shows a value such as "<b>"
    // literally.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

QLabel* selectableValue(QWidget* parent, const QString& text, const QString& key) {
    const AppTheme& theme = appThemeOf(parent);
    QLabel* value = inkLabel(parent, text, theme.text.bodyMedium);
    value->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // Must follow setTextInteractionFlags, which sets a focus policy of its own for
    // keyboard-selectable text.
    value->setFocusPolicy(Qt::NoFocus);
    if (!key.isEmpty()) value->setObjectName(key);
    return value;
}

QPushButton* pageButton(QWidget* parent, ButtonKind kind, const QString& text, const QString& key, AppIcon icon) {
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

QWidget* thinDivider(QWidget* parent, int indent) {
    auto* box = new QWidget(parent);
    auto* layout = new QHBoxLayout(box);
    layout->setContentsMargins(indent, 0, 0, 0);
    auto* line = new QWidget(box);
    line->setFixedHeight(1);
    // A plain child QWidget does not fill its background by itself, so without this the palette
    // colour would not show.
    line->setAutoFillBackground(true);
    QPalette palette = line->palette();
    palette.setColor(QPalette::Window, appThemeOf(parent).divider);
    line->setPalette(palette);
    layout->addWidget(line);
    return box;
}

LabelledField labelledField(QWidget* parent, const QString& label, const QString& hint, AppIcon icon,
                            const QString& key) {
    const AppTheme& theme = appThemeOf(parent);
    auto* box = new QWidget(parent);
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    QLabel* caption = inkLabel(box, label, theme.text.labelLarge, Ink::muted);
    layout->addWidget(caption);
    auto* field = new QLineEdit(box);
    field->setPlaceholderText(hint);
    field->setAccessibleName(label);
    field->setMinimumHeight(40);
    if (!key.isEmpty()) field->setObjectName(key);
    if (icon != AppIcon::none) {
        field->addAction(QIcon(appIcon(icon, theme.onSurfaceVariant, 18, parent ? parent->devicePixelRatioF() : 1.0)),
                         QLineEdit::LeadingPosition);
    }
    // With a buddy, a plain-text QLabel reads "&" as a shortcut mark, so a literal ampersand in
    // the label must be doubled.
    caption->setBuddy(field);
    layout->addWidget(field);
    return {box, field};
}

SeaSubPage* namedSubPage(SeaSubPageSpec spec, QWidget* parent) {
    // Copied first, because the move below may empty spec.title.
    const QString title = spec.title;
    auto* page = new SeaSubPage(std::move(spec), parent);
    if (page->appBar()) page->appBar()->setAccessibleName(title);
    return page;
}

}  // namespace vorblen
