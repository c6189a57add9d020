/*
 * Draws soft shadows by blurring a padded rounded rectangle once, caching the image and redrawing
 * it at later calls. The accessibility half keeps its state in dynamic properties on the widget:
 * the setters write them, and the interfaces built by one process-wide factory read them back
 * whenever assistive technology asks. Withholding is a property on a root that is found by walking
 * up the parents, so a change also has to drop the interfaces built under the old answer. Two
 * small helpers set a widget's text style and measure a layout at a width.
 */
#include "app/ui/kit_paint.h"

#include <QAccessibleWidget>
#include <QCache>
#include <QLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QWidget>
#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace vorblen {

namespace {

constexpr char kRoleProperty[] = "vorblenAccessibleRole";
constexpr char kWithheldProperty[] = "vorblenAccessibilityWithheld";

// One box pass along rows (step 1) or columns (step = stride) of a premultiplied ARGB image.
void boxPass(uchar* bits, int length, int lines, int step, int lineStep, int radius, std::vector<int>& line) {
    // Both step and lineStep are byte distances: the row pass gets 4 and the stride, the column
    // pass the same two swapped, so one loop serves both directions.
    if (radius <= 0) return;
    const int window = 2 * radius + 1;
    // The line is copied out first because results are written over the source, while the sliding
    // sum still needs the original pixels behind it. The buffer is the caller's, so passes reuse
    // its allocation.
    line.resize(static_cast<size_t>(length) * 4);
    for (int l = 0; l < lines; ++l) {
        uchar* base = bits + static_cast<ptrdiff_t>(l) * lineStep;
        for (int i = 0; i < length; ++i) {
            for (int c = 0; c < 4; ++c)
                line[static_cast<size_t>(i) * 4 + c] = base[static_cast<ptrdiff_t>(i) * step + c];
        }
        // Only the first window is summed in full; after that each pixel costs one addition and
        // one subtraction per channel, whatever the radius.
        int sum[4] = {0, 0, 0, 0};
        // Edges repeat their outermost pixel, so a blurred grab does not darken at the window's rim.
        for (int k = -radius; k <= radius; ++k) {
            const int i = std::clamp(k, 0, length - 1);
            for (int c = 0; c < 4; ++c) sum[c] += line[static_cast<size_t>(i) * 4 + c];
        }
        for (int i = 0; i < length; ++i) {
            // The division truncates. With radius 1 and values 10, 20, 60 the sums are 40, 90 and
            // 140, giving 13, 30 and 46.
            for (int c = 0; c < 4; ++c)
                base[static_cast<ptrdiff_t>(i) * step + c] = static_cast<uchar>(sum[c] / window);
            const int out = std::clamp(i - radius, 0, length - 1);
            const int in = std::clamp(i + radius + 1, 0, length - 1);
            for (int c = 0; c < 4; ++c)
                sum[c] += line[static_cast<size_t>(in) * 4 + c] - line[static_cast<size_t>(out) * 4 + c];
        }
    }
}

constexpr char kCheckedProperty[] = "vorblenAccessibleChecked";
constexpr char kValueProperty[] = "vorblenAccessibleValue";
constexpr char kActiveProperty[] = "vorblenAccessibleActive";

// A widget's role, and for the kit's own controls their checked state, value and active row.
class RoleAccessible : public QAccessibleWidget {
public:
    RoleAccessible(QWidget* widget, QAccessible::Role role) : QAccessibleWidget(widget, role) {}

    // Read each time: a row's role may change when its spec does.
    QAccessible::Role role() const override {
        // The property is read from the widget, not kept in the interface, so the interface need
        // not be rebuilt for a new role. Without the property, the role given at construction
        // holds.
        const QVariant role = widget()->property(kRoleProperty);
        return role.isValid() ? static_cast<QAccessible::Role>(role.toInt()) : QAccessibleWidget::role();
    }

    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        const QVariant checked = widget()->property(kCheckedProperty);
        // An unset property is an invalid QVariant and leaves the widget not checkable, which
        // differs from one that is checkable but unchecked.
        if (checked.isValid()) {
            state.checkable = true;
            state.checked = checked.toBool();
        }
        // Reported as focused even when keyboard focus sits on another widget, such as the menu
        // panel that owns the row.
        if (widget()->property(kActiveProperty).toBool()) {
            state.focused = true;
            state.active = true;
        }
        return state;
    }

