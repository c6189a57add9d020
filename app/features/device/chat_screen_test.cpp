// The chat screen offscreen: the slash table, matcher and parser, the composer's keys and send
// rules, and the chat page over a real device controller in a temporary folder.
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTest>
#include <QToolButton>
#include <QVariantAnimation>

#include <gtest/gtest.h>

#include "app/chat/device_controller.h"
#include "app/chat/testing/chat_vault.h"
#include "app/core/content_folders.h"
#include "app/features/device/answer_view.h"
#include "app/features/device/chat_commands.h"
#include "app/features/device/chat_markdown.h"
#include "app/features/device/chat_page.h"
#include "app/features/device/chat_source.h"
#include "app/features/device/composer.h"
#include "app/features/device/device_home.h"
#include "app/features/device/live_answer.h"
#include "app/l10n/app_localizations.h"
#include "app/store/key_vault.h"
#include "app/ui/app_dialog.h"
#include "app/ui/app_style.h"
#include "app/ui/app_theme.h"
#include "app/ui/motion.h"
#include "app/ui/toast.h"
#include "tests/support/chat_screen_fixture.h"
#include "tests/support/qt_loop.h"
#include "tests/support/run_task.h"
#include "tests/support/screens.h"

namespace vorblen {
namespace {

using test::runTask;

// The tests pass this one table to each function that takes localizations, so every expected name,
// match and sentence below is an English one.
const AppLocalizations& english() {
    return lookupAppLocalizations(AppLocale(QStringLiteral("en")));
}

// The fullest context the flags can give: each one set here is on. Skills and prompts stay empty,
// so a test that needs those rows adds them to a copy.
SlashContext everything() {
    return {.allowFolders = true,
            .canRetry = true,
            .connected = true,
            .hasMessages = true,
            .inProject = true,
            .offersMcp = true};
}

// Keeps the table's order and its duplicates. The tests compare whole lists and count repeated
// names, so neither sorting nor a set would do here.
QStringList names(const std::vector<SlashCommand>& rows) {
    QStringList out;
    for (const SlashCommand& row : rows) out << row.name;
    return out;
}

TEST(SlashCommandsTest, BareTableOnADisconnectedNewChat) {
    // An empty context has every flag off and no skills or prompts, so rows such as folder, retry,
    // project and prompts must be missing. The exact list also fixes the order, which an empty
    // palette query shows unchanged.
    const auto table = slashCommands(english(), {});
    EXPECT_EQ(names(table), QStringList({"new", "system", "tune", "file", "search", "research", "web", "plan", "temp",
                                         "skills", "memory", "remember", "loop"}));
}

TEST(SlashCommandsTest, MatchesPrefixesFirstThenContained) {
    const auto table = slashCommands(english(), everything());
    struct Case {
        QString query;
        QStringList expected;
    };
    // Names alone don't explain these lists: system has no "pro" in it, nor web or loop "re", so
    // the match reads other text of the row as well. For "re" the better group runs from research
    // to loop in table order, then the weaker one starts again from the top with tune. A change to
    // the English strings can therefore change what is expected here.
    const Case cases[] = {
        {"pro", {"project", "prompts", "system"}},
        {"re",
         {"research", "web", "retry", "remember", "loop", "tune", "folder", "project", "temp", "prompts", "compact"}},
        {"", names(table)},
        {"zzz", {}},
    };
    // The query is printed on failure, since the cases share one line.
    for (const Case& c : cases) EXPECT_EQ(names(matchSlash(table, c.query)), c.expected) << c.query.toStdString();
}

TEST(SlashCommandsTest, QueryIsTheBareWordAfterALeadingSlash) {
    // A lone slash gives an empty query, which is not the same as no query: the first lists the
    // whole table, the second keeps the palette shut. QString() equals any empty string, so a null
    // or an empty answer passes. A space or line break after the word ends the query, because an
    // argument or plain text has begun.
    const std::pair<QString, std::optional<QString>> cases[] = {
        {"/", QString()},        {"/mo", QString("mo")},  {" /mo", std::nullopt}, {"/mo x", std::nullopt},
        {"/mo\n", std::nullopt}, {"hello", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(slashQuery(text), expected) << text.toStdString();
}

TEST(SlashCommandsTest, ParsesCommandLines) {
    SlashContext context = everything();
    Skill review;
    // The id and the name differ so the test can tell which one makes the command: the row is
    // code-review, from the name, in lower case and with the two spaces turned into one hyphen.
    review.id = "review";
    review.name = "Code  Review";
    // A skill that takes a built-in command's name. Both rows stay in the table, and the parse of
    // "/new" further down must still give the built-in action.
    Skill clash;
    clash.id = "new";
    clash.name = "new";
    context.skills = {review, clash};
    // A prompt's name keeps its capitals in the table, as Daily-Report, yet "/daily-report" finds
    // it because the parser ignores case.
    SharedPrompt daily;
    daily.id = "p-0000000000000001";
    daily.name = "Daily Report";
    context.prompts = {daily};
    const auto table = slashCommands(english(), context);
    EXPECT_TRUE(names(table).contains("code-review"));
    EXPECT_TRUE(names(table).contains("Daily-Report"));
    EXPECT_EQ(names(table).count("new"), 2);

    auto parsed = parseSlash("/MODEL", table);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->first.action, SlashAction::model);
    // The parser wants the whole word, unlike the palette's matcher: a longer word that starts
    // with a command, or a path that starts with a slash, is ordinary text and must not run
    // anything.
    EXPECT_FALSE(parseSlash("/models", table));
    EXPECT_FALSE(parseSlash("/usr/bin is a path", table));
    parsed = parseSlash("/new", table);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->first.action, SlashAction::newChat);
    parsed = parseSlash("/daily-report", table);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->first.action, SlashAction::prompt);
    // Blanks around the whole line are dropped, but the line break inside the argument stays, so a
    // command can take text of several lines.
    parsed = parseSlash("  /loop 10m check\nagain  ", table);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->second, QString("10m check\nagain"));
}

