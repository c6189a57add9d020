// The live reply offscreen on a hand-moved clock: the 120 ms throttle, the thinking and drawing
// indicators, tool steps and the approval card.
#include <QAbstractScrollArea>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "app/features/device/answer_view.h"
#include "app/features/device/approval_card.h"
#include "app/features/device/chat_markdown.h"
#include "app/features/device/live_answer.h"
#include "app/features/device/message_list.h"
#include "app/features/device/tool_steps.h"
#include "app/features/device/user_bubble.h"
#include "app/l10n/app_localizations.h"
#include "app/ui/app_style.h"
#include "app/ui/app_theme.h"
#include "app/ui/motion.h"
#include "tests/support/manual_time.h"

// The fixtures name only the fields that matter to a case; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vorblen {
namespace {

using namespace std::chrono_literals;

// The scopes are set before a child exists, so widgets built under the root can find theme, motion
// and language at once. Motion is reduced by default. The returned pointer owns the tree: widgets
// given root.get() as parent die with it. The 20 px margins count in width checks: 720 leaves 680
// for content.
std::unique_ptr<QWidget> liveRoot(int width = 720) {
    installAppStyle();
    auto root = std::make_unique<QWidget>();
    setThemeScope(root.get(), Brightness::light);
    setMotionScope(root.get(), true);
    setLocalizationScope(root.get(), AppLocale::fromTag(QStringLiteral("en")));
    root->resize(width, 900);
    auto* column = new QVBoxLayout(root.get());
    column->setContentsMargins(20, 20, 20, 20);
    return root;
}

// Clock and timers come from one ManualTime, so a single advance() moves both the measured time
// and the pending callbacks. The tests declare that object before the root, so it outlives the
// widgets that use it.
LiveTime manualLiveTime(const test::ManualTime& time) {
    return {time.clock(), time.timers()};
}

const AppLocalizations& liveEnglish() {
    return lookupAppLocalizations(AppLocale::fromTag(QStringLiteral("en")));
}

// ---- Throttle ----------------------------------------------------------------------------------

TEST(ThrottledLiveAnswer, ChunksEveryTenMillisecondsAreGatheredAndTheLastShowsWithin120) {
    test::ManualTime time;
    auto root = liveRoot();
    auto* live = new ThrottledLiveAnswer(QStringLiteral("w0"), {}, manualLiveTime(time), root.get());
    root->layout()->addWidget(live);
    root->show();
    Answer* first = live->answer();
    ASSERT_NE(first, nullptr);
    QString text = QStringLiteral("w0");
    for (int i = 1; i <= 100; ++i) {
        // Time moves before the chunk arrives, so a take that falls due in this step shows the
        // text of the step before, and the new chunk waits for a later one.
        time.advance(10ms);
        text += QStringLiteral(" w%1").arg(i);
        live->setInputs(text, {});
    }
    // 100 chunks at 10 ms make 1000 ms. With takes 120 ms apart that has room for eight, the
    // eighth at 960 ms; the bounds leave one either way. Laying out at each chunk would give about
    // 100.
    EXPECT_LE(live->takes(), 9);
    EXPECT_GE(live->takes(), 7);
    EXPECT_NE(live->shownContent(), text);  // the last chunk waits for its take
    time.advance(120ms);
    EXPECT_EQ(live->shownContent(), text);
    // Every take laid out the same widget's markdown again; nothing was rebuilt.
    EXPECT_EQ(live->answer(), first);
    EXPECT_EQ(live->answer()->markdown()->text(), text);
}

TEST(ThrottledLiveAnswer, AChunkAfterAPauseShowsAtOnceAndSameInputsDoNothing) {
    test::ManualTime time;
    auto root = liveRoot();
    auto* live = new ThrottledLiveAnswer(QStringLiteral("a"), {}, manualLiveTime(time), root.get());
    // 500 ms is well past the 120 ms interval, so the next chunk is taken inside setInputs itself
    // and needs no timer.
    time.advance(500ms);
    live->setInputs(QStringLiteral("a b"), {});
    EXPECT_EQ(live->shownContent(), QStringLiteral("a b"));
    EXPECT_FALSE(live->takePending());
    live->setInputs(QStringLiteral("a b"), {});
    // The text given to the constructor is not counted as a take, and the repeated inputs neither
    // take nor leave one pending.
    EXPECT_EQ(live->takes(), 1);
    EXPECT_FALSE(live->takePending());
}

TEST(ThrottledLiveAnswer, RemovalWithATakePendingNeitherRepaintsNorFails) {
    test::ManualTime time;
    auto root = liveRoot();
    auto* live = new ThrottledLiveAnswer(QStringLiteral("a"), {}, manualLiveTime(time), root.get());
    // No time has passed since construction, so the interval is still running and this chunk has
    // to wait. The next line makes sure of it, or the case would prove nothing.
    live->setInputs(QStringLiteral("a b"), {});
    ASSERT_TRUE(live->takePending());
    delete live;
    // 200 ms passes the moment the take was due. A callback that still ran against the deleted
    // widget would fail here, so reaching the end is the whole check.
    time.advance(200ms);
    SUCCEED();
}

TEST(ThrottledLiveAnswer, EmptyReasoningShowsNoThoughts) {
    test::ManualTime time;
    auto root = liveRoot();
    auto* live = new ThrottledLiveAnswer(QStringLiteral("text"), {}, manualLiveTime(time), root.get());
    EXPECT_EQ(live->answer()->thoughts(), nullptr);
    // Passing the interval first lets the reasoning through at once; otherwise the thoughts could
    // still be waiting when the next check looks for them.
    time.advance(200ms);
    live->setInputs(QStringLiteral("text"), QStringLiteral("why"));
    ASSERT_NE(live->answer()->thoughts(), nullptr);
}

// ---- Indicators --------------------------------------------------------------------------------

TEST(Thinking, LabelsInOrderOfPrecedence) {
    test::ManualTime time;
    auto root = liveRoot();
    // A lost link wins over a queue place and over drawing. Without it, drawing has its own text,
    // and a queue place shows only when a conversation id is given: queued 2 with an id reads "In
    // queue · #2", without one "Thinking…".
    struct Case {
        bool drawing;
        bool listOwn;  // given a conversation id
        bool reconnecting;
        std::optional<int> queued;
        QString text;
    } cases[] = {
        {false, true, false, std::nullopt, QStringLiteral("Thinking…")},
        {false, true, false, 2, QStringLiteral("In queue · #2")},
        {false, false, false, 2, QStringLiteral("Thinking…")},  // the live reply's own never queues
        {true, false, false, std::nullopt, QStringLiteral("Generating image…")},
        {true, false, true, std::nullopt, QStringLiteral("Connection lost. Reconnecting…")},
        {false, true, true, 2, QStringLiteral("Connection lost. Reconnecting…")},
        {false, false, true, std::nullopt, QStringLiteral("Connection lost. Reconnecting…")},
    };
    for (const Case& c : cases) {
        // Each Thinking lives on the stack and leaves the root when its turn ends, before the next
        // is made.
        Thinking thinking(c.drawing, c.listOwn ? std::optional<QString>(QStringLiteral("c1")) : std::nullopt,
                          time.timers(), root.get());
        thinking.setLinkState(c.reconnecting, c.queued);
        EXPECT_EQ(thinking.text(), c.text);
        EXPECT_EQ(thinking.accessibleName(), c.text);
    }
}

TEST(Thinking, StandsStillWhenTheDesktopAsksForFewerAnimations) {
    test::ManualTime time;
    auto root = liveRoot();
    // The second argument stays true in both calls, so the third alone decides: the indicator
    // moves even under the reduced motion that liveRoot sets, and stops only for this flag.
    setMotionScope(root.get(), true, false);
    auto* thinking = new Thinking(false, QStringLiteral("c1"), time.timers(), root.get());
    root->show();
    EXPECT_TRUE(thinking->isAnimating());
    // The change has to reach a widget that is already shown, without a rebuild, and leave it
    // resting at phase 0.
    setMotionScope(root.get(), true, true);
    EXPECT_FALSE(thinking->isAnimating());
    EXPECT_EQ(thinking->phase(), 0.0);
}

TEST(DrawingElapsed, CountsWholeSecondsFromZero) {
    test::ManualTime time;
    auto root = liveRoot();
    Thinking drawing(true, std::nullopt, time.timers(), root.get());
    ASSERT_NE(drawing.elapsed(), nullptr);
    EXPECT_EQ(drawing.elapsed()->text(), QStringLiteral("0 s"));
    // One millisecond short of a second still reads 0: seconds are cut off, not rounded. The next
    // step adds 2001 ms, which makes 3000 ms in all and so "3 s".
    time.advance(999ms);
    EXPECT_EQ(drawing.elapsed()->seconds(), 0);
    time.advance(2001ms);
    EXPECT_EQ(drawing.elapsed()->text(), QStringLiteral("3 s"));
}

// ---- Tool steps --------------------------------------------------------------------------------

TEST(ToolSteps, LabelsAndIconsFollowTheTable) {
    const AppLocalizations& l10n = liveEnglish();
    // A known tool name picks label and icon. A given label shows as it stands, except that
    // mcp_connect puts "Connect" before it. An unknown name is its own label with the build icon.
    // Failure changes only the icon: a failed read_file is still "Read" but carries the error
    // icon.
    struct Case {
        ToolStep step;
        QString label;
        AppIcon icon;
    } cases[] = {
        {{.tool = QStringLiteral("list_files")}, QStringLiteral("List files"), AppIcon::folder},
        {{.tool = QStringLiteral("read_file")}, QStringLiteral("Read"), AppIcon::document},
        {{.tool = QStringLiteral("web_search")}, QStringLiteral("Search"), AppIcon::globeSearch},
        {{.tool = QStringLiteral("run_command")}, QStringLiteral("Run command"), AppIcon::terminal},
        {{.tool = QStringLiteral("compact")}, QStringLiteral("Compress earlier messages"), AppIcon::compress},
        {{.tool = QStringLiteral("mcp_connect"), .label = QStringLiteral("Files")},
         QStringLiteral("Connect Files"),
         AppIcon::plug},
        {{.tool = QStringLiteral("read"), .label = QStringLiteral("Files · Read")},
         QStringLiteral("Files · Read"),
         AppIcon::extension},
        {{.tool = QStringLiteral("foo")}, QStringLiteral("foo"), AppIcon::build},
        {{.tool = QStringLiteral("library_list")}, QStringLiteral("library_list"), AppIcon::build},
        {{.tool = QStringLiteral("Read_File")}, QStringLiteral("Read_File"), AppIcon::build},  // exact names
        {{.tool = QStringLiteral("read_file"), .ok = false}, QStringLiteral("Read"), AppIcon::error},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step.tool.toStdString());
        EXPECT_EQ(stepLabel(l10n, c.step), c.label);
        EXPECT_EQ(stepIcon(c.step), c.icon);
    }
}

