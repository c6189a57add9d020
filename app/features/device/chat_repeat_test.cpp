// The chat screen's repeat loop on manual timers, its title rules and the model menu, over a chat
// controller that runs in this process against a scripted host.
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include "app/chat/device_controller.h"
#include "app/chat/host_connection.h"
#include "app/chat/testing/chat_vault.h"
#include "app/core/content_folders.h"
#include "app/features/device/chat_loop.h"
#include "app/features/device/chat_page.h"
#include "app/features/device/composer.h"
#include "app/features/device/host_title.h"
#include "app/features/device/screen_links.h"
#include "app/l10n/app_localizations.h"
#include "app/store/key_vault.h"
#include "app/ui/app_dialog.h"
#include "app/ui/app_style.h"
#include "app/ui/app_theme.h"
#include "app/ui/motion.h"
#include "app/ui/toast.h"
#include "tests/support/chat_screen_fixture.h"
#include "tests/support/manual_time.h"
#include "tests/support/qt_loop.h"
#include "tests/support/run_task.h"
#include "tests/support/scripted_chat_controller.h"
#include "tests/support/scripted_host_channel.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;
using test::runTask;
using test::spinUntil;

using test::ChatScreenFixture;

// Puts scripted answers in the host's queue, or holds them back by hand, types into the composer
// and spins until the host has been asked and the controller is idle. The repeat timer moves only
// through time.advance, so an answer has to be queued before each tick that is meant to send. The
// menu tests set the host's info first and then work the sheet by keyboard, while the title and
// list rules are checked on plain structs without a page.
test::ScriptedChat scripted(std::string text, uint16_t status = 200,
                            std::vector<std::pair<std::string, std::string>> pieces = {}) {
    test::ScriptedChat chat;
    chat.text = std::move(text);
    chat.status = status;
    chat.pieces = std::move(pieces);
    return chat;
}

class ChatRepeatTest : public ChatScreenFixture {
protected:
    // The screen is started in the constructor, so tests of this class and of those built on it
    // find page ready.
    ChatRepeatTest() { start(); }
    // Queues one "pong" for each send to come. A loop needs as many as it will send.
    void answerNext(int count = 1) {
        for (int i = 0; i < count; ++i) host->chats.push_back(scripted(replyOf("pong")));
    }
    QString banner() {
        auto* shown = page->findChild<QWidget*>("loop-banner");
        // isVisibleTo leaves the window's own visibility out, so only the banner's hiding within
        // the page counts. Missing and hidden both give an empty string.
        if (!shown || !shown->isVisibleTo(page)) return {};
        QStringList texts;
        for (QLabel* label : shown->findChildren<QLabel*>()) texts << label->text();
        // The labels are joined with a bar, so one contains() can look through all of them while
        // text from two labels does not run together.
        return texts.join(u'|');
    }
    // -1 means that no loop is kept, which differs from a loop that has sent nothing yet (0).
    int sent() { return page->loop().record() ? page->loop().record()->sent : -1; }
};

TEST_F(ChatRepeatTest, FirstSendAtOnceThenEveryIntervalWithItsBanner) {
    answerNext(2);
    type(QStringLiteral("/loop 10m any news?"));
    // Time has not been advanced yet, so this first request comes from typing the command and not
    // from the timer.
    ASSERT_TRUE(spinUntil([&] { return host->chatBodies.size() == 1 && idle(); }));
    EXPECT_EQ(sent(), 1);
    EXPECT_TRUE(banner().contains(QStringLiteral("Resending every 10 minutes · next at "))) << banner().toStdString();
    EXPECT_TRUE(banner().contains(QStringLiteral("sent once")));
    EXPECT_NE(Json::parse(host->chatBodies[0]).dump().find("any news?"), std::string::npos);
    // One whole interval makes the second send due; the banner's count then goes from "once" to "2
    // times".
    time.advance(10min);
    ASSERT_TRUE(spinUntil([&] { return host->chatBodies.size() == 2 && idle(); }));
    EXPECT_TRUE(banner().contains(QStringLiteral("sent 2 times")));
    // The banner's button stops with notice.
    QTest::mouseClick(page->findChild<QWidget*>("loop-stop"), Qt::LeftButton);
    // Read without a wait, as the click stops the loop and hides the banner before it returns.
    EXPECT_EQ(sent(), -1);
    EXPECT_EQ(banner(), QString());
    EXPECT_EQ(toast(), QStringLiteral("Repeat stopped"));
}

