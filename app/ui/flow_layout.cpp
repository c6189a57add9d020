/*
 * Arranges items in wrapping lines. One routine, place, does both the measuring and the moving:
 * heightForWidth runs it without applying, setGeometry runs it with applying, so the height
 * reported and the height used agree for the same width. Nothing is cached, so each call sees the
 * current size hints and hidden items.
 */
#include "app/ui/flow_layout.h"

#include <QWidget>
#include <vector>

namespace vorblen {

FlowLayout::FlowLayout(QWidget* parent, FlowLook look) : QLayout(parent), m_look(look) {
    // Kept at zero because neither place nor the size hints take margins into account.
    setContentsMargins(0, 0, 0, 0);
}

FlowLayout::~FlowLayout() {
    // The layout owns its items, not the widgets inside them; takeAt hands an item over to the
    // caller.
    qDeleteAll(m_items);
}

void FlowLayout::addItem(QLayoutItem* item) {
    m_items.append(item);
}

int FlowLayout::count() const {
    return static_cast<int>(m_items.size());
}

QLayoutItem* FlowLayout::itemAt(int index) const {
    // QList::value gives a null pointer outside the range, which is how Qt's loops over itemAt
    // find the end.
    return m_items.value(index);
}

QLayoutItem* FlowLayout::takeAt(int index) {
    return index >= 0 && index < m_items.size() ? m_items.takeAt(index) : nullptr;
}

int FlowLayout::heightForWidth(int width) const {
    return place(QRect(0, 0, width, 0), false);
}

QSize FlowLayout::sizeHint() const {
    if (!m_look.oneLineHint) return minimumSize();
    int w = 0, h = 0;
    for (QLayoutItem* item : m_items) {
        if (item->isEmpty()) continue;
        w += item->sizeHint().width() + (w ? m_look.gap : 0);
        h = qMax(h, item->sizeHint().height());
    }
    return {w, h};
}

QSize FlowLayout::minimumSize() const {
    QSize size;
    for (QLayoutItem* item : m_items) {
        if (!item->isEmpty()) size = size.expandedTo(item->minimumSize());
    }
    return size;
}

void FlowLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    place(rect, true);
}

// Lines filled in order, each then moved to its edge; an item wider than the line is narrowed.
int FlowLayout::place(const QRect& rect, bool apply) const {
    // Starts with one empty line so that back() is valid; with no items its height of 0 makes the
    // result 0.
    std::vector<std::vector<QLayoutItem*>> lines(1);
    int used = 0;
    for (QLayoutItem* item : m_items) {
        if (item->isEmpty()) continue;
        const int w = qMin(item->sizeHint().width(), rect.width());
        // An empty line accepts any item, so a wide one never leaves a blank line before it. With
        // widths 40, 50, 60, gap 5 and 100 available, two items use 95 and the third would need
        // 160, so it wraps.
        if (!lines.back().empty() && used + m_look.gap + w > rect.width()) {
            lines.emplace_back();
            used = 0;
        }
        used += (lines.back().empty() ? 0 : m_look.gap) + w;
        lines.back().push_back(item);
    }
    int y = rect.y();
    for (const auto& line : lines) {
        int width = 0, height = 0;
        for (QLayoutItem* item : line) {
            width += qMin(item->sizeHint().width(), rect.width()) + (width ? m_look.gap : 0);
            height = qMax(height, item->sizeHint().height());
        }
        // QRect::right() is x + width - 1, hence the + 1.
        int x = m_look.edge == Qt::AlignRight ? rect.right() + 1 - width : rect.x();
        for (QLayoutItem* item : line) {
            const QSize hint(qMin(item->sizeHint().width(), rect.width()),
                             m_look.lineHeight ? height : item->sizeHint().height());
            if (apply) item->setGeometry(QRect(QPoint(qMax(rect.x(), x), y), hint));
            x += hint.width() + m_look.gap;
        }
        y += height + m_look.lineGap;
    }
    // The loop adds a gap after the last line too, which is taken off here: 30 + 7 + 20 + 7 - 7 =
    // 57.
    return y - rect.y() - m_look.lineGap;
}

}  // namespace vorblen
