// Setting rows, choice controls, field faces and the touch look, offscreen.
#include "app/ui/setting_rows.h"

#include <QAccessible>
#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "app/core/async/completer.h"
#include "app/ui/app_theme.h"
#include "app/ui/balanced_text.h"
#include "app/ui/motion.h"
#include "app/ui/sheets.h"
#include "app/ui/surface_card.h"
#include "app/ui/touch_look.h"
#include "tests/support/qt_loop.h"

namespace vorblen {
namespace {

// Values are the ints 0 to count - 1 and labels run up from 'A', so letters(3) gives 0 "A", 1 "B",
// 2 "C". Tests rely on both halves: callbacks report the int, and object names such as "size-C"
// end in the label.
OptionList letters(int count) {
    OptionList options;
    for (int i = 0; i < count; ++i) options.emplace_back(i, QString(QChar('A' + i)));
    return options;
}

// One shown window holds everything a test places. It is a member, so rows outlive the locals of
// the test body that their callbacks capture by reference; nothing may fire those callbacks once
// the body has returned.
class RowsTest : public ::testing::Test {
public:
    explicit RowsTest(bool touch = false) {
        m_window.resize(720, 560);
        // Set before any row exists, so that rows placed later find the desktop or the touch look
        // in their window.
        setThemeScope(&m_window, buildAppTheme(Brightness::light, touch));
        setMotionScope(&m_window, true);
        m_layout = new QVBoxLayout(&m_window);
        m_window.show();
        m_window.activateWindow();
        // A widget becomes QApplication::focusWidget() only in an active window, and activation
        // may need the event loop. Without this wait key() could find no target.
        test::spinUntil([&] { return m_window.isActiveWindow(); });
    }

    // Returns the widget with its own type, so a test can build, place and keep a row in one
    // expression. The window is already visible, and a child added to a visible parent stays
    // hidden until it is shown, hence the explicit show().
    template <typename W>
    W* place(W* widget) {
        m_layout->addWidget(widget);
        widget->show();
        return widget;
    }

    // Sends press and release straight to the target at its centre, with no hit testing, so a
    // widget lying on top doesn't intercept them. Delivery is synchronous: the handlers have run
    // when this returns, though work they defer still needs a spin.
    void click(QWidget* target) {
        const QPoint at = target->rect().center();
        QMouseEvent press(QEvent::MouseButtonPress, at, target->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                          Qt::NoModifier);
        QCoreApplication::sendEvent(target, &press);
        // The buttons argument is the state after the event, so the press lists the left button as
        // held and the release lists none.
        QMouseEvent release(QEvent::MouseButtonRelease, at, target->mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                            Qt::NoModifier);
        QCoreApplication::sendEvent(target, &release);
    }

    // The target is looked up at each call, so a key goes wherever the one before moved the focus:
    // Alt+Down to the select face, then Return to the list it opened. A null target ends only this
    // helper; the calling test records the failure and runs on.
    void key(int code, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QWidget* target = QApplication::focusWidget();
        ASSERT_NE(target, nullptr);
        QKeyEvent press(QEvent::KeyPress, code, modifiers);
        QCoreApplication::sendEvent(target, &press);
    }

    // Non-null while a choice sheet or drop-down list is open, which is how the tests tell open
    // from closed.
    QWidget* barrier() const { return m_window.findChild<QWidget*>(QStringLiteral("dialog-barrier")); }

