// The chat screen's touch look offscreen: the sheet, the view switch's cross-fade driven by hand,
// the route row that stands in for the problem banner over a really paired controller whose
// connections are refused, the title's mini route, the send button's change, and the drawer
// following the sidebar flag.
#include "app/features/device/chat_touch.h"

#include <QAbstractButton>
#include <QApplication>
#include <QGraphicsEffect>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <gtest/gtest.h>

#include "app/chat/device_controller.h"
#include "app/chat/host_connection.h"
#include "app/chat/testing/chat_vault.h"
#include "app/core/content_folders.h"
#include "app/features/device/chat_page.h"
#include "app/features/device/chat_source.h"
#include "app/features/device/composer.h"
#include "app/features/device/device_pages.h"
#include "app/features/device/host_title.h"
#include "app/features/device/local_model_page.h"
#include "app/features/device/route_details_page.h"
#include "app/features/device/route_status.h"
#include "app/features/device/send_button.h"
#include "app/l10n/app_localizations.h"
#include "app/phone/phone_engine.h"
#include "app/store/key_vault.h"
#include "app/ui/app_dialog.h"
#include "app/ui/app_style.h"
#include "app/ui/app_theme.h"
#include "app/ui/connection_route.h"
#include "app/ui/motion.h"
#include "app/ui/popover.h"
#include "app/ui/spinner.h"
#include "app/ui/touch_look.h"
#include "tests/support/manual_time.h"
#include "tests/support/qt_loop.h"
#include "tests/support/run_task.h"

