// The welcome view offscreen: its status line, prompt chips, the touch look's recent cards, and when
// it asks the host for prompts.
#include "app/features/device/welcome_view.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QTest>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <gtest/gtest.h>

#include "app/l10n/app_localizations.h"
#include "app/ui/app_style.h"
#include "app/ui/app_theme.h"
#include "app/ui/motion.h"
#include "tests/support/qt_loop.h"

// The fixtures name only the fields that matter to a case; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vorblen {
namespace {

std::unique_ptr<QWidget> welcomeRoot(bool touch = false) {
    installAppStyle();
    auto root = std::make_unique<QWidget>();
    setThemeScope(root.get(), buildAppTheme(Brightness::light, touch));
    setMotionScope(root.get(), true);
    setLocalizationScope(root.get(), AppLocale::fromTag(QStringLiteral("en")));
    root->resize(720, 700);
    auto* column = new QVBoxLayout(root.get());
    column->setContentsMargins(0, 0, 0, 0);
    return root;
}

SharedPrompt welcomePrompt(int i) {
    SharedPrompt prompt;
    prompt.id = QStringLiteral("p-%1").arg(i, 16, 10, QLatin1Char('0'));
    prompt.name = QStringLiteral("Prompt %1").arg(i);
    return prompt;
}

ChatMessage welcomeMessage(const QString& role, const QString& text, MessageKind kind = MessageKind::text) {
    ChatMessage message;
    message.role = role;
    message.text = text;
    message.kind = kind;
    message.at = ChatTime(QDateTime::fromString(QStringLiteral("2026-03-04T10:00:00Z"), Qt::ISODate));
    return message;
}

Conversation welcomeConversation(const QString& id, std::vector<ChatMessage> messages, bool temporary = false) {
    Conversation conversation;
    conversation.id = id;
    conversation.createdAt = ChatTime(QDateTime::fromString(QStringLiteral("2026-03-04T09:00:00Z"), Qt::ISODate));
    conversation.messages = std::move(messages);
    conversation.temporary = temporary;
    return conversation;
}

QStringList chipNames(const QWidget* welcome) {
    QStringList names;
    for (const PromptChip* chip : welcome->findChildren<PromptChip*>()) {
        if (chip->isVisibleTo(welcome)) names << chip->text();
    }
    return names;
}

struct WelcomeCase {
    const char* name;
    LinkStatus status;
    bool drawing;
    int prompts;
    QString statusText;
    QStringList chips;
};

TEST(Welcome, StatusAndChipsFollowTheLinkThePromptsAndDrawing) {
    const QStringList four{QStringLiteral("Prompt 0"), QStringLiteral("Prompt 1"), QStringLiteral("Prompt 2"),
                           QStringLiteral("Prompt 3")};
    const std::vector<WelcomeCase> cases{
        {"offline",
         LinkStatus::idle,
         false,
         0,
         QStringLiteral("Not connected to the host."),
         {QStringLiteral("Shared prompts")}},
        {"online",
         LinkStatus::connected,
         false,
         2,
         QStringLiteral("The host is online. Start a conversation."),
         {QStringLiteral("Prompt 0"), QStringLiteral("Prompt 1"), QStringLiteral("Shared prompts")}},
        {"six prompts", LinkStatus::connected, false, 6, QStringLiteral("The host is online. Start a conversation."),
         four + QStringList{QStringLiteral("Shared prompts")}},
        {"image model",
         LinkStatus::connected,
         true,
         6,
         QStringLiteral("Image generation model: Dream XL, 1024×1024 by default. Describe the scene to generate an "
                        "image."),
         {}},
        {"drawing while offline", LinkStatus::connecting, true, 0, QStringLiteral("Not connected to the host."), {}},
    };
    for (const WelcomeCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto root = welcomeRoot();
        auto* welcome = new Welcome({}, root.get());
        root->layout()->addWidget(welcome);
        DeviceState state;
        state.status = c.status;
        state.info =
            HostInfo{.image = HostImageInfo{.model = QStringLiteral("Dream XL"), .width = 1024, .height = 1024}};
        for (int i = 0; i < c.prompts; ++i) state.prompts << welcomePrompt(i);
        state.promptsLoaded = true;
        welcome->setInputs(state, c.drawing);
        root->show();
        EXPECT_EQ(welcome->statusText(), c.statusText);
        auto* hello = welcome->findChild<QLabel*>("welcome-greeting");
        ASSERT_NE(hello, nullptr);
        EXPECT_EQ(hello->text(), QStringLiteral("Hello"));
        EXPECT_EQ(chipNames(welcome), c.chips);
    }
}

TEST(Welcome, AChangedStatusCrossFadesUnlessMotionIsReduced) {
    for (bool reduced : {false, true}) {
        SCOPED_TRACE(reduced ? "reduced" : "motion");
        auto root = welcomeRoot();
        setMotionScope(root.get(), reduced);
        auto* welcome = new Welcome({}, root.get());
        root->layout()->addWidget(welcome);
        DeviceState state;
        welcome->setInputs(state, false);
        root->show();
        state.status = LinkStatus::connected;
        welcome->setInputs(state, false);
        EXPECT_EQ(welcome->statusText(), QStringLiteral("The host is online. Start a conversation."));
        auto leaving = [&] { return welcome->findChild<QLabel*>("welcome-status-leaving"); };
        if (reduced) {
            EXPECT_EQ(leaving(), nullptr);
            continue;
        }
        ASSERT_NE(leaving(), nullptr);
        EXPECT_EQ(leaving()->text(), QStringLiteral("Not connected to the host."));
        // A change during the fade: one text leaves, never two.
        state.status = LinkStatus::idle;
        welcome->setInputs(state, false);
        int shownLeaving = 0;
        for (QLabel* label : welcome->findChildren<QLabel*>("welcome-status-leaving"))
            shownLeaving += label->isVisible();
        EXPECT_EQ(shownLeaving, 1);
        EXPECT_TRUE(test::spinUntil([&] {
            for (QLabel* label : welcome->findChildren<QLabel*>("welcome-status-leaving")) {
                if (label->isVisible()) return false;
            }
            return true;
        }));
        EXPECT_EQ(welcome->statusText(), QStringLiteral("Not connected to the host."));
    }
}

TEST(Welcome, ChipsStartWithTheirPromptAndTheLastOpensThePromptList) {
    auto root = welcomeRoot();
    std::optional<QString> started;
    int opened = 0;
    auto* welcome = new Welcome(
        {.start = [&](const SharedPrompt& prompt) { started = prompt.name; }, .openPrompts = [&] { ++opened; }},
        root.get());
    root->layout()->addWidget(welcome);
    DeviceState state;
    state.status = LinkStatus::connected;
    state.prompts = {welcomePrompt(0), welcomePrompt(1)};
    state.promptsLoaded = true;
    welcome->setInputs(state, false);
    root->show();
    QTest::mouseClick(welcome->findChild<PromptChip*>("prompt-chip-1"), Qt::LeftButton);
    EXPECT_EQ(started, QStringLiteral("Prompt 1"));
    QTest::mouseClick(welcome->findChild<PromptChip*>("shared-prompts"), Qt::LeftButton);
    EXPECT_EQ(opened, 1);
}

TEST(Welcome, PromptsAreAskedForOnceAfterTheFirstFrameOnlyWhenConnectedAndNotLoaded) {
    struct Case {
        const char* name;
        LinkStatus status;
        bool loaded;
        int loads;
    };
    for (const Case& c :
         {Case{"connected, not loaded", LinkStatus::connected, false, 1},
          Case{"already loaded", LinkStatus::connected, true, 0}, Case{"offline", LinkStatus::idle, false, 0}}) {
        SCOPED_TRACE(c.name);
        auto root = welcomeRoot();
        int loads = 0;
        auto* welcome = new Welcome({.loadPrompts = [&] { ++loads; }}, root.get());
        root->layout()->addWidget(welcome);
        DeviceState state;
        state.status = c.status;
        state.promptsLoaded = c.loaded;
        welcome->setInputs(state, false);
        EXPECT_EQ(loads, 0);  // not before the first frame
        root->show();
        test::spinFor(std::chrono::milliseconds(30));
        welcome->setInputs(state, false);
        welcome->hide();
        welcome->show();
        test::spinFor(std::chrono::milliseconds(30));
        EXPECT_EQ(loads, c.loads);
    }
}

TEST(Welcome, RecentConversationsSkipTemporaryAndEmptyOnesAndStopAtTwo) {
    DeviceState state;
    state.conversations = {
        welcomeConversation(QStringLiteral("c-1"), {}),
        welcomeConversation(QStringLiteral("c-2"), {welcomeMessage(QStringLiteral("user"), QStringLiteral("hi"))},
                            true),
        welcomeConversation(QStringLiteral("c-3"), {welcomeMessage(QStringLiteral("user"), QStringLiteral("a"))}),
        welcomeConversation(QStringLiteral("c-4"), {welcomeMessage(QStringLiteral("user"), QStringLiteral("b"))}),
        welcomeConversation(QStringLiteral("c-5"), {welcomeMessage(QStringLiteral("user"), QStringLiteral("c"))}),
    };
    QStringList ids;
    for (const Conversation& conversation : recentConversations(state)) ids << conversation.id;
    EXPECT_EQ(ids, (QStringList{QStringLiteral("c-3"), QStringLiteral("c-4")}));
}

TEST(Welcome, SnippetsComeFromTheLastTextReplyWithoutMarks) {
    const QString user = QStringLiteral("user");
    const QString assistant = QStringLiteral("assistant");
    const QString face = QString::fromUtf8("\xF0\x9F\x98\x80");  // two UTF-16 units
    struct Case {
        const char* name;
        std::vector<ChatMessage> messages;
        QString snippet;
    };
    const std::vector<Case> cases{
        {"heading and list",
         {welcomeMessage(user, QStringLiteral("plan?")),
          welcomeMessage(assistant, QStringLiteral("## Plan\n- step *one*"))},
         QStringLiteral("Plan step one")},
        {"only an image reply",
         {welcomeMessage(user, QStringLiteral("draw")), welcomeMessage(assistant, {}, MessageKind::image)},
         {}},
        {"the text reply before an image",
         {welcomeMessage(assistant, QStringLiteral("`code` > quote | cell")),
          welcomeMessage(user, QStringLiteral("draw")), welcomeMessage(assistant, {}, MessageKind::image)},
         QStringLiteral("code quote cell")},
        {"the user spoke last, no reply", {welcomeMessage(user, QStringLiteral("hello"))}, {}},
        {"a cut before a surrogate pair",
         {welcomeMessage(assistant, QString(399, QLatin1Char('a')) + face)},
         QString(399, QLatin1Char('a'))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(recentSnippet(welcomeConversation(QStringLiteral("c-1"), c.messages)), c.snippet);
    }
    EXPECT_EQ(cutWholeCharacters(QStringLiteral("ab") + face, 3), QStringLiteral("ab"));
    EXPECT_EQ(cutWholeCharacters(QStringLiteral("ab") + face, 4), QStringLiteral("ab") + face);
}

TEST(Welcome, TodayShowsTheTimeOfDayAndYesterdayTheMonthAndDay) {
    const QLocale english(QStringLiteral("en"));
    const QDateTime now(QDate(2026, 3, 4), QTime(15, 30));
    EXPECT_EQ(recentTime(QDateTime(QDate(2026, 3, 4), QTime(9, 5)), now, english),
              english.toString(QTime(9, 5), QLocale::ShortFormat));
    EXPECT_EQ(recentTime(QDateTime(QDate(2026, 3, 3), QTime(23, 59)), now, english), QStringLiteral("Mar 3"));
}

// Connected, prompts loaded, and one conversation "c-1" whose question got that reply.
DeviceState connectedWithOneChat(const QString& reply) {
    DeviceState state;
    state.status = LinkStatus::connected;
    state.promptsLoaded = true;
    state.conversations = {
        welcomeConversation(QStringLiteral("c-1"), {welcomeMessage(QStringLiteral("user"), QStringLiteral("plan?")),
                                                    welcomeMessage(QStringLiteral("assistant"), reply)})};
    return state;
}

TEST(Welcome, TheTouchLookOffersRecentCardsAndHidesTheStatusWhileConnected) {
    auto root = welcomeRoot(true);
    std::optional<QString> selected;
    auto* welcome = new Welcome({.select = [&](const QString& id) { selected = id; }}, root.get());
    root->layout()->addWidget(welcome);
    ASSERT_TRUE(welcome->touchLook());
    DeviceState state = connectedWithOneChat(QStringLiteral("## Plan\n- step *one*"));
    welcome->setInputs(state, false);
    root->show();
    auto* status = welcome->findChild<QWidget*>("welcome-status");
    ASSERT_NE(status, nullptr);
    EXPECT_FALSE(status->isVisibleTo(welcome));
    auto* card = welcome->findChild<RecentCard*>("recent-c-1");
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->snippet(), QStringLiteral("Plan step one"));
    EXPECT_EQ(chipNames(welcome), QStringList{QStringLiteral("All")});
    QTest::mouseClick(card, Qt::LeftButton);
    EXPECT_EQ(selected, QStringLiteral("c-1"));

    state.status = LinkStatus::idle;
    welcome->setInputs(state, false);
    EXPECT_TRUE(status->isVisibleTo(welcome));
    EXPECT_EQ(welcome->statusText(), QStringLiteral("Not connected to the host."));
    EXPECT_NE(welcome->findChild<RecentCard*>("recent-c-1"), nullptr);
}

TEST(Welcome, TheTouchLooksBlocksGrowAndShrinkOver200MsUnlessMotionIsReduced) {
    for (bool reduced : {false, true}) {
        SCOPED_TRACE(reduced ? "reduced" : "motion");
        auto root = welcomeRoot(true);
        setMotionScope(root.get(), reduced);
        auto* welcome = new Welcome({}, root.get());
        root->layout()->addWidget(welcome);
        DeviceState state = connectedWithOneChat(QStringLiteral("Hello."));
        welcome->setInputs(state, false);
        root->show();
        QApplication::processEvents();
        auto* status = welcome->findChild<QWidget*>("welcome-status-box");
        auto* recent = welcome->findChild<QWidget*>("welcome-recent");
        ASSERT_TRUE(status && recent);
        auto* statusBox = welcome->findChild<QWidget*>("welcome-status-box-resize");
        auto* recentBox = welcome->findChild<QWidget*>("welcome-recent-resize");
        if (reduced) {
            EXPECT_EQ(statusBox, nullptr);
            EXPECT_EQ(recentBox, nullptr);
            EXPECT_EQ(welcome->findChild<QWidget*>("welcome-chips-resize"), nullptr);
            state.status = LinkStatus::idle;
            welcome->setInputs(state, false);
            QApplication::processEvents();
            EXPECT_GT(status->height(), 0);
            continue;
        }
        ASSERT_TRUE(statusBox && recentBox && welcome->findChild<QWidget*>("welcome-chips-resize"));
        const auto animation = [](QWidget* box) { return box->findChild<QVariantAnimation*>(); };
        // Shown as it is first: the hidden status line takes no room and nothing moves.
        EXPECT_EQ(statusBox->height(), 0);
        EXPECT_GT(recentBox->height(), 0);
        EXPECT_NE(animation(statusBox)->state(), QAbstractAnimation::Running);
        EXPECT_NE(animation(recentBox)->state(), QAbstractAnimation::Running);

        // Disconnected: the status line appears and its height grows to the line's.
        state.status = LinkStatus::idle;
        welcome->setInputs(state, false);
        ASSERT_TRUE(test::spinUntil([&] { return animation(statusBox)->state() == QAbstractAnimation::Running; }));
        EXPECT_EQ(animation(statusBox)->duration(), 200);
        EXPECT_EQ(animation(statusBox)->easingCurve().type(), QEasingCurve::OutCubic);
        EXPECT_TRUE(test::spinUntil([&] {
            return animation(statusBox)->state() != QAbstractAnimation::Running && statusBox->height() > 0 &&
                   statusBox->height() == status->heightForWidth(statusBox->width());
        }));

        // Drawing shown: the cards leave and their block shrinks to nothing.
        welcome->setInputs(state, true);
        ASSERT_TRUE(test::spinUntil([&] { return animation(recentBox)->state() == QAbstractAnimation::Running; }));
        EXPECT_TRUE(test::spinUntil(
            [&] { return animation(recentBox)->state() != QAbstractAnimation::Running && recentBox->height() == 0; }));
    }
}

}  // namespace
}  // namespace vorblen
