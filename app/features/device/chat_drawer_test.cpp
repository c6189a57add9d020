// The chat drawer offscreen: the host card's status line as a table of states, the compact
// more-tools chip, and the drawer in both looks over a real device controller.
#include "app/features/device/chat_drawer.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QTest>
#include <QTimeZone>

#include <gtest/gtest.h>

#include "app/chat/device_controller.h"
#include "app/chat/testing/chat_vault.h"
#include "app/core/content_folders.h"
#include "app/features/device/chat_page.h"
#include "app/features/device/chat_source.h"
#include "app/features/device/conversation_list.h"
#include "app/features/device/screen_links.h"
#include "app/l10n/app_localizations.h"
#include "app/store/key_vault.h"
#include "app/ui/app_dialog.h"
#include "app/ui/app_style.h"
#include "app/ui/app_theme.h"
#include "app/ui/motion.h"
#include "tests/support/qt_loop.h"
#include "tests/support/run_task.h"

namespace vorblen {
namespace {

// The English texts by direct lookup, with no widget or localization scope involved, so the table
// can compare against literal strings.
const AppLocalizations& englishTexts() {
    return lookupAppLocalizations(AppLocale(QStringLiteral("en")));
}

// A reply stamped at 00:minute UTC on one fixed day, so minute (0 to 59) alone decides which reply
// is newer: reply(5, 12.345) is later than reply(3, 50.0), whatever the machine's time zone.
ChatMessage reply(int minute, std::optional<double> speed) {
    ChatMessage message;
    message.role = "assistant";
    message.text = "answer";
    message.at = ChatTime(QDateTime(QDate(2025, 1, 1), QTime(0, minute), QTimeZone::utc()));
    message.speed = speed;
    return message;
}

TEST(HostCardStatusTest, Table) {
    struct Case {
        const char* name;
        LinkStatus status;
        bool local;
        std::optional<uint32_t> latency;
        std::vector<ChatMessage> messages;
        QString expected;
    };
    // An absent latency drops that part of the line, while a measured 0 still counts and reads as
    // 1 ms. In the speed row the highest minute is 5, held by two replies; the first of them wins,
    // so 12.345 gives 12.3, not the later entry's 70.0 nor the largest figure, 99.0. The
    // connecting row passes a latency of 5 to pin that it stays out of the line unless the link is
    // connected.
    const Case cases[] = {
        {"online alone", LinkStatus::connected, false, std::nullopt, {}, "Online"},
        {"latency 0 reads 1 ms", LinkStatus::connected, false, 0u, {}, "Online · 1 ms latency"},
        {"newest speed, one decimal",
         LinkStatus::connected,
         false,
         std::nullopt,
         {reply(1, 99.0), reply(5, 12.345), reply(3, 50.0), reply(5, 70.0)},
         "Online · 12.3 tok/s"},
        {"local", LinkStatus::connected, true, 42u, {reply(2, 8.0)}, "On this computer · 42 ms latency · 8.0 tok/s"},
        {"connecting", LinkStatus::connecting, false, 5u, {}, "Connecting…"},
        {"idle", LinkStatus::idle, false, std::nullopt, {}, "Offline"},
        {"unpaired", LinkStatus::unpaired, false, std::nullopt, {}, "Offline"},
    };
    // Each row gets a fresh state with a single conversation, so nothing carries over; the row's
    // name is printed when it fails.
    for (const Case& c : cases) {
        DeviceState state;
        state.status = c.status;
        Conversation conversation;
        conversation.id = "c-0000000000000001";
        conversation.messages = c.messages;
        state.conversations = {conversation};
        EXPECT_EQ(hostCardStatus(englishTexts(), state, c.local, c.latency), c.expected) << c.name;
    }
}

// The real controller, with its state open to the test for the host's report.
class DrawerController : public DeviceController {
public:
    using DeviceController::DeviceController;
    using DeviceController::updateState;
};

// The drawer over the real device controller; pairing stands idle.
class ChatDrawerTest : public ::testing::Test {
protected:
    // The overrides must be in place before chat() first reads the controller, because that read
    // runs the factory below. The wait uses EXPECT_TRUE since a constructor cannot contain gtest's
    // fatal assertions.
    ChatDrawerTest() {
        installAppStyle();
        scope.overrideWithValue(keyVaultProvider, vault.vault);
        scope.overrideWithValue<SecretStore>(secretStoreProvider, vault.secrets);
        scope.overrideWithValue(deviceDirectoryProvider, std::make_shared<QString>(vault.chatDirectory()));
        // The links only count their calls, so a click on a button can be checked without opening
        // another screen.
        auto links = std::make_shared<DeviceScreenLinks>();
        links->moreTools = [this](QWidget*) { ++moreTools; };
        links->deviceSettings = [this](QWidget*) { ++deviceSettings; };
        links->generalSettings = [this](QWidget*) { ++generalSettings; };
        scope.overrideWithValue(deviceScreenLinksProvider, links);
        // Keep the made type a DrawerController: reportPrompts casts down to it unchecked. The
        // factory calls build() itself before handing the controller out.
        scope.overrideWith(deviceControllerProvider, [](AppScope& s) -> std::shared_ptr<DeviceController> {
            auto controller = std::make_shared<DrawerController>(s);
            controller->build();
            return controller;
        });
        EXPECT_TRUE(test::spinUntil([&] { return chat().state().loaded; }));
        root.resize(900, 700);
        setThemeScope(&root, buildAppTheme(Brightness::light, false));
        setMotionScope(&root, true);
        setLocalizationScope(&root, AppLocale::fromTag(QStringLiteral("en")));
        setOverlayHost(&root);
    }
    DeviceController& chat() { return scope.read(deviceControllerProvider); }
    ChatDrawer* drawer() { return root.findChild<ChatDrawer*>(); }
    // Stands in for a report from the host. It replaces the whole info, so fields other than the
    // prompt count return to their defaults.
    void reportPrompts(int count) {
        static_cast<DrawerController&>(chat()).updateState([count](DeviceState& s) {
            HostInfo info;
            info.sharedPrompts = count;
            s.info = info;
        });
    }
    // Call it only once an earlier drawer is gone, or the wait would be met at once by the old
    // one. It returns void because ASSERT_TRUE can only leave a void function.
    void openFrom(QWidget* context) {
        QTest::mouseClick(context->findChild<QWidget*>("drawer-button"), Qt::LeftButton);
        ASSERT_TRUE(test::spinUntil([&] { return drawer() != nullptr; }));
    }
    bool drawerShown() {
        // A widget given to deleteLater stays findable until its deferred delete is delivered, so
        // those events are flushed for all objects before looking.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return drawer() != nullptr && drawer()->isVisible();
    }

