// The caption buttons against a real window channel whose program end the test scripts.
#include "app/ui/window_buttons.h"

#include <QAccessible>
#include <QApplication>
#include <QMouseEvent>

#include <gtest/gtest.h>

#include "app/core/app_scope.h"
#include "app/core/app_window.h"
#include "app/core/method_channel.h"
#include "app/l10n/app_localizations.h"
#include "tests/support/qt_loop.h"

namespace vorblen {
namespace {

using test::runTask;

// Builds WindowButtons over a method channel whose program side is the handler below. Each method
// the buttons cause to be called lands in m_heard, which the tests count.
class WindowButtonsTest : public ::testing::Test {
public:
    WindowButtonsTest() {
        m_registry.setHandler(ChannelSide::program, QString::fromLatin1(kWindowChannel),
                              [this](QString method, QVariant) -> QCoro::Task<MethodReply> {
                                  m_heard.push_back(method);
                                  // The window starts out not maximised, so every test begins with
                                  // the maximize glyph. Other methods succeed without a value.
                                  if (method == QLatin1String("isMaximized")) co_return MethodReply::success(false);
                                  co_return MethodReply::success();
                              });
        // The registry is a member of the fixture, so the shared pointer gets a deleter that does
        // nothing. The override comes before WindowButtons is built, because that constructor
        // takes its window from the scope.
        m_scope.overrideWithValue(methodChannelsProvider,
                                  std::shared_ptr<MethodChannels>(&m_registry, [](MethodChannels*) {}));
        m_window.resize(400, 200);
        m_buttons = new WindowButtons(m_scope, &m_window);
        // Three buttons of 46 px make 138, which puts the row at x = 262, flush with the right
        // edge.
        m_buttons->move(400 - 138, 0);
        m_window.show();
    }

    CaptionButton* button(const char* key) const {
        return m_window.findChild<CaptionButton*>(QString::fromLatin1(key));
    }

    // Sends the event straight to the target, so it is handled before this returns. Left is passed
    // as the changed button throughout; buttons says what is still held, which is nothing on a
    // release.
    void mouse(QWidget* target, QEvent::Type type, QPoint at, Qt::MouseButtons buttons) {
        QMouseEvent event(type, at, target->mapToGlobal(at), Qt::LeftButton, buttons, Qt::NoModifier);
        QCoreApplication::sendEvent(target, &event);
    }

    // paintEvent asks underMouse(), which reads WA_UnderMouse, so the attribute is set along with
    // the event and no real pointer is needed.
    void hover(QWidget* target, bool in) {
        target->setAttribute(Qt::WA_UnderMouse, in);
        QEvent event(in ? QEvent::Enter : QEvent::Leave);
        QCoreApplication::sendEvent(target, &event);
    }

