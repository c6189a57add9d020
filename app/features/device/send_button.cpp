/*
 * Draws a round send button that shrinks and fades when disabled and grows back when enabled. A
 * change of the enabled state reaches follow through changeEvent; follow moves the drawn scale and
 * opacity to their new targets, and paintEvent reads only those two for size and fading. At most
 * one animation is current at a time.
 */
#include "app/features/device/send_button.h"

#include <QEvent>
#include <QPainter>
#include <QVariantAnimation>

#include "app/ui/app_icons.h"
#include "app/ui/app_theme.h"
#include "app/ui/kit_paint.h"
#include "app/ui/motion.h"

namespace vorblen {

namespace {

// Room for the touch look's shadow around the circle.
constexpr int kShadowRoom = 4;

}  // namespace

SendButton::SendButton(QWidget* parent) : QToolButton(parent) {
    // The touch look adds 4 on each side, 8 in all, for the shadow; the circle itself keeps its
    // diameter.
    const int side = kDiameter + (appThemeOf(parent).sea ? 2 * kShadowRoom : 0);
    setFixedSize(side, side);
    setAutoRaise(true);
    setCursor(Qt::PointingHandCursor);
    // Starts at the resting values, so the first showing is not animated.
    m_scale = isEnabled() ? 1.0 : kDisabledScale;
    m_opacity = isEnabled() ? 1.0 : kDisabledOpacity;
}

void SendButton::changeEvent(QEvent* event) {
    QToolButton::changeEvent(event);
    if (event->type() == QEvent::EnabledChange) follow();
}

void SendButton::follow() {
    const double toScale = isEnabled() ? 1.0 : kDisabledScale;
    const double toOpacity = isEnabled() ? 1.0 : kDisabledOpacity;
    if (m_animation) {
        m_animation->stop();
        m_animation->deleteLater();
        m_animation = nullptr;
    }
    // With no duration, or while hidden, the button takes its end values at once, as there is
    // nothing to animate.
    const std::chrono::milliseconds duration = Motion::of(this, kChange);
    if (duration.count() == 0 || !isVisible()) {
        m_scale = toScale;
        m_opacity = toOpacity;
        update();
        return;
    }
    // From what is drawn now, so that a change back mid-way does not jump.
    const double fromScale = m_scale;
    const double fromOpacity = m_opacity;
    m_animation = new QVariantAnimation(this);
    m_animation->setStartValue(0.0);
    m_animation->setEndValue(1.0);
    m_animation->setDuration(int(duration.count()));
    // The scale is eased and the opacity runs evenly: at half the time the opacity is exactly
    // midway.
    connect(m_animation, &QVariantAnimation::valueChanged, this,
            [this, fromScale, fromOpacity, toScale, toOpacity](const QVariant& value) {
                const double t = value.toDouble();
                m_scale = fromScale + (toScale - fromScale) * Motion::easeOut().valueForProgress(t);
                m_opacity = fromOpacity + (toOpacity - fromOpacity) * t;
                update();
            });
    connect(m_animation, &QVariantAnimation::finished, this, [this] {
        if (!m_animation) return;
        // Deleted later because the animation is still sending this signal.
        m_animation->deleteLater();
        m_animation = nullptr;
    });
    m_animation->start();
}

void SendButton::paintEvent(QPaintEvent*) {
    const AppTheme& theme = appThemeOf(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPointF centre = QRectF(rect()).center();
    painter.setOpacity(m_opacity);
    // With the origin at the centre, scaling shrinks the circle and arrow evenly towards it.
    painter.translate(centre);
    painter.scale(m_scale, m_scale);
    const double radius = kDiameter / 2.0;
    const QRectF circle(-radius, -radius, kDiameter, kDiameter);
    QColor ink = theme.scheme.onPrimary;
    painter.setPen(Qt::NoPen);
    if (const std::optional<SeaStyle>& sea = theme.sea) {
        if (isEnabled()) paintShadow(painter, circle, radius, sea->shadow, QPointF(0, 2), 6);
        painter.setBrush(sea->accentGradient.in(circle));
        ink = sea->onAccent;
    } else {
        painter.setBrush(theme.scheme.primary);
    }
    painter.drawEllipse(circle);
    paintAppIcon(painter, AppIcon::arrowDropUp, QRectF(-12, -12, 24, 24), ink);
    if (hasFocus()) {
        // The focus ring is drawn at full opacity even while the button is faded, but keeps its
        // scale.
        painter.setOpacity(1);
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(theme.focus, 2));
        painter.drawEllipse(circle.adjusted(-1, -1, 1, 1));
    }
}

}  // namespace vorblen