TEST(SlashCommandsTest, LongLinesAndNulsAnswer) {
    const auto table = slashCommands(english(), everything());
    // A slash and 1,048,576 letters. The query comes back at full length without its slash, while
    // the parser and the matcher find nothing.
    const QString huge = QStringLiteral("/") + QString(1 << 20, u'a');
    EXPECT_FALSE(parseSlash(huge, table));
    EXPECT_EQ(slashQuery(huge)->size(), 1 << 20);
    EXPECT_TRUE(matchSlash(table, QString(1 << 20, u'a')).empty());
    // The length of 7 counts the slash, "mo", the NUL and "del". Without it the string would end
    // at the NUL and the test would only try "/mo".
    EXPECT_FALSE(parseSlash(QString::fromUtf16(u"/mo\0del", 7), table));
}

TEST(ProblemTextTest, EveryProblemHasItsOwnSentence) {
    QSet<QString> seen;
    // Walks the enum by number, which needs its values to run from 0 without gaps and failed to
    // stay the last one; a value placed after it would not be visited.
    for (int i = 0; i <= static_cast<int>(LinkProblem::failed); ++i) {
        const QString text = problemText(english(), static_cast<LinkProblem>(i));
        EXPECT_FALSE(text.isEmpty());
        seen.insert(text);
    }
    // The set drops repeats, so two problems that share a sentence make it smaller than the number
    // of values.
    EXPECT_EQ(seen.size(), static_cast<int>(LinkProblem::failed) + 1);
}

