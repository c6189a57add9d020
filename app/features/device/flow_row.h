// A layout that lines its items up in order and wraps onto further lines when the width runs out,
// each line moved to the start or the end edge. Main thread.
#pragma once

#include <QLayout>
#include <QList>

namespace vorblen {

class FlowRow : public QLayout {
public:
    FlowRow(QWidget* parent, int gap, int lineGap, Qt::AlignmentFlag edge = Qt::AlignLeft);
    ~FlowRow() override;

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
    int m_gap;
    int m_lineGap;
    Qt::AlignmentFlag m_edge;
};

}  // namespace vorblen
