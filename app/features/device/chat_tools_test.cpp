// The loop text, the Markdown export and its save, and the context meter: pure rules as tables,
// the save through a scripted pick into a temporary folder, the meter on the chat page over a
// real controller.
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QTest>

#include <gtest/gtest.h>

#include "app/chat/device_controller.h"
#include "app/chat/testing/chat_vault.h"
#include "app/core/content_folders.h"
#include "app/core/pickers.h"
#include "app/features/device/chat_export.h"
#include "app/features/device/chat_page.h"
#include "app/features/device/context_meter.h"
#include "app/features/device/tune_dialog.h"
#include "app/l10n/app_localizations.h"
#include "app/store/key_vault.h"
#include "app/ui/app_style.h"
#include "app/ui/app_theme.h"
#include "app/ui/motion.h"
#include "app/ui/setting_rows.h"
#include "app/ui/toast.h"
#include "tests/support/chat_screen_fixture.h"
#include "tests/support/qt_loop.h"
#include "tests/support/run_task.h"
#include "tests/support/temp_dir.h"

namespace vorblen {
namespace {

using std::chrono::seconds;

// A leading count and unit give the interval and the rest is the message. Without a recognised
// unit the whole text is the message and the interval is 600 seconds. Blank text, or an interval
// with no message after it, gives nothing.
TEST(ParseLoopTest, CountUnitAndMessage) {
    struct Case {
        QString text;
        std::optional<LoopRequest> expected;
    };
    // Intervals are held between 60 and 86400 seconds: 30s is raised to 60, and 48h, which is
    // 172800, is cut to 86400. In "10mx hello" the letters after the count are no unit, so the
    // text is kept whole, count included, with the default of 600. Units match in either case, and
    // line breaks inside the message survive while the outer spaces go.
    const Case cases[] = {
        {"10m any updates?", LoopRequest{seconds(600), "any updates?"}},
        {"30s ping", LoopRequest{seconds(60), "ping"}},
        {"2 hours sum up", LoopRequest{seconds(7200), "sum up"}},
        {"48h x", LoopRequest{seconds(86400), "x"}},
        {"5 分钟 提醒", LoopRequest{seconds(300), "提醒"}},
        {"3 小时 总结", LoopRequest{seconds(10800), "总结"}},
        {"90 秒 看看", LoopRequest{seconds(90), "看看"}},
        {"10MIN Check", LoopRequest{seconds(600), "Check"}},
        {"10min", std::nullopt},
        {"   ", std::nullopt},
        {"10mx hello", LoopRequest{seconds(600), "10mx hello"}},
        {"any updates?", LoopRequest{seconds(600), "any updates?"}},
        {"  2h  two\nlines  ", LoopRequest{seconds(7200), "two\nlines"}},
        // Counts past any arithmetic clamp to a day instead of wrapping.
        {"99999999999999999999999999 s x", LoopRequest{seconds(86400), "x"}},
        {"9223372036854775807h x", LoopRequest{seconds(86400), "x"}},
        {"86401s x", LoopRequest{seconds(86400), "x"}},
    };
    for (const Case& c : cases) EXPECT_EQ(parseLoop(c.text), c.expected) << c.text.toStdString();
}

// Characters that file systems reject, and control characters, turn into spaces; the ends are then
// trimmed and the name is cut to 60 characters before ".md" is added. A title with nothing left,
// such as one made of slashes, becomes "chat".
TEST(ExportFileNameTest, Table) {
    const std::pair<QString, QString> cases[] = {
        {"Trip plan", "Trip plan.md"},
        {" // \\\\ ", "chat.md"},
        {"", "chat.md"},
        {QString(80, u'a'), QString(60, u'a') + ".md"},
        {"first\nsecond", "first second.md"},
        {"a:b*c?d\"e<f>g|h", "a b c d e f g h.md"},
        {"tab\there\x01x", "tab here x.md"},
        // The cut may end on a space, which is trimmed off.
        {QString(59, u'b') + " tail", QString(59, u'b') + ".md"},
    };
    for (const auto& [title, expected] : cases) EXPECT_EQ(exportFileName(title), expected) << title.toStdString();
}

// The time is left at its default, so the messages built here don't depend on the clock.
ChatMessage message(const char* role, QString text, QStringList images = {}) {
    ChatMessage m{.role = QString::fromLatin1(role), .text = std::move(text), .at = {}};
    m.images = std::move(images);
    return m;
}

// Designated initialisers must follow the order in which the fields are declared, so a new label
// has to go in at its declared place. The title is what becomes the document's heading.
const ExportLabels kLabels{
    .assistant = "Assistant", .image = "Image", .system = "System prompt", .title = "Plan", .user = "User"};

// Reasoning and attached files are set on the reply to show that neither reaches the document.
// Outer spaces are trimmed from the system prompt and from messages, and each line of the prompt
// gets its own quote mark.
TEST(ConversationMarkdownTest, WritesHeadingSystemMessagesAndImagesOnly) {
    Conversation c;
    c.system = QStringLiteral("  Be brief.\nUse lists.  ");
    c.messages.push_back(message("user", "  What now?  "));
    ChatMessage reply = message("assistant", "Do this.");
    reply.reasoning = QStringLiteral("hidden thoughts");
    reply.files.push_back({.name = "a.txt", .text = "file text", .chars = 9});
    c.messages.push_back(reply);
    // A message with no text still gets its heading. The two images hold the same data and are
    // still numbered 1 and 2, so duplicates aren't merged; only placeholders are written, not the
    // data.
    c.messages.push_back(message("user", "", {"aW1n", "aW1n"}));
    EXPECT_EQ(conversationMarkdown(c, kLabels),
              "# Plan\n\n"
              "> **System prompt**\n> Be brief.\n> Use lists.\n\n"
              "## User\n\nWhat now?\n\n"
              "## Assistant\n\nDo this.\n\n"
              "## User\n\n*[Image 1]*\n\n*[Image 2]*\n\n");
}

TEST(ConversationMarkdownTest, BlankSystemPromptIsLeftOut) {
    Conversation c;
    c.system = QStringLiteral(" \n ");
    EXPECT_EQ(conversationMarkdown(c, kLabels), "# Plan\n\n");
}

// The export against a scripted save pick, in a temporary folder.
class SaveMarkdownTest : public ::testing::Test {
protected:
    SaveMarkdownTest() {
        setLocalizationScope(&root, AppLocale::fromTag(QStringLiteral("en")));
        // Stands in for the save dialog: it records the request and returns whatever answer holds
        // at that moment, so a test sets answer before it starts the export. The lambda is a
        // coroutine and reaches the fixture through its closure, which must therefore outlive the
        // call.
        scope.read(pickersProvider).saveFile = [this](SaveFileRequest request) -> QCoro::Task<std::optional<QString>> {
            asked = request;
            co_return answer;
        };
        conversation.customTitle = QStringLiteral("Über: plans");
        conversation.messages.push_back(message("user", "Grüße"));
    }
    QString path(const char* name) const { return QString::fromStdString(dir.file(name).string()); }
    // A file that can't be opened reads as "<missing>", so a failed comparison tells an absent
    // file from an empty one.
    QByteArray read(const char* name) const {
        QFile file(path(name));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }

    // Declared first and so destroyed last, after the scope and the widgets that may still refer
    // to files in it.
    test::TempDir dir;
    AppScope scope;
    QWidget root;
    Conversation conversation;
    // Stays empty until the picker is called, so a test can tell that it was asked at all.
    std::optional<SaveFileRequest> asked;
    // Empty stands for a cancelled pick.
    std::optional<QString> answer;
};

TEST_F(SaveMarkdownTest, WritesTheDocumentsUtf8WhereThePickAnswers) {
    answer = path("out.md");
    EXPECT_TRUE(test::runTask(saveConversationMarkdown(&root, scope, conversation)));
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->title, QStringLiteral("Export as Markdown"));
    // The colon turns into a space and merges with the one after it. That cleaning is for the file
    // name only: the heading expected below keeps "Über: plans" as typed.
    EXPECT_EQ(asked->proposedName, QStringLiteral("Über plans.md"));
    const QString expected = conversationMarkdown(conversation, {.assistant = "Assistant",
                                                                 .image = "Image",
                                                                 .system = "System prompt",
                                                                 .title = "Über: plans",
                                                                 .user = "User"});
    EXPECT_EQ(read("out.md"), expected.toUtf8());
    // The listing must hold the target alone, which shows that the temporary file used for writing
    // is gone.
    EXPECT_EQ(QDir(QString::fromStdString(dir.path().string())).entryList(QDir::Files), QStringList{"out.md"});
}

TEST_F(SaveMarkdownTest, UntitledChatsAreNewChat) {
    // Both the title and the messages have to go. With a message present and no title set, the
    // heading comes from the message, as the typed export at the end shows with "# hello".
    conversation.customTitle.reset();
    conversation.messages.clear();
    answer = path("n.md");
    EXPECT_TRUE(test::runTask(saveConversationMarkdown(&root, scope, conversation)));
    EXPECT_EQ(asked->proposedName, QStringLiteral("New chat.md"));
    EXPECT_TRUE(read("n.md").startsWith("# New chat\n\n"));
}

// The answer is left unset, which the stub passes on as a cancelled pick.
TEST_F(SaveMarkdownTest, CancelGivesFalseAndNoFile) {
    EXPECT_FALSE(test::runTask(saveConversationMarkdown(&root, scope, conversation)));
    EXPECT_TRUE(QDir(QString::fromStdString(dir.path().string())).entryList(QDir::Files).isEmpty());
}

TEST_F(SaveMarkdownTest, AFailedWriteLeavesTheOldFileAndNoTemporary) {
    {
        // The inner block closes the file, which flushes the old bytes to disk before the export
        // runs.
        QFile old(path("kept.md"));
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("old bytes");
    }
    // The temporary file's name is taken by a folder: the write fails before the rename.
    ASSERT_TRUE(QDir().mkpath(path("kept.md") + ".tmp/inside"));
    answer = path("kept.md");
    const bool saved = test::runTask(saveConversationMarkdown(&root, scope, conversation));
    EXPECT_FALSE(saved);
    EXPECT_EQ(read("kept.md"), QByteArray("old bytes"));
    // Only files are listed, so the folder that blocks the temporary name doesn't count here.
    EXPECT_EQ(QDir(QString::fromStdString(dir.path().string())).entryList(QDir::Files), QStringList{"kept.md"});
}

TEST(ContextLeftTest, ShareLeftAndWhenItShows) {
    struct Case {
        double usage;
        bool shows;
        int percent;
        bool warning;
    };
    // The figures fit a share left of 1 - usage / 0.75, held at 0 from below: 0.6 gives 0.2, and
    // 1.4 gives 0. The meter shows from a share of 0.4 down and warns below 0.15. Both bounds use
    // the exact share, not the rounded text: 0.449 leaves about 0.401, which reads as 40% but
    // stays hidden, and 0.149 reads as 15% yet warns.
    const Case cases[] = {
        {0.0, false, 100, false},  {0.449, false, 40, false}, {0.45, true, 40, false},   {0.6, true, 20, false},
        {0.75, true, 0, true},     {1.4, true, 0, true},      {0.63825, true, 15, true},  // left 0.149
        {0.6375, true, 15, false},                                                        // left 0.15
    };
    QWidget root;
    setThemeScope(&root, buildAppTheme(Brightness::light, false));
    setLocalizationScope(&root, AppLocale::fromTag(QStringLiteral("en")));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.usage);
        const double left = contextLeft(c.usage);
        EXPECT_EQ(showsContextLeft(left), c.shows);
        // The meter is on the stack and also a child of root. It is destroyed at the end of each
        // pass and leaves root's child list then, so root doesn't delete it a second time.
        ContextLeft meter(left, {}, &root);
        EXPECT_EQ(meter.text(), QStringLiteral("Context left until auto-compact: %1%").arg(c.percent));
        EXPECT_EQ(meter.warning(), c.warning);
        const QColor expected = c.warning ? appThemeOf(&root).colors.warning : appThemeOf(&root).colors.muted;
        EXPECT_EQ(meter.findChild<QWidget*>("context-left-text")->palette().color(QPalette::WindowText), expected);
        // With an empty action there is no button at all, not a disabled one.
        EXPECT_EQ(meter.findChild<QPushButton*>("compact-now"), nullptr);
    }
}