// A composer alone in a window, with no page or controller behind it. Its callbacks only record
// what they were given, and the tests read those records.
class ComposerTest : public ::testing::Test {
protected:
    // Theme, motion and localization are set on the root before the composer is made, so they are
    // already in place above it while it builds itself. The root owns the composer, so nothing
    // deletes it by hand.
    ComposerTest() {
        installAppStyle();
        root.resize(700, 500);
        setThemeScope(&root, buildAppTheme(Brightness::light, false));
        setMotionScope(&root, true);
        setLocalizationScope(&root, AppLocale::fromTag(QStringLiteral("en")));
        composer = new Composer(&root);
        // There is no layout, so the composer keeps the size it is given. 680 is in the wide
        // range, which the narrow test leaves and enters again.
        composer->resize(680, 300);
        ComposerInputs inputs;
        inputs.commands = slashCommands(english(), everything());
        inputs.onCommand = [this](const SlashCommand& c, const QString& arg) { commands.push_back({c.name, arg}); };
        inputs.onSend = [this](const QString& text, const QStringList& images, const std::vector<AttachedFile>& files) {
            sent.push_back(text);
            sentImages += images.size();
            sentFiles += static_cast<int>(files.size());
        };
        inputs.onPaletteOpen = [this] { ++paletteOpens; };
        inputs.onAttach = [this] { ++attaches; };
        // Inputs are handed over as a whole. Tests that change one value start from a copy of
        // composer->inputs(), or these recording callbacks would be lost.
        composer->setInputs(inputs);
        root.show();
        field()->setFocus();
    }
    QPlainTextEdit* field() { return composer->field(); }
    QToolButton* sendButton() { return composer->findChild<QToolButton*>("send"); }
    // Sends one key event per character, so the palette reacts to each step as it does for a
    // person typing. setPlainText would give it the finished text at once.
    void type(const QString& text) { QTest::keyClicks(field(), text); }

    QWidget root;
    Composer* composer;
    std::vector<std::pair<QString, QString>> commands;
    QStringList sent;
    int sentImages = 0, sentFiles = 0, paletteOpens = 0, attaches = 0;
};

TEST_F(ComposerTest, SlashOpensThePaletteAndArrowsWrap) {
    type("/");
    EXPECT_TRUE(composer->paletteShown());
    EXPECT_EQ(paletteOpens, 1);
    type("fo");  // folder, fork
    ASSERT_TRUE(composer->palette()->findChild<QWidget*>("slash-folder"));
    EXPECT_EQ(composer->palette()->selected(), 0);
    // Asks the matcher for the number of rows, as "fo" may also match rows beyond the two named
    // above. Up from row 0 must land on the last, and Down from there on row 0 again.
    const int last = static_cast<int>(matchSlash(composer->inputs().commands, "fo").size()) - 1;
    QTest::keyClick(field(), Qt::Key_Up);
    EXPECT_EQ(composer->palette()->selected(), last);
    QTest::keyClick(field(), Qt::Key_Down);
    EXPECT_EQ(composer->palette()->selected(), 0);
    QTest::keyClick(field(), Qt::Key_Down);  // folder, then fork
    // The keypad's Enter is a different key code from Return, so it needs its own check. Choosing
    // a row runs it with an empty argument, clears the field and closes the palette.
    QTest::keyClick(field(), Qt::Key_Enter, Qt::KeypadModifier);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0], (std::pair<QString, QString>{"fork", ""}));
    EXPECT_TRUE(field()->toPlainText().isEmpty());
    EXPECT_FALSE(composer->paletteShown());
}

TEST_F(ComposerTest, ReturnAndTabChooseTheHighlightedRow) {
    // The second round works only because choosing a row empties the field; otherwise the text
    // would become "/mo/mo". Memory contains "mo" too, so model is highlighted because a prefix
    // match comes before a contained one.
    for (Qt::Key key : {Qt::Key_Return, Qt::Key_Tab}) {
        type("/mo");
        QTest::keyClick(field(), key);
    }
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0].first, "model");
    EXPECT_EQ(commands[1].first, "model");
}

