/*
 * Styles page headings and sidebar entries from the theme found through a widget.
 */
#include "app/ui/page_heading.h"

#include "app/ui/app_theme.h"
#include "app/ui/kit_paint.h"

namespace vorblen {

PageHeading::PageHeading(const QString& text, QWidget* parent) : QLabel(text, parent) {
    setContentsMargins(4, 0, 4, 4);
    // A heading with markup characters in it is shown as typed, where automatic detection could
    // read it as rich text.
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    const AppTheme& theme = appThemeOf(parent);
    applyTextStyle(this, theme, theme.text.headlineSmall, theme.onSurface);
}

QColor sidebarSelectedColor(const QWidget* context) {
    return withOpacity(appThemeOf(context).onSurface, 0.07);
}

TextStyle sidebarTextStyle(const QWidget* context) {
    TextStyle style = appThemeOf(context).text.bodyMedium;
    style.size = 14.5;
    style.height = 1.3;
    return style;
}

}  // namespace vorblen