namespace vorblen {
namespace {

using test::runTask;
using test::spinUntil;

// The tests compare against these English texts, the same language dressChatRoot() gives the
// widgets, so an expected label is looked up and not written out.
const AppLocalizations& chatTouchTexts() {
    return lookupAppLocalizations(AppLocale::fromTag(QStringLiteral("en")));
}

// Gives a bare root what the widgets under it look up: style, light theme, motion, language and
// overlay host. The tests call it before they build children, so those find their scopes from the
// start. A true reduced means motion off.
void dressChatRoot(QWidget& root, bool touch, bool reduced) {
    installAppStyle();
    setThemeScope(&root, buildAppTheme(Brightness::light, touch));
    setMotionScope(&root, reduced);
    setLocalizationScope(&root, AppLocale::fromTag(QStringLiteral("en")));
    setOverlayHost(&root);
}

// ---- The view switch, on two plain views ----

struct TwoViews {
    // The switch is a child of the root passed to twoViews(), so these bare pointers must not be
    // used after that root is gone.
    ViewSwitch* views;
    QWidget* first;
    QWidget* second;
};

// A shown switch over the root holding two empty views, neither shown yet.
TwoViews twoViews(QWidget& root, bool touch, bool reduced) {
    dressChatRoot(root, touch, reduced);
    root.resize(400, 300);
    auto* views = new ViewSwitch(&root);
    views->resize(root.size());
    auto* first = new QWidget;
    auto* second = new QWidget;
    views->addView(first);
    views->addView(second);
    root.show();
    return {views, first, second};
}

// reduced goes to the motion scope, so true means no animation; fades is the expected outcome.
struct ViewSwitchCase {
    const char* name;
    bool touch;
    bool reduced;
    bool fades;
};

TEST(ViewSwitchTest, OnlyTheTouchLookWithMotionCrossFades) {
    const ViewSwitchCase cases[] = {
        {"touch, motion on", true, false, true},
        {"touch, motion off", true, true, false},
        {"desktop, motion on", false, false, false},
    };
    // Each case gets its own root, so no fade or key carries over from the case before.
    for (const ViewSwitchCase& c : cases) {
        QWidget root;
        auto [views, welcome, list] = twoViews(root, c.touch, c.reduced);
        // The first view has nothing to fade from, whatever the look and the motion setting.
        views->showView(welcome, QString());
        EXPECT_FALSE(views->fading()) << c.name << ": the first view shows at once";
        views->showView(list, QStringLiteral("c-1"));
        EXPECT_EQ(views->fading(), c.fades) << c.name;
        EXPECT_TRUE(list->isVisible()) << c.name;
        EXPECT_FALSE(welcome->isVisible()) << c.name << ": the old view itself goes at once, its picture fades";
        EXPECT_EQ(views->key(), QStringLiteral("c-1"));
    }
}

TEST(ViewSwitchTest, TheFadeRunsItsCurvesAndEndsWithThePlainView) {
    QWidget root;
    auto [views, first, second] = twoViews(root, true, false);
    views->showView(first, QStringLiteral("c-1"));
    views->showView(second, QStringLiteral("c-2"));
    // The fade is driven by setting its time by hand, so no check depends on how fast the machine
    // runs.
    QVariantAnimation* animation = views->animationForTesting();
    ASSERT_TRUE(animation);
    EXPECT_EQ(animation->duration(), 200);
    animation->setCurrentTime(0);
    EXPECT_DOUBLE_EQ(views->incomingOpacity(), 0);
    EXPECT_DOUBLE_EQ(views->outgoingOpacity(), 1);
    // What fades out is a still picture in a label, found by its object name. The pointer is read
    // again once the fade is over, so the label has to outlive the call that ends it.
    auto* picture = views->findChild<QLabel*>(QStringLiteral("view-switch-outgoing"));
    ASSERT_TRUE(picture);
    EXPECT_TRUE(picture->isVisible());
    EXPECT_EQ(picture->geometry(), second->geometry()) << "both stacked over the full area";
    // 100 of 200 ms is progress 0.5. The incoming opacity is the ease-out curve at 0.5, the
    // outgoing one is 1 minus the ease-in curve at 0.5, so the two need not add up to 1.
    animation->setCurrentTime(100);
    EXPECT_NEAR(views->incomingOpacity(), Motion::easeOutCubic().valueForProgress(0.5), 1e-9);
    EXPECT_NEAR(views->outgoingOpacity(), 1 - Motion::easeInCubic().valueForProgress(0.5), 1e-9);
    EXPECT_GT(views->incomingOpacity(), 0.5) << "the incoming view is mostly in by half time";
    // Reaching the full duration stops a Qt animation, so this one call also brings the switch to
    // its state after the fade. The animation pointer is not used past this point.
    animation->setCurrentTime(200);
    EXPECT_FALSE(views->fading());
    EXPECT_FALSE(picture->isVisible());
    EXPECT_EQ(second->graphicsEffect(), nullptr) << "the view draws straight to the window again";

    // The same key again (a new chunk of the same conversation) starts nothing.
    views->showView(second, QStringLiteral("c-2"));
    EXPECT_FALSE(views->fading());
    // A switch during a fade starts over from the view now shown.
    views->showView(first, QStringLiteral("c-1"));
    // The first view is still fading in here. The new change has to drop its effect and hide it,
    // so that only the second view is left coming in.
    views->showView(second, QStringLiteral("c-3"));
    ASSERT_TRUE(views->animationForTesting());
    EXPECT_EQ(first->graphicsEffect(), nullptr);
    EXPECT_FALSE(first->isVisible());
}

TEST(SeaSheetTest, TheTouchLookPutsTheBackdropBehindTheContent) {
    for (const bool touch : {true, false}) {
        QWidget root;
        dressChatRoot(root, touch, true);
        // With an inset of 24 given, the expected positions do not depend on the screen.
        auto* sheet = new SeaSheet(&root, 24);
        auto* row = new QLabel(QStringLiteral("row"));
        sheet->content()->addWidget(row);
        sheet->resize(360, 640);
        root.show();
        // The layout places the row while events run; read earlier, its position would not mean
        // anything yet.
        QApplication::processEvents();
        EXPECT_EQ(sheet->touchForm(), touch);
        auto* backdrop = sheet->findChild<SeaBackdrop*>();
        if (!touch) {
            EXPECT_FALSE(backdrop);
            EXPECT_EQ(row->y(), 0) << "on the desktop the sheet is its content";
            continue;
        }
        ASSERT_TRUE(backdrop);
        EXPECT_EQ(backdrop->geometry(), sheet->rect()) << "full size, under the status bar too";
        EXPECT_GE(row->y(), 24) << "the rows start below the top inset";
        EXPECT_TRUE(backdrop->testAttribute(Qt::WA_TransparentForMouseEvents));
        // Qt keeps child widgets in stacking order, so the lower index is drawn first, under the
        // others.
        EXPECT_LT(sheet->children().indexOf(backdrop), sheet->children().indexOf(row)) << "behind the rows";
    }
}

// The four cases fit max(0, available top - area top): 48 - 0 = 48, 48 - 48 = 0, 48 - 120 is
// negative and gives 0, 48 - 20 = 28.
TEST(SeaSheetTest, StatusBarInsetIsWhatOfTheAreaLiesAboveTheAvailablePart) {
    const QRect available(0, 48, 400, 800);
    const struct {
        QRect area;
        int inset;
    } cases[] = {
        {QRect(0, 0, 400, 848), 48},   // drawn under the status bar
        {QRect(0, 48, 400, 800), 0},   // placed below it
        {QRect(0, 120, 400, 600), 0},  // further down the screen
        {QRect(0, 20, 400, 828), 28},  // partly under it
    };
    for (const auto& c : cases) EXPECT_EQ(statusBarInset(c.area, available), c.inset) << c.area.y();
}

// Under the status bar on a touch platform the rows move below it; elsewhere, or with an inset
// given, they do not follow the screen.
TEST(SeaSheetTest, OnATouchPlatformTheRowsFollowTheStatusBar) {
    // given is empty when the sheet has to find the inset itself; follows says whether the
    // measured distance is the expected one.
    struct Case {
        bool touchPlatform;
        std::optional<int> given;
        bool follows;
    };
    for (const Case& c : {Case{true, std::nullopt, true}, Case{false, std::nullopt, false}, Case{true, 12, false}}) {
        SCOPED_TRACE(testing::Message() << c.touchPlatform << " " << c.given.value_or(-1));
        QWidget root;
        dressChatRoot(root, true, true);
        // Set before the sheet is built, so the sheet finds the property from its first layout on.
        root.setProperty(kTouchPlatformProperty, c.touchPlatform);
        auto* layout = new QVBoxLayout(&root);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* sheet = new SeaSheet(&root, c.given);
        layout->addWidget(sheet);
        root.resize(360, 640);
        root.show();
        QApplication::processEvents();
        const QRect available = root.screen()->availableGeometry();
        // The window reaches 30 above the part of the screen left to windows.
        root.move(available.left(), available.top() - 30);
        // The new height, coming after the move, makes the layout resize the sheet at its new
        // place.
        root.resize(360, 600);
        QApplication::processEvents();
        // Measured from where the window really ended up and not taken as 30, since the platform
        // may place it elsewhere.
        const int above = available.top() - sheet->mapToGlobal(QPoint(0, 0)).y();
        // With a distance of 0 the case that follows the status bar could pass without proving
        // anything.
        ASSERT_GT(above, 0) << "the window stands above the available part";
        // Over the three cases this expects the measured distance, then 0, then 12.
        EXPECT_EQ(sheet->topInset(), c.follows ? above : c.given.value_or(0));
    }
}

TEST(RouteCardTest, ALongNextStepWrapsInsteadOfBeingCut) {
    QWidget root;
    dressChatRoot(root, true, true);
    // The two cards share state and title and differ in the detail alone, so a difference in
    // height comes from that text.
    ConnectionRouteSpec spec{.state = RouteState::broken,
                             .title = chatTouchTexts().routeProblemUnreachable(),
                             .detail = QStringLiteral("Next")};
    auto* brief = new ConnectionRoute(spec, &root);
    spec.detail = chatTouchTexts().routeNextUnreachable();
    auto* sentence = new ConnectionRoute(spec, &root);
    // 300 is narrow enough to break the sentence and 2000 wide enough for one line; the short card
    // gives the one-line height at each width.
    EXPECT_GT(sentence->heightForWidth(300), brief->heightForWidth(300)) << "the next step takes a second line";
    EXPECT_EQ(sentence->heightForWidth(2000), brief->heightForWidth(2000)) << "one line where it fits";
}

// Connected to a host whose service runs a named model.
DeviceState servingState() {
    DeviceState state;
    state.status = LinkStatus::connected;
    // info is optional, so it gets a value before its fields are written; writing through an empty
    // one is undefined.
    state.info = HostInfo{};
    state.info->running = true;
    state.info->model = QStringLiteral("Tiny Model 1B");
    return state;
}

TEST(TouchTitleTest, TheMenuButtonShrinksWhilePressedInTheTouchLookOnly) {
    for (const bool touch : {true, false}) {
        QWidget root;
        dressChatRoot(root, touch, false);
        auto* title = new HostTitle(&root);
        const DeviceState state = servingState();
        int opened = 0;
        // The callback counts how often the menu is opened, so the checks below can tell one click
        // from none or two.
        title->setInputs(state, false, std::nullopt, [&opened] { ++opened; });
        root.show();
        QWidget* button = title->findChild<QWidget*>(QStringLiteral("model-menu"));
        ASSERT_TRUE(button);
        // In the touch look the button sits directly inside a PressScale; on the desktop the
        // parent is some other widget and the cast gives null.
        auto* press = qobject_cast<PressScale*>(button->parentWidget());
        EXPECT_EQ(press != nullptr, touch);
        QTest::mousePress(button, Qt::LeftButton);
        // Without the wrapper there is no pressed state to ask for, so the desktop case passes by
        // the first half of the condition.
        EXPECT_TRUE(!press || press->pressed());
        QTest::mouseRelease(button, Qt::LeftButton);
        EXPECT_EQ(opened, 1) << "the press still reaches the button";
        EXPECT_TRUE(!press || !press->pressed());
    }
}

TEST(TouchTitleTest, TheTouchLookHasNoDotButKeepsTheSwitchsProgress) {
    struct Case {
        bool touch;
        bool switching;
        bool dot;
        bool progress;
    };
    // The values are touch, switching, dot and progress. The dot is expected in one case of the
    // four: the desktop look with no switch under way.
    for (const Case& c : {Case{true, false, false, false}, Case{true, true, false, true},
                          Case{false, false, true, false}, Case{false, true, false, true}}) {
        SCOPED_TRACE(testing::Message() << "touch " << c.touch << " switching " << c.switching);
        QWidget root;
        dressChatRoot(root, c.touch, true);
        auto* title = new HostTitle(&root);
        const DeviceState state = servingState();
        const std::optional<QString> switchingTo =
            c.switching ? std::optional<QString>(QStringLiteral("Other")) : std::nullopt;
        title->setInputs(state, false, switchingTo, {});
        root.show();
        QApplication::processEvents();
        EXPECT_EQ(title->dotShown(), c.dot);
        // The spinner exists in all four cases and is hidden when idle, so the check is on its
        // visibility and not on its presence.
        auto* progress = title->findChild<Spinner*>();
        ASSERT_TRUE(progress);
        EXPECT_EQ(progress->isVisibleTo(title), c.progress);
    }
}

// ---- The send button ----

TEST(SendButtonTest, TheChangeRunsTwoHundredMillisecondsAndNoneWithMotionOff) {
    QWidget root;
    // This is the desktop look with motion on: unlike the view switch, the button animates there
    // too.
    dressChatRoot(root, false, false);
    auto* button = new SendButton(&root);
    root.show();
    EXPECT_DOUBLE_EQ(button->scale(), 1);
    EXPECT_DOUBLE_EQ(button->opacity(), 1);
    button->setEnabled(false);
    QVariantAnimation* animation = button->animationForTesting();
    ASSERT_TRUE(animation);
    EXPECT_EQ(animation->duration(), 200);
    // Half the time takes half of the 0.55 drop in opacity: 1 - 0.275 = 0.725.
    animation->setCurrentTime(100);
    // The opacity is linear; the size eases out, so it is past half way at half time.
    EXPECT_NEAR(button->opacity(), 1 - 0.55 * 0.5, 1e-9);
    // A linear change would stand at 1 - 0.06 = 0.94 here, so a smaller value shows the easing;
    // the next line shows that the end is not reached yet.
    EXPECT_LT(button->scale(), 1 - 0.12 * 0.5);
    EXPECT_GT(button->scale(), SendButton::kDisabledScale);
    // Enabled again half way: from what is drawn, not from the end.
    const double drawn = button->opacity();
    button->setEnabled(true);
    ASSERT_TRUE(button->animationForTesting());
    // Time 0 exposes the start value of the new animation, which has to be the 0.725 drawn a
    // moment ago.
    button->animationForTesting()->setCurrentTime(0);
    EXPECT_NEAR(button->opacity(), drawn, 1e-9);
    button->animationForTesting()->setCurrentTime(200);
    EXPECT_DOUBLE_EQ(button->opacity(), 1);
    EXPECT_DOUBLE_EQ(button->scale(), 1);

    // The same button, now with motion off: the next change gets no animation and its end values
    // hold at once.
    setMotionScope(&root, true);
    button->setEnabled(false);
    EXPECT_FALSE(button->animationForTesting());
    EXPECT_DOUBLE_EQ(button->opacity(), SendButton::kDisabledOpacity);
    EXPECT_DOUBLE_EQ(button->scale(), SendButton::kDisabledScale);
}

TEST(SendButtonTest, TheComposersButtonFollowsTheText) {
    QWidget root;
    dressChatRoot(root, true, false);
    root.resize(600, 300);
    auto* composer = new Composer(&root);
    composer->resize(580, 240);
    composer->setInputs({});
    root.show();
    auto* send = composer->findChild<SendButton*>(QStringLiteral("send"));
    ASSERT_TRUE(send);
    EXPECT_FALSE(send->isEnabled());
    // No clock was moved, so the button starts out at its disabled size and does not shrink to it,
    // even with motion on.
    EXPECT_DOUBLE_EQ(send->scale(), SendButton::kDisabledScale);
    QTest::keyClicks(composer->field(), QStringLiteral("hi"));
    EXPECT_TRUE(send->isEnabled());
    ASSERT_TRUE(send->animationForTesting()) << "typing the first letter grows the button";
    send->animationForTesting()->setCurrentTime(200);
    EXPECT_DOUBLE_EQ(send->scale(), 1);
    // While the conversation is sending it stays disabled whatever is typed.
    ComposerInputs busy;
    // The field still holds "hi", so the busy flag alone is what disables the button.
    busy.busy = true;
    composer->setInputs(busy);
    EXPECT_FALSE(send->isEnabled());
}

// ---- The chat page in the touch look, over a paired controller whose host refuses ----

class ChatTouchTest : public ::testing::Test {
protected:
    // These overrides go in before chat() first reads the controller further down, so that the
    // controller is built on the test's vault, directory, timers and connector.
    ChatTouchTest() {
        installAppStyle();
        scope.overrideWithValue(keyVaultProvider, vault.vault);
        scope.overrideWithValue<SecretStore>(secretStoreProvider, vault.secrets);
        scope.overrideWithValue(deviceDirectoryProvider, std::make_shared<QString>(vault.chatDirectory()));
        // Reconnections wait for the test's hand, never for the clock.
        scope.overrideWithValue(linkTimerFactoryProvider, std::make_shared<TimerFactory>(time.timers()));
        scope.overrideWith(deviceConnectorProvider, [this](AppScope& s) {
            // Starts from a copy of the connector the normal factory builds and replaces the calls
            // below; a member that is not replaced keeps its normal behaviour.
            auto real = std::make_shared<DeviceConnector>(*deviceConnectorProvider.factory()(s));
            // Pairing succeeds with a 32-byte key, so the controller ends up paired while its
            // connections fail.
            real->pairWithHost = [](const PairWithHostArgs&) -> QCoro::Task<std::string> {
                co_return std::string(32, 'k');
            };
            real->connect = [this](const ConnectArgs&) -> QCoro::Task<std::shared_ptr<DeviceConnection>> {
                ++connects;
                // The text is read at each attempt, so a test can change it between two connects.
                throw std::runtime_error(refusal);
                // Not reached, yet needed: a co_return makes the lambda a coroutine, so the
                // exception is raised inside the task and not out of the call that creates it.
                co_return std::shared_ptr<DeviceConnection>();
            };
            real->connectFirst = [this](const ConnectFirstArgs&) -> QCoro::Task<std::shared_ptr<DeviceConnection>> {
                ++connects;
                throw std::runtime_error(refusal);
                co_return std::shared_ptr<DeviceConnection>();
            };
            // A search finds nothing, so it cannot turn a refused connection into a working one.
            real->findHost = [](const FindHostArgs&) -> QCoro::Task<std::optional<std::string>> {
                co_return std::nullopt;
            };
            return real;
        });
        // Loading runs in the event loop, hence the wait. It is EXPECT because ASSERT returns from
        // its function and cannot be used in a constructor.
        EXPECT_TRUE(spinUntil([&] { return chat().state().loaded; }));
        root.resize(420, 820);
        new QVBoxLayout(&root);
    }
    // The order matters: the stack goes first, while the scope its page was built with still
    // works; the loop then runs for 200 ms so that tasks under way can finish; the scope is
    // disposed last. Without a stack the delete does nothing.
    ~ChatTouchTest() override {
        delete stack;
        test::spinFor(std::chrono::milliseconds(200));
        scope.dispose();
    }
    DeviceController& chat() { return scope.read(deviceControllerProvider); }