TEST(ContextLeftTest, CompactNowRunsTheAction) {
    QWidget root;
    setThemeScope(&root, buildAppTheme(Brightness::dark, false));
    setLocalizationScope(&root, AppLocale::fromTag(QStringLiteral("en")));
    int runs = 0;
    ContextLeft meter(
        0.2, [&] { ++runs; }, &root);
    auto* button = meter.findChild<QPushButton*>("compact-now");
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->text(), QStringLiteral("Compact now"));
    // click() calls the handler directly, so the count can be checked without running the event
    // loop.
    button->click();
    EXPECT_EQ(runs, 1);
}

// The id is fixed, because tests match it against the ids in a state's sending set. Roles
// alternate from "user" at index 0.
Conversation withMessages(int count) {
    Conversation c;
    c.id = QStringLiteral("c-0000000000000001");
    for (int i = 0; i < count; ++i) c.messages.push_back(message(i % 2 ? "assistant" : "user", "m"));
    return c;
}

TEST(ContextLeftTest, CompactionIsOfferedFromFourMessagesWhileConnectedAndIdle) {
    DeviceState connected;
    connected.status = LinkStatus::connected;
    DeviceState sending = connected;
    // This must be the id that withMessages gives. With another id the conversation wouldn't count
    // as being answered, and the "sending" case would be offered compaction.
    sending.sending.insert(QStringLiteral("c-0000000000000001"));
    DeviceState offline;
    offline.status = LinkStatus::idle;
    Conversation summarised = withMessages(6);
    summarised.summary = QStringLiteral("earlier");
    // The minimum of four counts only messages that the summary doesn't cover yet: 6 - 3 leaves
    // three, so nothing is offered although the chat holds six.
    summarised.summaryUpto = 3;  // three left after it: one to fold
    struct Case {
        const char* name;
        const DeviceState* state;
        Conversation conversation;
        bool offered;
    };
    const Case cases[] = {
        {"four", &connected, withMessages(4), true},   {"three", &connected, withMessages(3), false},
        {"sending", &sending, withMessages(4), false}, {"offline", &offline, withMessages(8), false},
        {"summarised", &connected, summarised, false},
    };
    for (const Case& c : cases) EXPECT_EQ(offersCompaction(*c.state, c.conversation), c.offered) << c.name;
}

