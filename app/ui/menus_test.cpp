// Sheets and popovers driven by keys and clicks, offscreen.
#include <QAccessible>
#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QVariantAnimation>

#include <gtest/gtest.h>

#include "app/ui/app_theme.h"
#include "app/ui/motion.h"
#include "app/ui/popover.h"
#include "app/ui/sheets.h"
#include "tests/support/qt_loop.h"

namespace vorblen {
namespace {

using test::runTask;

// Each test gets a fresh 800 by 600 window with motion turned off, so overlays open and close
// without animation unless a test sets the motion scope to false. Overlays are descendants of this
// window and are found by object name, which is how the tests tell whether one is open.
class MenusTest : public ::testing::Test {
public:
    MenusTest() {
        m_window.resize(800, 600);
        setThemeScope(&m_window, Brightness::light);
        setMotionScope(&m_window, true);
        m_window.show();
        m_window.activateWindow();
        // Focus needs an active window, and key() starts at the focus widget.
        test::spinUntil([&] { return m_window.isActiveWindow(); });
    }

    // Delivered as Qt does: to the focus widget, then up its parents while ignored.
    bool key(int code) {
        QWidget* target = QApplication::focusWidget();
        QKeyEvent press(QEvent::KeyPress, code, Qt::NoModifier);
        for (QWidget* widget = target; widget; widget = widget->parentWidget()) {
            press.setAccepted(true);
            QCoreApplication::sendEvent(widget, &press);
            // True only when a widget below the window took the key. A key that reached the window
            // itself, or that nobody accepted, counts as left to others; so does having no focus
            // widget at all.
            if (press.isAccepted()) return widget != &m_window;
        }
        return false;
    }

    void click(QWidget* target) {
        // The events go straight to the target without hit testing, so a widget that is covered or
        // outside the visible area is clicked all the same. In the release the pressed-buttons
        // argument is NoButton because the left button is already up.
        const QPoint at = target->rect().center();
        QMouseEvent press(QEvent::MouseButtonPress, at, target->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                          Qt::NoModifier);
        QCoreApplication::sendEvent(target, &press);
        QMouseEvent release(QEvent::MouseButtonRelease, at, target->mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                            Qt::NoModifier);
        QCoreApplication::sendEvent(target, &release);
    }

    // Null when no popover is open, which the tests use as the check for closed.
    PopoverPanel* panel() const { return m_window.findChild<PopoverPanel*>(QStringLiteral("popover")); }
    QWidget* sheet() const { return m_window.findChild<QWidget*>(QStringLiteral("sheet")); }
    QWidget* barrier() const { return m_window.findChild<QWidget*>(QStringLiteral("dialog-barrier")); }
    template <typename W = QWidget>
    W* find(const QString& name) const {
        return m_window.findChild<W*>(name);
    }

    // Each value equals its row index, so picking row 2 answers QVariant(2). Row 1 is the checked
    // one and row 3 the destructive one.
    static std::vector<PopoverItem> fourItems() {
        std::vector<PopoverItem> items;
        for (int i = 0; i < 4; ++i) {
            PopoverItem item;
            item.value = i;
            item.label = QStringLiteral("Item %1").arg(i);
            item.key = QStringLiteral("item-%1").arg(i);
            items.push_back(item);
        }
        items[1].checked = true;
        items[3].destructive = true;
        return items;
    }