TEST(ToolSteps, ThreeStepsOneFailedReadClosedAndOpen) {
    auto root = liveRoot();
    std::vector<ToolStep> steps{{.tool = QStringLiteral("read_file"), .detail = QStringLiteral("a.txt")},
                                {.tool = QStringLiteral("search_files"), .detail = QStringLiteral("q"), .ok = false},
                                {.tool = QStringLiteral("list_files"), .detail = QStringLiteral("/tmp")}};
    auto* view = new ToolSteps(steps, false, false, root.get());
    root->layout()->addWidget(view);
    root->show();
    EXPECT_EQ(view->header()->text(), QStringLiteral("3 steps"));
    // findChild also finds hidden widgets, so null means the closed view has made no rows at all;
    // they come with the click below.
    EXPECT_EQ(view->findChild<QWidget*>(QStringLiteral("tool-step-0")), nullptr);
    QTest::mouseClick(view->header(), Qt::LeftButton);
    EXPECT_TRUE(view->isOpen());
    EXPECT_TRUE(view->header()->isChecked());
    auto* failed = view->findChild<QWidget*>(QStringLiteral("tool-step-1"));
    ASSERT_NE(failed, nullptr);
    // A row reads as label, detail and outcome: search_files gives "Search", then comes the detail
    // "q", and failure adds its word. A step that went well adds nothing, as "Read a.txt" shows.
    EXPECT_EQ(failed->accessibleName(), QStringLiteral("Search q · Failed"));
    EXPECT_EQ(view->findChild<QWidget*>(QStringLiteral("tool-step-0"))->accessibleName(), QStringLiteral("Read a.txt"));
    // Newer inputs keep what the user chose.
    view->setSteps(steps, true);
    EXPECT_TRUE(view->isOpen());
    EXPECT_EQ(view->header()->text(), QStringLiteral("Working"));
    EXPECT_TRUE(view->findChild<QWidget*>(QStringLiteral("tool-steps-spinner"))->isVisible());
}

