/*
 * Draws a plain-text caption styled from its parent's theme, and styles it again when the parent
 * changes.
 */
#include "app/ui/section_label.h"

#include <QEvent>

#include "app/ui/app_theme.h"
#include "app/ui/kit_paint.h"

namespace vorblen {

SectionLabel::SectionLabel(const QString& text, QMargins padding, QWidget* parent) : QLabel(text, parent) {
    setContentsMargins(padding);
    setTextFormat(Qt::PlainText);
    applyTheme();
}

void SectionLabel::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    // Only a new parent restyles: the font change that applyTheme itself can cause must not lead
    // back here.
    if (event->type() == QEvent::ParentChange) applyTheme();
}

void SectionLabel::applyTheme() {
    const AppTheme& theme = appThemeOf(parentWidget());
    applyTextStyle(this, theme, theme.text.labelMedium.withWeight(600), theme.colors.muted);
}

}  // namespace vorblen