TEST_F(ComposerTest, EscapeHidesThePaletteUntilTheTextChanges) {
    type("/re");
    // Moves off row 0 first, so that the last check shows the selection starting over when the
    // palette opens again, not merely staying where it was.
    QTest::keyClick(field(), Qt::Key_Down);
    QTest::keyClick(field(), Qt::Key_Escape);
    EXPECT_FALSE(composer->paletteShown());
    QTest::keyClick(field(), Qt::Key_Return);  // a line break now, not a choice
    EXPECT_TRUE(commands.empty());
    EXPECT_EQ(field()->toPlainText(), "/re\n");
    QTest::keyClick(field(), Qt::Key_Backspace);
    EXPECT_FALSE(composer->paletteShown());  // the dismissed text again
    // "/res" differs from the dismissed "/re", and that difference is what lets the palette open
    // again.
    type("s");
    EXPECT_TRUE(composer->paletteShown());
    EXPECT_EQ(composer->palette()->selected(), 0);
}

TEST_F(ComposerTest, EnterWithoutPaletteAddsALineAndSendsNothing) {
    type("hello");
    QTest::keyClick(field(), Qt::Key_Return);
    // Shift makes no difference: both presses add a line break, and sending is left to the button
    // and send().
    QTest::keyClick(field(), Qt::Key_Return, Qt::ShiftModifier);
    EXPECT_TRUE(sent.isEmpty());
    EXPECT_EQ(field()->toPlainText(), "hello\n\n");
}

TEST_F(ComposerTest, SendRules) {
    // Blank text alone can't be sent, but an attachment makes it a message. The text then goes out
    // untrimmed, just as it stands in the field.
    field()->setPlainText("  \n ");
    EXPECT_FALSE(sendButton()->isEnabled());
    composer->addImage("aW1n");
    EXPECT_TRUE(sendButton()->isEnabled());
    QTest::mouseClick(sendButton(), Qt::LeftButton);
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent[0], "  \n ");
    EXPECT_EQ(sentImages, 1);
    EXPECT_TRUE(composer->images().isEmpty());

    // A command word with a pending file is a message; without, it runs.
    composer->addFile({.name = "a.txt", .text = "x", .chars = 1});
    // Remember is in the command table, so only the pending file turns this line into a message.
    // Sending also takes the file away, which is why the "/model x" that follows runs as a
    // command.
    type("/remember x");
    composer->send();
    EXPECT_EQ(sent.size(), 2);
    EXPECT_EQ(sentFiles, 1);
    EXPECT_TRUE(commands.empty());
    type("/model x");
    // The space ended the query, so no row is highlighted and send() has to parse the line itself
    // to find the command and its argument.
    EXPECT_FALSE(composer->paletteShown());
    composer->send();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0], (std::pair<QString, QString>{"model", "x"}));
}

TEST_F(ComposerTest, BusyKeepsSendOffButTypingWorks) {
    ComposerInputs inputs = composer->inputs();
    inputs.busy = true;
    composer->setInputs(inputs);
    type("hi");
    EXPECT_FALSE(sendButton()->isEnabled());
    // Calls send() directly because a disabled button would swallow a click. The refusal must sit
    // in send() too, and the text must stay for later.
    composer->send();
    EXPECT_TRUE(sent.isEmpty());
    EXPECT_EQ(field()->toPlainText(), "hi");
}

TEST_F(ComposerTest, CtrlUAttachesExceptInImageMode) {
    QTest::keyClick(field(), Qt::Key_U, Qt::ControlModifier);
    EXPECT_EQ(attaches, 1);
    ComposerInputs inputs = composer->inputs();
    inputs.drawing = true;
    composer->setInputs(inputs);
    // The count stays at 1: the shortcut is ignored while drawing is on, though the callback is
    // still set.
    QTest::keyClick(field(), Qt::Key_U, Qt::ControlModifier);
    EXPECT_EQ(attaches, 1);
}

