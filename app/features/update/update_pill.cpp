/*
 * Draws a rounded button from the controller's update state. The controller's change signal leads
 * to render, which turns a state into label, spinning and highlight fields; sizeHint and
 * paintEvent work from those fields, not from the state itself. A language change goes through
 * changeEvent into the same render, so the label is rebuilt from the current state in the new
 * words.
 */
#include "app/features/update/update_pill.h"

#include <QEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>

#include "app/core/async/detach.h"
#include "app/features/update/update_dialog.h"
#include "app/l10n/app_localizations.h"

namespace vorblen {

namespace {

// sizeHint and paintEvent both build on these and repeat the gaps 10 and 6 as literals, so a
// changed gap must change in both.
constexpr int kHeight = 26;
constexpr int kIcon = 14;

// An upward arrow in a circle; filled on a highlighted pill.
void paintUpdateIcon(QPainter& painter, const QRectF& box, const QColor& color, bool filled, const QColor& cutout) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(color, 1.5);
    pen.setCapStyle(Qt::RoundCap);
    painter.setPen(pen);
    painter.setBrush(filled ? QBrush(color) : Qt::NoBrush);
    // The inset of 1 keeps the 1.5 wide stroke, which reaches 0.75 beyond its path, inside the
    // box.
    painter.drawEllipse(box.adjusted(1, 1, -1, -1));
    const QPointF center = box.center();
    // For a box 14 wide r is 3.5: the shaft is 7 long and each head stroke starts 2.8 to the side.
    const qreal r = box.width() / 4;
    QPen arrow(filled ? cutout : color, 1.5);
    arrow.setCapStyle(Qt::RoundCap);
    painter.setPen(arrow);
    painter.drawLine(QPointF(center.x(), center.y() + r), QPointF(center.x(), center.y() - r));
    painter.drawLine(QPointF(center.x() - r * 0.8, center.y() - r * 0.2), QPointF(center.x(), center.y() - r));
    painter.drawLine(QPointF(center.x() + r * 0.8, center.y() - r * 0.2), QPointF(center.x(), center.y() - r));
    painter.restore();
}

// The pill's own turning arc while it checks or downloads.
void paintArc(QPainter& painter, const QRectF& box, const QColor& color, int angle) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(color, 2);
    pen.setCapStyle(Qt::RoundCap);
    painter.setPen(pen);
    // Qt counts arcs in sixteenths of a degree, counterclockwise, so the negated angle turns
    // clockwise as it grows.
    painter.drawArc(box.adjusted(2, 2, -2, -2), -angle * 16, 270 * 16);
    painter.restore();
}

}  // namespace

const AppLocalizations& updateScreenTexts(const QWidget* widget) {
    const AppLocalizations* found = AppLocalizations::of(widget);
    return found ? *found : lookupAppLocalizations(AppLocale(QStringLiteral("en")));
}

int updatePercent(qint64 received, qint64 total) {
    if (total <= 0) return 0;
    // Multiplying first keeps the fraction: 1 of 3 gives 100 / 3 = 33, where dividing first would
    // give 0.
    return static_cast<int>(std::clamp<qint64>(received * 100 / total, 0, 100));
}

UpdatePill::UpdatePill(UpdateController* controller, QWidget* parent)
    : QAbstractButton(parent), m_controller(controller), m_spin(new QTimer(this)) {
    setObjectName(QStringLiteral("update-pill"));
    setToolTip(updateScreenTexts(this).updateTooltip());
    setCursor(Qt::PointingHandCursor);
    m_spin->setInterval(50);
    connect(m_spin, &QTimer::timeout, this, [this] {
        // Twelve ticks of 50 ms make a full turn in 600 ms.
        m_angle = (m_angle + 30) % 360;
        update();
    });
    // A tap opens the dialog, which checks again when there is nothing newer to show.
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (m_controller) detach(openUpdateDialog(this, m_controller), QStringLiteral("update dialog"));
    });
    if (m_controller) {
        connect(m_controller.data(), &NotifierBase::changed, this, [this] {
            if (m_controller) render(m_controller->state());
        });
        // The signal reports later changes only, so the present state is rendered here; without a
        // controller the label stays empty.
        render(m_controller->state());
    }
}

void UpdatePill::changeEvent(QEvent* event) {
    QAbstractButton::changeEvent(event);
    if (event->type() != QEvent::LanguageChange) return;
    // render leaves the tooltip alone, so it is translated separately.
    setToolTip(updateScreenTexts(this).updateTooltip());
    if (m_controller) render(m_controller->state());
}

void UpdatePill::render(const UpdateState& state) {
    const AppLocalizations& texts = updateScreenTexts(this);
    switch (state.stage) {
        case UpdateStage::checking:
            m_label = texts.updateChecking();
            break;
        case UpdateStage::downloading:
            m_label = texts.updateLabel() + QLatin1Char(' ') +
                      QString::number(updatePercent(state.received, state.total)) + QLatin1Char('%');
            break;
        default:
            m_label = texts.updateLabel();
    }
    m_spinning = state.stage == UpdateStage::checking;
    m_highlighted = state.stage == UpdateStage::available || state.stage == UpdateStage::ready;
    if (m_spinning) {
        m_spin->start();
    } else {
        m_spin->stop();
    }
    setAccessibleName(m_label);
    // The label's width changes with its text, 9% to 10% for instance, so the layout must ask for
    // sizeHint again.
    updateGeometry();
    update();
}

QSize UpdatePill::sizeHint() const {
    // Measured in the heavier weight even when the label is drawn in the normal one, so
    // highlighting alone does not change the width.
    QFont bold = font();
    bold.setWeight(QFont::DemiBold);
    const int text = QFontMetrics(bold).horizontalAdvance(m_label);
    return {10 + kIcon + 6 + text + 12, kHeight};
}

void UpdatePill::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor accent = palette().color(QPalette::Highlight);
    // Half of the 1.5 wide outline falls outside its path; this inset keeps it within the widget.
    const QRectF frame = QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75);
    const qreal radius = frame.height() / 2;
    if (m_highlighted) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(underMouse() ? accent.lighter(110) : accent);
    } else {
        painter.setPen(QPen(accent, 1.5));
        painter.setBrush(underMouse() ? QColor(accent.red(), accent.green(), accent.blue(), 24)
                                      : QColor(Qt::transparent));
    }
    painter.drawRoundedRect(frame, radius, radius);

    const QColor ink = m_highlighted ? QColor(Qt::white) : accent;
    const QRectF icon(10, (height() - kIcon) / 2.0, kIcon, kIcon);
    if (m_spinning) {
        paintArc(painter, icon, ink, m_angle);
    } else {
        paintUpdateIcon(painter, icon, ink, m_highlighted, accent);
    }
    QFont label = font();
    if (m_highlighted) label.setWeight(QFont::DemiBold);
    painter.setFont(label);
    painter.setPen(ink);
    // The text starts at 10 + 14 + 6 = 30, as sizeHint reckons.
    painter.drawText(QRectF(icon.right() + 6, 0, width() - icon.right() - 6, height()),
                     Qt::AlignVCenter | Qt::AlignLeft, m_label);
}

}  // namespace vorblen
