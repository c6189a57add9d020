// The terminal pane of the side pane: a tab per session (dimmed once its shell ended), the add,
// restart and close buttons, and the active session's screen. TerminalScreen draws a session's
// emulator cell by cell in the terminal colours, fits its columns and rows to its size (the
// emulator passes them to the pty), keeps a mouse selection and a wheel scroll-back, and types
// keys through the emulator's encoding. Changes are gathered and painted at most once a frame,
// only the rows that changed. Main thread.
#pragma once

#include <QBasicTimer>
#include <QColor>
#include <QFont>
#include <QWidget>
#include <array>
#include <memory>
#include <vector>

#include "app/host/terminal/terminal_emulator.h"

class QToolButton;
class QVBoxLayout;

namespace vorblen {

class AppScope;
class PaneHeader;
class SidePaneController;
class TerminalSession;

struct TerminalTheme {
    QColor background, foreground, cursor, selection;
    std::array<QColor, 16> ansi;  // black, red, green, yellow, blue, magenta, cyan, white, then the bright ones
    QColor searchHitBackground, currentSearchHitBackground, searchHitForeground;
};

TerminalTheme terminalTheme(const QColor& background, bool dark);

class TerminalScreen : public QWidget {
    Q_OBJECT
public:
    static constexpr double kTextSize = 13.0;
    static constexpr double kLineHeight = 1.2;

    explicit TerminalScreen(std::shared_ptr<TerminalSession> session, QWidget* parent = nullptr);
    ~TerminalScreen() override;

    const std::shared_ptr<TerminalSession>& session() const { return m_session; }
    // The rows scrolled back from the bottom (0: the live screen).
    int scrollOffset() const { return m_offset; }
    bool hasSelection() const { return m_selecting || m_anchor.row != m_head.row || m_anchor.column != m_head.column; }
    QString selectedText() const;
    void clearSelection();
    // The visible rows' texts, as a screen reader reads them.
    QString visibleText() const;
    // Where a cell of the visible rows is drawn.
    QRectF cellRect(int visibleRow, int column) const;
    // Paints gathered since the last frame; rows repainted in the last one (a test looks).
    int lastRepaintedRows() const { return m_lastRepainted; }
    // Paint events so far, and whether a change waits for its frame (a benchmark looks).
    int paints() const { return m_paints; }
    bool framePending() const { return m_pending || m_frame.isActive(); }

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void timerEvent(QTimerEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void restyle();
    void fit();
    void scheduleFrame();
    void frame();
    void followScroll();
    void secondaryTap();
    TerminalPoint pointAt(QPointF position) const;
    QColor colorOf(const TerminalColor& color, bool foreground) const;
    QRect rowRect(int visibleRow) const;
    size_t rowStamp(int row) const;

    std::shared_ptr<TerminalSession> m_session;
    TerminalTheme m_theme;
    QFont m_font, m_bold;
    double m_cellWidth = 8.0, m_cellHeight = 15.6;
    int m_offset = 0;
    bool m_selecting = false;
    TerminalPoint m_anchor, m_head;  // emulator rows (negative: scroll-back)
    QBasicTimer m_frame;
    bool m_pending = false;
    std::vector<size_t> m_stamps;  // what each visible row showed when last painted
    int m_paintedOffset = 0;
    int m_lastRepainted = 0;
    int m_paints = 0;
    qint64 m_scrolledOff = 0;  // the emulator's count when last looked at
    bool m_focusAsked = false;
};

class TerminalPane : public QWidget {
    Q_OBJECT
public:
    explicit TerminalPane(AppScope& scope, QWidget* parent = nullptr);

    TerminalScreen* screen() const { return m_screen; }
    PaneHeader* header() const { return m_header; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void render();

    SidePaneController* m_controller;
    PaneHeader* m_header;
    QToolButton* m_restart;
    QVBoxLayout* m_column;
    TerminalScreen* m_screen = nullptr;
};

}  // namespace vorblen
