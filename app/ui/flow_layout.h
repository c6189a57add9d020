// The kit's wrapping row: items in order along lines that wrap when the width runs out, each line
// moved to the start or the end edge; an item wider than a line is narrowed to it. Hidden items
// take no room. Main thread.
#pragma once

#include <QLayout>
#include <QList>

namespace vorblen {

struct FlowLook {
    int gap = 8;      // between the items of a line
    int lineGap = 8;  // between lines
    Qt::AlignmentFlag edge = Qt::AlignLeft;
    // Each item as tall as the tallest of its line (buttons of one height), not its own height.
    bool lineHeight = false;
    // The size asked for: all items on one line, or (false) only the widest, for rows that may
    // wrap at any width.
    bool oneLineHint = true;
};

class FlowLayout : public QLayout {
public:
    FlowLayout(QWidget* parent, FlowLook look);
    ~FlowLayout() override;

    void addItem(QLayoutItem* item) override;
    int count() const override;
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSize() const override;
    void setGeometry(const QRect& rect) override;

private:
    int place(const QRect& rect, bool apply) const;

    QList<QLayoutItem*> m_items;
    FlowLook m_look;
};

}  // namespace vorblen