TEST_F(ChatRepeatTest, ATickWhileTheAnswerIsComingIsSkipped) {
    // Answers now wait for the test, so the chat is still busy when the timer fires.
    host->byHand = true;
    type(QStringLiteral("/loop 1h check"));
    ASSERT_TRUE(spinUntil([&] { return host->handChats.size() == 1 && !idle(); }));
    EXPECT_TRUE(banner().contains(QStringLiteral("Resending every hour")));
    // Noted before the tick, to show below that a skipped send does not move the next one to an
    // earlier time.
    const QDateTime first = page->loop().record()->next;
    time.advance(1h);
    EXPECT_EQ(host->handChats.size(), 1u);
    // The skipped tick counts neither as a request nor as a send, so it does not use up any of the
    // loop's allowance.
    EXPECT_EQ(sent(), 1);
    EXPECT_GE(page->loop().record()->next, first);
    // Ends the held answer with an error, so the controller can become idle before the fixture
    // goes away.
    host->handChats[0].fail(NativeException(QStringLiteral("connection:closed")));
    EXPECT_TRUE(spinUntil([&] { return idle(); }));
}

TEST_F(ChatRepeatTest, AFailureStopsWithNoticeAndAnotherChatStopsSilently) {
    // A 500 makes the first send fail, which the controller records against the conversation.
    host->chats.push_back(scripted(R"({"error":{"message":"boom"}})", 500));
    type(QStringLiteral("/loop 5m x"));
    ASSERT_TRUE(spinUntil([&] { return !controller->state().failed.empty(); }));
    // The failure alone does not end the loop; the next tick finds it and stops instead of
    // sending, so the host keeps a single request.
    time.advance(5min);
    EXPECT_EQ(sent(), -1);
    EXPECT_EQ(toast(), QStringLiteral("Repeat stopped"));
    EXPECT_EQ(host->chatBodies.size(), 1u);

    // The failure stays recorded for that chat: the next loop goes to a new one.
    answerNext();
    controller->select(std::nullopt);
    // A marker toast. With "Repeat stopped" still showing from the first half, a silent stop could
    // not be told from one with notice.
    showToast(page, QStringLiteral("-"), AppIcon::info);
    type(QStringLiteral("/loop 5m y"));
    ASSERT_TRUE(spinUntil([&] { return host->chatBodies.size() == 2 && idle(); }));
    controller->select(std::nullopt);
    ASSERT_TRUE(spinUntil([&] { return banner().isEmpty(); }));  // gone at once
    EXPECT_EQ(sent(), 1);                                        // stopped at the next tick
    time.advance(5min);
    EXPECT_EQ(sent(), -1);
    // The marker is still there, so leaving the chat ended the loop without a word.
    EXPECT_EQ(toast(), QStringLiteral("-"));
}

TEST_F(ChatRepeatTest, LoopWithoutAMessageExplainsOrStops) {
    // An interval with no message starts nothing and explains the form of the command.
    type(QStringLiteral("/loop 10m"));
    EXPECT_EQ(toast(),
              QStringLiteral("Write an interval and a message after /loop, for example /loop 10m any updates?"));
    answerNext();
    type(QStringLiteral("/loop 10m again"));
    ASSERT_TRUE(spinUntil([&] { return host->chatBodies.size() == 1 && idle(); }));
    // The bare command has another meaning while a loop runs: it stops the loop instead of
    // explaining.
    type(QStringLiteral("/loop"));
    EXPECT_EQ(sent(), -1);
    EXPECT_EQ(toast(), QStringLiteral("Repeat stopped"));
}

