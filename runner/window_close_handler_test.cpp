// The close handler end to end in one process: the application's window control and close
// handler over a real registry to the program's window channel and a real (offscreen) window;
// host control and the notification area are fakes that record.
#include "app/ui/window_close_handler.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QPushButton>
#include <QVBoxLayout>
#include <coroutine>
#include <stdexcept>

#include <gtest/gtest.h>

#include "app/core/app_scope.h"
#include "app/core/launched_at_login.h"
#include "app/l10n/app_localizations.h"
#include "app/ui/app_dialog.h"
#include "app/ui/app_theme.h"
#include "runner/main_window.h"
#include "runner/window_channel.h"
#include "tests/support/fake_tray_backend.h"
#include "tests/support/qt_loop.h"

namespace vorblen::runner {
namespace {

using namespace std::chrono_literals;
using test::spinUntil;

// A stop that ends only when released (or never). Awaiters may be copies (GCC 12 copies an
// awaited lvalue into the frame), so they share one state.
struct Gate {
    // One State is shared by the copies of a Gate, so a release through the test's copy reaches
    // the coroutine that waits on another. It has room for one waiter: a second await on a closed
    // gate would overwrite the first handle, which would then not be resumed.
    struct State {
        bool open = false;
        std::coroutine_handle<> waiter;
    };
    std::shared_ptr<State> state = std::make_shared<State>();
    bool await_ready() const noexcept { return state->open; }
    void await_suspend(std::coroutine_handle<> handle) const noexcept { state->waiter = handle; }
    void await_resume() const noexcept {}
    void release() const {
        state->open = true;
        // The handle is taken out before it is resumed, so a second release(), or one made from
        // the resumed coroutine, does not resume it again. With no waiter, release() just leaves
        // the gate open.
        if (auto handle = std::exchange(state->waiter, {})) handle.resume();
    }
};

// Stands in for host control. It writes to the fixture's log, which the tray and the window's
// closed signal write to as well, so one vector shows the order of events across the three.
class FakeHostLifecycle : public HostLifecycle {
public:
    explicit FakeHostLifecycle(std::vector<std::string>& log) : m_log(log) {}

    CloseBehavior closeBehavior() const override { return behavior; }
    // The call is logged before it can fail, and the assignment comes after the throw, so a failed
    // store leaves the old choice in place. As this is a coroutine, the exception is kept in the
    // task and reaches the caller at its co_await.
    QCoro::Task<> setCloseBehavior(CloseBehavior value) override {
        m_log.push_back(value == CloseBehavior::background ? "remember background" : "remember other");
        if (failToStore) throw std::runtime_error("settings not saved");
        behavior = value;
        co_return;
    }
    QCoro::Task<> stopServing() override {
        // Counted before the gate is awaited, so a test can wait for stops == 1 to know that a
        // held stop has begun.
        ++stops;
        m_log.push_back("stop serving");
        if (holdStop) co_await stopGate;
    }
    QCoro::Task<> stopImages() override { co_return; }

    CloseBehavior behavior = CloseBehavior::ask;
    bool holdStop = false;
    bool failToStore = false;
    int stops = 0;
    Gate stopGate;

private:
    std::vector<std::string>& m_log;
};

class CloseHandlerTest : public ::testing::Test {
protected:
    // Called by the tests rather than from SetUp, as the launch flag and the presence of the
    // program's side differ. Overrides go into the scope before the handler is built from it.
    // Tests set m_host's fields after this returns, before the close that is to meet them.
    void start(bool launchedAtLogin = false, bool withProgram = true,
               AppLocale locale = AppLocale(QStringLiteral("en"))) {
        m_host = std::make_shared<FakeHostLifecycle>(m_log);
        m_scope.overrideWithValue(methodChannelsProvider,
                                  std::shared_ptr<MethodChannels>(&m_registry, [](MethodChannels*) {}));
        m_scope.overrideWithValue(hostLifecycleProvider, std::shared_ptr<HostLifecycle>(m_host));
        m_scope.overrideWithValue(launchedAtLoginProvider, std::make_shared<bool>(launchedAtLogin));
        if (withProgram) {
            // The channel owns the fake; the raw pointer is kept so tests can read it and emit its
            // signals, and is valid until the channel goes in TearDown().
            m_tray = new test::FakeTrayBackend();
            m_tray->onEvent = [this](const std::string& event) { m_log.push_back(event); };
            m_channel = std::make_unique<WindowChannel>(m_registry, m_window, 77, std::unique_ptr<TrayBackend>(m_tray));
        }
        QObject::connect(&m_window, &MainWindow::closed, [this] {
            ++m_closes;
            m_log.push_back("window closed");
        });

        auto* root = new QWidget();
        setThemeScope(root, Brightness::light);
        setLocalizationScope(root, locale);
        auto* navigator = new QWidget();
        setOverlayHost(navigator);
        m_key->navigator = navigator;
        m_handler = new WindowCloseHandler(m_scope, m_key, navigator, root);
        auto* layout = new QVBoxLayout(root);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(m_handler);
        m_window.setRoot(root);
        m_window.show();
        // Interception is switched on as the handler is built.
        if (withProgram) {
            // Interception is switched on through the event loop, so it has to be waited for. A
            // close sent earlier would go through as an ordinary one, as in the test without the
            // program's side.
            ASSERT_TRUE(spinUntil([&] { return m_channel->intercepts(); }));
        }
    }

