/*
 * Stands in for the frame the window system would draw: the edges resize and show matching
 * cursors. The constructor makes the window a filter on the whole application's events;
 * eventFilter maps each pointer event it handles to edges through resizeEdgesAt, then shows a
 * cursor or starts the system's resize. m_cursorEdges remembers which cursor is on show, so at
 * most one entry on the application's override stack belongs to this window. Closing asks the
 * guard first, and a font change measures every layout again.
 */
#include "runner/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QMouseEvent>
#include <QVBoxLayout>
#include <QWindow>
#include <QWindowStateChangeEvent>

namespace vorblen::runner {

MainWindow::MainWindow() : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint) {
    setObjectName(QStringLiteral("main-window"));
    setWindowTitle(QStringLiteral("Vorblen"));
    setMinimumSize(kMinimumSize);
    setGeometry(QRect(kOrigin, kInitialSize));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // Presses and moves near the edges come from the content's widgets: watch them all.
    qApp->installEventFilter(this);
}

// The override cursor belongs to the application and would outlive the window, so it is taken back
// here. The root goes while this object is still a whole MainWindow, not later as a child of
// QWidget.
MainWindow::~MainWindow() {
    qApp->removeEventFilter(this);
    showResizeCursor({});
    deleteRoot();
}

// The old root is deleted first, so the new one must be a different widget. Adding it to the
// layout makes the window its parent and owner.
void MainWindow::setRoot(QWidget* root) {
    deleteRoot();
    m_root = root;
    layout()->addWidget(root);
}

void MainWindow::deleteRoot() {
    // m_root turns null when its widget dies, whoever deletes it, so a second call deletes
    // nothing.
    delete m_root.data();
}

// The top band is tested first because its corners reach further. At 1280 x 720, (12, 3) is top
// and left, since 3 < 8 and 12 < 16, but (12, 100) is no edge and (1272, 400) is the right one.
Qt::Edges MainWindow::resizeEdgesAt(QPoint position) const {
    Qt::Edges edges;
    if (isMaximized() || isFullScreen()) return edges;
    if (position.y() < kResizeBand) {
        edges |= Qt::TopEdge;
        if (position.x() < kTopCorner) edges |= Qt::LeftEdge;
        if (position.x() >= width() - kTopCorner) edges |= Qt::RightEdge;
        return edges;
    }
    if (position.x() < kResizeBand) edges |= Qt::LeftEdge;
    if (position.x() >= width() - kResizeBand) edges |= Qt::RightEdge;
    if (position.y() >= height() - kResizeBand) edges |= Qt::BottomEdge;
    return edges;
}

void MainWindow::closeEvent(QCloseEvent* event) {
    if (m_closeGuard && !m_closeGuard()) {
        event->ignore();
        return;
    }
    event->accept();
    Q_EMIT closed();
}

void MainWindow::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange) {
        Q_EMIT windowStateChanged(static_cast<QWindowStateChangeEvent*>(event)->oldState());
    }
}

bool MainWindow::event(QEvent* event) {
    const bool handled = QWidget::event(event);  // hands the new font down first
    if (event->type() == QEvent::ApplicationFontChange) {
        // Text sizes changed under every widget: measure them again now, not at the next resize,
        // each layout after its parent's (the order findChildren gives).
        QList<QLayout*> layouts{layout()};
        const auto widgets = findChildren<QWidget*>();
        for (QWidget* widget : widgets) {
            widget->updateGeometry();
            if (widget->layout()) layouts.append(widget->layout());
        }
        for (QLayout* each : layouts) {
            if (!each) continue;
            // Drops the cached size hints; without this, activate could lay out with the old text
            // sizes.
            each->invalidate();
            each->activate();
        }
        update();
    }
    return handled;
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    if (type != QEvent::MouseMove && type != QEvent::MouseButtonPress && type != QEvent::Leave) return false;
    auto* widget = qobject_cast<QWidget*>(watched);
    // Other windows of the application pass through here too and are left alone.
    if (!widget || widget->window() != this) return false;
    if (type == QEvent::Leave) {
        // Leaving a child may only mean crossing to its neighbour, so only the window's own leave
        // resets the cursor.
        if (widget == this) showResizeCursor({});
        return false;
    }
    auto* mouse = static_cast<QMouseEvent*>(event);
    const Qt::Edges edges = resizeEdgesAt(mapFromGlobal(mouse->globalPosition().toPoint()));
    if (type == QEvent::MouseMove) {
        // During a drag with the left button the cursor stays as it was.
        if (!(mouse->buttons() & Qt::LeftButton)) showResizeCursor(edges);
        return false;
    }
    if (mouse->button() != Qt::LeftButton || !edges || !windowHandle()) return false;
    windowHandle()->startSystemResize(edges);
    return true;  // the press belongs to the resize, not to the content under it
}

void MainWindow::showResizeCursor(Qt::Edges edges) {
    if (edges == m_cursorEdges) return;
    // Override cursors stack, so the old one is popped before another is pushed.
    if (m_cursorEdges) QApplication::restoreOverrideCursor();
    m_cursorEdges = edges;
    if (!edges) return;
    Qt::CursorShape shape = Qt::SizeVerCursor;
    const bool horizontal = edges & (Qt::LeftEdge | Qt::RightEdge);
    const bool vertical = edges & (Qt::TopEdge | Qt::BottomEdge);
    if (horizontal && vertical) {
        const bool falling =
            ((edges & Qt::TopEdge) && (edges & Qt::LeftEdge)) || ((edges & Qt::BottomEdge) && (edges & Qt::RightEdge));
        shape = falling ? Qt::SizeFDiagCursor : Qt::SizeBDiagCursor;
    } else if (horizontal) {
        shape = Qt::SizeHorCursor;
    }
    QApplication::setOverrideCursor(shape);
}

}  // namespace vorblen::runner
