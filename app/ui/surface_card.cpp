/*
 * Paints a rounded card with a thin border behind a vertical layout, and wraps single rows in such
 * a card. Whether SeaStyle::of finds a style decides between glass with a shadow and the plain
 * surface. The constructor asks this of the parent, so the parent's look must be set before the
 * card is made: the margins reserve the room that paintEvent leaves for the shadow.
 */
#include "app/ui/surface_card.h"

#include <QAccessible>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "app/ui/app_theme.h"
#include "app/ui/kit_paint.h"
#include "app/ui/touch_look.h"

namespace vorblen {

SurfaceCard::SurfaceCard(SurfaceCardSpec spec, QWidget* parent) : QWidget(parent), m_spec(std::move(spec)) {
    if (!m_spec.key.isEmpty()) setObjectName(m_spec.key);
    setAccessibleRole(this, QAccessible::Grouping);
    m_body = new QVBoxLayout(this);
    // On glass the card keeps room for its shadow around the glass, as SeaGlass does.
    m_body->setContentsMargins(m_spec.padding + (SeaStyle::of(parent) ? kSeaShadowRoom : QMargins()));
    m_body->setSpacing(0);
}

double SurfaceCard::radius() const {
    return SeaStyle::of(this) ? 20 : 16;
}

void SurfaceCard::paintEvent(QPaintEvent*) {
    const AppTheme& theme = appThemeOf(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const SeaStyle* sea = SeaStyle::of(this);
    const QRectF glass = sea ? QRectF(rect().marginsRemoved(kSeaShadowRoom)) : QRectF(rect());
    if (sea) paintShadow(painter, glass, radius(), sea->glassShadow, QPointF(0, 8), 22);
    // Half a pixel inwards centres the 1 px border on whole pixels and keeps it inside the card.
    const QRectF box = glass.adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath path;
    path.addRoundedRect(box, radius(), radius());
    if (sea) {
        painter.fillPath(path, m_spec.color.value_or(sea->glass));
        painter.setPen(QPen(sea->glassLine, 1));
    } else {
        painter.fillPath(path, m_spec.color.value_or(theme.surface));
        painter.setPen(QPen(theme.colors.line, 1));
    }
    // No brush is set, so this strokes only the outline over the fill.
    painter.drawPath(path);
}

SurfaceCard* cardAround(QWidget* parent, const QString& key, QWidget* row) {
    auto* card = new SurfaceCard({.padding = QMargins(0, 4, 0, 4), .key = key}, parent);
    card->body()->setSpacing(0);
    // Copied once: the row needs its name before this call.
    card->setAccessibleName(row->accessibleName());
    row->setParent(card);
    card->body()->addWidget(row);
    return card;
}

}  // namespace vorblen