    // The root goes first, while the scope, host and channel that the handler works with still
    // exist.
    void TearDown() override {
        m_window.deleteRoot();
        // A dialog still open went with the root; its caller hears the dismissal now.
        QCoreApplication::sendPostedEvents();
        m_channel.reset();
    }

    // Looked up by object name, so a dismissed dialog is still found until its widget is deleted.
    // Before a later close, tests wait for this to be null; dialogOpen() also asks for visibility.
    QWidget* dialog() const { return m_window.findChild<QWidget*>(QStringLiteral("close-dialog")); }
    bool dialogOpen() const { return dialog() && dialog()->isVisible(); }
    void click(const char* key) { m_window.findChild<QPushButton*>(QString::fromLatin1(key))->click(); }

    std::vector<std::string> m_log;
    MethodChannels m_registry;
    MainWindow m_window;
    AppScope m_scope;
    std::shared_ptr<NavigatorKey> m_key = std::make_shared<NavigatorKey>();
    std::shared_ptr<FakeHostLifecycle> m_host;
    test::FakeTrayBackend* m_tray = nullptr;
    std::unique_ptr<WindowChannel> m_channel;
    WindowCloseHandler* m_handler = nullptr;
    int m_closes = 0;
};

TEST_F(CloseHandlerTest, ExitStopsServingThenQuitsWithoutADialogAndIgnoresASecondClose) {
    start();
    m_host->behavior = CloseBehavior::exit;
    // The held stop keeps the quit in progress, so the second close below falls within it. Zero
    // closes at that point shows that the window waits for the stop.
    m_host->holdStop = true;
    m_window.close();
    ASSERT_TRUE(spinUntil([&] { return m_host->stops == 1; }));
    m_window.close();  // during the stop
    test::spinFor(50ms);
    EXPECT_EQ(m_host->stops, 1);
    EXPECT_FALSE(dialogOpen());
    EXPECT_EQ(m_closes, 0);
    m_host->stopGate.release();
    ASSERT_TRUE(spinUntil([&] { return m_closes == 1; }));
    EXPECT_EQ(m_log, (std::vector<std::string>{"stop serving", "window closed"}));
}

TEST_F(CloseHandlerTest, BackgroundShowsTheBalloonOnlyTheFirstTime) {
    start();
    m_host->behavior = CloseBehavior::background;
    m_window.close();
    ASSERT_TRUE(spinUntil([&] { return m_tray->shown; }));
    EXPECT_FALSE(m_window.isVisible());
    EXPECT_EQ(m_tray->tooltip, QStringLiteral("Vorblen"));
    EXPECT_EQ(m_tray->openLabel, QStringLiteral("Open Vorblen"));
    EXPECT_EQ(m_tray->quitLabel, QStringLiteral("Quit"));
    ASSERT_EQ(m_tray->balloons.size(), 1u);
    EXPECT_EQ(m_tray->balloons[0].second,
              QStringLiteral("Vorblen is still running in the background; the service is not interrupted."));

    // Opening from the tray is handled within the emit, so visibility is checked without spinning.
    // The second hide then leaves the balloon count at 1, and neither hide has stopped serving.
    Q_EMIT m_tray->activated();
    ASSERT_TRUE(m_window.isVisible());
    m_window.close();
    ASSERT_TRUE(spinUntil([&] { return m_tray->shown; }));
    EXPECT_EQ(m_tray->balloons.size(), 1u);
    EXPECT_EQ(m_closes, 0);
    EXPECT_EQ(m_host->stops, 0);
}

// The stored choice is background, under which a close hides the window. A quit from the tray must
// still stop serving once and really close it, not hide it again.
TEST_F(CloseHandlerTest, TrayQuitGoesThroughTheQuitStep) {
    start();
    m_host->behavior = CloseBehavior::background;
    m_window.close();
    ASSERT_TRUE(spinUntil([&] { return m_tray->shown; }));
    Q_EMIT m_tray->quitChosen();
    ASSERT_TRUE(spinUntil([&] { return m_closes == 1; }));
    EXPECT_EQ(m_host->stops, 1);
    EXPECT_FALSE(m_tray->shown);
}

TEST_F(CloseHandlerTest, ALaunchAtLoginGoesStraightToTheTrayWithoutBalloon) {
    start(true);
    ASSERT_TRUE(spinUntil([&] { return m_tray->shown; }));
    EXPECT_FALSE(m_window.isVisible());
    EXPECT_TRUE(m_tray->balloons.empty());
    // Later hides show none either.
    Q_EMIT m_tray->activated();
    // In the test of the first balloon this same kind of hide shows one, so the empty list here
    // shows that a launch at login holds it back for the later hide as well.
    m_host->behavior = CloseBehavior::background;
    m_window.close();
    ASSERT_TRUE(spinUntil([&] { return m_tray->shown; }));
    EXPECT_TRUE(m_tray->balloons.empty());
}

TEST_F(CloseHandlerTest, ADismissedDialogChangesNothingAndTheNextCloseAsksAgain) {
    start();
    m_window.close();
    ASSERT_TRUE(spinUntil([&] { return dialogOpen(); }));
    EXPECT_TRUE(m_handler->isAsking());
    // A second close while asking opens no second dialog.
    m_window.close();
    test::spinFor(30ms);
    EXPECT_EQ(m_window.findChildren<QWidget*>(QStringLiteral("close-dialog")).size(), 1);

    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QCoreApplication::sendEvent(m_window.findChild<QWidget*>(QStringLiteral("dialog-barrier")), &escape);
    ASSERT_TRUE(spinUntil([&] { return !dialogOpen() && !m_handler->isAsking(); }));
    EXPECT_TRUE(m_window.isVisible());
    EXPECT_FALSE(m_tray->shown);
    EXPECT_EQ(m_host->stops, 0);
    EXPECT_EQ(m_closes, 0);

    // dialogOpen() looks at one match by name, so an old hidden dialog still in the tree could
    // mask the new one.
    ASSERT_TRUE(spinUntil([&] { return dialog() == nullptr; }));
    m_window.close();
    EXPECT_TRUE(spinUntil([&] { return dialogOpen(); }));
}

TEST_F(CloseHandlerTest, RememberedMinimiseIsStoredBeforeTheWindowHidesAndLaterClosesDoNotAsk) {
    start();
    m_window.close();
    ASSERT_TRUE(spinUntil([&] { return dialogOpen(); }));
    auto* remember = m_window.findChild<QCheckBox*>(QStringLiteral("close-remember"));
    ASSERT_NE(remember, nullptr);
    EXPECT_FALSE(remember->isChecked());
    remember->click();
    click("close-background");
    ASSERT_TRUE(spinUntil([&] { return m_tray->shown; }));
    EXPECT_EQ(m_log, (std::vector<std::string>{"remember background", "tray shown"}));
    EXPECT_EQ(m_host->behavior, CloseBehavior::background);
    EXPECT_FALSE(m_handler->isAsking());

    Q_EMIT m_tray->activated();
    ASSERT_TRUE(spinUntil([&] { return dialog() == nullptr; }));
    m_window.close();
    ASSERT_TRUE(spinUntil([&] { return m_tray->shown; }));
    EXPECT_EQ(dialog(), nullptr);
}

TEST_F(CloseHandlerTest, QuitFromTheDialogWithoutRememberingStopsAndCloses) {
    start();
    m_window.close();
    ASSERT_TRUE(spinUntil([&] { return dialogOpen(); }));
    click("close-exit");
    ASSERT_TRUE(spinUntil([&] { return m_closes == 1; }));
    // There is no "remember" entry: with the box unchecked the choice is used once and
    // setCloseBehavior() is not called, so the behavior is still ask.
    EXPECT_EQ(m_log, (std::vector<std::string>{"stop serving", "window closed"}));
    EXPECT_EQ(m_host->behavior, CloseBehavior::ask);
}

TEST_F(CloseHandlerTest, AFailedRememberLeavesTheWindowOpenAndAsksAgain) {
    start();
    m_host->failToStore = true;
    m_window.close();
    ASSERT_TRUE(spinUntil([&] { return dialogOpen(); }));
    // Exit with the box checked: the fake logs the attempt and throws, behavior stays ask, and the
    // quit does not go on to stopServing(). That is why the next close opens the dialog again.
    m_window.findChild<QCheckBox*>(QStringLiteral("close-remember"))->click();
    click("close-exit");
    ASSERT_TRUE(spinUntil([&] { return !m_handler->isAsking(); }));
    EXPECT_EQ(m_host->stops, 0);
    EXPECT_TRUE(m_window.isVisible());
    ASSERT_TRUE(spinUntil([&] { return dialog() == nullptr; }));
    m_window.close();
    EXPECT_TRUE(spinUntil([&] { return dialogOpen(); }));
}

TEST_F(CloseHandlerTest, AStopThatNeverEndsStillQuits) {
    start();
    m_host->behavior = CloseBehavior::exit;
    m_host->holdStop = true;  // never released
    m_window.close();
    ASSERT_TRUE(spinUntil([&] { return m_host->stops == 1; }));
    // The gate stays shut, so the close has to come from the handler giving up on the stop. The
    // limit of 15 s leaves room for that wait.
    EXPECT_TRUE(spinUntil([&] { return m_closes == 1; }, 15s));
    m_host->stopGate.release();  // a stop that ends after all, long after the quit
}

TEST_F(CloseHandlerTest, WithoutTheProgramsHandlerClosingIsOrdinary) {
    // No WindowChannel is made, so m_tray and m_channel stay null and calls to the window have no
    // one to answer them. They must still complete without an exception, and the window is not
    // minimized.
    start(false, false);
    EXPECT_NO_THROW(test::runTask(m_scope.read(appWindowProvider).minimize()));
    EXPECT_NO_THROW(test::runTask(m_scope.read(appWindowProvider).toggleMaximize()));
    EXPECT_FALSE(m_window.isMinimized());
    m_window.close();
    EXPECT_EQ(m_closes, 1);
    EXPECT_FALSE(dialogOpen());
}

TEST(CloseHandlerTitle, IsTheProductNameOrTheLocalNameBeforeIt) {
    struct Case {
        const char* tag;
        const char* title;
    };
    const Case cases[] = {
        {"en", "Vorblen"}, {"de", "Vorblen"}, {"zh", "沃布伦 Vorblen"}, {"zh-Hant", "沃布倫 Vorblen"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag);
        MethodChannels registry;
        MainWindow window;
        WindowChannel channel(registry, window, 1, std::make_unique<test::FakeTrayBackend>());
        AppScope scope;
        scope.overrideWithValue(methodChannelsProvider,
                                std::shared_ptr<MethodChannels>(&registry, [](MethodChannels*) {}));
        auto* root = new QWidget();
        setLocalizationScope(root, AppLocale::fromTag(QString::fromUtf8(c.tag)));
        auto* handler = new WindowCloseHandler(scope, std::make_shared<NavigatorKey>(), new QWidget(), root);
        window.setRoot(root);
        ASSERT_TRUE(spinUntil([&] { return window.windowTitle() == QString::fromUtf8(c.title); }));
        EXPECT_EQ(handler->lastTitle(), QString::fromUtf8(c.title));
        window.deleteRoot();
    }
}

TEST(CloseHandlerTitle, FollowsALanguageChange) {
    MethodChannels registry;
    MainWindow window;
    WindowChannel channel(registry, window, 1, std::make_unique<test::FakeTrayBackend>());
    AppScope scope;
    scope.overrideWithValue(methodChannelsProvider, std::shared_ptr<MethodChannels>(&registry, [](MethodChannels*) {}));
    auto* root = new QWidget();
    auto* handler = new WindowCloseHandler(scope, std::make_shared<NavigatorKey>(), new QWidget(), root);
    window.setRoot(root);
    // No texts yet: nothing is sent.
    test::spinFor(20ms);
    EXPECT_EQ(handler->lastTitle(), std::nullopt);
    setLocalizationScope(root, AppLocale(QStringLiteral("zh")));
    QEvent change(QEvent::LanguageChange);
    // The event is sent to the handler by hand, as Qt would on a language change; the handler then
    // finds the new scope and sends its first title.
    QCoreApplication::sendEvent(handler, &change);
    EXPECT_TRUE(spinUntil([&] { return window.windowTitle() == QStringLiteral("沃布伦 Vorblen"); }));
    window.deleteRoot();
}

}  // namespace
}  // namespace vorblen::runner