    QWidget m_window;
};

TEST_F(MenusTest, AnAppMenuWithoutAPositionOpensASheet) {
    std::vector<SheetAction> actions = {{.value = QStringLiteral("rename"), .label = QStringLiteral("Rename")},
                                        {.value = QStringLiteral("delete"),
                                         .label = QStringLiteral("Delete"),
                                         .destructive = true,
                                         .key = QStringLiteral("menu-delete")}};
    // The coroutine runs up to its first wait when called, so the sheet already exists on the next
    // line although the task has not been awaited.
    auto picked = showAppMenuOf<QString>(&m_window, std::nullopt, actions, QStringLiteral("Chat"));
    ASSERT_NE(sheet(), nullptr);
    EXPECT_EQ(panel(), nullptr);
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(sheet());
    EXPECT_EQ(face->role(), QAccessible::Dialog);
    EXPECT_EQ(face->text(QAccessible::Name), QStringLiteral("Chat"));
    EXPECT_EQ(QApplication::focusWidget()->accessibleName(), QStringLiteral("Rename"));  // the first row
    // Found by the action's key; the first action has none and is recognised by its label instead.
    click(find(QStringLiteral("menu-delete")));
    EXPECT_EQ(runTask(std::move(picked)), QStringLiteral("delete"));

    auto popover = showAppMenu(&m_window, m_window.mapToGlobal(QPoint(100, 100)), actions);
    ASSERT_NE(panel(), nullptr);
    // The position was passed in global coordinates, while the panel's geometry is relative to its
    // parent, so this also checks the mapping back.
    EXPECT_EQ(panel()->geometry().topLeft(), QPoint(100, 100));
    key(Qt::Key_Escape);
    EXPECT_FALSE(runTask(std::move(popover)).has_value());
}

TEST_F(MenusTest, AChoiceSheetAnswersARepickAndOnlyTheFirstOfTwoQuickPicks) {
    ChoiceSheetSpec spec{.title = QStringLiteral("Theme"),
                         .message = QStringLiteral("How the window looks"),
                         .selected = QStringLiteral("dark"),
                         .options = {{QStringLiteral("light"), QStringLiteral("Light")},
                                     {QStringLiteral("dark"), QStringLiteral("Dark")}}};
    auto again = showChoiceSheet(&m_window, spec);
    // Dark is already selected; picking it again must answer with its value and not count as no
    // change.
    click(find(QStringLiteral("choice-Dark")));
    const auto repicked = runTask(std::move(again));
    ASSERT_TRUE(repicked.has_value());
    EXPECT_EQ(repicked->value.toString(), QStringLiteral("dark"));
    // The answer can arrive before the overlay is gone. Without this wait, the searches by name
    // below could find the old sheet's rows.
    ASSERT_TRUE(test::spinUntil([&] { return barrier() == nullptr; }));

    // With motion, the sheet waits before closing: a second pick meanwhile is ignored.
    setMotionScope(&m_window, false);
    auto twice = showChoiceSheet(&m_window, spec);
    // Both rows are looked up before the first click, since the sheet starts to close after it.
    auto* light = find<SheetOption>(QStringLiteral("choice-Light"));
    auto* dark = find<SheetOption>(QStringLiteral("choice-Dark"));
    click(light);
    EXPECT_TRUE(light->spec().selected);  // the selection moves at once
    EXPECT_FALSE(dark->spec().selected);
    // Short enough to fall inside the sheet's wait before closing, which the barrier checks below
    // confirm, so the second click meets a sheet that is still open.
    test::spinFor(std::chrono::milliseconds(20));
    ASSERT_NE(barrier(), nullptr);
    EXPECT_TRUE(barrier()->isVisible());
    click(dark);
    const auto first = runTask(std::move(twice));
    ASSERT_TRUE(first.has_value());
    // Light was clicked first, so the later click on dark must not replace the answer.
    EXPECT_EQ(first->value.toString(), QStringLiteral("light"));
    ASSERT_TRUE(test::spinUntil([&] { return barrier() == nullptr; }));

    // An empty value is a pick, not a dismissal.
    ChoiceSheetSpec empty{.title = QStringLiteral("Folder"), .options = {{QString(), QStringLiteral("None")}}};
    setMotionScope(&m_window, true);
    auto none = showChoiceSheet(&m_window, empty);
    click(find(QStringLiteral("choice-None")));
    const auto answer = runTask(std::move(none));
    // The optional tells the two cases apart: a pick of the empty value holds something, while
    // Escape on the same sheet below leaves it empty.
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->value.toString().isEmpty());
    ASSERT_TRUE(test::spinUntil([&] { return barrier() == nullptr; }));
    auto dismissed = showChoiceSheet(&m_window, empty);
    key(Qt::Key_Escape);
    EXPECT_FALSE(runTask(std::move(dismissed)).has_value());
}

TEST_F(MenusTest, PopoverKeysMoveWrapPickAndCancel) {
    auto shown = showPopoverMenuAt(&m_window, fourItems(), m_window.mapToGlobal(QPoint(50, 50)));
    ASSERT_NE(panel(), nullptr);
    // The panel itself holds keyboard focus and the rows do not; the active row is only a number
    // inside it, starting at -1 for none.
    EXPECT_EQ(QApplication::focusWidget(), panel());
    EXPECT_EQ(panel()->activeRow(), -1);
    EXPECT_FALSE(key(Qt::Key_Return));  // no active row: left to others, still open
    EXPECT_NE(panel(), nullptr);
    // From no row, Up goes to the last of the four, row 3; Down then wraps to 0, and two more Ups
    // go through 3 to 2.
    key(Qt::Key_Up);
    EXPECT_EQ(panel()->activeRow(), 3);
    key(Qt::Key_Down);
    EXPECT_EQ(panel()->activeRow(), 0);
    key(Qt::Key_Up);
    key(Qt::Key_Up);
    EXPECT_EQ(panel()->activeRow(), 2);
    QAccessibleInterface* row = QAccessible::queryAccessibleInterface(panel()->row(2));
    // The row reports focus to assistive technology although the focus widget is the panel, so a
    // screen reader can follow the arrow keys.
    EXPECT_TRUE(row->state().focused);
    EXPECT_EQ(row->role(), QAccessible::MenuItem);
    EXPECT_TRUE(QAccessible::queryAccessibleInterface(panel()->row(1))->state().checked);
    EXPECT_EQ(QAccessible::queryAccessibleInterface(panel())->role(), QAccessible::PopupMenu);
    // Enter on the keypad is a different key code from Return, and it has to pick as well.
    key(Qt::Key_Enter);
    EXPECT_EQ(runTask(std::move(shown)), QVariant(2));
}

TEST_F(MenusTest, APopoverWithoutItemsAnswersNothingOnEscapeAndLeavesOtherKeys) {
    auto shown = showPopoverMenuAt(&m_window, {}, m_window.mapToGlobal(QPoint(50, 50)));
    ASSERT_NE(panel(), nullptr);
    // With no rows there is nothing to move to or pick, so both keys pass on unaccepted; only
    // Escape closes the popover.
    EXPECT_FALSE(key(Qt::Key_Down));
    EXPECT_FALSE(key(Qt::Key_Return));
    key(Qt::Key_Escape);
    EXPECT_FALSE(runTask(std::move(shown)).has_value());
}

TEST_F(MenusTest, APopoverNearTheRightEdgeOpensToTheLeftAndStaysInside) {
    const QPoint at(m_window.width() - 20, 100);
    auto shown = showPopoverMenuAt(&m_window, fourItems(), m_window.mapToGlobal(at));
    ASSERT_NE(panel(), nullptr);
    // QRect::right() is the last pixel inside, hence the + 1 here and in the later checks. The
    // point is at x 780, and a panel at least 232 wide has no room to its right, so its right edge
    // sits on the point.
    EXPECT_EQ(panel()->geometry().right() + 1, at.x());
    EXPECT_GE(panel()->width(), 232);
    EXPECT_LE(panel()->width(), 320);
    key(Qt::Key_Escape);
    runTask(std::move(shown));
    // The old panel must be gone before the next one opens, since panel() looks it up by name.
    ASSERT_TRUE(test::spinUntil([&] { return panel() == nullptr; }));

    const QPoint corner(m_window.width() - 2, m_window.height() - 2);
    auto low = showPopoverMenuAt(&m_window, fourItems(), m_window.mapToGlobal(corner));
    // It ends at the point, then keeps 8 px free at the edges.
    EXPECT_EQ(panel()->geometry().bottom() + 1, m_window.height() - 8);
    // The point is (798, 598), but the margin pulls the panel back to end at 792 across and 592
    // down.
    EXPECT_EQ(panel()->geometry().right() + 1, m_window.width() - 8);
    click(panel()->row(0));
    EXPECT_EQ(runTask(std::move(low)), QVariant(0));
}

// Opened to the left of its point, the panel grows from its upper right corner.
TEST_F(MenusTest, UnderFullMotionAPopoverGrowsFromTheCornerAtItsPoint) {
    setMotionScope(&m_window, false);
    const QPoint at(m_window.width() - 20, 100);
    auto shown = showPopoverMenuAt(&m_window, fourItems(), m_window.mapToGlobal(at));
    ASSERT_NE(panel(), nullptr);
    // Read before the event loop runs again, so this is the first size of the opening animation.
    const QRect opening = panel()->geometry();
    EXPECT_EQ(opening.right() + 1, at.x());
    EXPECT_EQ(opening.top(), at.y());
    // The panel carries a graphics effect while it opens; its removal marks the end of the
    // animation.
    ASSERT_TRUE(test::spinUntil([&] { return panel()->graphicsEffect() == nullptr; }));
    const QRect full = panel()->geometry();
    EXPECT_LT(opening.width(), full.width());
    // The panel starts at no less than 96 percent of its width, with one pixel left for rounding:
    // a full width of 240 gives 230.4, cut to 230, less 1 is 229.
    EXPECT_GE(opening.width(), static_cast<int>(full.width() * 0.96) - 1);
    // The right edge and the top match the opening values, so only the left and lower edges have
    // moved.
    EXPECT_EQ(full.right() + 1, at.x());
    EXPECT_EQ(full.top(), at.y());
    key(Qt::Key_Escape);
    EXPECT_FALSE(runTask(std::move(shown)).has_value());
}

TEST_F(MenusTest, AnAnchoredPopoverOpensAboveItsAnchorAndClosesWhenItGoes) {
    auto* anchor = new QWidget(&m_window);
    anchor->setGeometry(200, 500, 80, 30);
    anchor->show();
    auto shown = showPopoverMenu(anchor, fourItems());
    ASSERT_NE(panel(), nullptr);
    // The anchor's top is at 500 and the gap is 8, so the panel ends at 492, with its left edge on
    // the anchor's.
    EXPECT_EQ(panel()->geometry().bottom() + 1, 500 - 8);
    EXPECT_EQ(panel()->x(), 200);
    // Deleting the anchor has to close the popover and finish the task with no value; otherwise
    // the wait below would not end.
    delete anchor;
    EXPECT_FALSE(runTask(std::move(shown)).has_value());
}

TEST_F(MenusTest, AnAnchoredPopoverNearTheRightEdgeStaysInTheWindow) {
    auto* anchor = new QWidget(&m_window);
    // The anchor starts at x 740, leaving 60 pixels to the window's edge. Left-aligned, the panel
    // would run past it, so it is moved until it ends at 792.
    anchor->setGeometry(m_window.width() - 60, 500, 50, 30);
    anchor->show();
    auto shown = showPopoverMenu(anchor, fourItems());
    ASSERT_NE(panel(), nullptr);
    EXPECT_GT(panel()->width(), 60) << "wider than the room right of the anchor";
    EXPECT_EQ(panel()->geometry().right() + 1, m_window.width() - 8) << "moved in to the window's edge";
    EXPECT_EQ(panel()->geometry().bottom() + 1, 500 - 8) << "still above the anchor";
    delete anchor;
    EXPECT_FALSE(runTask(std::move(shown)).has_value());
}

TEST_F(MenusTest, ATallSheetScrollsItsRowsUnderAFixedTitle) {
    std::vector<SheetAction> actions;
    // Thirty rows need more than the height allowed, so the row area has to scroll.
    for (int i = 0; i < 30; ++i) {
        actions.push_back(
            {.value = i, .label = QStringLiteral("Model %1").arg(i), .key = QStringLiteral("m-%1").arg(i)});
    }
    auto shown = showActionSheet(&m_window, actions, QStringLiteral("Models"));
    ASSERT_NE(sheet(), nullptr);
    ASSERT_TRUE(test::spinUntil([&] { return sheet()->height() > 0; }));
    // At a window height of 600 the limit is 480 pixels.
    EXPECT_LE(sheet()->height(), static_cast<int>(m_window.height() * 0.8));
    EXPECT_EQ(sheet()->geometry().bottom() + 1, m_window.height());
    auto* scroll = sheet()->findChild<QScrollArea*>(QStringLiteral("sheet-scroll"));
    ASSERT_NE(scroll, nullptr);
    // The scroll range is only known once the rows have been laid out, so a maximum above 0 shows
    // both that layout is done and that the rows overflow.
    ASSERT_TRUE(test::spinUntil([&] { return scroll->verticalScrollBar()->maximum() > 0; }));
    auto* title = sheet()->findChild<QLabel*>(QStringLiteral("sheet-title"));
    // Measured in the sheet's coordinates before scrolling to the end; an equal position
    // afterwards shows that the title lies outside the scrolled area.
    const QPoint before = title->mapTo(sheet(), QPoint(0, 0));
    scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
    EXPECT_EQ(title->mapTo(sheet(), QPoint(0, 0)), before);
    EXPECT_TRUE(title->isVisible());
    key(Qt::Key_Escape);
    EXPECT_FALSE(runTask(std::move(shown)).has_value());
}

TEST_F(MenusTest, UnderFullMotionASheetRisesFromTheLowerEdgeAndSinksBackWhenClosed) {
    setMotionScope(&m_window, false);
    auto shown =
        showActionSheet(&m_window, {{.value = 1, .label = QStringLiteral("Rename"), .key = QStringLiteral("rename")}},
                        QStringLiteral("Kitchen tablet"));
    ASSERT_NE(sheet(), nullptr);
    QWidget* layer = m_window.findChild<QWidget*>(QStringLiteral("dialog-barrier"));
    ASSERT_NE(layer, nullptr);
    EXPECT_GE(sheet()->y(), m_window.height());  // starts wholly below the edge
    // The running animation is a child of the barrier layer, so an empty search means that the
    // sheet has finished rising.
    ASSERT_TRUE(test::spinUntil([&] { return layer->findChildren<QVariantAnimation*>().isEmpty(); }));
    EXPECT_EQ(sheet()->geometry().bottom() + 1, m_window.height());
    key(Qt::Key_Escape);
    // The answer comes back while the sheet is still sinking, so a caller does not wait for the
    // animation.
    EXPECT_FALSE(runTask(std::move(shown)).has_value());
    // Sinking: drawn still, but takes no clicks; then the layer goes.
    QPointer<QWidget> closing = m_window.findChild<QWidget*>(QStringLiteral("dialog-barrier"));
    ASSERT_NE(closing, nullptr);
    EXPECT_TRUE(closing->testAttribute(Qt::WA_TransparentForMouseEvents));
    // QPointer becomes null when its widget is destroyed, which shows that the layer was deleted
    // and not merely hidden.
    ASSERT_TRUE(test::spinUntil([&] { return closing.isNull(); }));
}

}  // namespace
}  // namespace vorblen
