// The tab bar that the terminal and browser panes share: tabs that scroll sideways when they do
// not fit, the add button after them, and the pane's own actions at the right end. A tab is a
// rounded chip with an icon, its label and a close mark that shows only while the tab is active
// or under the pointer; the mark's slot keeps its width either way. Main thread.
#pragma once

#include <QString>
#include <QWidget>
#include <functional>

#include "app/ui/app_icons.h"

class QHBoxLayout;
class QLabel;
class QToolButton;

namespace vorblen {

class PaneTab : public QWidget {
    Q_OBJECT
public:
    struct Spec {
        QString key;
        QString label;
        AppIcon icon = AppIcon::none;
        bool active = false;
        bool dimmed = false;
        std::function<void()> onSelect;
        std::function<void()> onClose;
    };

    PaneTab(Spec spec, QWidget* parent = nullptr);

    void setSpec(Spec spec);

    bool hovered() const { return m_hovered; }
    const Spec& spec() const { return m_spec; }
    QToolButton* closeMark() const { return m_close; }

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void render();

    Spec m_spec;
    bool m_hovered = false;
    QLabel* m_icon;
    QLabel* m_label;
    QToolButton* m_close;
};

class PaneHeader : public QWidget {
    Q_OBJECT
public:
    static constexpr int kHeight = 44;

    // The name is the pane's, read out for its row of tabs.
    explicit PaneHeader(const QString& name, QWidget* parent = nullptr);

    // Replaces the tabs; the add button and the actions stay.
    void setTabs(const QList<PaneTab::Spec>& tabs);
    void setAdd(const QString& tooltip, std::function<void()> onAdd);
    void addAction(QWidget* action);
    QList<PaneTab*> tabs() const { return m_tabs; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QHBoxLayout* m_row;
    QHBoxLayout* m_actions;
    QToolButton* m_add;
    QList<PaneTab*> m_tabs;
    QList<QWidget*> m_actionWidgets;
    std::function<void()> m_onAdd;
};

// A square icon button of the pane's bars: the icon in the muted colour, named by its tooltip.
QToolButton* paneIconButton(QWidget* parent, AppIcon icon, int iconSize, const QString& tooltip, const QString& key);

}  // namespace vorblen