    // Motion is off here, so changes show at once. The call overwrites page and stack, so a second
    // one needs the old stack deleted first.
    ChatPage* open(bool touch = true) {
        dressChatRoot(root, touch, true);
        page = new ChatPage(scope, &root);
        stack = new PageStack(page, &root);
        root.layout()->addWidget(stack);
        root.show();
        QApplication::processEvents();
        return page;
    }
    // Ends with the controller paired and a problem in its state. An ASSERT in here leaves this
    // helper only and not the calling test.
    void pairRefused(const std::string& text) {
        refusal = text;
        // An empty result means that pairing worked; the refusal comes from the connect() after
        // it.
        ASSERT_EQ(runTask(chat().pair(QStringLiteral("10.0.0.7"), QStringLiteral("123456"), QStringLiteral("Phone"))),
                  std::nullopt);
        runTask(chat().connect());
        ASSERT_TRUE(spinUntil([&] { return chat().state().problem.has_value(); }));
    }
    // Gives null for a widget that exists but is hidden, so the tests can ask both for shown and
    // for not shown. Only the first widget of that name is looked at.
    QWidget* find(const QString& key) {
        auto* found = root.findChild<QWidget*>(key);
        return found && found->isVisibleTo(&root) ? found : nullptr;
    }

    // Members go in reverse order: the root with its remaining children before the scope, and the
    // scope before the vault and the time its overrides use.
    test::ManualTime time;
    test::ChatVault vault;
    AppScope scope;
    QWidget root;
    ChatPage* page = nullptr;
    PageStack* stack = nullptr;
    std::string refusal = "connect: refused";
    // Counts the attempts of both connect functions; the retry check compares it before and after
    // a click.
    int connects = 0;
};

struct RouteRowCase {
    // The text the connector throws; the controller has to turn it into the problem beside it.
    const char* refusal;
    LinkProblem problem;
    QString button;
    QString headline;
};

TEST_F(ChatTouchTest, EachShownProblemGetsTheRouteRowWithItsReasonAndButton) {
    open();
    const RouteRowCase cases[] = {
        {"connect: refused", LinkProblem::unreachable, chatTouchTexts().retry(),
         chatTouchTexts().routeProblemUnreachable()},
        {"refused:unavailable", LinkProblem::notRunning, chatTouchTexts().retry(),
         chatTouchTexts().routeProblemNotRunning()},
        {"refused:not_paired", LinkProblem::rejected, chatTouchTexts().pairAgain(),
         chatTouchTexts().routeProblemRejected()},
    };
    // The cases share one page and one controller, so each of them ends unpaired before the next
    // one pairs.
    for (const RouteRowCase& c : cases) {
        SCOPED_TRACE(c.refusal);
        pairRefused(c.refusal);
        ASSERT_EQ(chat().state().problem, c.problem);
        QWidget* row = nullptr;
        // The row appears through the event loop; the condition also keeps the widget for the
        // checks below.
        ASSERT_TRUE(spinUntil([&] { return (row = find(QStringLiteral("route-problem"))) != nullptr; }));
        EXPECT_FALSE(find(QStringLiteral("problem-banner"))) << "the touch look has the row instead";
        auto* retry = row->findChild<QPushButton*>(QStringLiteral("route-retry"));
        ASSERT_TRUE(retry);
        EXPECT_EQ(retry->text(), c.button);
        EXPECT_FALSE(row->findChild<QWidget*>(QStringLiteral("route-local-model"))) << "no on-device engine here";
        auto* card = row->findChild<LiveRouteCard*>();
        ASSERT_TRUE(card);
        EXPECT_EQ(card->route()->spec().state, RouteState::broken);
        EXPECT_EQ(card->route()->spec().title, c.headline);
        // The button has two jobs: for a rejected pairing it unpairs, which clears the link and
        // takes the row away; for the other problems it connects again.
        if (c.problem == LinkProblem::rejected) {
            QTest::mouseClick(retry, Qt::LeftButton);
            ASSERT_TRUE(spinUntil([&] { return !chat().state().link.has_value(); })) << "Pair again unpairs";
            EXPECT_TRUE(spinUntil([&] { return find(QStringLiteral("route-problem")) == nullptr; }));
        } else {
            const int before = connects;
            QTest::mouseClick(retry, Qt::LeftButton);
            // Automatic reconnection waits on the manual timers, so a higher count comes from the
            // click.
            ASSERT_TRUE(spinUntil([&] { return connects > before; })) << "Retry connects";
            runTask(chat().unpair());
        }
    }
}

TEST_F(ChatTouchTest, TheDesktopLookKeepsTheBannerAndOtherProblemsShowNoRow) {
    open(false);
    pairRefused("connect: refused");
    // Waiting for the banner shows that the problem has reached the page, so the missing row below
    // is not just a page that has yet to update.
    ASSERT_TRUE(spinUntil([&] { return find(QStringLiteral("problem-banner")) != nullptr; }));
    EXPECT_FALSE(find(QStringLiteral("route-problem")));
    EXPECT_FALSE(page->title()->miniRoute()) << "the desktop title has no route line";
    EXPECT_TRUE(page->title()->dotShown());
}

TEST_F(ChatTouchTest, WithTheOnDeviceEngineTheRowOffersTheLocalModelPage) {
    // Set before open(), so the page finds the engine available when it is built.
    scope.overrideWithValue(phoneLocalAvailableProvider, std::make_shared<bool>(true));
    open();
    pairRefused("connect: refused");
    QWidget* local = nullptr;
    ASSERT_TRUE(spinUntil([&] { return (local = find(QStringLiteral("route-local-model"))) != nullptr; }));
    EXPECT_EQ(static_cast<QPushButton*>(local)->text(), chatTouchTexts().localModelTitle());
    QTest::mouseClick(local, Qt::LeftButton);
    // The chat page itself counts as 1, so a depth of 2 means that one page was pushed on top of
    // it.
    ASSERT_TRUE(spinUntil([&] { return stack->depth() == 2; }));
    EXPECT_TRUE(stack->findChild<LocalModelPage*>());
}

TEST_F(ChatTouchTest, TheTitleHasNoDotAndItsMiniRouteOpensTheDetails) {
    open();
    pairRefused("connect: refused");
    MiniRouteButton* mini = nullptr;
    // The button is fetched anew on each turn, and the wait goes on until its text says offline.
    ASSERT_TRUE(spinUntil([&] {
        mini = page->title()->miniRoute();
        return mini && mini->text() == chatTouchTexts().offline();
    }));
    EXPECT_EQ(mini->objectName(), QStringLiteral("mini-route"));
    EXPECT_EQ(mini->accessibleName(), chatTouchTexts().routeDetailsTitle());
    ASSERT_TRUE(mini->route());
    EXPECT_EQ(mini->route()->segment().kind, RouteSegmentKind::broken);
    EXPECT_FALSE(page->title()->dotShown()) << "no status dot in the touch look";
    // A change the route does not show draws the same mini route.
    MiniRoute* drawn = mini->route();
    const QString id = runTask(chat().newConversation());
    ASSERT_TRUE(spinUntil([&] { return chat().state().current == id; }));
    EXPECT_EQ(mini->route(), drawn);
    QTest::keyClick(mini, Qt::Key_Space);
    ASSERT_TRUE(spinUntil([&] { return stack->findChild<RouteDetailsPage*>() != nullptr; }));
    EXPECT_EQ(stack->depth(), 2);
}

TEST_F(ChatTouchTest, ChangingConversationCrossFadesAndAChunkDoesNot) {
    // Built by hand because open() turns motion off, and this test needs the fades.
    dressChatRoot(root, true, false);
    page = new ChatPage(scope, &root);
    stack = new PageStack(page, &root);
    root.layout()->addWidget(stack);
    root.show();
    QApplication::processEvents();
    ViewSwitch* views = page->views();
    // The welcome view goes by the empty key, so leaving it for a conversation is a change of key.
    EXPECT_EQ(views->key(), QString());
    const QString id = runTask(chat().newConversation());
    ASSERT_TRUE(spinUntil([&] { return views->key() == id; }));
    ASSERT_TRUE(views->fading()) << "from the welcome view to the new chat";
    // Ends the first fade, so that a fade seen from here on comes from a later change.
    views->animationForTesting()->setCurrentTime(ViewSwitch::kFade.count());
    EXPECT_FALSE(views->fading());
    // Other conversations get an empty result; this one comes back with a message added and the
    // same id, so the key of the view stays as it was.
    runTask(chat().updateConversations([&](const Conversation& c) -> std::optional<Conversation> {
        if (c.id != id) return std::nullopt;
        return c.withMessages({{.role = QStringLiteral("user"), .text = QStringLiteral("hi"), .at = {}}});
    }));
    QApplication::processEvents();
    EXPECT_FALSE(views->fading()) << "a change inside the conversation replaces nothing";
    chat().select(std::nullopt);
    ASSERT_TRUE(spinUntil([&] { return views->key().isEmpty(); }));
    EXPECT_TRUE(views->fading());
}

// ---- The drawer follows the sidebar flag ----

TEST_F(ChatTouchTest, TheDrawerAndNewChatFollowTheSidebarFlagAtOnce) {
    dressChatRoot(root, false, true);
    auto* source = new ChatSource(ChatProvider::of(deviceControllerProvider), true, true, &root);
    auto* shown = new ChatPage(scope, source);
    source->setPage(shown);
    root.layout()->addWidget(source);
    root.show();
    QApplication::processEvents();
    // Asks for visibility relative to the page; both buttons have to exist even while they are
    // hidden.
    auto visible = [&](const char* key) { return shown->findChild<QWidget*>(key)->isVisibleTo(shown); };
    EXPECT_FALSE(visible("new-chat"));
    EXPECT_FALSE(visible("drawer-button"));
    // The shell narrows: the list leaves the sidebar, with no change of the chat state.
    source->setListInSidebar(false);
    EXPECT_TRUE(visible("new-chat"));
    EXPECT_TRUE(visible("drawer-button"));
    source->setListInSidebar(true);
    EXPECT_FALSE(visible("new-chat"));
    EXPECT_FALSE(visible("drawer-button"));
}

TEST_F(ChatTouchTest, TheAppBarsButtonsAreRoundInTheTouchLookAndNewChatLeavesTheChat) {
    for (const bool touch : {true, false}) {
        SCOPED_TRACE(touch ? "touch" : "desktop");
        ChatPage* shown = open(touch);
        for (const char* key : {"drawer-button", "new-chat"}) {
            QWidget* button = find(QString::fromLatin1(key));
            ASSERT_TRUE(button) << key;
            // The touch buttons are SeaRoundButton and not QAbstractButton, the desktop ones the
            // reverse, so code that needs click() does not fit both looks.
            EXPECT_EQ(qobject_cast<SeaRoundButton*>(button) != nullptr, touch) << key;
            EXPECT_EQ(qobject_cast<QAbstractButton*>(button) != nullptr, !touch) << key;
            EXPECT_FALSE(button->accessibleName().isEmpty()) << key;
        }
        EXPECT_EQ(find(QStringLiteral("new-chat"))->accessibleName(), chatTouchTexts().newChat());
        // A conversation is opened first, so that the new-chat button has one to leave.
        const QString id = runTask(chat().newConversation());
        ASSERT_TRUE(spinUntil([&] { return shown->views()->key() == id; }));
        // By the keyboard, as a round button has no click of its own.
        QWidget* newChat = find(QStringLiteral("new-chat"));
        newChat->setFocus();
        QTest::keyClick(newChat, Qt::Key_Space);
        EXPECT_TRUE(spinUntil([&] { return !chat().state().current.has_value(); }));
        EXPECT_TRUE(spinUntil([&] { return shown->views()->key().isEmpty(); }));
        // Takes this look's page down so that open() can build the next one; clearing the pointer
        // keeps the destructor from deleting the stack twice.
        delete stack;
        stack = nullptr;
        page = nullptr;
        QApplication::processEvents();
    }
}

}  // namespace
}  // namespace vorblen
