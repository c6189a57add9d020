// The program's end of the window channel on a real (offscreen) window, with a recording
// application end in a real registry and a notification area that records.
#include "runner/window_channel.h"

#include <QApplication>
#include <QLabel>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "app/core/app_window.h"
#include "runner/main_window.h"
#include "runner/single_instance.h"
#include "tests/support/fake_tray_backend.h"
#include "tests/support/qt_loop.h"

namespace vorblen::runner {
namespace {

using namespace std::chrono_literals;
using test::runTask;
using test::spinUntil;

constexpr uint64_t kHash = 1234;

class WindowChannelTest : public ::testing::Test {
protected:
    // The channel takes ownership of the fake tray through the unique_ptr; m_tray is a plain
    // pointer for inspection, valid as long as m_channel lives.
    explicit WindowChannelTest(bool trayAvailable = true) {
        m_tray = new test::FakeTrayBackend(trayAvailable);
        m_channel = std::make_unique<WindowChannel>(m_registry, m_window, kHash, std::unique_ptr<TrayBackend>(m_tray));
        // Stands in for the application end: it records each event with its argument and answers
        // success, so the tests can check both order and content.
        m_registry.setHandler(ChannelSide::app, QString::fromLatin1(kWindowChannel),
                              [this](QString method, QVariant argument) -> QCoro::Task<MethodReply> {
                                  m_events.emplace_back(method, argument);
                                  co_return MethodReply::success();
                              });
        QObject::connect(&m_window, &MainWindow::closed, [this] { ++m_closes; });
        m_window.show();
    }

    // Addresses the program side, where WindowChannel registered its handler, so a test request
    // passes through handle() just as one from the application would.
    MethodReply call(const QString& method, QVariant argument = {}) {
        return runTask(
            m_registry.call(ChannelSide::program, QString::fromLatin1(kWindowChannel), method, std::move(argument)));
    }

    std::vector<QString> eventNames() const {
        std::vector<QString> names;
        for (const auto& [name, argument] : m_events) names.push_back(name);
        return names;
    }