TEST(ToolSteps, ALongDetailStaysOnOneLine) {
    auto root = liveRoot(360);
    // The detail could make a row grow in two ways: 400 characters would wrap at 360 px, and the
    // newline would start a second line. The one-letter view below gives the height to match, so
    // no number here depends on the font.
    auto* view = new ToolSteps({{.tool = QStringLiteral("read_file"), .detail = QString(400, u'x') + u'\n' + "y"}},
                               false, true, root.get());
    root->layout()->addWidget(view);
    auto* shortView =
        new ToolSteps({{.tool = QStringLiteral("read_file"), .detail = QStringLiteral("x")}}, false, true, root.get());
    root->layout()->addWidget(shortView);
    root->show();
    QApplication::processEvents();
    EXPECT_EQ(view->findChild<QWidget*>(QStringLiteral("tool-step-0"))->height(),
              shortView->findChild<QWidget*>(QStringLiteral("tool-step-0"))->height());
    EXPECT_LE(view->width(), 360);
}

// ---- Approval card -----------------------------------------------------------------------------

ToolApproval commandApproval(QString detail = QStringLiteral("rm -rf build")) {
    return {.conversationId = QStringLiteral("c1"),
            .isCommand = true,
            .title = QStringLiteral("run_command"),
            .detail = std::move(detail),
            .risk = ToolRisk::delete_};
}

TEST(ApprovalCard, ACommandShowsItsShellDetailRiskAndButtons) {
    auto root = liveRoot();
    std::vector<ApprovalChoice> answers;
    // The card doesn't close or lock after an answer, so the three clicks below give three entries
    // in click order. Taking the card away is left to its owner, as LiveAnswer does when the
    // approval goes.
    auto* card = new ApprovalCard(
        commandApproval(), QStringLiteral("Bash"), [&](ApprovalChoice choice) { answers.push_back(choice); },
        root.get());
    root->layout()->addWidget(card);
    root->show();
    auto text = [&](const char* name) { return card->findChild<QLabel*>(QLatin1String(name))->text(); };
    EXPECT_EQ(text("approval-title"), QStringLiteral("Allow this command?"));
    EXPECT_EQ(text("approval-subtitle"), QStringLiteral("Terminal · Bash"));
    EXPECT_EQ(card->findChild<QPlainTextEdit*>(QStringLiteral("approval-detail"))->toPlainText(),
              QStringLiteral("rm -rf build"));
    ASSERT_NE(card->findChild<QWidget*>(QStringLiteral("approval-risk")), nullptr);
    EXPECT_EQ(card->findChild<QWidget*>(QStringLiteral("approval-risk"))->accessibleName(),
              QStringLiteral("This command deletes files or folders."));
    auto* always = card->findChild<QPushButton*>(QStringLiteral("approve-always"));
    // The offer is limited to the chat here; the MCP card below, which carries no conversation id
    // and is no command, says only "Always allow".
    EXPECT_EQ(always->text(), QStringLiteral("Always allow in this chat"));
    QTest::mouseClick(card->findChild<QPushButton*>(QStringLiteral("approve-once")), Qt::LeftButton);
    QTest::mouseClick(card->findChild<QPushButton*>(QStringLiteral("approve-deny")), Qt::LeftButton);
    QTest::mouseClick(always, Qt::LeftButton);
    EXPECT_EQ(answers, (std::vector{ApprovalChoice::once, ApprovalChoice::deny, ApprovalChoice::always}));
}

