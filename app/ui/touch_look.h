// The touch look: pages float on a tinted backdrop with two soft glows, cards are frosted glass,
// round glass buttons replace the app bar, icons sit in round tiles. Every part reads SeaStyle and
// belongs where the theme carries it; SeaSubPage alone draws a plain desktop page otherwise.
// seaOverlayStyle answers the status-bar style a phone would get; nothing applies it here (no
// system status bar on the desktop). Main thread.
#pragma once

#include <QMargins>
#include <QString>
#include <QWidget>
#include <functional>
#include <vector>

#include "app/ui/app_icons.h"
#include "app/ui/pull_to_refresh.h"

class QScrollArea;
class QVBoxLayout;

namespace vorblen {

struct SeaStyle;

// The room a glass card keeps around itself for its shadow (offset (0, 8), blur 22).
inline constexpr QMargins kSeaShadowRoom(11, 3, 11, 19);

enum class SeaOverlayStyle { lightIcons, darkIcons };
SeaOverlayStyle seaOverlayStyle(const QWidget* context);

// The touch background with its mist painted under the child.
class SeaBackdrop : public QWidget {
    Q_OBJECT
public:
    explicit SeaBackdrop(QWidget* parent);
    // The glows drawn at the current size: the first always, the second only above 400 px.
    int glowCount() const;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A frosted glass card (radius 20, or a circle) around its child.
class SeaGlass : public QWidget {
    Q_OBJECT
public:
    enum class Shape { rectangle, circle };
    SeaGlass(QWidget* child, QMargins padding, QWidget* parent, Shape shape = Shape::rectangle, double radius = 20);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Shape m_shape;
    double m_radius;
};

// A 44 px round glass button with an icon of 21 px.
class SeaRoundButton : public QWidget {
    Q_OBJECT
public:
    SeaRoundButton(AppIcon icon, std::function<void()> onTap, const QString& tooltip, QWidget* parent,
                   const QString& key = {});

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    AppIcon m_icon;
    std::function<void()> m_onTap;
};

// An icon in a round tile; on: the accent gradient, off: the tile gradient with a thin outline.
class SeaTile : public QWidget {
    Q_OBJECT
public:
    SeaTile(AppIcon icon, double size, bool on, QWidget* parent);
    double iconSize() const { return 0.54 * m_size; }
    bool isOn() const { return m_on; }
    void setOn(bool on);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    AppIcon m_icon;
    double m_size;
    bool m_on;
};

struct SeaSubPageSpec {
    QString title{};
    std::vector<QWidget*> children{};  // taken by the page
    QWidget* floatingButton = nullptr;
    QWidget* action = nullptr;  // at the trailing end of the title bar
    int topPadding = 10;
    std::function<void()> onBack{};
    RefreshAction onRefresh{};  // none: no pull-to-refresh
};

// A sub-page: an app bar (desktop) or a round back button and the title (touch), over the rows
// in a scrolling list that keeps room for the floating button under its last row.
class SeaSubPage : public QWidget {
    Q_OBJECT
public:
    SeaSubPage(SeaSubPageSpec spec, QWidget* parent);
    bool touchForm() const { return m_touch; }
    QWidget* appBar() const { return m_appBar; }
    // The list's padding around the rows.
    QMargins listPadding() const;
    QScrollArea* list() const { return m_list; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void orderTabs();

    bool m_touch;
    bool m_ordered = false;
    QWidget* m_appBar = nullptr;
    QScrollArea* m_list = nullptr;
    QVBoxLayout* m_rows = nullptr;
    QWidget* m_floating = nullptr;
    SeaBackdrop* m_backdrop = nullptr;
};

}  // namespace vorblen