TEST_F(ChatRepeatTest, TheHundredthSendEndsTheLoop) {
    // One answer for each send that is allowed, the first included.
    answerNext(kLoopMaxSends);
    type(QStringLiteral("/loop 1m go"));
    // Typing the command makes send 1, so only 99 ticks are needed for 100 sends: i runs from 1 to
    // 99 and each turn brings on send i + 1.
    for (int i = 1; i < kLoopMaxSends; ++i) {
        // Idle matters as much as the count, because a tick during an unfinished answer is skipped
        // and the total would fall behind. The turn is printed on failure.
        ASSERT_TRUE(spinUntil([&] { return host->chatBodies.size() == size_t(i) && idle(); })) << i;
        time.advance(1min);
    }
    ASSERT_TRUE(spinUntil([&] { return host->chatBodies.size() == size_t(kLoopMaxSends) && idle(); }));
    // The loop ends with its last send, so no further tick is needed to clear it.
    EXPECT_EQ(sent(), -1);
    EXPECT_EQ(toast(), QStringLiteral("Sent 100 times; repeat finished"));
    time.advance(1min);
    // One more interval passes and the host is not asked again.
    EXPECT_EQ(host->chatBodies.size(), size_t(kLoopMaxSends));
}

TEST_F(ChatRepeatTest, IntervalLabels) {
    const AppLocalizations& l10n = L10nContext::l10n(page);
    // One minute and one hour lose their number. 5400 seconds is not a whole number of hours and
    // stays "90 minutes", while 7200 becomes "2 hours".
    const std::pair<std::chrono::seconds, QString> cases[] = {
        {60s, "minute"}, {600s, "10 minutes"}, {3600s, "hour"}, {5400s, "90 minutes"}, {7200s, "2 hours"}};
    for (const auto& [interval, label] : cases) EXPECT_EQ(loopIntervalLabel(l10n, interval), label);
}

// The title's rules.
TEST(HostTitleTest, FirstRuleThatApplies) {
    const AppLocalizations& l10n = lookupAppLocalizations(AppLocale(QStringLiteral("en")));
    const AppTheme theme = buildAppTheme(Brightness::light, false);
    HostInfo running;
    running.running = true;
    running.model = QStringLiteral("Tiny");
    running.image = HostImageInfo{QStringLiteral("i1"), QStringLiteral("Painter"), 512, 512, 4};
    // Running but without a model name, for the case that falls back to the app's title and keeps
    // the running colour.
    HostInfo unnamed;
    unnamed.running = true;
    struct Case {
        const char* name;
        LinkStatus status;
        std::optional<HostInfo> info;
        bool drawing;
        std::optional<QString> switching;
        QString text;
        QColor colour;
    };
    // Ordered by precedence. The first case has a switch, drawing and a running model at once and
    // shows the switch; without the switch the image model's name wins, and without drawing the
    // text model's.
    const Case cases[] = {
        {"switching", LinkStatus::connected, running, true, QStringLiteral("Big"), "Switching to Big…",
         theme.colors.warning},
        {"drawing", LinkStatus::connected, running, true, std::nullopt, "Painter", theme.colors.success},
        {"running", LinkStatus::connected, running, false, std::nullopt, "Tiny", theme.colors.success},
        {"running unnamed", LinkStatus::connected, unnamed, false, std::nullopt, l10n.appTitle(), theme.colors.success},
        {"connected idle", LinkStatus::connected, HostInfo{}, false, std::nullopt, l10n.appTitle(), theme.outline},
        {"connecting", LinkStatus::connecting, std::nullopt, false, std::nullopt, "Connecting…", theme.outline},
        {"idle", LinkStatus::idle, std::nullopt, false, std::nullopt, "Offline", theme.outline},
        {"unpaired", LinkStatus::unpaired, std::nullopt, false, std::nullopt, "Offline", theme.outline},
    };
    for (const Case& c : cases) {
        DeviceState state;
        state.status = c.status;
        state.info = c.info;
        const HostTitleLook look = hostTitleLook(l10n, theme, state, c.drawing, c.switching);
        EXPECT_EQ(look.text, c.text) << c.name;
        EXPECT_EQ(look.colour, c.colour) << c.name;
        // The flag follows whether a target was given, not the words shown.
        EXPECT_EQ(look.switching, c.switching.has_value()) << c.name;
    }
}

