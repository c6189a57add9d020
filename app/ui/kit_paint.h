// Painting helpers the kit's components share: colours at an alpha, soft shadows and a Gaussian
// blur of an image (Qt has no public one), and the accessible role a plain widget announces.
// Main thread.
#pragma once

#include <QAccessible>
#include <QColor>
#include <QImage>
#include <QPointF>
#include <QRectF>

class QLayout;
class QPainter;
class QWidget;

namespace vorblen {

QColor withOpacity(QColor color, double alpha);

// Blurs the image in place, close to a Gaussian of the sigma (three box passes per direction).
void gaussianBlur(QImage& image, double sigma);

// A shadow of the rounded rectangle: the colour spread by a blur of `blur` logical pixels (the
// design's blur radius) and moved by the offset. Cached per size, radius, blur and colour.
void paintShadow(QPainter& painter, const QRectF& rect, double radius, const QColor& color, QPointF offset,
                 double blur);

// The role a widget announces to assistive technology instead of the generic one of a QWidget.
void setAccessibleRole(QWidget* widget, QAccessible::Role role);

// For a widget with a kit role: its checked state, its value (a combo box's current label), and
// whether it is the active row of a menu (reported as focus).
void setAccessibleChecked(QWidget* widget, bool checked);
void setAccessibleValue(QWidget* widget, const QString& value);
void setAccessibleActive(QWidget* widget, bool active);

// Withholds the widget and everything below it from assistive technology: no name, text or
// children. Interfaces already handed out are dropped, so the change holds at once.
void setAccessibilityWithheld(QWidget* root, bool withheld);
bool isAccessibilityWithheld(const QWidget* widget);

// Tells assistive technology to read the widget out now (toasts, errors).
void announce(QWidget* widget);

}  // namespace vorblen

namespace vorblen {

struct AppTheme;
struct TextStyle;

// Sets the style's font (at the theme's text scale) and the colour as the widget's text colour.
void applyTextStyle(QWidget* widget, const AppTheme& theme, const TextStyle& style, const QColor& color);

// The layout's height at the width, margins included: its height for the width when something in
// it wraps, its hinted height when nothing does (where Qt answers -1).
int layoutHeightFor(const QLayout* layout, int width);

}  // namespace vorblen