TEST(ContextLeftTest, CacheRecomputesOnlyWhenOneOfTheFiveValuesChanges) {
    ContextUsageCache cache;
    int computed = 0;
    // Each run returns a new value, 0.1 and then 0.2, so a reused result can be told from a fresh
    // one by its number as well as by the count.
    const auto estimate = [&] { return ++computed * 0.1; };
    DeviceState state;
    Conversation c = withMessages(2);
    EXPECT_DOUBLE_EQ(cache.usage(c, state, estimate), 0.1);
    // These three changes lie outside the values that the cache compares, so the next call must
    // still give 0.1.
    c.web = true;
    c.temperature = 0.3;
    state.status = LinkStatus::connected;
    EXPECT_DOUBLE_EQ(cache.usage(c, state, estimate), 0.1);
    EXPECT_EQ(computed, 1);
    // One change for each compared value: the id, the messages, the summary position, the memories
    // and the skills. They build on each other, since the same conversation and state go through
    // the whole list.
    const std::function<void(Conversation&, DeviceState&)> changes[] = {
        [](Conversation& c, DeviceState&) { c.id = QStringLiteral("c-0000000000000002"); },
        [](Conversation& c, DeviceState&) { c.messages.push_back(message("user", "x")); },
        [](Conversation& c, DeviceState&) { c.summaryUpto = 1; },
        [](Conversation&, DeviceState& s) { s.memories.push_back({}); },
        [](Conversation& c, DeviceState&) { c.skills << QStringLiteral("k"); },
    };
    for (const auto& change : changes) {
        const int before = computed;
        change(c, state);
        // The first call has to recompute and the second has to hit the cache, so the count rises
        // by exactly one for the pair.
        cache.usage(c, state, estimate);
        cache.usage(c, state, estimate);
        EXPECT_EQ(computed, before + 1);
    }
}

// The meter on the chat page over a real controller.
class ChatPageMeterTest : public test::ChatScreenFixture {
protected:
    ChatPageMeterTest() : ChatScreenFixture(Host::none) {}
    // Changes one conversation through the controller and returns when the update has finished, so
    // the references captured here stay valid throughout. An empty result leaves the other
    // conversations as they are.
    void edit(const QString& id, const std::function<void(Conversation&)>& change) {
        test::runTask(chat().updateConversations([&](const Conversation& c) -> std::optional<Conversation> {
            if (c.id != id) return std::nullopt;
            Conversation next = c;
            change(next);
            return next;
        }));
    }
};