TEST(ModelMenuListsTest, SwitchingAllowedOrLocked) {
    HostInfo open;
    open.canSwitch = true;
    open.running = true;
    open.modelId = QStringLiteral("a");
    open.model = QStringLiteral("A");
    // More than the two text models and one image model listed, to show that the count alone does
    // not lock the menu.
    open.modelCount = 5;
    open.textModels = {{"a", "A", false}, {"b", "B", true}};
    open.imageModels = {{"i", "I", false}};
    ModelMenuLists lists = modelMenuLists(open, false);
    EXPECT_EQ(lists.text.size(), 2u);
    EXPECT_EQ(lists.image.size(), 1u);
    EXPECT_EQ(lists.currentText, QStringLiteral("a"));
    // Five counted against three listed is no lock while switching is allowed.
    EXPECT_FALSE(lists.locked);

    HostInfo closed = open;
    closed.canSwitch = false;
    // Differs from the entry for "a" in textModels, which says false, so the check below can tell
    // where the row's flag comes from.
    closed.vision = true;
    lists = modelMenuLists(closed, false);
    ASSERT_EQ(lists.text.size(), 1u);
    // With switching off the single row is built from the running model's own id, name and vision
    // flag, and the list of text models is ignored.
    EXPECT_EQ(lists.text[0], (HostModelOption{"a", "A", true}));
    EXPECT_TRUE(lists.image.empty());
    EXPECT_TRUE(lists.locked);  // 1 listed against 5
    closed.modelCount = 1;
    // One listed and one counted: nothing is being kept back, so there is no note.
    EXPECT_FALSE(modelMenuLists(closed, false).locked);

    HostInfo stopped;
    stopped.modelCount = 0;
    // An image model without an id, on a host that runs no text model.
    stopped.image = HostImageInfo{std::nullopt, QStringLiteral("Painter"), 1, 1, 1};
    lists = modelMenuLists(stopped, true);
    EXPECT_TRUE(lists.text.empty());
    ASSERT_EQ(lists.image.size(), 1u);
    // The missing id becomes an empty string, and the row is still listed.
    EXPECT_EQ(lists.image[0].id, QString());
    EXPECT_FALSE(lists.currentText);
}

class ModelMenuTest : public ChatRepeatTest {
protected:
    void setInfo(const std::string& json) {
        // Replaces the host's scripted answer and fetches it at once, so the controller knows the
        // new info when this returns.
        host->calls["host.info"] = ChatAnswer{200, json};
        runTask(controller->refreshInfo());
    }
    // Searches the whole window and not just the page. Null while the sheet is closed or lists no
    // such model.
    QWidget* option(const QString& id) { return root.findChild<QWidget*>(QStringLiteral("model-option-") + id); }
    // The sheet opens over several turns of the event loop, so the row is awaited until it is
    // there and visible, which it must be to take the focus.
    QWidget* waitOption(const QString& id) {
        QWidget* found = nullptr;
        spinUntil([&] { return (found = option(id)) != nullptr && found->isVisible(); });
        return found;
    }
    // Counts from the start of the test, not since the last call.
    int asked(const std::string& method) {
        return int(std::count(host->askedMethods.begin(), host->askedMethods.end(), method));
    }
    // Null whenever the title is plain text, so it also tells whether a switch can be started from
    // here.
    QWidget* menuButton() { return page->findChild<QWidget*>("model-menu"); }
};