TEST_F(ComposerTest, ChipsFollowTheInputs) {
    ComposerInputs inputs = composer->inputs();
    QStringList removed;
    inputs.web = true;
    // The flag beside each path decides whether its chip can be removed: true gives no remove
    // button, false gives one. The path is part of the button's object name exactly as written,
    // backslashes included.
    inputs.folders = {{"/p/shared", true}, {"C:\\work\\mine", false}};
    // The callback refers to a local list, so it may only be called while this test's body runs.
    inputs.onRemoveFolder = [&](const QString& path) { removed << path; };
    inputs.planning = true;
    composer->setInputs(inputs);
    EXPECT_TRUE(composer->findChild<QWidget*>("web-chip"));
    EXPECT_TRUE(composer->findChild<QWidget*>("plan-chip"));
    EXPECT_FALSE(composer->findChild<QWidget*>("draw-chip"));
    EXPECT_FALSE(composer->findChild<QWidget*>("folder-chip-/p/shared-remove"));
    auto* remove = composer->findChild<QToolButton*>("folder-chip-C:\\work\\mine-remove");
    ASSERT_TRUE(remove);
    QTest::mouseClick(remove, Qt::LeftButton);
    EXPECT_EQ(removed, QStringList({"C:\\work\\mine"}));
}

// Chips and files given before the window is first shown are in the Tab order too, wide (the chips
// under the field) and narrow (above it), in both looks, after what the page has above.
TEST(ComposerTabsTest, ChipsMadeBeforeTheWindowShowsKeepToReadingOrder) {
    installAppStyle();
    for (const bool touch : {false, true}) {
        // Each pairing of look and width gets a new window and composer, since the order under
        // test is the one formed before the first show.
        for (const int width : {680, 380}) {
            SCOPED_TRACE(QStringLiteral("%1 %2").arg(touch ? "touch" : "desktop").arg(width).toStdString());
            QWidget root;
            root.resize(width + 20, 320);
            setThemeScope(&root, buildAppTheme(Brightness::light, touch));
            setMotionScope(&root, true);
            setLocalizationScope(&root, AppLocale::fromTag(QStringLiteral("en")));
            // Gives the page something ahead of the composer. It ends at y 8 and the composer
            // starts at y 10, so reading order puts it first.
            auto* above = new QToolButton(&root);
            above->setObjectName(QStringLiteral("above"));
            above->setAccessibleName(QStringLiteral("Above"));
            above->setGeometry(10, 0, 20, 8);
            auto* composer = new Composer(&root);
            composer->setGeometry(10, 10, width, 300);
            ComposerInputs inputs;
            inputs.canDraw = true;
            inputs.drawing = true;
            inputs.web = true;
            inputs.folders = {{QStringLiteral("/home/sam/notes"), false}};
            composer->setInputs(inputs);
            composer->addFile({.name = QStringLiteral("report.txt"), .text = QStringLiteral("short"), .chars = 5});
            root.show();
            // Lets the events queued by showing the window run, so the check sees the settled
            // layout and not a half-built one.
            QApplication::processEvents();
            test::expectAccessible(&root);
            // A chip removed later leaves the order whole.
            inputs.web = false;
            composer->setInputs(inputs);
            QApplication::processEvents();
            test::expectAccessible(&root);
        }
    }
}

TEST_F(ComposerTest, ManualNeedsNoDialog) {
    ComposerInputs inputs = composer->inputs();
    std::vector<ToolApprovalMode> chosen;
    inputs.approvalMode = ToolApprovalMode::auto_;
    inputs.onApprovalMode = [&](ToolApprovalMode mode) { chosen.push_back(mode); };
    composer->setInputs(inputs);
    EXPECT_TRUE(composer->findChild<QToolButton*>("approval-mode")->isVisibleTo(composer));
    // Choosing the mode already in force reports nothing. Manual is reported within the call
    // itself, so the test can look at once without waiting for a dialog.
    composer->chooseApprovalMode(ToolApprovalMode::auto_);
    EXPECT_TRUE(chosen.empty());
    composer->chooseApprovalMode(ToolApprovalMode::manual);
    EXPECT_EQ(chosen, std::vector<ToolApprovalMode>{ToolApprovalMode::manual});
}

