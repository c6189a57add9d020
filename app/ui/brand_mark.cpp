/*
 * Paints the mark from gradients and paths on a fixed 100-unit grid and scales that to the size
 * asked for. BrandMarkPainter does the drawing, and both the widget and the icon builder go
 * through it, so a change to the picture shows in both. The background must be painted before the
 * foreground, which lies over it.
 */
#include "app/ui/brand_mark.h"

#include <QAccessible>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <cmath>

#include "app/ui/kit_paint.h"

namespace vorblen {

namespace {

constexpr double kGrid = 100;
constexpr double kRadius = 22.5;
constexpr double kSpanFrom = -2;
constexpr double kSpan = 104;

// Deep slate to ink, lit from the upper left.
void paintBackground(QPainter& painter) {
    const QRectF span(kSpanFrom, kSpanFrom, kSpan, kSpan);
    QLinearGradient base(QPointF(0, 0), QPointF(kGrid, kGrid));
    base.setColorAt(0, QColor::fromRgba(0xFF2C3440));
    base.setColorAt(1, QColor::fromRgba(0xFF12161B));
    painter.fillRect(span, base);
    QRadialGradient glow(QPointF(22, 14), 78);
    // Both stops share one colour and differ in alpha alone, so the glow fades out without
    // changing hue.
    glow.setColorAt(0, QColor::fromRgba(0x3D8CC4E6));
    glow.setColorAt(1, QColor::fromRgba(0x008CC4E6));
    painter.fillRect(span, glow);
}

// A host (the ring) with its two links reaching out and down to the devices it serves (the
// dots), over a faint horizon band.
void paintForeground(QPainter& painter) {
    const QRectF span(kSpanFrom, kSpanFrom, kSpan, kSpan);
    // Runs straight down, as both points have the same x; the fill starts at the same height,
    // where the band is still transparent.
    QLinearGradient band(QPointF(0, 58), QPointF(0, 102));
    band.setColorAt(0, QColor::fromRgba(0x00FFFFFF));
    band.setColorAt(1, QColor::fromRgba(0x14FFFFFF));
    painter.fillRect(QRectF(span.left(), 58, span.width(), span.bottom() - 58), band);

    painter.setRenderHint(QPainter::Antialiasing);
    QPen link(QColor::fromRgba(0xFFE9EEF2), 7.5);
    link.setCapStyle(Qt::RoundCap);
    link.setJoinStyle(Qt::RoundJoin);
    painter.setPen(link);
    painter.setBrush(Qt::NoBrush);
    QPainterPath vee;
    vee.moveTo(25, 34);
    // The two halves mirror each other about x = 50: control points 34 and 42 on the left answer
    // 66 and 58 on the right. Move both sides together.
    vee.cubicTo(34, 52, 42, 66, 50, 76);
    vee.cubicTo(58, 66, 66, 52, 75, 34);
    painter.drawPath(vee);

    painter.setPen(Qt::NoPen);
    // Drawn after the links, so the dots cover their round upper ends.
    painter.setBrush(QColor::fromRgba(0xFF8CC4E6));
    painter.drawEllipse(QPointF(25, 30), 7, 7);
    painter.drawEllipse(QPointF(75, 30), 7, 7);
    QPen ring(QColor::fromRgba(0xFFFFFFFF), 5);
    painter.setPen(ring);
    painter.setBrush(QColor::fromRgba(0xFF1A1F26));
    // Last of all, since its filled centre hides the point at (50, 76) where the links meet.
    painter.drawEllipse(QPointF(50, 78), 9.5, 9.5);
}

}  // namespace

void BrandMarkPainter::paint(QPainter& painter, double size) const {
    // Leaves the painter untouched and avoids a scale of zero, which could not be inverted.
    if (size <= 0) return;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // From here one unit is size / 100: at a size of 50 the grid is halved, corners and pens
    // included.
    painter.scale(size / kGrid, size / kGrid);
    QPainterPath tile;
    tile.addRoundedRect(QRectF(0, 0, kGrid, kGrid), kRadius, kRadius);
    // Intersects, so a clip set by the caller still holds.
    painter.setClipPath(tile, Qt::IntersectClip);
    switch (m_layer) {
        case BrandLayer::tile:
            paintBackground(painter);
            paintForeground(painter);
            break;
    }
    painter.restore();
}

BrandMark::BrandMark(double size, QWidget* parent) : QWidget(parent), m_size(size) {
    // A size of 22.5 takes a widget of 23 pixels, while the mark itself is painted at 22.5.
    const int side = static_cast<int>(std::ceil(size));
    setFixedSize(side, side);
    setAccessibleRole(this, QAccessible::Graphic);
}

QSize BrandMark::sizeHint() const {
    const int side = static_cast<int>(std::ceil(m_size));
    return {side, side};
}

void BrandMark::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    BrandMarkPainter().paint(painter, m_size);
}

QIcon brandMarkIcon() {
    QIcon icon;
    // Each size is painted afresh rather than scaled from a bigger picture, which keeps the edges
    // crisp at 16 pixels.
    for (const int side : {16, 20, 24, 32, 40, 48, 64, 128, 256}) {
        QPixmap pixmap(side, side);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        BrandMarkPainter().paint(painter, side);
        // The painter has to let go of the pixmap before the icon takes it.
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

}  // namespace vorblen