    // Members are destroyed in reverse order: root goes first with its pages and drawer, which
    // hold references to scope, and the vault goes last.
    test::ChatVault vault;
    AppScope scope;
    QWidget root;
    int moreTools = 0;
    int deviceSettings = 0;
    int generalSettings = 0;
};

TEST_F(ChatDrawerTest, PairedDrawerHasHeaderAndBottomRowAndActs) {
    auto* page = new ChatPage(scope, &root);
    page->resize(root.size());
    root.show();
    openFrom(page);
    EXPECT_TRUE(drawer()->findChild<QWidget*>("drawer-title"));
    // No host is paired in this fixture, so the link is not connected.
    EXPECT_EQ(drawer()->findChild<QLabel*>("host-card-status")->text(), "Offline");
    // "More tools" leaves the drawer open; Settings closes it first.
    QTest::mouseClick(drawer()->findChild<QAbstractButton*>("more-tools"), Qt::LeftButton);
    EXPECT_EQ(moreTools, 1);
    EXPECT_TRUE(drawerShown());
    QTest::mouseClick(drawer()->findChild<QAbstractButton*>("drawer-settings"), Qt::LeftButton);
    // The link is called within the click itself, whereas the closing needs the event loop and is
    // therefore waited for.
    EXPECT_EQ(deviceSettings, 1);
    EXPECT_TRUE(test::spinUntil([&] { return !drawerShown(); }));
    // New chat closes it and leaves no conversation open.
    const QString id = test::runTask(chat().newConversation());
    // Makes sure a conversation is open first; otherwise the check after the New chat click would
    // pass without the click doing anything.
    EXPECT_EQ(chat().state().current, id);
    openFrom(page);
    QTest::mouseClick(drawer()->findChild<QAbstractButton*>("drawer-new-chat"), Qt::LeftButton);
    EXPECT_FALSE(chat().state().current);
    EXPECT_TRUE(test::spinUntil([&] { return !drawerShown(); }));
    // A click beside it closes it, and so does Escape.
    openFrom(page);
    // The point lies 700 pixels into the 900 wide window, to the right of the panel. The widget
    // found there takes the click in its own coordinates, hence the mapFrom.
    QWidget* beside = root.childAt(700, 300);
    ASSERT_TRUE(beside);
    EXPECT_FALSE(drawer()->isAncestorOf(beside));
    QTest::mouseClick(beside, Qt::LeftButton, {}, beside->mapFrom(&root, QPoint(700, 300)));
    EXPECT_TRUE(test::spinUntil([&] { return !drawerShown(); }));
    openFrom(page);
    // Keys go to the focused widget, as in real use; the drawer is the fallback when nothing has
    // the focus.
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : drawer(), Qt::Key_Escape);
    EXPECT_TRUE(test::spinUntil([&] { return !drawerShown(); }));
}

TEST_F(ChatDrawerTest, SharedPromptsShowAsFigureAndAsBadge) {
    auto* source = new ChatSource(ChatProvider::of(deviceControllerProvider), false, false, &root);
    auto* page = new ChatPage(scope, source);
    source->setPage(page);
    source->resize(root.size());
    root.show();
    openFrom(page);
    // A local source: no header, no bottom row, the card says where the chat runs.
    EXPECT_FALSE(drawer()->findChild<QWidget*>("drawer-title"));
    EXPECT_FALSE(drawer()->findChild<QWidget*>("drawer-bottom"));
    EXPECT_TRUE(ChatSource::isLocal(drawer()));
    // The pointer is kept across the reports, so the drawer has to update this button in place
    // rather than rebuild it.
    auto* prompts = drawer()->findChild<QAbstractButton*>("drawer-prompts");
    EXPECT_EQ(prompts->accessibleName(), "Shared prompts");
    reportPrompts(3);
    EXPECT_EQ(prompts->accessibleName(), "Shared prompts, 3");
    // A count of 0 reads the same as no report at all: the name carries no figure.
    reportPrompts(0);
    EXPECT_EQ(prompts->accessibleName(), "Shared prompts");
}

TEST_F(ChatDrawerTest, MoreToolsTurnsCompactAtALargeTextScale) {
    // The same label is measured three ways: 280 pixels suffice at the normal text scale, but not
    // at scale 2, and 120 are too few even at the normal one.
    const QString label = englishTexts().deviceSettingsTitle();
    QWidget plain;
    setThemeScope(&plain, buildAppTheme(Brightness::light, false));
    setLocalizationScope(&plain, AppLocale::fromTag(QStringLiteral("en")));
    EXPECT_FALSE(moreToolsCompact(&plain, label, 280));
    QWidget large;
    AppTheme theme = buildAppTheme(Brightness::light, false);
    theme.textScale = 2;
    setThemeScope(&large, theme);
    setLocalizationScope(&large, AppLocale::fromTag(QStringLiteral("en")));
    EXPECT_TRUE(moreToolsCompact(&large, label, 280));
    EXPECT_TRUE(moreToolsCompact(&plain, label, 120));
}

TEST_F(ChatDrawerTest, TouchLookHasTheRail) {
    // Replaces the fixture's theme before the page and drawer are built, since the drawer keeps
    // its look in a member of its own.
    setThemeScope(&root, buildAppTheme(Brightness::dark, true));
    auto* page = new ChatPage(scope, &root);
    page->resize(root.size());
    root.show();
    openFrom(page);
    ASSERT_TRUE(drawer()->touchLook());
    // The buttons bear the same object names in both looks, so the lookups do not depend on the
    // layout.
    for (const char* key : {"drawer-new-chat", "drawer-prompts", "drawer-host", "more-tools", "drawer-settings"}) {
        EXPECT_TRUE(drawer()->findChild<QWidget*>(key)) << key;
    }
    EXPECT_LE(drawer()->width(), 340);
    reportPrompts(3);
    // Here the count sits in a badge, yet the accessible name reads as it does in the desktop
    // look.
    EXPECT_EQ(drawer()->findChild<QAbstractButton*>("drawer-prompts")->accessibleName(), "Shared prompts, 3");
    QTest::mouseClick(drawer()->findChild<QAbstractButton*>("more-tools"), Qt::LeftButton);
    EXPECT_EQ(moreTools, 1);
    EXPECT_TRUE(drawerShown());
}

}  // namespace
}  // namespace vorblen
