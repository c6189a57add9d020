/*
 * Shows a pull indicator over a scroll area and runs an asynchronous action once it has been
 * pulled far enough. eventFilter follows the viewport's left-button drag and hands the distance to
 * follow, which places the indicator; release then hides it or starts refresh. refresh awaits the
 * action and resets the state afterwards. Meanwhile m_refreshing keeps new pulls out, and
 * paintEvent reads it to choose between the spinning arc and the one that grows with m_pulled.
 */
#include "app/ui/pull_to_refresh.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QVariantAnimation>
#include <algorithm>
#include <cmath>

#include "app/core/async/detach.h"
#include "app/ui/app_theme.h"
#include "app/ui/kit_paint.h"
#include "app/ui/motion.h"

namespace vorblen {
namespace {

constexpr double kStroke = 2.5;
constexpr int kMargin = 6;  // room for the elevation-2 shadow

}  // namespace

PullToRefresh::PullToRefresh(QScrollArea* list, RefreshAction action)
    : QWidget(list), m_list(list), m_action(std::move(action)) {
    setObjectName(QStringLiteral("pull-to-refresh"));
    // The indicator can lie under the pointer during a drag; transparent to the mouse, it lets the
    // moves and the release go on reaching the viewport.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFixedSize(kSize + 2 * kMargin, kSize + 2 * kMargin);
    hide();
    list->viewport()->installEventFilter(this);
}

bool PullToRefresh::eventFilter(QObject* watched, QEvent* event) {
    if (!m_list || watched != m_list->viewport() || m_refreshing) return false;
    switch (event->type()) {
        case QEvent::MouseButtonPress: {
            auto* press = static_cast<QMouseEvent*>(event);
            const QScrollBar* bar = m_list->verticalScrollBar();
            // Only at the list's top edge; further down a drag is the list's own.
            m_pulling = press->button() == Qt::LeftButton && bar->value() == bar->minimum();
            m_startY = press->position().toPoint().y();
            m_pulled = 0;
            return false;
        }
        case QEvent::MouseMove:
            if (m_pulling) follow(static_cast<QMouseEvent*>(event)->position().toPoint().y() - m_startY);
            return false;
        case QEvent::MouseButtonRelease:
            if (m_pulling) release();
            return false;
        default:
            return false;
    }
}

void PullToRefresh::follow(int pulled) {
    m_pulled = std::max(0, pulled);
    if (m_pulled == 0) {
        hide();
        return;
    }
    // The indicator trails the pointer at half its travel, up to its resting place and a little past.
    const int travel = std::min(m_pulled / 2, 2 * kDisplacement);
    // The widget slides in from wholly above the edge: a pull of 60 gives travel 30 and y = 30 -
    // 48 = -18 from the viewport's top; from a pull of 160 on it stays at 32.
    move((m_list->viewport()->width() - width()) / 2, travel - height() + m_list->viewport()->y());
    show();
    raise();
    update();
}

void PullToRefresh::release() {
    m_pulling = false;
    if (m_pulled < 2 * kDisplacement) {
        m_pulled = 0;
        hide();
        return;
    }
    detach(refresh(), QStringLiteral("pull to refresh"));
}

QCoro::Task<> PullToRefresh::refresh() {
    // The widget can be destroyed while the action is awaited, so members are touched after that
    // only if self still holds.
    QPointer<PullToRefresh> self = this;
    m_refreshing = true;
    // 40 - 48 / 2 = 16, which puts the indicator's centre 40 px below the viewport's top.
    move((m_list->viewport()->width() - width()) / 2, kDisplacement - height() / 2 + m_list->viewport()->y());
    show();
    if (!Motion::reduced(this)) {
        m_spin = new QVariantAnimation(this);
        m_spin->setStartValue(0.0);
        m_spin->setEndValue(1.0);
        m_spin->setDuration(1000);
        m_spin->setLoopCount(-1);
        connect(m_spin, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
            m_turn = value.toDouble();
            update();
        });
        m_spin->start();
    }
    update();
    // Kept until the state is reset: an exception leaving here at once would keep m_refreshing set
    // and block later pulls.
    std::exception_ptr failure;
    try {
        if (m_action) co_await m_action();
    } catch (...) {
        failure = std::current_exception();
    }
    if (self) {
        m_refreshing = false;
        m_pulled = 0;
        if (m_spin) {
            m_spin->stop();
            m_spin->deleteLater();
            m_spin = nullptr;
        }
        hide();
    }
    if (failure) std::rethrow_exception(failure);  // to detach's sink, as any failed action
}

void PullToRefresh::paintEvent(QPaintEvent*) {
    const AppTheme& theme = appThemeOf(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF disc(kMargin, kMargin, kSize, kSize);
    paintShadow(painter, disc, kSize / 2.0, withOpacity(Qt::black, 0.2), QPointF(0, 1), 4);
    QPainterPath circle;
    circle.addEllipse(disc);
    painter.fillPath(circle, theme.surface);
    painter.setPen(QPen(theme.colors.accent, kStroke, Qt::SolidLine, Qt::RoundCap));
    const QRectF ring = disc.adjusted(9, 9, -9, -9);
    if (m_refreshing) {
        // QPainter counts in sixteenths of a degree, counter-clockwise when positive, so the minus
        // makes the 270-degree arc turn clockwise.
        painter.drawArc(ring, static_cast<int>(-m_turn * 360 * 16), 270 * 16);
    } else {
        // The arc closes as the pull nears the point where letting go refreshes.
        const double progress = std::clamp(m_pulled / (2.0 * kDisplacement), 0.0, 1.0);
        // Clockwise from twelve o'clock: a pull of 40 px gives progress 0.5 and a sweep of 150
        // degrees.
        painter.drawArc(ring, 90 * 16, static_cast<int>(-progress * 300 * 16));
    }
}

}  // namespace vorblen