TEST(ApprovalCard, AReadOnlyMcpToolWithoutRiskAndAnEmptyDetail) {
    auto root = liveRoot();
    // No risk and an empty detail mean that those two widgets aren't made at all, rather than
    // shown empty. No button is pressed, so the empty callback isn't called.
    ApprovalCard card({.source = QStringLiteral("Files"), .title = QStringLiteral("Read"), .readOnly = true}, {}, {},
                      root.get());
    EXPECT_EQ(card.findChild<QLabel*>(QStringLiteral("approval-title"))->text(), QStringLiteral("Allow Read?"));
    EXPECT_EQ(card.findChild<QLabel*>(QStringLiteral("approval-subtitle"))->text(),
              QStringLiteral("Files · read-only"));
    EXPECT_EQ(card.findChild<QWidget*>(QStringLiteral("approval-risk")), nullptr);
    EXPECT_EQ(card.findChild<QWidget*>(QStringLiteral("approval-detail")), nullptr);
    EXPECT_EQ(card.findChild<QPushButton*>(QStringLiteral("approve-always"))->text(), QStringLiteral("Always allow"));
    ApprovalCard other({.source = QStringLiteral("Files"), .title = QStringLiteral("Write")}, {}, {}, root.get());
    EXPECT_EQ(other.findChild<QLabel*>(QStringLiteral("approval-subtitle"))->text(), QStringLiteral("Files"));
}

TEST(ApprovalCard, AHundredLineDetailScrollsWithin180) {
    auto root = liveRoot();
    QStringList lines;
    for (int i = 0; i < 100; ++i) lines << QStringLiteral("echo line %1").arg(i);
    auto* card = new ApprovalCard(commandApproval(lines.join(u'\n')), QStringLiteral("Bash"), {}, root.get());
    root->layout()->addWidget(card);
    root->show();
    QApplication::processEvents();
    auto* detail = card->findChild<QPlainTextEdit*>(QStringLiteral("approval-detail"));
    // The box stops growing at 180 px, and a scroll range above zero shows that the text goes on
    // beyond it.
    EXPECT_LE(detail->height(), 180);
    EXPECT_GT(detail->verticalScrollBar()->maximum(), 0);
}

TEST(ApprovalCard, ButtonsWrapInOrderOnANarrowWindow) {
    // 300 px less the two 20 px margins leaves 260 px for the card, too little for the three
    // buttons side by side.
    auto root = liveRoot(300);
    auto* card = new ApprovalCard(commandApproval(), QStringLiteral("Bash"), {}, root.get());
    root->layout()->addWidget(card);
    root->show();
    QApplication::processEvents();
    auto pos = [&](const char* name) {
        return card->findChild<QPushButton*>(QLatin1String(name))->mapTo(card, QPoint(0, 0));
    };
    const QPoint deny = pos("approve-deny"), always = pos("approve-always"), once = pos("approve-once");
    EXPECT_GT(once.y(), deny.y());  // wrapped
    // Reading order: a higher row comes first, and within one row the button further left. For
    // example, deny at (0, 200) comes before always at (120, 200), and that before once at (0,
    // 240).
    auto before = [](QPoint a, QPoint b) { return a.y() < b.y() || (a.y() == b.y() && a.x() < b.x()); };
    EXPECT_TRUE(before(deny, always));
    EXPECT_TRUE(before(always, once));
    for (auto* button : card->findChildren<QPushButton*>()) {
        EXPECT_LE(button->mapTo(root.get(), QPoint(button->width(), 0)).x(), 300) << button->objectName().toStdString();
    }
}

TEST(ApprovalCard, ControlsThatHideOrReorderACommandShowAsEscapes) {
    // Newline and tab stay as they are. The other controls here and the marks that steer reading
    // direction turn into their code point, with four hex digits. The emoji is two UTF-16 units
    // and must come through whole, neither split nor escaped.
    struct Case {
        QString in, shown;
    } cases[] = {
        {QStringLiteral("ls -la\n\tcd /tmp"), QStringLiteral("ls -la\n\tcd /tmp")},
        {QString::fromUtf16(u"rm \u202Etxt.exe"), QStringLiteral("rm <U+202E>txt.exe")},
        {QString::fromUtf16(u"a\u200Eb\u200Fc\u2066d\u2069"), QStringLiteral("a<U+200E>b<U+200F>c<U+2066>d<U+2069>")},
        {QStringLiteral("safe\rrm -rf ~"), QStringLiteral("safe<U+000D>rm -rf ~")},
        {QStringLiteral("a\x1b[2Kb"), QStringLiteral("a<U+001B>[2Kb")},
        {QString::fromUtf16(u"日本 😀"), QString::fromUtf16(u"日本 😀")},
    };
    for (const Case& c : cases) EXPECT_EQ(visibleControls(c.in), c.shown);
    auto root = liveRoot();
    // U+202E makes the text after it display from right to left: left as it is, "gnp.exe" would
    // look like "exe.png". The card therefore shows the escape, while approval() still returns the
    // detail it was given.
    ApprovalCard card(commandApproval(QString::fromUtf16(u"echo \u202Egnp.exe")), QStringLiteral("Bash"), {},
                      root.get());
    EXPECT_EQ(card.findChild<QPlainTextEdit*>(QStringLiteral("approval-detail"))->toPlainText(),
              QStringLiteral("echo <U+202E>gnp.exe"));
    EXPECT_EQ(card.approval().detail, QString::fromUtf16(u"echo \u202Egnp.exe"));  // what runs is unchanged
}

