/*
 * Tells a click from a drag on the title bar: a left press is remembered, and the window move
 * starts once the pointer has travelled startDragDistance from it.
 */
#include "app/ui/window_drag_area.h"

#include <QApplication>
#include <QMouseEvent>
#include <QVBoxLayout>

#include "app/core/async/detach.h"

namespace vorblen {

WindowDragArea::WindowDragArea(AppScope& scope, QWidget* child, QWidget* parent)
    : QWidget(parent), m_window(scope.shared(appWindowProvider)) {
    setObjectName(QStringLiteral("window-drag-area"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(child);
}

void WindowDragArea::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    m_pressedAt = event->position().toPoint();
    m_dragging = false;
    // Accepting the press makes this widget receive the moves and the release that follow.
    event->accept();
}

void WindowDragArea::mouseMoveEvent(QMouseEvent* event) {
    if (!m_pressedAt || m_dragging || !(event->buttons() & Qt::LeftButton)) return;
    if ((event->position().toPoint() - *m_pressedAt).manhattanLength() < QApplication::startDragDistance()) return;
    // Later moves of the same press return early, so one press starts at most one window drag.
    m_dragging = true;
    detach(m_window->startDrag(), QStringLiteral("window drag"));
}

void WindowDragArea::mouseReleaseEvent(QMouseEvent*) {
    m_pressedAt.reset();
    m_dragging = false;
}

void WindowDragArea::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    // Forgets the press, so moving during the second click does not start a drag.
    m_pressedAt.reset();
    detach(m_window->toggleMaximize(), QStringLiteral("window maximise"));
}

}  // namespace vorblen
