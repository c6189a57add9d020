/*
 * Wraps items into lines with one routine, place, which both measures and moves them:
 * heightForWidth runs it without applying, setGeometry applies it, so the promised height matches
 * the result. The layout owns its items from addItem until takeAt hands one back. Empty items,
 * such as those of hidden widgets, take no room and no gap.
 */
#include "app/features/device/flow_row.h"

#include <QWidget>
#include <vector>

namespace vorblen {

FlowRow::FlowRow(QWidget* parent, int gap, int lineGap, Qt::AlignmentFlag edge)
    : QLayout(parent), m_gap(gap), m_lineGap(lineGap), m_edge(edge) {
    setContentsMargins(0, 0, 0, 0);
}

FlowRow::~FlowRow() {
    // Frees only the layout items; the widgets they wrap belong to their parent widget.
    qDeleteAll(m_items);
}

void FlowRow::addItem(QLayoutItem* item) {
    m_items.append(item);
}

int FlowRow::count() const {
    return static_cast<int>(m_items.size());
}

QLayoutItem* FlowRow::itemAt(int index) const {
    // value() gives null past the end, which is how Qt's walks over a layout's items stop.
    return m_items.value(index);
}

QLayoutItem* FlowRow::takeAt(int index) {
    return index >= 0 && index < m_items.size() ? m_items.takeAt(index) : nullptr;
}

int FlowRow::heightForWidth(int width) const {
    return place(QRect(0, 0, width, 0), false);
}

QSize FlowRow::sizeHint() const {
    // The preferred size is everything on one line: widths 40 and 60 with a gap of 8 ask for 108.
    int w = 0, h = 0;
    for (QLayoutItem* item : m_items) {
        if (item->isEmpty()) continue;
        w += item->sizeHint().width() + (w ? m_gap : 0);
        h = qMax(h, item->sizeHint().height());
    }
    return {w, h};
}

QSize FlowRow::minimumSize() const {
    QSize size;
    for (QLayoutItem* item : m_items) size = size.expandedTo(item->minimumSize());
    return size;
}

void FlowRow::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    place(rect, true);
}

// Lines filled in order, each then moved to its edge; an item wider than the line is narrowed.
int FlowRow::place(const QRect& rect, bool apply) const {
    std::vector<std::vector<QLayoutItem*>> lines(1);
    int used = 0;
    for (QLayoutItem* item : m_items) {
        if (item->isEmpty()) continue;
        const int w = qMin(item->sizeHint().width(), rect.width());
        // With width 100 and gap 8, items of 40 and 50 share a line (98) and a following 30 wraps
        // (136). The empty test keeps a full-width item from leaving a blank line before it.
        if (!lines.back().empty() && used + m_gap + w > rect.width()) {
            lines.emplace_back();
            used = 0;
        }
        used += (lines.back().empty() ? 0 : m_gap) + w;
        lines.back().push_back(item);
    }
    int y = rect.y();
    for (const auto& line : lines) {
        int width = 0, height = 0;
        for (QLayoutItem* item : line) {
            width += qMin(item->sizeHint().width(), rect.width()) + (width ? m_gap : 0);
            height = qMax(height, item->sizeHint().height());
        }
        // QRect::right() is x + width - 1, hence the + 1: a 70 wide line in 0..99 starts at 30.
        int x = m_edge == Qt::AlignRight ? rect.right() + 1 - width : rect.x();
        for (QLayoutItem* item : line) {
            const QSize hint(qMin(item->sizeHint().width(), rect.width()), item->sizeHint().height());
            if (apply) item->setGeometry(QRect(QPoint(qMax(rect.x(), x), y), hint));
            x += hint.width() + m_gap;
        }
        y += height + m_lineGap;
    }
    // Takes back the gap added after the last line; with no items the result is 0.
    return y - rect.y() - m_lineGap;
}

}  // namespace vorblen
