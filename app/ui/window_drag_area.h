// The custom title bar's hold on the window. Main thread.
#pragma once

#include <QPoint>
#include <QWidget>
#include <memory>
#include <optional>

#include "app/core/app_scope.h"
#include "app/core/app_window.h"

namespace vorblen {

// Holds a title bar: a drag that starts on it moves the window, a double click maximises or
// restores it. Presses that a control inside takes never reach it.
class WindowDragArea : public QWidget {
    Q_OBJECT
public:
    WindowDragArea(AppScope& scope, QWidget* child, QWidget* parent = nullptr);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    std::shared_ptr<AppWindow> m_window;
    std::optional<QPoint> m_pressedAt;
    bool m_dragging = false;
};

}  // namespace vorblen
