// The browser pane of the side pane: the tabs, the navigation row with the address field, the
// lines for a missing page engine and for a bad address or a failed load, and the active tab's page
// (or the new-tab page before its first address). The tabs and their engines are the side pane
// controller's; the pane only places an engine's view, and gives it back when it goes. Main thread.
#pragma once

#include <QPointer>
#include <QWidget>
#include <memory>
#include <optional>

class QLabel;
class QLineEdit;
class QToolButton;
class QVBoxLayout;

namespace vorblen {

class AppScope;
class BrowserEngine;
class PaneHeader;
class SidePaneController;
class Spinner;
struct BrowserTab;

// One engine's page view, stretched over the widget. The view floats over nothing here, but it
// still follows the rule that it is hidden while a dialog covers the window, shown again after.
class _BrowserView : public QWidget {
    Q_OBJECT
public:
    _BrowserView(std::shared_ptr<BrowserEngine> engine, QWidget* parent = nullptr);
    ~_BrowserView() override;

    // Whether nothing covers the view's screen (no open dialog over the window).
    bool uncovered() const;
    // The visibility last given to the engine; none before the first.
    std::optional<bool> given() const { return m_given; }
    // Where the keys go in the page: the engine view's focus proxy, else the view; null without one.
    QWidget* keyTarget() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void follow();

    std::weak_ptr<BrowserEngine> m_engine;
    QPointer<QWidget> m_view;  // the engine's; deleted by the engine when its tab closes
    std::optional<bool> m_given;
    bool m_pending = false;
};

class BrowserPane : public QWidget {
    Q_OBJECT
public:
    explicit BrowserPane(AppScope& scope, QWidget* parent = nullptr);

    QLineEdit* address() const { return m_address; }
    _BrowserView* view() const { return m_view; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void render();
    void go();
    void askFocus();
    void placeBody(const std::shared_ptr<BrowserTab>& tab);

    SidePaneController* m_controller;
    PaneHeader* m_header;
    QWidget* m_nav;
    QToolButton* m_back;
    QToolButton* m_forward;
    QToolButton* m_reload;
    QToolButton* m_close;
    Spinner* m_spinner;
    QLineEdit* m_address;
    QWidget* m_runtime;
    QLabel* m_error;
    QWidget* m_divider;
    QVBoxLayout* m_column;
    QWidget* m_newTab = nullptr;
    _BrowserView* m_view = nullptr;
    std::optional<int> m_bodyTab;  // the tab the body was built for
    BrowserEngine* m_bodyEngine = nullptr;
    std::optional<int> m_shownTab;  // the tab whose address the field shows
    QString m_shownAddress;
    bool m_invalid = false;
    bool m_focusAsked = false;
};

}  // namespace vorblen
