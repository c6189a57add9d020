// A page's heading (headline small, 4 px at the sides and below) and the look of the entries of
// the host sidebar and the chat drawer. Main thread.
#pragma once

#include <QColor>
#include <QLabel>

namespace vorblen {

struct TextStyle;

class PageHeading : public QLabel {
    Q_OBJECT
public:
    PageHeading(const QString& text, QWidget* parent);
};

// The fill of the selected sidebar entry: onSurface at 0.07.
QColor sidebarSelectedColor(const QWidget* context);
// The label style of sidebar entries: body medium at 14.5 px, line height 1.3.
TextStyle sidebarTextStyle(const QWidget* context);

}  // namespace vorblen