    QString text(QAccessible::Text kind) const override {
        if (kind == QAccessible::Value) {
            const QVariant value = widget()->property(kValueProperty);
            if (value.isValid()) return value.toString();
        }
        return QAccessibleWidget::text(kind);
    }
};

// What a withheld widget tells: nothing but that it is there.
class SilentAccessible : public QAccessibleWidget {
public:
    explicit SilentAccessible(QWidget* widget) : QAccessibleWidget(widget, QAccessible::Pane) {}
    int childCount() const override { return 0; }
    QAccessibleInterface* child(int) const override { return nullptr; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QString text(QAccessible::Text) const override { return {}; }
};

QAccessibleInterface* roleFactory(const QString& className, QObject* object) {
    Q_UNUSED(className);
    auto* widget = qobject_cast<QWidget*>(object);
    if (!widget) return nullptr;
    // Withholding is tested before the role, so a kit control inside a withheld tree turns silent
    // too. A null result leaves the object to Qt's other factories.
    if (isAccessibilityWithheld(widget)) return new SilentAccessible(widget);
    const QVariant role = widget->property(kRoleProperty);
    if (!role.isValid()) return nullptr;
    return new RoleAccessible(widget, static_cast<QAccessible::Role>(role.toInt()));
}

}  // namespace

QColor withOpacity(QColor color, double alpha) {
    // Replaces the colour's alpha; it does not multiply the alpha already there.
    color.setAlphaF(static_cast<float>(alpha));
    return color;
}

void gaussianBlur(QImage& image, double sigma) {
    if (sigma <= 0.05 || image.isNull()) return;
    if (image.format() != QImage::Format_ARGB32_Premultiplied)
        image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    // Three boxes of this width have the variance of the Gaussian (the usual box-blur estimate).
    const double ideal = std::sqrt(12.0 * sigma * sigma / 3.0 + 1.0);
    // For sigma 10 the ideal width is sqrt(401), about 20.02, so the radius is 9.51 rounded to 10
    // and the window 21 pixels. Below a sigma of about 0.87 the radius is 0 and the passes return
    // without change.
    const int radius = std::max(0, static_cast<int>(std::lround((ideal - 1.0) / 2.0)));
    std::vector<int> line;
    const int w = image.width();
    const int h = image.height();
    const int stride = static_cast<int>(image.bytesPerLine());
    // Non-const bits() detaches a shared image, so other copies keep their pixels. It is taken
    // after the conversion, which may replace the buffer.
    uchar* bits = image.bits();
    for (int pass = 0; pass < 3; ++pass) {
        boxPass(bits, w, h, 4, stride, radius, line);
        boxPass(bits, h, w, stride, 4, radius, line);
    }
}

void paintShadow(QPainter& painter, const QRectF& rect, double radius, const QColor& color, QPointF offset,
                 double blur) {
    if (rect.isEmpty() || color.alpha() == 0) return;
    // The design's blur radius is about 2 sigma; the image keeps 3 sigma of room on every side.
    const double sigma = blur / 2.0;
    // In logical pixels: a blur of 24 gives sigma 12 and a pad of 36 on each side.
    const int pad = static_cast<int>(std::ceil(sigma * 3));
    const qreal dpr = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    // The offset is not part of the key because it only moves the finished image. The pixel ratio
    // is, since it sets the image's real size.
    const QString key = QStringLiteral("%1x%2r%3b%4c%5d%6")
                            .arg(rect.width())
                            .arg(rect.height())
                            .arg(radius)
                            .arg(blur)
                            .arg(color.rgba())
                            .arg(dpr);
    // Each entry has QCache's default cost of 1, so at most 64 shadows are kept and the least
    // recently used go first.
    static QCache<QString, QImage> cache(64);
    QImage* shadow = cache.object(key);
    if (!shadow) {
        const QSize size(static_cast<int>(std::ceil((rect.width() + 2 * pad) * dpr)),
                         static_cast<int>(std::ceil((rect.height() + 2 * pad) * dpr)));
        auto image = std::make_unique<QImage>(size, QImage::Format_ARGB32_Premultiplied);
        image->fill(Qt::transparent);
        {
            QPainter p(image.get());
            p.setRenderHint(QPainter::Antialiasing);
            p.scale(dpr, dpr);
            QPainterPath path;
            path.addRoundedRect(QRectF(pad, pad, rect.width(), rect.height()), radius, radius);
            p.fillPath(path, color);
        }
        gaussianBlur(*image, sigma * dpr);
        // Set only after painting and blurring: QPainter would otherwise apply the ratio itself on
        // top of the explicit scale.
        image->setDevicePixelRatio(dpr);
        shadow = image.get();
        // The cache takes ownership here; the raw pointer stays good for the draw below because a
        // cost of 1 fits the limit.
        cache.insert(key, image.release());
    }
    painter.drawImage(rect.topLeft() + offset - QPointF(pad, pad), *shadow);
}