TEST_F(ComposerTest, NarrowLayout) {
    // The switch lies somewhere between 360 and 640. Going back up shows that the layout follows
    // the width both ways and doesn't stay narrow.
    composer->resize(360, 300);
    EXPECT_FALSE(composer->isWide());
    EXPECT_TRUE(composer->approvalCompact());
    composer->resize(640, 300);
    EXPECT_TRUE(composer->isWide());
}

class ChatPageTest : public test::ChatScreenFixture {
protected:
    // These tests never touch the scripted host. The streaming tests below keep the fixture's
    // default because they feed replies through it.
    ChatPageTest() : ChatScreenFixture(Host::none) {}
};

TEST_F(ChatPageTest, WithoutASourceItServesThePairedHost) {
    start(false);
    EXPECT_FALSE(ChatSource::isLocal(page));
    EXPECT_EQ(ChatSource::of(page), ChatProvider::of(deviceControllerProvider));
    // With no source above the page there is nothing to carry over, so keep() hands back the very
    // widget it was given instead of wrapping it.
    EXPECT_EQ(ChatSource::keep(page, page), page);
    EXPECT_TRUE(page->findChild<QWidget*>("welcome"));
    EXPECT_TRUE(page->findChild<QWidget*>("new-chat")->isVisibleTo(page));
}

TEST_F(ChatPageTest, KeepCopiesTheSource) {
    auto* source = new ChatSource(ChatProvider::of(deviceControllerProvider), true, true, &root);
    auto* inner = new QWidget;
    source->setPage(inner);
    auto* kept = new QWidget;
    // Here there is a source, so the result is a new widget around kept, and lookups that start
    // from kept find the same settings as those from inner.
    QWidget* wrapped = ChatSource::keep(inner, kept);
    ASSERT_NE(wrapped, kept);
    EXPECT_TRUE(ChatSource::isLocal(kept));
    EXPECT_TRUE(ChatSource::mcpOf(kept));
    EXPECT_TRUE(ChatSource::listInSidebarOf(kept));
    // The wrapper was never put under the root, so no parent will delete it.
    delete wrapped;
}

// The shell narrows and widens with nothing changing in the chat: the drawer button and "New chat"
// still follow the list out of the sidebar and back.
TEST_F(ChatPageTest, TheDrawerButtonAndNewChatFollowTheListInAndOutOfTheSidebar) {
    auto* source = new ChatSource(ChatProvider::of(deviceControllerProvider), true, true, &root);
    // The page is built under the source from the start, so it can find the source while it is
    // being constructed. This test makes its own page and doesn't call start().
    auto* beside = new ChatPage(scope, source);
    source->setPage(beside);
    root.layout()->addWidget(source);
    root.show();
    // Asks whether the button would show if the page did, whatever the state of the widgets above.
    // The lookup isn't checked for null, so both buttons must exist even while hidden.
    const auto shown = [&](const char* key) { return beside->findChild<QWidget*>(key)->isVisibleTo(beside); };
    EXPECT_FALSE(shown("new-chat"));
    EXPECT_FALSE(shown("drawer-button"));
    source->setListInSidebar(false);
    EXPECT_TRUE(shown("new-chat"));
    EXPECT_TRUE(shown("drawer-button"));
    source->setListInSidebar(true);
    EXPECT_FALSE(shown("new-chat"));
    EXPECT_FALSE(shown("drawer-button"));
}

TEST_F(ChatPageTest, TemporaryChatShowsItsBannerAndStreamingLeavesTheComposer) {
    start(false);
    Composer* composer = page->composer();
    QTest::keyClicks(composer->field(), "/temp");
    composer->send();
    // The banner comes only after the controller has dealt with the command, so the test spins
    // until it is there.
    ASSERT_TRUE(test::spinUntil([&] { return page->findChild<QWidget*>("temporary-banner") != nullptr; }));
    EXPECT_EQ(page->composer(), composer);
    // The unsent text stays across a change of conversation.
    QTest::keyClicks(composer->field(), "draft");
    // Selecting no conversation changes what the page shows, but the draft belongs to the composer
    // and must survive.
    chat().select(std::nullopt);
    EXPECT_EQ(composer->text(), "draft");
}