    // The button alone, over nothing: what it paints itself.
    static QImage paintedBy(QWidget* widget) {
        QImage image(widget->size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        // Empty render flags leave out the widget background and the children, so a pixel the
        // button does not paint keeps alpha 0.
        widget->render(&image, QPoint(), QRegion(), QWidget::RenderFlags());
        return image;
    }
    QColor pixelAt(QWidget* widget, QPoint at) const { return paintedBy(widget).pixelColor(at); }

    // Members go in reverse order: m_window deletes the buttons first, while the scope and the
    // registry still exist.
    MethodChannels m_registry;
    AppScope m_scope;
    QWidget m_window;
    WindowButtons* m_buttons = nullptr;
    std::vector<QString> m_heard;
};

TEST_F(WindowButtonsTest, AMaximiseReportedByTheProgramGivesTheRestoreButton) {
    const AppLocalizations& en = lookupAppLocalizations(AppLocale(QStringLiteral("en")));
    EXPECT_EQ(button("window-maximize")->glyph(), CaptionGlyph::maximize);
    EXPECT_EQ(button("window-maximize")->accessibleName(), en.windowMaximize());
    // Calls towards the app side, the opposite direction to the fixture's handler, just as the
    // program would report a change.
    runTask(m_registry.call(ChannelSide::app, QString::fromLatin1(kWindowChannel), QStringLiteral("maximizedChanged"),
                            true));
    EXPECT_EQ(button("window-maximize")->glyph(), CaptionGlyph::restore);
    EXPECT_EQ(button("window-maximize")->accessibleName(), en.windowRestore());
    EXPECT_EQ(button("window-minimize")->accessibleName(), en.windowMinimize());
    EXPECT_EQ(button("window-close")->accessibleName(), en.windowClose());
}

TEST_F(WindowButtonsTest, ADragOffBeforeReleaseRunsNothingAndLeavesNoRed) {
    CaptionButton* close = button("window-close");
    hover(close, true);
    mouse(close, QEvent::MouseButtonPress, QPoint(20, 20), Qt::LeftButton);
    // The point (3, 3) lies outside the glyph box, which starts at (18, 15), so it shows the fill
    // alone. The colour tolerances below allow for rounding in the premultiplied image.
    const QColor pressed = pixelAt(close, QPoint(3, 3));  // the red at 0.85
    EXPECT_NEAR(pressed.alpha(), 217, 1);
    EXPECT_NEAR(pressed.red(), 0xC4, 2);
    EXPECT_NEAR(pressed.green(), 0x2B, 2);
    // x = 120 is beyond the 46 px width, so the button stops being down while the mouse button is
    // still held.
    mouse(close, QEvent::MouseMove, QPoint(120, 20), Qt::LeftButton);
    hover(close, false);
    mouse(close, QEvent::MouseButtonRelease, QPoint(120, 20), Qt::NoButton);
    // Gives a detached call time to reach the handler; without the wait a count of 0 would prove
    // little.
    test::spinFor(std::chrono::milliseconds(20));
    EXPECT_EQ(std::count(m_heard.begin(), m_heard.end(), QStringLiteral("close")), 0);
    EXPECT_EQ(pixelAt(close, QPoint(3, 3)).alpha(), 0);
}

TEST_F(WindowButtonsTest, HoveredCloseIsWhiteOnRedAndOthersOnlyTint) {
    CaptionButton* close = button("window-close");
    hover(close, true);
    const QImage red = paintedBy(close);
    // An exact match is possible here because the hover fill is opaque.
    EXPECT_EQ(red.pixelColor(3, 3), QColor::fromRgba(0xFFC42B1C));
    // The glyph's box: its 1 px diagonals blend white into the red (a dark glyph would darken it).
    QColor brightest = red.pixelColor(18, 15);
    for (int y = 15; y < 25; ++y) {
        for (int x = 18; x < 28; ++x) {
            if (red.pixelColor(x, y).green() > brightest.green()) brightest = red.pixelColor(x, y);
        }
    }
    // The fill has only 0x2B (43) of green, so a value above 150 needs white blended in. White
    // also draws green and blue together: they start 15 apart and meet at 255.
    EXPECT_GT(brightest.green(), 150);
    EXPECT_GT(brightest.red(), 0xC4);
    EXPECT_NEAR(brightest.green(), brightest.blue(), 12);

    CaptionButton* minimize = button("window-minimize");
    hover(minimize, true);
    const QColor tint = pixelAt(minimize, QPoint(3, 3));
    EXPECT_GT(tint.alpha(), 0);
    EXPECT_LT(tint.alpha(), 40);
}

TEST_F(WindowButtonsTest, StayOutOfTheTabOrderYetPressByTheAccessibleAction) {
    for (const char* key : {"window-minimize", "window-maximize", "window-close"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(button(key)->focusPolicy(), Qt::NoFocus);
    }
    // Presses through Qt's accessibility interface, which needs neither focus nor a pointer.
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(button("window-minimize"));
    ASSERT_NE(face, nullptr);
    ASSERT_NE(face->actionInterface(), nullptr);
    EXPECT_EQ(face->role(), QAccessible::Button);
    face->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    // The click only starts a detached call, so the test waits until the handler has heard it.
    ASSERT_TRUE(
        test::spinUntil([&] { return std::count(m_heard.begin(), m_heard.end(), QStringLiteral("minimize")) == 1; }));
}

TEST_F(WindowButtonsTest, WithoutTheProgramsHandlerAPressHasNoEffect) {
    // An empty handler replaces the fixture's, leaving nobody to answer on the program side.
    m_registry.setHandler(ChannelSide::program, QString::fromLatin1(kWindowChannel), {});
    button("window-maximize")->click();
    button("window-close")->click();
    test::spinFor(std::chrono::milliseconds(20));
    // The glyph follows the reported state and not the click, so an unanswered toggle leaves it
    // alone.
    EXPECT_EQ(button("window-maximize")->glyph(), CaptionGlyph::maximize);
    EXPECT_TRUE(m_window.isVisible());
}

}  // namespace
}  // namespace vorblen