// ---- Live answer -------------------------------------------------------------------------------

TEST(LiveAnswer, ARunningStepShowsTheStepsAndNoThinking) {
    test::ManualTime time;
    auto root = liveRoot();
    LiveAnswerInputs inputs{.reply = {.steps = {{.tool = QStringLiteral("read_file")}}, .working = true}};
    auto* live = new LiveAnswer(inputs, manualLiveTime(time), root.get());
    root->layout()->addWidget(live);
    root->show();
    ASSERT_NE(live->steps(), nullptr);
    EXPECT_TRUE(live->steps()->isOpen());
    EXPECT_EQ(live->steps()->header()->text(), QStringLiteral("Working"));
    EXPECT_FALSE(live->thinking()->isVisible());
    inputs.reply.working = false;
    // No time is moved on: this change shows as soon as setInputs returns, unlike text, which may
    // wait for its take.
    live->setInputs(inputs);
    EXPECT_TRUE(live->thinking()->isVisible());  // nothing streamed, nothing running
}

TEST(LiveAnswer, TheCardAnswersWithItsOwnNumberAndANewerRequestReplacesIt) {
    test::ManualTime time;
    auto root = liveRoot();
    std::vector<std::pair<ApprovalChoice, int>> answers;
    // The approval's number comes back with the answer, so the receiver can tell which request was
    // meant even if another has come since.
    LiveAnswerInputs inputs{.reply = {.text = QStringLiteral("Let me check")},
                            .approval = commandApproval(),
                            .approvalNumber = 4,
                            .shellTitle = QStringLiteral("Bash"),
                            .onAnswer = [&](ApprovalChoice c, int n) { answers.emplace_back(c, n); }};
    auto* live = new LiveAnswer(inputs, manualLiveTime(time), root.get());
    root->layout()->addWidget(live);
    root->show();
    ApprovalCard* old = live->card();
    ASSERT_NE(old, nullptr);
    // A chunk of text keeps the same card.
    inputs.reply.text += QStringLiteral(" the files");
    live->setInputs(inputs);
    // Keeping the widget matters: a card rebuilt at a chunk could vanish between the press and the
    // release of a click.
    EXPECT_EQ(live->card(), old);
    // A new number comes with a new request. The card must be replaced, not refilled, or a click
    // meant for the first request would answer the second.
    inputs.approvalNumber = 5;
    inputs.approval->detail = QStringLiteral("ls");
    live->setInputs(inputs);
    ASSERT_NE(live->card(), old);
    // The old card is used after its replacement, so setInputs must not delete it on the spot; no
    // events are processed in between. click() needs no visible button. The answer has to carry 4,
    // the number this card was made with, not the current 5.
    old->findChild<QPushButton*>(QStringLiteral("approve-once"))->click();
    QTest::mouseClick(live->card()->findChild<QPushButton*>(QStringLiteral("approve-deny")), Qt::LeftButton);
    EXPECT_EQ(answers,
              (std::vector<std::pair<ApprovalChoice, int>>{{ApprovalChoice::once, 4}, {ApprovalChoice::deny, 5}}));
    inputs.approval.reset();
    live->setInputs(inputs);
    EXPECT_EQ(live->card(), nullptr);
}

// ---- Message list ------------------------------------------------------------------------------

Conversation fiveMessages(QDateTime at) {
    Conversation c{.id = QStringLiteral("c-00000000000000b2"), .createdAt = at};
    // Even places are the user's and odd ones the assistant's, so message 4, the last, is the
    // user's. The times lie one second apart and go into the message keys.
    for (int i = 0; i < 5; ++i) {
        c.messages.push_back({.role = i % 2 ? QStringLiteral("assistant") : QStringLiteral("user"),
                              .text = QStringLiteral("message %1").arg(i),
                              .at = at.addSecs(i)});
    }
    return c;
}

// Member order matters: time is built first and destroyed last, so it outlives the list, which the
// root owns and deletes. Motion is reduced, as liveRoot sets it; cases that need animation change
// it before their first setInputs.
struct ListFixture {
    test::ManualTime time;
    std::unique_ptr<QWidget> root = liveRoot();
    MessageList* list = nullptr;
    ListFixture() {
        list = new MessageList({time.clock(), time.timers()}, root.get());
        root->layout()->addWidget(list);
        root->show();
    }
};