TEST_F(ModelMenuTest, TitleIsAButtonOnlyWhileConnected) {
    ASSERT_TRUE(spinUntil([&] { return menuButton() != nullptr; }));
    EXPECT_EQ(page->title()->text(), QStringLiteral("Tiny"));
    EXPECT_EQ(menuButton()->accessibleName(), QStringLiteral("Choose model"));
    // Not connected: plain text, no chevron, no button.
    auto* title = new HostTitle(&root);
    // A default state has no link, which reads "Offline".
    DeviceState offline;
    title->setInputs(offline, false, std::nullopt, {});
    EXPECT_EQ(title->text(), QStringLiteral("Offline"));
    EXPECT_EQ(title->findChild<QWidget*>("model-menu"), nullptr);
    int clicks = 0;
    // The same widget now gets a connected state, so the button must appear on the change and not
    // only when the title is made.
    title->setInputs(controller->state(), false, std::nullopt, [&] { ++clicks; });
    QWidget* menu = title->findChild<QWidget*>("model-menu");
    ASSERT_TRUE(menu);
    menu->setFocus();
    // Space presses the focused button, which shows that it works from the keyboard.
    QTest::keyClick(menu, Qt::Key_Space);
    EXPECT_EQ(clicks, 1);
}

TEST_F(ModelMenuTest, ChoosingTheLoadedModelsOnlyTogglesDrawing) {
    // Text model t1 and image model i1 are both loaded, so choosing either has no need of the
    // host.
    setInfo(R"({"running":true,"model":"Tiny","model_id":"t1","can_switch":true,
               "text_models":[{"id":"t1","name":"Tiny"},{"id":"t2","name":"Tiny copy"}],
               "image_models":[{"id":"i1","name":"Painter"}],
               "image":{"id":"i1","model":"Painter","width":512,"height":512,"steps":4}})");
    // Detached, because the menu's task completes only after a choice and the test has to go on to
    // make it.
    detach(ChatPage::openModelMenu(page), QStringLiteral("test menu"));
    QWidget* painter = waitOption(QStringLiteral("i1"));
    ASSERT_TRUE(painter);
    painter->setFocus();
    QTest::keyClick(painter, Qt::Key_Space);
    ASSERT_TRUE(spinUntil([&] { return page->drawing(); }));
    EXPECT_EQ(page->title()->text(), QStringLiteral("Painter"));
    detach(ChatPage::openModelMenu(page), QStringLiteral("test menu"));
    QWidget* tiny = waitOption(QStringLiteral("t1"));
    ASSERT_TRUE(tiny);
    tiny->setFocus();
    QTest::keyClick(tiny, Qt::Key_Return);
    ASSERT_TRUE(spinUntil([&] { return !page->drawing(); }));
    // The sum is zero only if neither method was asked for, so both choices changed nothing but
    // the drawing mode.
    EXPECT_EQ(asked("model.select") + asked("image.select"), 0);
}

TEST_F(ModelMenuTest, ASwitchShowsItselfAndARefusalItsProblem) {
    setInfo(R"({"running":true,"model":"Tiny","model_id":"t1","can_switch":true,
               "text_models":[{"id":"t1","name":"Tiny"},{"id":"t2","name":"Tiny copy"}]})");
    // Holding the call keeps the switch unfinished, so the title can be read while it lasts.
    host->heldMethods.insert("model.select");
    detach(ChatPage::openModelMenu(page), QStringLiteral("test menu"));
    QWidget* copy = waitOption(QStringLiteral("t2"));
    ASSERT_TRUE(copy);
    copy->setFocus();
    QTest::keyClick(copy, Qt::Key_Return);
    ASSERT_TRUE(spinUntil([&] { return page->switchingTo().has_value(); }));
    EXPECT_EQ(page->title()->text(), QStringLiteral("Switching to Tiny copy…"));
    EXPECT_EQ(menuButton(), nullptr);  // no second switch from here
    // The held call ends without an answer, which the page must treat as a failed switch.
    host->endByHost();
    ASSERT_TRUE(spinUntil([&] { return !page->switchingTo(); }));
    // Only that something is said is checked; the wording depends on the problem reported.
    EXPECT_FALSE(toast().isEmpty());
}

