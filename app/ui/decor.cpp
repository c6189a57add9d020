/*
 * Paints three small widgets from stored values: a fill bar, a line chart and concentric rings.
 * The bar and the chart take new values through a setter, which stores them and asks for a repaint
 * only when something differs; paintEvent later scales the stored state to the widget's size.
 * Colours that depend on the theme are looked up from the widget at paint time. The chart's early
 * return and its public answer share one predicate, so they cannot disagree.
 */
#include "app/ui/decor.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>

#include "app/ui/app_theme.h"
#include "app/ui/kit_paint.h"

namespace vorblen {

QString gigabytes(qint64 bytes) {
    return QString::number(static_cast<double>(bytes) / 1073741824.0, 'f', 1);
}

UsageBar::UsageBar(QWidget* parent, double fraction, bool tight) : QWidget(parent) {
    setFixedHeight(5);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setUsage(fraction, tight);
}

void UsageBar::setUsage(double fraction, bool tight) {
    // NaN is replaced first because std::clamp would return it unchanged, and NaN never equals the
    // stored fraction, so the check below would repaint on every call. Comparing after the clamp
    // also means that 1.4 followed by 2.0 counts as no change: both are 1.0.
    const double clamped = std::isnan(fraction) ? 0.0 : std::clamp(fraction, 0.0, 1.0);
    if (clamped == m_fraction && tight == m_tight) return;
    m_fraction = clamped;
    m_tight = tight;
    update();
}

void UsageBar::paintEvent(QPaintEvent*) {
    const AppTheme& theme = appThemeOf(this);
    const bool dark = theme.brightness == Brightness::dark;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(rect()), 3, 3);
    painter.setClipPath(clip);
    painter.fillRect(rect(), QColor::fromRgba(dark ? 0xFF363636 : 0xFFE8E8E5));
    const QRectF filled(0, 0, width() * m_fraction, height());
    if (m_tight) {
        // The gradient spans the whole bar, not the filled part, so a half-full bar ends midway
        // between the two colours.
        QLinearGradient gradient(QPointF(0, 0), QPointF(width(), 0));
        gradient.setColorAt(0, QColor::fromRgba(0xFFF2A93B));
        gradient.setColorAt(1, QColor::fromRgba(0xFFE8590C));
        painter.fillRect(filled, gradient);
    } else {
        painter.fillRect(filled, theme.colors.accent);
    }
}

Sparkline::Sparkline(QWidget* parent, int height) : QWidget(parent), m_height(height) {
    setFixedHeight(height);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void Sparkline::setValues(std::vector<double> values) {
    if (values == m_values) return;
    m_values = std::move(values);
    update();
}

bool Sparkline::drawsSomething() const {
    // The size test must come first: the maximum below needs an element to read, and paintEvent
    // divides by n - 1.
    if (m_values.size() < 2 || width() <= 0) return false;
    return *std::max_element(m_values.begin(), m_values.end()) * 1.15 > 0;
}

void Sparkline::paintEvent(QPaintEvent*) {
    if (!drawsSomething()) return;
    const QColor ink = appThemeOf(this).onSurfaceVariant;
    const double top = *std::max_element(m_values.begin(), m_values.end()) * 1.15;
    const double w = width();
    const double h = height();
    const size_t n = m_values.size();
    QPainterPath line;
    for (size_t i = 0; i < n; ++i) {
        // The peak stays below the upper edge and zero lies 1 px above the lower one. At height 24
        // with a maximum of 10, top is 11.5: the value 10 lands at 23 - 10 / 11.5 * 21, about 4.7,
        // and 0 at 23.
        const QPointF point(static_cast<double>(i) * w / static_cast<double>(n - 1),
                            h - 1 - m_values[i] / top * (h - 3));
        if (i == 0) {
            line.moveTo(point);
        } else {
            line.lineTo(point);
        }
    }
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath area = line;
    area.lineTo(w, h);
    area.lineTo(0, h);
    area.closeSubpath();
    QLinearGradient fade(QPointF(0, 0), QPointF(0, h));
    fade.setColorAt(0, withOpacity(ink, 0.26));
    fade.setColorAt(1, withOpacity(ink, 0));
    painter.fillPath(area, fade);
    QPen pen(ink, 1.6);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    painter.strokePath(line, pen);
    painter.setPen(Qt::NoPen);
    painter.setBrush(ink);
    // The current position of the path is its last point, so the dot marks the newest value.
    painter.drawEllipse(line.currentPosition(), 2.6, 2.6);
}

RipplePattern::RipplePattern(QWidget* parent, int size, int rings) : QWidget(parent), m_rings(rings) {
    setFixedSize(size, size);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void RipplePattern::paintEvent(QPaintEvent*) {
    const bool dark = appThemeOf(this).brightness == Brightness::dark;
    const QColor ring = QColor::fromRgba(dark ? 0xFF3C3C3C : 0xFFD9D9D5);
    // A unit is an eighth of the half side. At size 320 it is 20, so the seventh ring has radius 7
    // * 20 + 6 = 146 and stays inside the half side of 160.
    const double unit = std::min(width(), height()) / 2.0 / 8.0;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(Qt::NoBrush);
    const QPointF centre = QRectF(rect()).center();
    for (int i = 1; i <= m_rings; ++i) {
        painter.setPen(QPen(withOpacity(ring, (1.0 - (i - 1) / 8.0) * 0.38), 1.1));
        const double radius = i * unit + 0.3 * unit;
        painter.drawEllipse(centre, radius, radius);
    }
}

}  // namespace vorblen