TEST(MessageList, RegenerateOnlyOnTheLastReplyOfAnIdleConversation) {
    const QDateTime old = QDateTime::currentDateTimeUtc().addDays(-2);
    Conversation c = fiveMessages(old);
    EXPECT_EQ(regenerableIndex(c), std::nullopt);  // the last is the user's
    c.messages.push_back({.role = QStringLiteral("assistant"), .text = QStringLiteral("six"), .at = old.addSecs(9)});
    EXPECT_EQ(regenerableIndex(c), std::optional<int>(5));
    EXPECT_EQ(regenerableIndex(Conversation{}), std::nullopt);
    ListFixture f;
    DeviceState state;
    f.list->setInputs(c, state, {}, QStringLiteral("Bash"));
    // The key is made from conversation id, index and time, so it finds the item only when given
    // the same values the list got.
    auto regenerates = [&](int i) {
        return f.list->item(messageKey(c.id, i, c.messages[i].at))
                   ->findChild<QToolButton*>(QStringLiteral("regenerate")) != nullptr;
    };
    auto edits = [&](int i) {
        return f.list->item(messageKey(c.id, i, c.messages[i].at))
                   ->findChild<QToolButton*>(QStringLiteral("edit-user-message")) != nullptr;
    };
    EXPECT_TRUE(regenerates(5));
    EXPECT_FALSE(regenerates(3));
    EXPECT_TRUE(edits(0));
    EXPECT_NE(f.list->item(messageKey(c.id, 3, c.messages[3].at))->findChild<QToolButton*>(QStringLiteral("fork")),
              nullptr);
    // The conversation stays the same and only the state changes, yet the rows have to lose their
    // buttons. Comparing messages alone would leave the old ones standing.
    state.sending.insert(c.id);
    f.list->setInputs(c, state, {}, QStringLiteral("Bash"));
    EXPECT_FALSE(regenerates(5));
    EXPECT_FALSE(edits(0));
    EXPECT_EQ(f.list->keys().back(), QStringLiteral("thinking"));
}

TEST(MessageList, TheMarkerStandsAboveTheFirstMessageTheSummaryLeaves) {
    const QDateTime old = QDateTime::currentDateTimeUtc().addDays(-2);
    Conversation c = fiveMessages(old);
    c.summary = QStringLiteral("earlier talk");
    // The summary covers the first upto messages. With 3, messages 0 to 2 come first and the
    // marker takes place 3, above message 3. With 5 nothing is left below it, so there is no
    // marker; a summary of blanks counts as none.
    struct Case {
        std::optional<int> upto;
        std::optional<QString> summary;
        int markerAt;  // its position among the keys; -1: none
    } cases[] = {{3, QStringLiteral("earlier talk"), 3},
                 {5, QStringLiteral("earlier talk"), -1},
                 {3, QStringLiteral("  "), -1},
                 {std::nullopt, QStringLiteral("earlier talk"), -1}};
    for (const Case& k : cases) {
        ListFixture f;
        c.summaryUpto = k.upto;
        c.summary = k.summary;
        f.list->setInputs(c, {}, {}, {});
        // indexOf gives -1 for a key that isn't there, which is why -1 can stand for none in the
        // table.
        EXPECT_EQ(f.list->keys().indexOf(QStringLiteral("compacted-") + c.id), k.markerAt);
    }
}

TEST(MessageList, IndicatorsBannerAndTheLiveReply) {
    const QDateTime old = QDateTime::currentDateTimeUtc().addDays(-2);
    Conversation c = fiveMessages(old);
    ListFixture f;
    DeviceState state;
    state.sending.insert(c.id);
    state.queued[c.id] = 2;
    f.list->setInputs(c, state, {}, {});
    auto* thinking = qobject_cast<Thinking*>(f.list->item(QStringLiteral("thinking")));
    ASSERT_NE(thinking, nullptr);
    EXPECT_EQ(thinking->text(), QStringLiteral("In queue · #2"));
    state.reconnecting = true;
    f.list->setInputs(c, state, {}, {});
    EXPECT_EQ(f.list->item(QStringLiteral("thinking")), thinking);
    EXPECT_EQ(thinking->text(), QStringLiteral("Connection lost. Reconnecting…"));
    state.reconnecting = false;
    // An image request draws.
    Conversation drawing = c;
    // The kind of the last message chooses the indicator. The queue entry is still set, and the
    // key turns to "drawing" all the same.
    drawing.messages.back().kind = MessageKind::image;
    f.list->setInputs(drawing, state, {}, {});
    EXPECT_EQ(f.list->keys().back(), QStringLiteral("drawing"));
    // Streamed text: the live reply; the stored messages keep their widgets, unrepainted.
    QWidget* first = f.list->item(messageKey(c.id, 1, c.messages[1].at));
    // Read before the live reply appears, this count must rise by exactly one for it; more would
    // mean that stored messages were built again.
    const int builds = f.list->builds();
    state.live[c.id] = LiveReply{.text = QStringLiteral("partial")};
    f.list->setInputs(c, state, {}, {});
    auto* live = qobject_cast<LiveAnswer*>(f.list->item(QStringLiteral("live")));
    ASSERT_NE(live, nullptr);
    EXPECT_EQ(f.list->builds(), builds + 1);
    // More text under the same key: the live item takes it in place, so the count stays where it
    // was.
    state.live[c.id] = LiveReply{.text = QStringLiteral("partial and more")};
    f.list->setInputs(c, state, {}, {});
    EXPECT_EQ(f.list->item(QStringLiteral("live")), live);
    EXPECT_EQ(f.list->item(messageKey(c.id, 1, c.messages[1].at)), first);
    EXPECT_EQ(f.list->builds(), builds + 1);
    // The queue position never shows inside the live reply.
    EXPECT_EQ(live->thinking()->text(), QStringLiteral("Thinking…"));
    // The end of the request with a problem: the banner, whose "Retry" asks again for this one.
    state.sending.clear();
    state.live.clear();
    state.failed[c.id] = LinkProblem::unreachable;
    QStringList retried;
    f.list->setInputs(c, state, {.retry = [&](const QString& id) { retried << id; }}, {});
    EXPECT_EQ(f.list->keys().back(), QStringLiteral("error-banner"));
    EXPECT_EQ(f.list->item(QStringLiteral("live")), nullptr);
    auto* retry = f.list->item(QStringLiteral("error-banner"))->findChild<QPushButton*>(QStringLiteral("retry"));
    ASSERT_NE(retry, nullptr);
    QTest::mouseClick(retry, Qt::LeftButton);
    EXPECT_EQ(retried, QStringList{c.id});
}