TEST_F(ChatPageMeterTest, EstimatesOncePerChangeOfTheFiveValues) {
    start(false);
    const QString id = test::runTask(chat().newConversation());
    chat().select(id);
    EXPECT_EQ(page->contextEstimates(), 0);  // no messages: no meter, no estimate
    edit(id, [](Conversation& c) { c.messages.push_back(message("user", "hello")); });
    // The page follows the controller through the event loop, so the estimate is awaited and not
    // checked at once.
    ASSERT_TRUE(test::spinUntil([&] { return page->contextEstimates() == 1; }));
    // Changes beside the five values, as every streamed piece of a reply is, reuse the estimate.
    for (int i = 0; i < 200; ++i) edit(id, [i](Conversation& c) { c.web = i % 2 == 0; });
    // The loop above flips web on each pass, so every edit differs from the one before it and
    // still leaves the count at 1.
    EXPECT_EQ(page->contextEstimates(), 1);
    edit(id, [](Conversation& c) { c.messages.push_back(message("assistant", "hi")); });
    EXPECT_TRUE(test::spinUntil([&] { return page->contextEstimates() == 2; }));
    // A short chat leaves plenty of room: nothing shows.
    EXPECT_EQ(page->findChild<ContextLeft*>(), nullptr);
}

TEST_F(ChatPageMeterTest, NearlyFullChatShowsTheMeterWithoutCompactWhileOffline) {
    start(false);
    const QString id = test::runTask(chat().newConversation());
    chat().select(id);
    // Long messages against the default budget fill it past three quarters.
    edit(id, [](Conversation& c) {
        // Eight messages of 40000 characters make 320000 in a single edit.
        for (int i = 0; i < 8; ++i) c.messages.push_back(message(i % 2 ? "assistant" : "user", QString(40000, u'w')));
    });
    ASSERT_TRUE(test::spinUntil([&] { return page->findChild<ContextLeft*>() != nullptr; }));
    auto* meter = page->findChild<ContextLeft*>();
    // Past three quarters of the budget the share left is 0, which is under the 0.15 bound.
    EXPECT_TRUE(meter->warning());
    EXPECT_EQ(meter->findChild<QPushButton*>("compact-now"), nullptr);  // not connected
}

class TuneDialogTest : public ::testing::Test {
protected:
    // The scopes and the overlay host are set before a dialog opens, since it takes its look, its
    // texts and its place from root. The root is shown because one test waits for a button to be
    // really visible on screen.
    TuneDialogTest() {
        installAppStyle();
        root.resize(900, 700);
        setThemeScope(&root, buildAppTheme(Brightness::light, false));
        setMotionScope(&root, true);
        setLocalizationScope(&root, AppLocale::fromTag(QStringLiteral("en")));
        setOverlayHost(&root);
        root.show();
    }
    QWidget root;
};

TEST_F(TuneDialogTest, TemperatureOnShowsPointSevenAndEnterSavesTheRestUnchanged) {
    // No temperature is set, so the slider starts hidden and the switch off. The 0.7 seen after
    // switching on comes from the dialog and not from these settings.
    auto shown = showTuneDialog(&root, {.temperature = std::nullopt, .maxTokens = 4096, .thinking = false});
    QWidget* dialog = nullptr;
    ASSERT_TRUE(test::spinUntil([&] { return (dialog = root.findChild<QWidget*>("tune-dialog")) != nullptr; }));
    auto* slider = dialog->findChild<QSlider*>("tune-temperature");
    ASSERT_NE(slider, nullptr);
    // isVisibleTo asks whether the slider would show if the dialog did, so the answer doesn't
    // depend on the dialog itself being on screen yet.
    EXPECT_FALSE(slider->isVisibleTo(dialog));
    EXPECT_EQ(dialog->findChild<OptionRow*>("tune-length")->currentLabel(), QStringLiteral("4096 tokens"));
    dialog->findChild<SwitchRow*>("tune-temperature-switch")->appSwitch()->setFocus();
    QTest::keyClick(dialog->findChild<SwitchRow*>("tune-temperature-switch")->appSwitch(), Qt::Key_Space);
    EXPECT_TRUE(slider->isVisibleTo(dialog));
    EXPECT_EQ(dialog->findChild<QLabel*>("tune-temperature-value")->text(), QStringLiteral("0.7"));
    // The slider counts in tenths, as an integer slider must for such steps: 20 stands for 2.0 and
    // 7 for 0.7.
    slider->setValue(20);
    EXPECT_EQ(dialog->findChild<QLabel*>("tune-temperature-value")->text(), QStringLiteral("2.0"));
    // Return is pressed on the slider and not on a button, to show that the dialog saves from
    // there too. The length and thinking values must come back as they went in.
    QTest::keyClick(slider, Qt::Key_Return);
    const std::optional<TuneSettings> saved = test::runTask(std::move(shown));
    ASSERT_TRUE(saved);
    EXPECT_EQ(*saved, (TuneSettings{.temperature = 2.0, .maxTokens = 4096, .thinking = false}));
}