TEST_F(ChatPageTest, StoredRepliesShowAsAnswersWithTheirActions) {
    start(false);
    const QString id = test::runTask(chat().newConversation());
    const QString reply = QStringLiteral("Run this:\n\n```bash\necho hi\n```\n");
    // The callback sees each conversation; returning nothing leaves that one as it was, so only
    // the new one gets the messages.
    test::runTask(chat().updateConversations([&](const Conversation& c) -> std::optional<Conversation> {
        if (c.id != id) return std::nullopt;
        Conversation next = c;
        next.messages.push_back({.role = QStringLiteral("user"), .text = QStringLiteral("<b>x</b>"), .at = {}});
        ChatMessage first{.role = QStringLiteral("assistant"), .text = QStringLiteral("One"), .at = {}};
        first.speed = 7;
        next.messages.push_back(first);
        next.messages.push_back({.role = QStringLiteral("user"), .text = QStringLiteral("more"), .at = {}});
        ChatMessage last{.role = QStringLiteral("assistant"), .text = reply, .at = {}};
        last.speed = 12.345;
        next.messages.push_back(last);
        return next;
    }));
    chat().select(id);
    // Message widgets are named by their place in the list, so these four are message-0 to
    // message-3. Waiting for the last means the earlier ones can then be looked up without
    // waiting.
    ASSERT_TRUE(test::spinUntil([&] { return page->findChild<Answer*>(QStringLiteral("message-3")) != nullptr; }));
    // A user's markup shows literally.
    EXPECT_EQ(page->findChild<QWidget*>(QStringLiteral("message-0"))
                  ->findChild<QLabel*>(QStringLiteral("user-text"))
                  ->textFormat(),
              Qt::PlainText);
    auto* earlier = page->findChild<Answer*>(QStringLiteral("message-1"));
    auto* latest = page->findChild<Answer*>(QStringLiteral("message-3"));
    ASSERT_NE(earlier, nullptr);
    EXPECT_EQ(earlier->findChild<QLabel*>(QStringLiteral("reply-speed"))->text(), QStringLiteral("7.0 tok/s"));
    // Speeds are shown with one decimal: 12.345 becomes 12.3, and a whole 7 is still written 7.0.
    EXPECT_EQ(latest->findChild<QLabel*>(QStringLiteral("reply-speed"))->text(), QStringLiteral("12.3 tok/s"));
    // Only the last reply of an idle conversation regenerates; every reply forks.
    EXPECT_EQ(earlier->findChild<QToolButton*>(QStringLiteral("regenerate")), nullptr);
    EXPECT_NE(latest->findChild<QToolButton*>(QStringLiteral("regenerate")), nullptr);
    EXPECT_NE(earlier->findChild<QToolButton*>(QStringLiteral("fork")), nullptr);
    ASSERT_NE(latest->markdown(), nullptr);
    EXPECT_EQ(latest->markdown()->codeBlocks().size(), 1);
    // The copy must equal the stored Markdown, fences and final line break included, not the text
    // as it is drawn.
    QTest::mouseClick(latest->findChild<QToolButton*>(QStringLiteral("copy-answer")), Qt::LeftButton);
    EXPECT_TRUE(test::spinUntil([&] { return QGuiApplication::clipboard()->text() == reply; }));
}

// Counts the paint events of a widget and of everything in it when counting starts.
class PaintCounter : public QObject {
public:
    // Qt sends paint events to each widget separately, so the filter goes on every descendant too.
    // Widgets added later are not counted, so make the counter once the screen has settled.
    explicit PaintCounter(QWidget* widget) {
        widget->installEventFilter(this);
        for (QWidget* inner : widget->findChildren<QWidget*>()) inner->installEventFilter(this);
    }
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) ++paints;
        // Lets the event go on. The page's counter and those of its parts watch some of the same
        // widgets, and returning true would hide the event from the other filter and from the
        // widget itself.
        return false;
    }
    int paints = 0;
};