TEST(MessageList, OnlyNewMessagesAnimateAndAnEditGivesANewKey) {
    ListFixture f;
    // The fixture reduces motion, under which nothing animates, so this has to come before
    // setInputs makes the items.
    setMotionScope(f.root.get(), false);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    Conversation c = fiveMessages(now.addDays(-1));
    // The other five are a day old and this one is stamped now. All six are new to the list, so it
    // is age that decides which one animates.
    c.messages.push_back({.role = QStringLiteral("assistant"), .text = QStringLiteral("new"), .at = now});
    f.list->setInputs(c, {}, {}, {});
    auto appear = [&](int i) { return qobject_cast<Appear*>(f.list->item(messageKey(c.id, i, c.messages[i].at))); };
    ASSERT_NE(appear(5), nullptr);
    EXPECT_TRUE(appear(5)->animated());
    EXPECT_FALSE(appear(4)->animated());
    // An edit replaces message 4 at the same index with a newer time: a new item.
    const QString oldKey = messageKey(c.id, 4, c.messages[4].at);
    // Messages 4 and 5 go, then the edited one takes index 4. Its time differs from the old one's
    // and is part of the key, so the list drops the old item instead of reusing it.
    c.messages.resize(4);
    c.messages.push_back({.role = QStringLiteral("user"), .text = QStringLiteral("edited"), .at = now.addMSecs(1)});
    EXPECT_NE(messageKey(c.id, 4, c.messages[4].at), oldKey);
    f.list->setInputs(c, {}, {}, {});
    EXPECT_FALSE(f.list->keys().contains(oldKey));
    EXPECT_TRUE(appear(4)->animated());
    // Reduced motion: nothing animates.
    ListFixture g;
    setMotionScope(g.root.get(), true);
    g.list->setInputs(c, {}, {}, {});
    EXPECT_FALSE(qobject_cast<Appear*>(g.list->item(messageKey(c.id, 4, c.messages[4].at)))->animated());
}

TEST(MessageList, KeepsItsDistanceFromTheBottomAsContentGrows) {
    ListFixture f;
    f.root->resize(600, 400);
    Conversation c{.id = QStringLiteral("c-00000000000000c3"),
                   .createdAt = QDateTime::currentDateTimeUtc().addDays(-1)};
    for (int i = 0; i < 30; ++i)
        c.messages.push_back({.role = i % 2 ? QStringLiteral("assistant") : QStringLiteral("user"),
                              .text = QStringLiteral("line %1").arg(i),
                              .at = c.createdAt.at.addSecs(i)});
    f.list->setInputs(c, {}, {}, {});
    QApplication::processEvents();
    EXPECT_EQ(f.list->distanceFromBottom(), 0);
    QScrollBar* bar = f.list->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 200);
    bar->setValue(bar->maximum() - 150);
    DeviceState state;
    state.sending.insert(c.id);
    state.live[c.id] = LiveReply{.text = QStringLiteral("a\n\nb\n\nc\n\nd")};
    // Four paragraphs are added at the bottom while the view stands 150 px above it. To keep that
    // distance the bar must move with the content: if the maximum went from 1000 to 1080, the
    // value would go from 850 to 930.
    f.list->setInputs(c, state, {}, {});
    QApplication::processEvents();
    EXPECT_EQ(f.list->distanceFromBottom(), 150);
}