TEST_F(TuneDialogTest, CancelAndTurningTemperatureOffGiveNoneAndAbsent) {
    auto cancelled = showTuneDialog(&root, {.temperature = 0.3, .maxTokens = std::nullopt, .thinking = std::nullopt});
    QWidget* dialog = nullptr;
    ASSERT_TRUE(test::spinUntil([&] { return (dialog = root.findChild<QWidget*>("tune-dialog")) != nullptr; }));
    EXPECT_EQ(dialog->findChild<QLabel*>("tune-temperature-value")->text(), QStringLiteral("0.3"));
    dialog->findChild<QAbstractButton*>("tune-cancel")->click();
    // An empty result means cancelled. Saving with the temperature off, checked below, gives a
    // result whose temperature is absent; a caller has to keep the two apart.
    EXPECT_EQ(test::runTask(std::move(cancelled)), std::nullopt);

    auto off = showTuneDialog(&root, {.temperature = 0.3, .maxTokens = std::nullopt, .thinking = true});
    // The cancelled dialog may still be in the tree under the same name, so the lookup is repeated
    // on each poll and accepts only a dialog whose cancel button is visible.
    ASSERT_TRUE(test::spinUntil([&] {
        dialog = root.findChild<QWidget*>("tune-dialog");
        return dialog && dialog->findChild<QAbstractButton*>("tune-cancel")->isVisible();
    }));
    // The switch starts on because a temperature of 0.3 was passed in, so one press of Space turns
    // it off.
    QTest::keyClick(dialog->findChild<SwitchRow*>("tune-temperature-switch")->appSwitch(), Qt::Key_Space);
    EXPECT_FALSE(dialog->findChild<QSlider*>("tune-temperature")->isVisibleTo(dialog));
    dialog->findChild<QAbstractButton*>("tune-save")->click();
    EXPECT_EQ(test::runTask(std::move(off)),
              (TuneSettings{.temperature = std::nullopt, .maxTokens = std::nullopt, .thinking = true}));
}

TEST_F(ChatPageMeterTest, ExportTypedInTheComposer) {
    start(false);
    test::TempDir dir;
    const QString target = QString::fromStdString(dir.file("typed.md").string());
    // The path is captured by value, so the stub kept in the scope doesn't refer to a local of
    // this test.
    scope.read(pickersProvider).saveFile = [target](SaveFileRequest) -> QCoro::Task<std::optional<QString>> {
        co_return target;
    };
    const QString id = test::runTask(chat().newConversation());
    edit(id, [](Conversation& c) { c.messages.push_back(message("user", "hello")); });
    chat().select(id);
    QTest::keyClicks(page->composer()->field(), "/export");
    // Sending "/export" runs the command and adds no message: the document below holds only
    // "hello".
    page->composer()->send();
    // The export writes under a temporary name and then renames, so once the target exists its
    // content is whole and can be read at once.
    ASSERT_TRUE(test::spinUntil([&] { return QFile::exists(target); }));
    QFile file(target);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The chat has no title of its own, so its first message also serves as the heading.
    EXPECT_EQ(file.readAll(), QByteArray("# hello\n\n## User\n\nhello\n\n"));
}

}  // namespace
}  // namespace vorblen