TEST_F(ModelMenuTest, RowsAreReachedByTab) {
    setInfo(R"({"running":true,"model":"Tiny","model_id":"t1","can_switch":true,
               "text_models":[{"id":"t1","name":"Tiny"},{"id":"t2","name":"Tiny copy"}]})");
    detach(ChatPage::openModelMenu(page), QStringLiteral("test menu"));
    QWidget* first = waitOption(QStringLiteral("t1"));
    ASSERT_TRUE(first);
    // Keyboard focus is given only within an active window, so the test waits for that before it
    // relies on Tab.
    root.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&root));
    first->setFocus();
    // Focus may arrive with a later event, and Tab has to start from this row to reach the next
    // one.
    ASSERT_TRUE(spinUntil([&] { return first->hasFocus(); }, 5s));
    QTest::keyClick(first, Qt::Key_Tab);
    QWidget* second = option(QStringLiteral("t2"));
    ASSERT_TRUE(spinUntil([&] { return second->hasFocus(); }, 5s));
    // Set before Return is pressed, so the refusal is ready when the page asks.
    host->calls["model.select"] = ChatAnswer{403, R"({"error":{"message":"not allowed"}})"};
    QTest::keyClick(second, Qt::Key_Return);
    // switchingTo is empty before the switch as well as after it, so the count of one is what
    // proves that the request was made.
    ASSERT_TRUE(spinUntil([&] { return asked("model.select") == 1 && !page->switchingTo(); }));
    EXPECT_TRUE(spinUntil([&] { return !toast().isEmpty(); }));
    EXPECT_FALSE(page->drawing());
}

TEST_F(ModelMenuTest, LockedNoteWhenTheHostHasMore) {
    // Three models counted, but no can_switch, so only the running one is listed and the note has
    // to explain the rest.
    setInfo(R"({"running":true,"model":"Tiny","model_id":"t1","model_count":3})");
    detach(ChatPage::openModelMenu(page), QStringLiteral("test menu"));
    ASSERT_TRUE(waitOption(QStringLiteral("t1")));
    EXPECT_TRUE(root.findChild<QWidget*>("model-locked"));
}

TEST_F(ModelMenuTest, SlashModelReachesTheLink) {
    // From here the links a command opens are noted in opened, which the tests compare.
    recordLinks();
    type(QStringLiteral("/model"));
    EXPECT_EQ(opened, QStringList{QStringLiteral("model")});
}

using DispatchTest = ChatRepeatTest;