class ChatStreamTest : public test::ChatScreenFixture {};

TEST_F(ChatStreamTest, AStreamedChunkLeavesComposerBannersAndAppBarUnpainted) {
    runTask(chat().setLiveText(true));
    // Leaves the reply open so that the test adds each piece itself and decides when the screen
    // may change.
    host->byHand = true;
    start();
    type(QStringLiteral("/temp"));
    ASSERT_TRUE(test::spinUntil([&] { return page->findChild<QWidget*>("temporary-banner") != nullptr; }));
    type(QStringLiteral("hello"));
    ASSERT_TRUE(test::spinUntil([&] { return host->handChats.size() == 1; }));
    const QString id = *chat().state().current;
    const auto shows = [&](const QString& text) {
        // The live answer may not exist before the first piece arrives, so null means not shown
        // yet. Comparing the whole text makes each wait end on exactly the expected step.
        auto* live = page->findChild<ThrottledLiveAnswer*>(QStringLiteral("live-text"));
        return live && live->isVisible() && live->shownContent() == text;
    };
    const auto feed = [&](const QString& text) {
        ChatChunk piece;
        piece.content = text.toStdString();
        ASSERT_TRUE(host->handChats[0].add(std::move(piece)));
        // Pieces reach the state in batches on the controller's flush timer.
        time.advance(std::chrono::milliseconds(100));
    };
    // The first piece brings the live answer onto the page and may move things around it. It goes
    // in before counting starts, so only later growth is measured.
    feed(QStringLiteral("Hel"));
    ASSERT_TRUE(test::spinUntil([&] { return shows(QStringLiteral("Hel")); }));
    // The caret's blinking would repaint the field.
    page->composer()->field()->clearFocus();
    // The banners replaced earlier go, as the application's own loop deletes them; the loops a
    // test spins leave them hidden in the column.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // Lets repaints still owed from the setup happen now, or they would be counted against the
    // pieces below.
    test::spinFor(std::chrono::milliseconds(100));

    Composer* composer = page->composer();
    QWidget* appBar = page->findChild<QWidget*>("chat-app-bar");
    QWidget* banner = page->findChild<QWidget*>("temporary-banner");
    ASSERT_TRUE(appBar && banner);
    PaintCounter composerPaints(composer);
    PaintCounter barPaints(appBar);
    PaintCounter bannerPaints(banner);
    PaintCounter pagePaints(page);
    QString whole = QStringLiteral("Hel");
    // The text grows to "Hello", then "Hello, wor", then "Hello, world". The short spin after each
    // step gives a stray repaint time to happen and be counted.
    for (const char* delta : {"lo", ", wor", "ld"}) {
        feed(QString::fromLatin1(delta));
        whole += QString::fromLatin1(delta);
        ASSERT_TRUE(test::spinUntil([&] { return shows(whole); })) << delta;
        test::spinFor(std::chrono::milliseconds(30));
    }
    ASSERT_EQ(chat().state().live.at(id).text, QStringLiteral("Hello, world"));
    // Where the reply grows the page did repaint, so the counters do see paints.
    EXPECT_GT(pagePaints.paints, 0);
    // The counters watch only the widgets that existed when they were made. If the page had
    // swapped one for a new widget, its count of 0 would prove nothing, so the pointers are
    // compared first.
    EXPECT_EQ(page->composer(), composer);
    EXPECT_EQ(page->findChild<QWidget*>("chat-app-bar"), appBar);
    EXPECT_EQ(page->findChild<QWidget*>("temporary-banner"), banner);
    EXPECT_EQ(composerPaints.paints, 0);
    EXPECT_EQ(barPaints.paints, 0);
    EXPECT_EQ(bannerPaints.paints, 0);
}

}  // namespace
}  // namespace vorblen
