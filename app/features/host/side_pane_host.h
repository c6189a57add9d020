// Places the side pane at the right of the pages with a 6-wide divider that drags its width, and
// the toggles for the shell's top bar. The shown width is the stored one kept between 320 and
// the host's width less 420 (never under 320); Ctrl+` toggles the terminal while the focus is
// anywhere inside the host, key repeats included. Code blocks on the pages get a run button while
// the terminal is available and the layout is wide. Main thread.
#pragma once

#include <QWidget>

class QToolButton;

namespace vorblen {

class AppScope;
class BrowserPane;
class CodeRunScope;
class SidePaneController;
class TerminalPane;

class SidePaneHost : public QWidget {
    Q_OBJECT
public:
    static constexpr int kDividerWidth = 6;
    static constexpr int kPagesMinimum = 420;

    SidePaneHost(AppScope& scope, QWidget* pages, QWidget* parent = nullptr);

    void setAllowed(bool allowed);
    // The narrow layout has no side pane: nothing shows and Ctrl+` does nothing.
    void setWide(bool wide);
    // The stored width clamped for a host of that width.
    static int shownWidth(double stored, int hostWidth);
    QWidget* pane() const { return m_pane; }
    TerminalPane* terminalPane() const;

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void render();
    void place();

    AppScope* m_scope;
    SidePaneController* m_controller;
    bool m_terminalAvailable;
    bool m_available;
    bool m_allowed = true;
    bool m_wide = true;
    QWidget* m_pages;
    QWidget* m_divider;
    QWidget* m_pane = nullptr;
    CodeRunScope* m_runScope;
    int m_paneKind = -1;
    double m_dragStartX = 0;
    int m_dragStartWidth = 0;
};

class SidePaneToggles : public QWidget {
    Q_OBJECT
public:
    SidePaneToggles(AppScope& scope, QWidget* parent = nullptr);

private:
    void render();

    SidePaneController* m_controller;
    QToolButton* m_browser = nullptr;
    QToolButton* m_terminal = nullptr;
};

}  // namespace vorblen