namespace {

// One factory answers both the kit's roles and withholding, so their order never matters.
void installKitFactory() {
    static const bool installed = [] {
        QAccessible::installFactory(roleFactory);
        return true;
    }();
    Q_UNUSED(installed);
}

}  // namespace

void setAccessibleRole(QWidget* widget, QAccessible::Role role) {
    installKitFactory();
    widget->setProperty(kRoleProperty, static_cast<int>(role));
}

void setAccessibilityWithheld(QWidget* root, bool withheld) {
    installKitFactory();
    // An unset property reads as false, so lifting a withholding that was never set does nothing.
    if (root->property(kWithheldProperty).toBool() == withheld) return;
    // Must precede the loop: the factory reads this property when an interface is next built.
    root->setProperty(kWithheldProperty, withheld);
    QList<QWidget*> widgets = root->findChildren<QWidget*>();
    widgets.prepend(root);
    for (QWidget* widget : widgets) {
        // Built again from the factory when next asked for.
        if (QAccessibleInterface* face = QAccessible::queryAccessibleInterface(widget))
            QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(face));
    }
}

bool isAccessibilityWithheld(const QWidget* widget) {
    // Because the parents are asked each time, a child added later under a withheld root counts as
    // withheld too.
    for (; widget; widget = widget->parentWidget()) {
        if (widget->property(kWithheldProperty).toBool()) return true;
    }
    return false;
}

void setAccessibleChecked(QWidget* widget, bool checked) {
    // An unset property does not equal false, so a first call with false still stores it and makes
    // the widget checkable.
    if (widget->property(kCheckedProperty) == QVariant(checked)) return;
    widget->setProperty(kCheckedProperty, checked);
    QAccessible::State changed;
    // In this event the flag names what changed, not the new value; the reader fetches that from
    // state().
    changed.checked = true;
    QAccessibleStateChangeEvent event(widget, changed);
    QAccessible::updateAccessibility(&event);
}

void setAccessibleValue(QWidget* widget, const QString& value) {
    widget->setProperty(kValueProperty, value);
    QAccessibleValueChangeEvent event(widget, value);
    QAccessible::updateAccessibility(&event);
}

void setAccessibleActive(QWidget* widget, bool active) {
    widget->setProperty(kActiveProperty, active);
    // Losing the active row sends no event; the next row's focus event tells the reader where to
    // go.
    if (!active) return;
    QAccessibleEvent event(widget, QAccessible::Focus);
    QAccessible::updateAccessibility(&event);
}

void announce(QWidget* widget) {
    QAccessibleEvent event(widget, QAccessible::Alert);
    QAccessible::updateAccessibility(&event);
}

}  // namespace vorblen

#include "app/ui/app_theme.h"

namespace vorblen {

void applyTextStyle(QWidget* widget, const AppTheme& theme, const TextStyle& style, const QColor& color) {
    widget->setFont(theme.fontFor(style));
    QPalette palette = widget->palette();
    // The disabled group is left alone, so disabled text keeps its own colour.
    for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
        palette.setColor(group, QPalette::WindowText, color);
        palette.setColor(group, QPalette::Text, color);
    }
    widget->setPalette(palette);
}

int layoutHeightFor(const QLayout* layout, int width) {
    if (!layout) return 0;
    const int height = layout->hasHeightForWidth() ? layout->totalHeightForWidth(width) : -1;
    return height >= 0 ? height : layout->totalSizeHint().height();
}

}  // namespace vorblen