    MethodChannels m_registry;
    MainWindow m_window;
    test::FakeTrayBackend* m_tray = nullptr;
    // Declared after the registry and the window, so it is destroyed before them and its
    // destructor can still clear the handler and the close guard.
    std::unique_ptr<WindowChannel> m_channel;
    std::vector<std::pair<QString, QVariant>> m_events;
    int m_closes = 0;
};

TEST_F(WindowChannelTest, CloseWithInterceptionAsksTheAppAndTheWindowStays) {
    EXPECT_TRUE(call("setIntercept", true).isValue());
    EXPECT_TRUE(call("close").isValue());
    // The close is queued, so its event can come after the reply; the test has to run the event
    // loop to see it.
    ASSERT_TRUE(spinUntil([&] { return !m_events.empty(); }));
    EXPECT_EQ(eventNames(), std::vector<QString>{"closeRequested"});
    EXPECT_TRUE(m_window.isVisible());
    EXPECT_EQ(m_closes, 0);
    // The window system's own close takes the same path.
    m_window.close();
    EXPECT_EQ(m_closes, 0);
    ASSERT_TRUE(spinUntil([&] { return m_events.size() == 2; }));

    // With interception off the guard returns true: the window closes and the event count stays at
    // the two already recorded.
    call("setIntercept", false);
    call("close");
    ASSERT_TRUE(spinUntil([&] { return m_closes == 1; }));
    EXPECT_EQ(m_events.size(), 2u);
}

TEST_F(WindowChannelTest, QuitEndsEvenWithInterception) {
    call("setIntercept", true);
    call("hideToTray", QVariantMap{});
    ASSERT_TRUE(m_tray->shown);
    EXPECT_TRUE(call("quit").isValue());
    EXPECT_FALSE(m_tray->shown);  // gone before the answer
    ASSERT_TRUE(spinUntil([&] { return m_closes == 1; }));
    // No closeRequested was sent, because m_quitting is set before the queued close reaches the
    // guard.
    EXPECT_TRUE(m_events.empty());
    EXPECT_TRUE(m_channel->isQuitting());
}

TEST_F(WindowChannelTest, TrayQuitAsksTheAppOnlyWhileIntercepting) {
    call("setIntercept", true);
    call("hideToTray", QVariantMap{});
    Q_EMIT m_tray->quitChosen();
    ASSERT_TRUE(spinUntil([&] { return !m_events.empty(); }));
    EXPECT_EQ(eventNames(), std::vector<QString>{"quitRequested"});
    // Time for a wrongly queued close to arrive; without it the zero below would prove nothing.
    test::spinFor(20ms);
    EXPECT_EQ(m_closes, 0);
    EXPECT_TRUE(m_tray->shown);

    // Without interception the same signal takes the other branch of trayQuit(): the icon is
    // removed and the close is queued, with no second quitRequested.
    call("setIntercept", false);
    Q_EMIT m_tray->quitChosen();
    ASSERT_TRUE(spinUntil([&] { return m_closes == 1; }));
    EXPECT_FALSE(m_tray->shown);
    EXPECT_EQ(m_events.size(), 1u);
}

TEST_F(WindowChannelTest, ReportsMaximisedChangesButNotMinimising) {
    call("toggleMaximize");
    ASSERT_TRUE(spinUntil([&] { return !m_events.empty(); }));
    EXPECT_EQ(m_events.back(), (std::pair<QString, QVariant>{"maximizedChanged", true}));
    EXPECT_EQ(call("isMaximized").value, QVariant(true));

    call("minimize");
    EXPECT_TRUE(m_window.isMinimized());
    // Only the minimised bit is cleared, so the window returns to maximised and not to its normal
    // size.
    m_channel->showMainWindow();  // restores the maximised window
    EXPECT_FALSE(m_window.isMinimized());
    EXPECT_TRUE(m_window.isMaximized());
    test::spinFor(20ms);
    // Still one event: the minimised state is skipped, and on restoring, maximized is true and
    // equals m_lastMaximized.
    EXPECT_EQ(m_events.size(), 1u);

    call("toggleMaximize");
    ASSERT_TRUE(spinUntil([&] { return m_events.size() == 2; }));
    EXPECT_EQ(m_events.back(), (std::pair<QString, QVariant>{"maximizedChanged", false}));
    EXPECT_EQ(call("isMaximized").value, QVariant(false));
}

TEST_F(WindowChannelTest, MistypedArgumentsChangeNothingAndUnknownMethodsAreNotImplemented) {
    call("setTitle", QStringLiteral("Vorblen"));
    // A number, an invalid variant and a map each fail the exact type check, yet the call still
    // answers success.
    for (const QVariant& wrong : {QVariant(5), QVariant(), QVariant(QVariantMap{{"title", "x"}})}) {
        EXPECT_TRUE(call("setTitle", wrong).isValue());
        EXPECT_TRUE(call("setIntercept", wrong).isValue());
    }
    EXPECT_EQ(m_window.windowTitle(), QStringLiteral("Vorblen"));
    EXPECT_FALSE(m_channel->intercepts());
    // QVariant would convert this string to true with toBool(), so the test shows that the type is
    // compared and no conversion takes place.
    call("setIntercept", QStringLiteral("true"));
    EXPECT_FALSE(m_channel->intercepts());

    // Only the entries that hold texts are taken.
    call("hideToTray", QVariantMap{{"tooltip", 5}, {"open", "Open it"}, {"quit", QVariant()}, {"balloon", 7}});
    // The tooltip and the quit label keep their defaults because 5 and an invalid variant are not
    // strings; "Open it" replaces its label.
    EXPECT_EQ(m_tray->tooltip, QStringLiteral("Vorblen"));
    EXPECT_EQ(m_tray->openLabel, QStringLiteral("Open it"));
    EXPECT_EQ(m_tray->quitLabel, QStringLiteral("Quit"));
    EXPECT_TRUE(m_tray->balloons.empty());
    EXPECT_FALSE(m_window.isVisible());
    // Not a map: the icon with the texts it has, no balloon, hidden all the same.
    m_channel->showMainWindow();
    call("hideToTray", QStringLiteral("balloon"));
    EXPECT_TRUE(m_tray->shown);
    EXPECT_TRUE(m_tray->balloons.empty());
    EXPECT_FALSE(m_window.isVisible());

    // Checks the final branch of handle(), with an argument and without one.
    EXPECT_EQ(call("resize", QVariantMap{}).kind, MethodReply::Kind::notImplemented);
    EXPECT_EQ(call("openSettings").kind, MethodReply::Kind::notImplemented);
}

TEST_F(WindowChannelTest, HidingTwiceKeepsOneIconAndShowsABalloonOnlyWhenGiven) {
    call("hideToTray",
         QVariantMap{{"tooltip", "Vorblen"}, {"open", "Open Vorblen"}, {"quit", "Quit"}, {"balloon", "Still running"}});
    call("hideToTray", QVariantMap{{"tooltip", "Vorblen 2"}, {"balloon", ""}});
    // The second call updates the icon that is already there, so the fake counts one addition
    // while the tooltip changes.
    EXPECT_EQ(m_tray->iconsAdded, 1);
    EXPECT_EQ(m_tray->tooltip, QStringLiteral("Vorblen 2"));
    // The second map has no "open" entry, so the label from the first call is kept.
    EXPECT_EQ(m_tray->openLabel, QStringLiteral("Open Vorblen"));
    // The empty balloon text of the second call shows nothing, which leaves the first balloon as
    // the only one.
    ASSERT_EQ(m_tray->balloons.size(), 1u);
    EXPECT_EQ(m_tray->balloons[0], (std::pair<QString, QString>{"Vorblen", "Still running"}));

    // A click on the icon brings the window back and takes the icon away.
    Q_EMIT m_tray->activated();
    EXPECT_TRUE(m_window.isVisible());
    EXPECT_FALSE(m_tray->shown);
    EXPECT_FALSE(m_channel->trayIconShown());
    call("hideToTray", QVariantMap{});
    Q_EMIT m_tray->openChosen();
    EXPECT_TRUE(m_window.isVisible());
    // Activation removed the first icon, so hiding again adds a new one and the count goes from 1
    // to 2.
    EXPECT_EQ(m_tray->iconsAdded, 2);
}

TEST_F(WindowChannelTest, CutsTextsToWhatTheAreaShows) {
    // Both texts exceed their limits: 200 units against 127 for the tooltip and 63 for the balloon
    // title, 300 against 255 for the balloon.
    const QString tooltip(200, QLatin1Char('t'));
    const QString balloon(300, QLatin1Char('b'));
    call("hideToTray", QVariantMap{{"tooltip", tooltip}, {"balloon", balloon}});
    EXPECT_EQ(m_tray->tooltip, tooltip.left(127));
    ASSERT_EQ(m_tray->balloons.size(), 1u);
    EXPECT_EQ(m_tray->balloons[0].first, tooltip.left(63));
    EXPECT_EQ(m_tray->balloons[0].second, balloon.left(255));
    // A cut never splits a character made of two units.
    const QString emoji = QString(126, QLatin1Char('e')) + QString::fromUtf8("😀") + QStringLiteral("tail");
    call("hideToTray", QVariantMap{{"tooltip", emoji}});
    // The emoji takes units 126 and 127. A plain cut at 127 would keep its first half, so cut()
    // steps back to 126 and drops it whole.
    EXPECT_EQ(m_tray->tooltip, QString(126, QLatin1Char('e')));
}

TEST_F(WindowChannelTest, ShowsOnlyForItsOwnHashOverTheActivationSocket) {
    QTemporaryDir folder;
    SingleInstance instance(folder.path(), kHash);
    ASSERT_EQ(instance.acquire(true), SingleInstance::Outcome::first);
    ASSERT_TRUE(instance.listen());
    // Connects the socket's signal straight to activate(), so the hash comparison under test is
    // the one in WindowChannel.
    QObject::connect(&instance, &SingleInstance::activationRequested, m_channel.get(), &WindowChannel::activate);
    m_window.hide();

    ASSERT_TRUE(sendActivation(instance.socketPath(), kHash + 1));
    // Waits for the activation with the wrong hash to be delivered and ignored; checking at once
    // would pass even if it were accepted.
    test::spinFor(100ms);
    EXPECT_FALSE(m_window.isVisible());
    ASSERT_TRUE(sendActivation(instance.socketPath(), kHash));
    EXPECT_TRUE(spinUntil([&] { return m_window.isVisible(); }));
}

class WindowChannelWithoutTrayTest : public WindowChannelTest {
protected:
    // The fake reports no notification area, which sends hideToTray() down its minimising branch.
    WindowChannelWithoutTrayTest() : WindowChannelTest(false) {}
};

TEST_F(WindowChannelWithoutTrayTest, HidingMinimisesInstead) {
    call("hideToTray", QVariantMap{{"tooltip", "Vorblen"}, {"balloon", "Still running"}});
    EXPECT_TRUE(m_window.isMinimized());
    EXPECT_FALSE(m_tray->shown);
    // The texts were valid, but the method returns before updateTrayIcon(), so neither the fake
    // nor the channel's flag shows an icon.
    EXPECT_FALSE(m_channel->trayIconShown());
    m_channel->showMainWindow();
    EXPECT_FALSE(m_window.isMinimized());
}

TEST(MainWindow, OpensAtItsSizeAndResizesFromEveryEdge) {
    MainWindow window;
    EXPECT_EQ(window.size(), QSize(1280, 720));
    EXPECT_EQ(window.minimumSize(), QSize(720, 520));
    EXPECT_TRUE(window.windowFlags() & Qt::FramelessWindowHint);
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Vorblen"));
    struct Case {
        QPoint at;
        Qt::Edges edges;
    };
    // Bands of 8 along every edge; along the top the corners reach 16 in.
    const Case cases[] = {
        {{0, 0}, Qt::TopEdge | Qt::LeftEdge},
        {{15, 7}, Qt::TopEdge | Qt::LeftEdge},
        {{16, 7}, Qt::TopEdge},
        {{640, 0}, Qt::TopEdge},
        {{640, 8}, {}},
        {{1264, 7}, Qt::TopEdge | Qt::RightEdge},
        {{1263, 7}, Qt::TopEdge},
        {{1279, 719}, Qt::BottomEdge | Qt::RightEdge},
        {{7, 712}, Qt::BottomEdge | Qt::LeftEdge},
        {{12, 719}, Qt::BottomEdge},
        {{1272, 300}, Qt::RightEdge},
        {{1271, 300}, {}},
        {{7, 300}, Qt::LeftEdge},
        {{8, 300}, {}},
        {{640, 360}, {}},
    };
    // At 1280 by 720 the right band is x 1272 to 1279 and the bottom band y 712 to 719. The top
    // corners reach further, to x 15 and from x 1264, while {12, 719} counts as bottom only. The
    // streamed point names the failing case.
    for (const auto& c : cases) EXPECT_EQ(window.resizeEdgesAt(c.at), c.edges) << c.at.x() << "," << c.at.y();
    window.showMaximized();
    // The same points give no edges once the window is maximised, nor does the corner in full
    // screen.
    for (const auto& c : cases) EXPECT_EQ(window.resizeEdgesAt(c.at), Qt::Edges()) << c.at.x() << "," << c.at.y();
    window.showFullScreen();
    EXPECT_EQ(window.resizeEdgesAt({0, 0}), Qt::Edges());

    // Without a guard every close goes through.
    int closes = 0;
    QObject::connect(&window, &MainWindow::closed, [&closes] { ++closes; });
    window.close();
    EXPECT_EQ(closes, 1);
}

TEST(MainWindow, ANewApplicationFontLaysTheContentOutAgain) {
    const QFont before = QApplication::font();
    MainWindow window;
    auto* root = new QWidget;
    auto* column = new QVBoxLayout(root);
    auto* label = new QLabel(QStringLiteral("Vorblen"));
    column->addWidget(label);
    column->addStretch();
    window.setRoot(root);
    window.show();
    // Runs the posted layout events, so that the height taken next is a settled one to compare
    // with.
    QCoreApplication::sendPostedEvents();
    const int height = label->height();

    QFont larger = before;
    // Three times the pixel size against a required growth of more than twice leaves room for
    // rounding and font metrics.
    larger.setPixelSize(QFontInfo(before).pixelSize() * 3);
    QApplication::setFont(larger);
    // The change reaches the widgets as posted events; once they are through, no resize needed.
    QCoreApplication::sendPostedEvents();
    EXPECT_GT(label->height(), height * 2);
    // The font belongs to the whole application, so it is put back for later tests. The check
    // above is an EXPECT, so this line runs even when it fails.
    QApplication::setFont(before);
}

}  // namespace
}  // namespace vorblen::runner