// Each command typed in the composer, and the toast or page it ends in.
TEST_F(DispatchTest, CommandsEndInTheirToastsAndLinks) {
    recordLinks();
    // Web access is granted beforehand, so the consent dialog cannot come between a web command
    // and its toast.
    runTask(controller->setWebAccess(true));
    // Two messages are enough to fork and too few to compact, which the last two cases need.
    chatWithMessages(2);
    // An empty toast means that the command must leave the marker as it was; an empty link means
    // that no page may open.
    struct Case {
        QString typed;
        QString toast;
        QString link;
    };
    const Case cases[] = {
        {"/model", {}, "model"},
        {"/tune", {}, "tune"},
        {"/export", {}, "export"},
        {"/remember likes tea", "Added to memory", {}},
        {"/remember " + QString(600, u'x'),
         "Cannot add: memory holds up to 50 items and 4000 characters in total, 500 "
         "per item",
         {}},
        {"/web no address here", "Write an address starting with http:// or https:// after /web", {}},
        {"/search", "Write what to look up after the command", {}},
        {"/research   ", "Write what to look up after the command", {}},
        {"/compact", "This chat is still short; no need to compact it", {}},
        {"/fork", "Forked into a new chat", {}},
    };
    for (const Case& c : cases) {
        opened.clear();
        // The marker is put back for each case, so a toast left by the case before cannot pass for
        // this one's.
        showToast(page, QStringLiteral("-"), AppIcon::info);
        type(c.typed);
        const QString expected = c.toast.isEmpty() ? QStringLiteral("-") : c.toast;
        EXPECT_TRUE(spinUntil([&] { return toast() == expected; }))
            << c.typed.toStdString() << " gave " << toast().toStdString();
        // The links are joined with commas, so a second, unwanted one would show up as a
        // difference.
        EXPECT_EQ(opened.join(u','), c.link) << c.typed.toStdString();
    }
}

TEST_F(DispatchTest, WebNeedsConsentFirst) {
    type(QStringLiteral("/web https://example.invalid/page"));
    QPushButton* cancel = button(QStringLiteral("web-consent-cancel"));
    ASSERT_TRUE(cancel);
    QTest::mouseClick(cancel, Qt::LeftButton);
    EXPECT_TRUE(spinUntil([&] { return !root.findChild<QPushButton*>("web-consent-cancel"); }));
    // Refusing leaves no trace: access stays off and no conversation is made for the address.
    EXPECT_FALSE(controller->state().webAccess);
    EXPECT_FALSE(controller->state().current);

    // The web switch on the welcome view asks as well, and turning it on makes a conversation.
    page->composer()->runPlus(PlusAction::web);
    QPushButton* on = button(QStringLiteral("web-consent-on"));
    ASSERT_TRUE(on);
    QTest::mouseClick(on, Qt::LeftButton);
    // Asks for a selected conversation and then for its entry before reading the flag, as neither
    // exists until the switch has made one.
    const auto webOn = [&] {
        const auto& state = controller->state();
        return state.current && state.conversation(*state.current) && state.conversation(*state.current)->web;
    };
    ASSERT_TRUE(spinUntil(webOn));
    EXPECT_TRUE(controller->state().webAccess);
    // Turning it off never asks.
    page->composer()->runPlus(PlusAction::web);
    // The flag goes off for this conversation without a click in between; a consent dialog would
    // have kept the wait from ending.
    EXPECT_TRUE(spinUntil([&] { return !controller->state().conversation(*controller->state().current)->web; }));
    EXPECT_FALSE(root.findChild<QPushButton*>("web-consent-on"));
}

TEST_F(DispatchTest, SystemPromptFromTheArgumentOnTheWelcomeView) {
    type(QStringLiteral("/system Be brief."));
    auto* field = root.findChild<QPlainTextEdit*>("system-prompt-field");
    // The dialog opens asynchronously, so the field is looked up again on each try until it is
    // there.
    ASSERT_TRUE(spinUntil([&] { return (field = root.findChild<QPlainTextEdit*>("system-prompt-field")) != nullptr; }));
    // The command's argument is offered for editing and not saved outright; confirming is what
    // stores it.
    EXPECT_EQ(field->toPlainText(), QStringLiteral("Be brief."));
    QTest::mouseClick(button(QStringLiteral("system-prompt-confirm")), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return toast() == QStringLiteral("System prompt saved"); }));
    // No conversation was selected on the welcome view, so saving the prompt had to make one to
    // hold it.
    ASSERT_TRUE(controller->state().current);
    EXPECT_EQ(controller->state().conversation(*controller->state().current)->system, QStringLiteral("Be brief."));
}

}  // namespace
}  // namespace vorblen
