/*
 * Paints a capsule, its optional icon and its text directly, without child widgets. The size hints
 * and paintEvent rely on the same padding constants and the same textFont(), so a change to one
 * side must be made on the other, or the text is cut although the hint was granted.
 */
#include "app/ui/status_pill.h"

#include <QAccessible>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <cmath>

#include "app/ui/app_theme.h"
#include "app/ui/kit_paint.h"

namespace vorblen {

namespace {

constexpr double kPadX = 12;
constexpr double kPadY = 6;
constexpr double kIcon = 15;
constexpr double kIconGap = 6;

}  // namespace

StatusPill::StatusPill(StatusPillSpec spec, QWidget* parent) : QWidget(parent), m_spec(std::move(spec)) {
    if (!m_spec.key.isEmpty()) setObjectName(m_spec.key);
    setAccessibleRole(this, QAccessible::StaticText);
    setAccessibleName(m_spec.text);
    // Maximum lets a layout squeeze the pill below its hint but not stretch it; the height stays
    // at the hint.
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
}

QColor StatusPill::fillColor() const {
    return m_spec.fill.value_or(appThemeOf(this).colors.tint);
}

QColor StatusPill::textColor() const {
    return m_spec.color.value_or(appThemeOf(this).colors.onTint);
}

QFont StatusPill::textFont() const {
    const AppTheme& theme = appThemeOf(this);
    return theme.fontFor(theme.text.labelMedium);
}

QSize StatusPill::sizeHint() const {
    const QFontMetricsF metrics(textFont());
    const double icon = m_spec.icon == AppIcon::none ? 0 : kIcon + kIconGap;
    const double line = std::max(metrics.height(), m_spec.icon == AppIcon::none ? 0.0 : kIcon);
    // Rounded up so that a fraction of a pixel does not cause an ellipsis: with an icon and a text
    // 40.3 wide, 24 + 21 + 40.3 = 85.3 becomes 86.
    return {static_cast<int>(std::ceil(2 * kPadX + icon + metrics.horizontalAdvance(m_spec.text))),
            static_cast<int>(std::ceil(2 * kPadY + line))};
}

// Counts the padding and the icon but no text: 39 wide with an icon, 24 without.
QSize StatusPill::minimumSizeHint() const {
    const QSize hint = sizeHint();
    return {static_cast<int>(2 * kPadX + (m_spec.icon == AppIcon::none ? 0 : kIcon)), hint.height()};
}

void StatusPill::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath capsule;
    capsule.addRoundedRect(QRectF(rect()), height() / 2.0, height() / 2.0);
    painter.fillPath(capsule, fillColor());
    double x = kPadX;
    if (m_spec.icon != AppIcon::none) {
        paintAppIcon(painter, m_spec.icon, QRectF(x, (height() - kIcon) / 2, kIcon, kIcon), textColor());
        x += kIcon + kIconGap;
    }
    painter.setFont(textFont());
    painter.setPen(textColor());
    const QRectF area(x, 0, width() - x - kPadX, height());
    const QString shown = QFontMetricsF(painter.font()).elidedText(m_spec.text, Qt::ElideRight, area.width());
    painter.drawText(area, Qt::AlignVCenter | Qt::AlignLeft, shown);
}

}  // namespace vorblen
