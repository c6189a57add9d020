/*
 * Draws a 270-degree arc that a 50 ms timer advances by 30 degrees a tick, one turn in 0.6 s.
 * Show, hide and the motion-change event start or stop that timer, so a hidden spinner costs no
 * repaints.
 */
#include "app/ui/spinner.h"

#include <QAccessible>
#include <QPainter>
#include <QTimer>

#include "app/ui/app_theme.h"
#include "app/ui/kit_paint.h"
#include "app/ui/motion.h"

namespace vorblen {

Spinner::Spinner(QWidget* parent, int size, double stroke)
    : QWidget(parent), m_timer(new QTimer(this)), m_size(size), m_stroke(stroke) {
    setFixedSize(size, size);
    setAccessibleRole(this, QAccessible::Animation);
    m_timer->setInterval(50);
    connect(m_timer, &QTimer::timeout, this, [this] {
        m_angle = (m_angle + 30) % 360;
        update();
    });
}

bool Spinner::isTurning() const {
    return m_timer->isActive();
}

void Spinner::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(appThemeOf(this).colors.accent, m_stroke);
    pen.setCapStyle(Qt::RoundCap);
    painter.setPen(pen);
    // Half the pen's width plus 1 px keeps the stroke inside the widget: a stroke of 2 gives an
    // inset of 2.
    const double inset = m_stroke / 2 + 1;
    // Qt takes sixteenths of a degree, counter-clockwise; the minus makes a growing angle turn
    // clockwise.
    painter.drawArc(QRectF(rect()).adjusted(inset, inset, -inset, -inset), -m_angle * 16, 270 * 16);
}

void Spinner::showEvent(QShowEvent*) {
    follow();
}

void Spinner::hideEvent(QHideEvent*) {
    m_timer->stop();
}

bool Spinner::event(QEvent* event) {
    if (event->type() == Motion::changeEvent()) follow();
    return QWidget::event(event);
}

void Spinner::follow() {
    if (isVisible() && !Motion::statusReduced(this)) {
        m_timer->start();
    } else {
        m_timer->stop();
    }
}

}  // namespace vorblen
