// Desktop menus: a small panel at the pointer (showPopoverMenuAt, kept 8 px inside the window) or
// 8 px above the control that opened it (showPopoverMenu; closed with nothing when that control
// goes). It takes the keyboard at once: Up and Down move the active row (wrapping), Enter, Space
// and keypad Enter pick it, Escape closes with nothing; the pointer makes the row under it active
// and a click picks. showAppMenu chooses between a popover and a sheet. Values are QVariants
// (popoverValue converts back). Main thread.
#pragma once

#include <QCoroTask>
#include <QPoint>
#include <QString>
#include <QVariant>
#include <QWidget>
#include <optional>
#include <vector>

#include "app/ui/app_icons.h"
#include "app/ui/sheets.h"

namespace vorblen {

struct PopoverItem {
    QVariant value{};
    AppIcon icon = AppIcon::none;
    QString label{};
    std::optional<QString> subtitle{};
    std::optional<QString> trailing{};  // a short text at the right end
    bool checked = false;
    bool destructive = false;
    QString key{};
};

// The menu panel itself (shown by the functions below).
class PopoverPanel : public QWidget {
    Q_OBJECT
public:
    PopoverPanel(std::vector<PopoverItem> items, DialogRoute& route, QWidget* parent);
    // The active row, or -1.
    int activeRow() const { return m_active; }
    void setActiveRow(int row);
    QSize sizeHint() const override;
    QWidget* row(int index) const;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    std::vector<PopoverItem> m_items;
    std::vector<QWidget*> m_rows;
    DialogRoute& m_route;
    int m_active = -1;
};

// At a global position (a secondary click's).
// The title only names the panel for screen readers (it is not shown).
QCoro::Task<std::optional<QVariant>> showPopoverMenuAt(QWidget* context, std::vector<PopoverItem> items, QPoint at,
                                                       QString title = {});
// Above the anchor: the panel's bottom-left corner 8 px above the anchor's top-left.
QCoro::Task<std::optional<QVariant>> showPopoverMenu(QWidget* anchor, std::vector<PopoverItem> items);

// False on every platform this program runs on (no touch build here) unless a test marks it.
bool isTouchPlatform(const QWidget* context);
// Set true on an ancestor, it makes the widgets below it act as on a touch platform (a phone
// build's layout where this build has none).
inline constexpr char kTouchPlatformProperty[] = "touchPlatform";

// A sheet when on a touch platform or without a position; else a popover at the position, each
// action as an item (selected becomes checked; subtitle, radio and title are not shown).
QCoro::Task<std::optional<QVariant>> showAppMenu(QWidget* context, std::optional<QPoint> at,
                                                 std::vector<SheetAction> actions, QString title = {});

template <typename T>
QCoro::Task<std::optional<T>> showAppMenuOf(QWidget* context, std::optional<QPoint> at,
                                            std::vector<SheetAction> actions, QString title = {}) {
    const std::optional<QVariant> value = co_await showAppMenu(context, at, std::move(actions), std::move(title));
    co_return sheetValue<T>(value);
}

}  // namespace vorblen
