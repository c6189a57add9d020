// The browser pane of the side pane: its tabs and, for a tab without a page engine, the new-tab
// page. This build has no page engine, so every tab stays on the new-tab page and the pane says
// that the built-in browser cannot open pages here. Main thread.
#pragma once

#include <QWidget>

namespace vorblen {

class AppScope;
class PaneHeader;
class SidePaneController;

class BrowserPane : public QWidget {
    Q_OBJECT
public:
    explicit BrowserPane(AppScope& scope, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void render();

    SidePaneController* m_controller;
    PaneHeader* m_header;
};

}  // namespace vorblen
