// The kit's wrapping row: where its items go at a given width, for each look.
#include "app/ui/flow_layout.h"

#include <QWidget>

#include <gtest/gtest.h>

namespace vorblen {
namespace {

// A box of a fixed preferred size.
class Box : public QWidget {
public:
    Box(QSize size, QWidget* parent) : QWidget(parent), m_size(size) {}
    QSize sizeHint() const override { return m_size; }
    // Same as the preferred size, so the layout's minimum is that of the largest box in each
    // direction.
    QSize minimumSizeHint() const override { return m_size; }

private:
    QSize m_size;
};

struct Placed {
    QList<QRect> boxes;
    int height = 0;
    QSize hint;
};

// Runs one layout pass by hand on a parent that is never shown: measure, then place at the
// measured height. The results are copied out because the parent deletes the boxes on return. The
// last parameter is the index of a box to hide, or -1 for none.
Placed lay(FlowLook look, const QList<QSize>& sizes, int width, int hidden = -1) {
    QWidget parent;
    auto* flow = new FlowLayout(&parent, look);
    QList<QWidget*> boxes;
    for (const QSize& size : sizes) {
        boxes << new Box(size, &parent);
        flow->addWidget(boxes.back());
    }
    if (hidden >= 0) boxes[hidden]->hide();
    Placed placed;
    placed.height = flow->heightForWidth(width);
    placed.hint = flow->sizeHint();
    flow->setGeometry(QRect(0, 0, width, placed.height));
    // isHidden is true only for the box hidden explicitly, while isVisible would be false for all
    // under an unshown parent. A hidden box yields a null rectangle, written {} in the table.
    for (QWidget* box : boxes) placed.boxes << (box->isHidden() ? QRect() : box->geometry());
    return placed;
}

TEST(FlowLayout, PlacesItemsInLinesAtTheirEdge) {
    // Different heights as well as widths, so that the height of a line shows which boxes are on
    // it.
    const QList<QSize> three{{40, 20}, {50, 30}, {60, 20}};
    struct Case {
        const char* name;
        FlowLook look;
        int width;
        int hidden;
        QList<QRect> boxes;
        int height;
        QSize hint;
    };
    // The expected numbers follow from gap 5 and line gap 7. At 100 wide the first two boxes use
    // 40 + 5 + 50 = 95 and the third wraps to y = 30 + 7 = 37. At the right edge the lines start
    // at 100 - 95 = 5 and 100 - 60 = 40. At 45 wide every box has its own line, the last two
    // narrowed to 45, and the height is 20 + 7 + 30 + 7 + 20 = 84. The hint stays 160 there, as it
    // does not depend on the width.
    const Case cases[] = {
        {"all on one line",
         {.gap = 5, .lineGap = 7},
         200,
         -1,
         {{0, 0, 40, 20}, {45, 0, 50, 30}, {100, 0, 60, 20}},
         30,
         {160, 30}},
        {"the third wraps",
         {.gap = 5, .lineGap = 7},
         100,
         -1,
         {{0, 0, 40, 20}, {45, 0, 50, 30}, {0, 37, 60, 20}},
         57,
         {160, 30}},
        {"lines at the end edge",
         {.gap = 5, .lineGap = 7, .edge = Qt::AlignRight},
         100,
         -1,
         {{5, 0, 40, 20}, {50, 0, 50, 30}, {40, 37, 60, 20}},
         57,
         {160, 30}},
        {"each as tall as its line",
         {.gap = 5, .lineGap = 7, .lineHeight = true},
         100,
         -1,
         {{0, 0, 40, 30}, {45, 0, 50, 30}, {0, 37, 60, 20}},
         57,
         {160, 30}},
        {"asks only for the widest",
         {.gap = 5, .lineGap = 7, .oneLineHint = false},
         200,
         -1,
         {{0, 0, 40, 20}, {45, 0, 50, 30}, {100, 0, 60, 20}},
         30,
         {60, 30}},
        {"a hidden item takes no room",
         {.gap = 5, .lineGap = 7},
         110,
         1,
         {{0, 0, 40, 20}, {}, {45, 0, 60, 20}},
         20,
         {105, 20}},
        {"an item wider than the line is narrowed",
         {.gap = 5, .lineGap = 7},
         45,
         -1,
         {{0, 0, 40, 20}, {0, 27, 45, 30}, {0, 64, 45, 20}},
         84,
         {160, 30}},
    };
    for (const Case& c : cases) {
        const Placed placed = lay(c.look, three, c.width, c.hidden);
        EXPECT_EQ(placed.boxes, c.boxes) << c.name;
        EXPECT_EQ(placed.height, c.height) << c.name;
        EXPECT_EQ(placed.hint, c.hint) << c.name;
    }
}

// Without items the gap taken off at the end must cancel the one added, not leave a height of -7.
TEST(FlowLayout, AnEmptyRowTakesNoHeight) {
    const Placed placed = lay({.gap = 5, .lineGap = 7}, {}, 100);
    EXPECT_EQ(placed.height, 0);
    EXPECT_EQ(placed.hint, QSize(0, 0));
}

}  // namespace
}  // namespace vorblen