TEST(MessageList, OnlyRowsNearTheViewHaveWidgetsAndHeightsAreKeptPerWidth) {
    ListFixture f;
    f.root->resize(600, 400);
    Conversation c{.id = QStringLiteral("c-00000000000000c4"),
                   .createdAt = QDateTime::currentDateTimeUtc().addDays(-1)};
    // One message in seven, from 0 on, is a long one of six repeats, so row heights can differ.
    // Message 0 being long matters for the width check at the end.
    for (int i = 0; i < 2000; ++i)
        c.messages.push_back({.role = i % 2 ? QStringLiteral("assistant") : QStringLiteral("user"),
                              .text = i % 7 ? QStringLiteral("line %1").arg(i)
                                            : QStringLiteral("a longer line %1 that wraps ").arg(i).repeated(6),
                              .at = c.createdAt.at.addSecs(i)});
    f.list->setInputs(c, {}, {}, {});
    QApplication::processEvents();
    auto key = [&](int i) { return messageKey(c.id, i, c.messages[static_cast<std::size_t>(i)].at); };
    EXPECT_EQ(f.list->distanceFromBottom(), 0);
    EXPECT_LT(f.list->widgetCount(), 80);
    EXPECT_NE(f.list->item(key(1999)), nullptr);
    EXPECT_EQ(f.list->item(key(0)), nullptr);
    // Heights are cached under the row width, which is 32 px less than the viewport's.
    const int width = f.list->viewport()->width() - 32;
    const std::map<int, int> last = f.list->cachedHeights(key(1999));
    ASSERT_TRUE(last.contains(width));

    // A chunk of a live reply makes nothing new, whatever the length; the rows shown stay.
    QWidget* shownReply = f.list->item(key(1997));  // an earlier reply: its inputs stay while sending
    ASSERT_NE(shownReply, nullptr);
    DeviceState state;
    state.sending.insert(c.id);
    state.live[c.id] = LiveReply{.text = QStringLiteral("streaming")};
    f.list->setInputs(c, state, {}, {});
    // Read after the first live text, which brings in the live item; the next chunk then has to
    // add nothing.
    const int builds = f.list->builds();
    state.live[c.id] = LiveReply{.text = QStringLiteral("streaming on")};
    f.list->setInputs(c, state, {}, {});
    EXPECT_EQ(f.list->builds(), builds);
    EXPECT_EQ(f.list->item(key(1997)), shownReply);

    // To the top: the first rows get widgets, the last lose theirs and keep their height.
    QScrollBar* bar = f.list->verticalScrollBar();
    // One jump to 0 may not be enough, as rows near the top get widgets and the bar can move
    // again. It repeats until the bar rests at 0, and the cap of 1000 makes a list that never
    // settles fail instead of hang.
    for (int step = 0; step < 1000 && bar->value() > 0; ++step) {
        bar->setValue(0);
        QApplication::processEvents();
    }
    EXPECT_EQ(bar->value(), 0);
    ASSERT_NE(f.list->item(key(0)), nullptr);
    EXPECT_EQ(f.list->item(key(1999)), nullptr);
    // The row has no widget any more, yet its heights equal the copy taken before scrolling, so
    // its place in the list stays known.
    EXPECT_EQ(f.list->cachedHeights(key(1999)), last);
    EXPECT_LT(f.list->widgetCount(), 80);
    EXPECT_LE(f.list->item(key(0))->y(), 12 + 1);
    // A narrower list measures again at its new width; the old width's heights stay.
    f.root->resize(420, 400);
    QApplication::processEvents();
    const int narrow = f.list->viewport()->width() - 32;
    EXPECT_TRUE(f.list->cachedHeights(key(0)).contains(narrow));
    EXPECT_TRUE(f.list->cachedHeights(key(0)).contains(width));
    // Message 0 is one of the long texts, so a narrower row wraps into more lines and must be
    // taller. A short row could have the same height at both widths.
    EXPECT_GT(f.list->cachedHeights(key(0)).at(narrow), f.list->cachedHeights(key(0)).at(width));
}

TEST(MessageList, TheIndicatorFadesIntoTheLiveReplyUnlessMotionIsReduced) {
    for (bool reduced : {false, true}) {
        SCOPED_TRACE(reduced ? "reduced" : "motion");
        ListFixture f;
        setMotionScope(f.root.get(), reduced);
        Conversation c = fiveMessages(QDateTime::currentDateTimeUtc().addDays(-1));
        DeviceState state;
        state.sending.insert(c.id);
        f.list->setInputs(c, state, {}, {});
        auto* switcher = f.list->findChild<FadeSizeSwitcher*>(QStringLiteral("chat-indicator"));
        ASSERT_NE(switcher, nullptr);
        EXPECT_EQ(switcher->key(), QStringLiteral("thinking"));
        state.live[c.id] = LiveReply{.text = QStringLiteral("first words")};
        f.list->setInputs(c, state, {}, {});
        // The switcher itself stays and only its key goes from thinking to live, which is what
        // lets it fade from one to the other.
        EXPECT_EQ(f.list->findChild<FadeSizeSwitcher*>(QStringLiteral("chat-indicator")), switcher);
        EXPECT_EQ(switcher->key(), QStringLiteral("live"));
        EXPECT_NE(qobject_cast<LiveAnswer*>(f.list->item(QStringLiteral("live"))), nullptr);
        // Under reduced motion there is no animation object at all; the new key and the live item
        // are there at once either way.
        EXPECT_EQ(switcher->animationForTesting() != nullptr, !reduced);
        EXPECT_EQ(f.list->keys().back(), QStringLiteral("live"));
    }
}

TEST(UserBubble, EditsInPlaceAndSendsTheNewText) {
    auto root = liveRoot();
    QStringList sent;
    auto* bubble = new UserBubble(
        {.role = QStringLiteral("user"), .text = QStringLiteral("<b>hi</b>"), .at = {}}, true,
        [&](const QString& text) { sent << text; }, root.get());
    root->layout()->addWidget(bubble);
    root->show();
    // The text holds HTML tags. In a rich-text label they would vanish and "hi" turn bold; as
    // plain text they show just as typed.
    EXPECT_EQ(bubble->findChild<QLabel*>(QStringLiteral("user-text"))->textFormat(), Qt::PlainText);
    QTest::mouseClick(bubble->findChild<QToolButton*>(QStringLiteral("edit-user-message")), Qt::LeftButton);
    ASSERT_TRUE(bubble->editing());
    auto* editor = bubble->findChild<QPlainTextEdit*>(QStringLiteral("edit-message"));
    editor->setPlainText(QStringLiteral("hello"));
    QTest::mouseClick(bubble->findChild<QPushButton*>(QStringLiteral("edit-send")), Qt::LeftButton);
    EXPECT_FALSE(bubble->editing());
    EXPECT_EQ(sent, QStringList{QStringLiteral("hello")});
    // With the flag false the edit button isn't made, so the empty callback has nothing to call
    // it.
    UserBubble locked({.role = QStringLiteral("user"), .text = QStringLiteral("x"), .at = {}}, false, {}, root.get());
    EXPECT_EQ(locked.findChild<QToolButton*>(QStringLiteral("edit-user-message")), nullptr);
}

}  // namespace
}  // namespace vorblen