    QWidget m_window;
    QVBoxLayout* m_layout;
};

// Both rows allow inline choice and differ only in their number of options, which pins the limit:
// 4 still fit as segments, 5 turn into a select face. The accessor of the form not in use returns
// null.
TEST_F(RowsTest, FourInlineOptionsAreSegmentsFiveADropDown) {
    auto* four = place(new OptionRow({.title = QStringLiteral("Size"),
                                      .options = letters(4),
                                      .onChanged = [](const QVariant&) {},
                                      .inlineChoice = true},
                                     &m_window));
    EXPECT_NE(four->segments(), nullptr);
    EXPECT_EQ(four->segments()->count(), 4);
    EXPECT_EQ(four->selectFace(), nullptr);
    auto* five = place(new OptionRow({.title = QStringLiteral("Size"),
                                      .options = letters(5),
                                      .onChanged = [](const QVariant&) {},
                                      .inlineChoice = true},
                                     &m_window));
    EXPECT_EQ(five->segments(), nullptr);
    ASSERT_NE(five->selectFace(), nullptr);
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(five->selectFace());
    EXPECT_EQ(face->role(), QAccessible::ComboBox);
    EXPECT_EQ(face->text(QAccessible::Name), QStringLiteral("Size"));
}

// The options hold 0 to 4, so 9 matches none. The row is still built with its select face, and the
// empty label also reaches the accessible value. QString compares null and empty as equal, so
// either passes.
TEST_F(RowsTest, AValueInNoOptionShowsAnEmptyLabel) {
    auto* row = place(new OptionRow(
        {.title = QStringLiteral("Device"), .value = 9, .options = letters(5), .onChanged = [](const QVariant&) {}},
        &m_window));
    EXPECT_EQ(row->currentLabel(), QString());
    EXPECT_EQ(QAccessible::queryAccessibleInterface(row->selectFace())->text(QAccessible::Value), QString());
}

TEST_F(RowsTest, WithoutOnChangedARowIsHalfOpaqueAndOpensNothing) {
    auto* row = place(new OptionRow({.title = QStringLiteral("Device"), .value = 1, .options = letters(5)}, &m_window));
    // The search covers the whole window and takes the first effect it meets, so it has to run
    // while this row is the only one placed.
    auto* fade = m_window.findChild<QGraphicsOpacityEffect*>();
    ASSERT_NE(fade, nullptr);
    EXPECT_DOUBLE_EQ(fade->opacity(), 0.5);
    click(row->selectFace());
    // Gives an opening deferred to the event loop time to show up; checked at once, a missing
    // barrier would prove little.
    test::spinFor(std::chrono::milliseconds(20));
    EXPECT_EQ(barrier(), nullptr);
    EXPECT_EQ(row->selectFace()->focusPolicy(), Qt::NoFocus);

    int flips = 0;
    auto* off = place(new SwitchRow({.title = QStringLiteral("Wi-Fi only"), .value = true}, &m_window));
    click(off);
    click(off->appSwitch());
    EXPECT_EQ(flips, 0);
    EXPECT_TRUE(off->appSwitch()->value());
}

TEST_F(RowsTest, TheSelectedSegmentDoesNothing) {
    std::vector<int> changes;
    auto* row = place(new OptionRow({.key = QStringLiteral("size"),
                                     .title = QStringLiteral("Size"),
                                     .value = 1,
                                     .options = letters(3),
                                     .onChanged = [&changes](const QVariant& v) { changes.push_back(v.toInt()); },
                                     .inlineChoice = true},
                                    &m_window));
    click(row->segments()->segment(1));
    EXPECT_TRUE(changes.empty());
    // Segments are named by the row's key, a dash and the option's label, so key "size" and value
    // 2 make "size-C".
    click(m_window.findChild<QWidget*>(QStringLiteral("size-C")));
    EXPECT_EQ(changes, std::vector<int>{2});
    // Segment 1 is still the checked one although C was just reported. A choice only calls
    // onChanged; the row goes on showing the value in its spec until the owner passes a new one to
    // setSpec.
    QAccessibleInterface* selected = QAccessible::queryAccessibleInterface(row->segments()->segment(1));
    EXPECT_EQ(selected->role(), QAccessible::Button);
    EXPECT_TRUE(selected->state().checked);
    EXPECT_EQ(QAccessible::queryAccessibleInterface(row->segments())->text(QAccessible::Name), QStringLiteral("Size"));
}

// Unlike the segments and the touch choice sheet, the drop-down reports a pick of the value
// already set, so a handler behind it must cope with being called without a change.
TEST_F(RowsTest, TheDropDownAnswersEvenTheCurrentValue) {
    std::vector<int> changes;
    auto* row = place(new OptionRow({.title = QStringLiteral("Device"),
                                     .value = 2,
                                     .options = letters(5),
                                     .onChanged = [&changes](const QVariant& v) { changes.push_back(v.toInt()); }},
                                    &m_window));
    row->selectFace()->setFocus();
    key(Qt::Key_Down, Qt::AltModifier);
    ASSERT_NE(barrier(), nullptr);
    auto* list = m_window.findChild<QWidget*>(QStringLiteral("drop-down"));
    ASSERT_NE(list, nullptr);
    EXPECT_GE(list->width(), 152);
    EXPECT_LE(list->width(), 256);
    EXPECT_LE(list->height(), 280);
    // The list starts 4 px below the face's bottom edge. Both points are mapped to the window, so
    // the check holds whatever parent the list has.
    EXPECT_EQ(list->mapTo(&m_window, QPoint(0, 0)).y(),
              row->selectFace()->mapTo(&m_window, QPoint(0, row->selectFace()->height() + 4)).y());
    EXPECT_TRUE(row->selectFace()->isOpen());
    key(Qt::Key_Return);  // opened on the current value
    ASSERT_TRUE(test::spinUntil([&] { return !changes.empty(); }));
    EXPECT_EQ(changes, std::vector<int>{2});
    // Closing clears the open flag and hands the focus back to the face, so the keyboard can go on
    // from there.
    EXPECT_FALSE(row->selectFace()->isOpen());
    EXPECT_EQ(QApplication::focusWidget(), row->selectFace());
}

TEST_F(RowsTest, AFieldFaceWithAnErrorHasTheErrorBorderUnfocused) {
    auto* field = new QLineEdit;
    auto* face = place(new FieldFace(field, &m_window));
    fieldFaceDecoration(field, QStringLiteral("Port"));
    EXPECT_EQ(face->focusPolicy(), Qt::NoFocus);
    EXPECT_DOUBLE_EQ(face->box().borderWidth, 1);
    face->setError(QStringLiteral("Use 1024 to 65535"));
    EXPECT_FALSE(field->hasFocus());
    // The error alone thickens the border from 1 to 1.4 and colours it; the line above rules out
    // that focus did it.
    EXPECT_DOUBLE_EQ(face->box().borderWidth, 1.4);
    EXPECT_EQ(face->box().border, appThemeOf(&m_window).error);
    // isVisible() is true only if every ancestor is visible too, so this relies on place() having
    // shown the face in a shown window.
    EXPECT_TRUE(face->findChild<QLabel*>(QStringLiteral("field-error"))->isVisible());
    // The layout has a 720 px window to fill, yet the face keeps its own width.
    EXPECT_EQ(face->width(), 184);
}

TEST_F(RowsTest, ASwitchRowIsACheckBoxNamedByItsTitle) {
    bool value = false;
    auto* row = place(new SwitchRow({.title = QStringLiteral("Start at login"),
                                     .description = QStringLiteral("Opens in the background"),
                                     .value = value,
                                     .onChanged = [&value](bool v) { value = v; }},
                                    &m_window));
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(row);
    EXPECT_EQ(face->role(), QAccessible::CheckBox);
    EXPECT_EQ(face->text(QAccessible::Name), QStringLiteral("Start at login"));
    EXPECT_EQ(face->text(QAccessible::Description), QStringLiteral("Opens in the background"));
    EXPECT_FALSE(face->state().checked);
    // The tap goes to the row and not to its switch. It only calls onChanged(true), which writes
    // the local; the new spec below then carries that value back into the row.
    click(row);
    EXPECT_TRUE(value);
    row->setSpec(
        {.title = QStringLiteral("Start at login"), .value = value, .onChanged = [&value](bool v) { value = v; }});
    // The interface is fetched again after the re-render, and its state follows the new spec.
    EXPECT_TRUE(QAccessible::queryAccessibleInterface(row)->state().checked);
}

// Runs the same window and helpers under the touch theme. The base constructor's default of false
// is what lets plain RowsTest cases be built without arguments.
class TouchRowsTest : public RowsTest {
public:
    TouchRowsTest() : RowsTest(true) {}
};

TEST_F(TouchRowsTest, TwentyTwoCharactersShowTwentyThreeHideBehindInformation) {
    const QString short22 = QStringLiteral("Keeps the screen awake");
    const QString long23 = QStringLiteral("Keeps the screen awake.");
    // The two texts differ by the final full stop only, and these checks catch an edit that moves
    // either off the limit of 22.
    ASSERT_EQ(short22.size(), 22);
    ASSERT_EQ(long23.size(), 23);
    auto* shown = place(new SettingRow({.title = QStringLiteral("Awake"), .description = short22}, &m_window));
    EXPECT_TRUE(shown->touchForm());
    EXPECT_EQ(shown->findChild<BalancedText*>(QStringLiteral("row-summary"))->text(), short22);
    EXPECT_EQ(shown->findChild<QWidget*>(QStringLiteral("row-info")), nullptr);
    auto* hidden = place(new SettingRow({.title = QStringLiteral("Awake"), .description = long23}, &m_window));
    // Searched from the row and not from the window, since both rows use the same object names and
    // the first row does have a summary.
    EXPECT_EQ(hidden->findChild<BalancedText*>(QStringLiteral("row-summary")), nullptr);
    EXPECT_NE(hidden->findChild<QWidget*>(QStringLiteral("row-info")), nullptr);
}

TEST_F(TouchRowsTest, TheChoiceSheetAnswersOnlyANewValue) {
    std::vector<int> changes;
    auto* row = place(new OptionRow({.key = QStringLiteral("theme"),
                                     .title = QStringLiteral("Theme"),
                                     .value = 1,
                                     .options = letters(3),
                                     .onChanged = [&changes](const QVariant& v) { changes.push_back(v.toInt()); }},
                                    &m_window));
    click(row);
    ASSERT_NE(barrier(), nullptr);
    click(m_window.findChild<QWidget*>(QStringLiteral("theme-B")));  // the current one
    ASSERT_TRUE(test::spinUntil([&] { return barrier() == nullptr; }));
    // The sheet is gone by now; the extra wait lets a late answer arrive before the list of
    // changes is declared empty.
    test::spinFor(std::chrono::milliseconds(10));
    EXPECT_TRUE(changes.empty());
    // The spec still says 1, so the second sheet opens on B again and C counts as new.
    click(row);
    click(m_window.findChild<QWidget*>(QStringLiteral("theme-C")));
    ASSERT_TRUE(test::spinUntil([&] { return !changes.empty(); }));
    EXPECT_EQ(changes, std::vector<int>{2});
}

TEST(TouchLook, DesktopSubPageBackdropGlowsFloatingRoomAndTiles) {
    // Parents on the stack are declared before their children here and in the tests below. Locals
    // are destroyed in reverse, so a child leaves its parent first; the other way round the parent
    // would delete an object it must not.
    QWidget desktop;
    setThemeScope(&desktop, Brightness::light);
    SeaSubPage plain({.title = QStringLiteral("Devices")}, &desktop);
    EXPECT_FALSE(plain.touchForm());
    ASSERT_NE(plain.appBar(), nullptr);
    EXPECT_EQ(plain.appBar()->height(), 60);
    EXPECT_EQ(plain.listPadding(), QMargins(16, 8, 16, 24));

    QWidget touch;
    setThemeScope(&touch, buildAppTheme(Brightness::dark, true));
    auto* button = new QWidget;
    SeaSubPage floating({.title = QStringLiteral("Devices"), .floatingButton = button, .topPadding = 16}, &touch);
    EXPECT_TRUE(floating.touchForm());
    EXPECT_EQ(floating.appBar(), nullptr);
    // The topPadding of 16 comes back as the top margin, and the 96 at the bottom is the room kept
    // on a page with a floating button.
    EXPECT_EQ(floating.listPadding(), QMargins(14, 16, 14, 96));

    // The second glow needs a height above 400: 400 gives one, 401 gives two. With no width there
    // is none, whatever the height.
    SeaBackdrop backdrop(&touch);
    backdrop.resize(300, 400);
    EXPECT_EQ(backdrop.glowCount(), 1);
    backdrop.resize(300, 401);
    EXPECT_EQ(backdrop.glowCount(), 2);
    backdrop.resize(0, 401);
    EXPECT_EQ(backdrop.glowCount(), 0);

    SeaTile tile(AppIcon::lock, 30, false, &touch);
    // The icon takes 0.54 of the tile's side: 30 x 0.54 = 16.2.
    EXPECT_DOUBLE_EQ(tile.iconSize(), 16.2);
    EXPECT_EQ(seaOverlayStyle(&touch), SeaOverlayStyle::lightIcons);
    EXPECT_EQ(seaOverlayStyle(&desktop), SeaOverlayStyle::darkIcons);
}

// On glass a card keeps room for its shadow and draws it under the glass; on the desktop it has none.
TEST(TouchLook, AGlassCardCastsItsShadowInsideItsOwnBounds) {
    QWidget touch;
    setThemeScope(&touch, buildAppTheme(Brightness::light, true));
    SurfaceCard glass({.padding = QMargins(14, 12, 14, 12)}, &touch);
    // Padding plus room for the shadow: 14 + 11 at the sides, 12 + 3 above and 12 + 19 below. That
    // is an even 11 all round pushed down by 8, so the shadow falls mostly underneath.
    EXPECT_EQ(glass.body()->contentsMargins(), QMargins(25, 15, 25, 31));
    // At this height the glass ends at 120 - 19 = 101, so the pixel read at y = 108 lies in the
    // strip kept for the shadow. grab() renders the card without it ever being shown.
    glass.resize(200, 120);
    const QImage picture = glass.grab().toImage();
    // Below the glass, where only the shadow falls, the card is darker than at its far corner.
    EXPECT_LT(qGray(picture.pixel(100, 120 - 12)), qGray(picture.pixel(1, 1)));

    QWidget desktop;
    setThemeScope(&desktop, Brightness::light);
    SurfaceCard plain({.padding = QMargins(14, 12, 14, 12)}, &desktop);
    EXPECT_EQ(plain.body()->contentsMargins(), QMargins(14, 12, 14, 12));
}

// A page made inside a shown stack and then pushed is shown with its rows still squashed into one
// line; they get their places from the layout pass after that, and Tab follows those places.
TEST(TouchLook, TabFollowsTheRowsOfAPagePushedOntoAShownStack) {
    QWidget window;
    window.resize(420, 900);
    setThemeScope(&window, buildAppTheme(Brightness::light, true));
    auto* stack = new QStackedWidget(&window);
    auto* frame = new QVBoxLayout(&window);
    frame->addWidget(stack);
    // An empty first page is current when the window is shown, so the real page joins a stack that
    // is already on screen.
    stack->addWidget(new QWidget);
    window.show();
    QApplication::processEvents();

    // With left false the stretch comes first and pushes the buttons to the right edge; with left
    // true it follows them. The wrapping label ties the card's height to its width, so cards move
    // once the layout gives them their real width.
    const auto card = [](const QStringList& keys, bool left) {
        auto* box = new QWidget;
        auto* column = new QVBoxLayout(box);
        column->setContentsMargins(0, 0, 0, 0);
        auto* text =
            new QLabel(QStringLiteral("A long line of text that wraps over several lines at the width of "
                                      "a phone, and over fewer where the page is wider."));
        text->setWordWrap(true);
        column->addWidget(text);
        auto* buttons = new QHBoxLayout;
        if (!left) buttons->addStretch(1);
        for (const QString& key : keys) {
            auto* button = new QPushButton(key);
            button->setObjectName(key);
            buttons->addWidget(button);
        }
        if (left) buttons->addStretch(1);
        column->addLayout(buttons);
        return box;
    };
    auto* page = new QWidget(stack);
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    auto* body = new QWidget;
    auto* rows = new QVBoxLayout(body);
    column->addWidget(new SeaSubPage({.title = QStringLiteral("Passwords"), .children = {body}}, page));
    // The rows come in once the page is made, as a page that draws published state adds them.
    rows->addWidget(card({QStringLiteral("first-set")}, false));
    // This row's buttons sit on the left and first-set on the right. While both rows are squashed
    // into one line, ordering by place would put these two ahead of first-set, which is the
    // mistake the test would catch.
    rows->addWidget(card({QStringLiteral("second-clear"), QStringLiteral("second-set")}, true));
    stack->addWidget(page);
    stack->setCurrentWidget(page);
    // Delivers the posted layout requests, after which the rows stand one below the other; read
    // earlier, the chain could still follow the squashed places.
    QApplication::processEvents();

    QStringList order;
    // The focus chain is a ring through all widgets of the window, including those that take no
    // focus, so the walk keeps only buttons inside the page and stops back at the page or after
    // three.
    for (QWidget* at = page->nextInFocusChain(); at && at != page && order.size() < 3; at = at->nextInFocusChain()) {
        if (qobject_cast<QPushButton*>(at) && page->isAncestorOf(at)) order << at->objectName();
    }
    EXPECT_EQ(order.join(QLatin1Char(' ')).toStdString(), "first-set second-clear second-set");
}

// A drag on the list's viewport as a mouse makes it.
void dragDown(QWidget* viewport, int distance) {
    const QPoint from(viewport->width() / 2, 20);
    const auto send = [viewport](QEvent::Type type, QPoint at, Qt::MouseButtons buttons) {
        QMouseEvent event(type, at, viewport->mapToGlobal(at), Qt::LeftButton, buttons, Qt::NoModifier);
        QCoreApplication::sendEvent(viewport, &event);
    };
    send(QEvent::MouseButtonPress, from, Qt::LeftButton);
    // Four even moves: a distance of 200 goes through 50, 100, 150 and 200. Multiplying before
    // dividing makes the last move land exactly on the distance, where the release follows.
    for (int step = 1; step <= 4; ++step)
        send(QEvent::MouseMove, from + QPoint(0, distance * step / 4), Qt::LeftButton);
    send(QEvent::MouseButtonRelease, from + QPoint(0, distance), Qt::NoButton);
}

TEST(TouchLook, PullingDownFromTheTopEdgeRefreshesOnceUntilTheActionEnds) {
    QWidget desktop;
    desktop.resize(360, 300);
    setThemeScope(&desktop, Brightness::light);
    int refreshes = 0;
    // Holds the refresh open: the action waits on this future, so the test can look at the
    // refreshing state until it calls complete().
    Completer<void> done;
    std::vector<QWidget*> rows;
    // Enough rows to overflow a page 300 px high, which the scrolled part at the end needs.
    for (int i = 0; i < 30; ++i) rows.push_back(new QLabel(QStringLiteral("Row %1").arg(i)));
    auto* page = new SeaSubPage({.title = QStringLiteral("Devices"),
                                 .children = rows,
                                 .onRefresh = [&]() -> QCoro::Task<> {
                                     // Counted before the coroutine suspends, so the test can read
                                     // the number straight after a drag without spinning.
                                     ++refreshes;
                                     co_await done.future();
                                 }},
                                &desktop);
    // The window has no layout, so the page has to be sized by hand.
    page->resize(desktop.size());
    desktop.show();
    QWidget* viewport = page->list()->viewport();
    auto* indicator = page->findChild<PullToRefresh*>(QStringLiteral("pull-to-refresh"));
    ASSERT_NE(indicator, nullptr);

    dragDown(viewport, 40);  // short of twice the resting distance
    EXPECT_EQ(refreshes, 0);
    EXPECT_FALSE(indicator->isVisible());

    dragDown(viewport, 200);
    EXPECT_EQ(refreshes, 1);
    EXPECT_TRUE(indicator->isRefreshing());
    EXPECT_TRUE(indicator->isVisible());
    dragDown(viewport, 200);  // while refreshing, a pull starts nothing
    EXPECT_EQ(refreshes, 1);
    done.complete();
    // The refresh ends when the resumed action finishes, which may take a turn of the event loop.
    ASSERT_TRUE(test::spinUntil([&] { return !indicator->isRefreshing(); }));
    EXPECT_FALSE(indicator->isVisible());

    // Scrolled down, a drag is the list's own.
    page->list()->verticalScrollBar()->setValue(page->list()->verticalScrollBar()->maximum());
    // If everything fitted, the maximum would be 0 and the next drag would be a pull from the top
    // edge after all. The earlier refresh has ended, so only the scroll position can keep the
    // count at 1.
    ASSERT_GT(page->list()->verticalScrollBar()->value(), 0);
    dragDown(viewport, 200);
    EXPECT_EQ(refreshes, 1);
}

}  // namespace
}  // namespace vorblen
