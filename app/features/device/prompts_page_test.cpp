// The prompts page and editor offscreen over the real, unpaired controller: rows of two and three
// lines, the actions offered, "use" handing the prompt back, a dismissed delete, the editor's
// limits and the failure banner of an unanswered save.
#include "app/features/device/prompts_page.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "app/chat/testing/chat_vault.h"
#include "app/core/content_folders.h"
#include "app/features/device/device_pages.h"
#include "app/features/device/screen_links.h"
#include "app/features/device/testing/page_fixture.h"
#include "app/l10n/app_localizations.h"
#include "app/store/key_vault.h"
#include "app/ui/app_dialog.h"
#include "app/ui/app_style.h"
#include "app/ui/app_theme.h"
#include "app/ui/motion.h"
#include "app/ui/sheets.h"
#include "tests/support/qt_loop.h"
#include "tests/support/qt_print.h"

namespace vorblen {
namespace {

using test::spinUntil;

// The instructions are "Be " plus the name, which later checks rely on. Noon UTC keeps the date at
// May 1 in zones from UTC-12 to just short of UTC+12, so the expected text doesn't depend on most
// machines' settings.
SharedPrompt samplePrompt(const QString& id, const QString& name, const QString& description, bool previous) {
    SharedPrompt prompt;
    prompt.id = id;
    prompt.name = name;
    prompt.description = description;
    prompt.system = QStringLiteral("Be ") + name;
    prompt.updatedBy = QStringLiteral("Laptop");
    prompt.updatedAt = QDateTime(QDate(2024, 5, 1), QTime(12, 0), Qt::UTC);
    // The earlier version is a copy made without a previous of its own, so the chain ends after
    // one step.
    if (previous) prompt.previous = std::make_shared<const SharedPrompt>(prompt.withoutPrevious());
    return prompt;
}

// Starts the fixture for each test and records in "used" what the page hands back, so an empty
// value proves that the callback didn't run.
class PromptsPageTest : public test::DevicePageFixture {
protected:
    PromptsPageTest() { start(); }
    PromptsPage* openPage() {
        openPromptsPage(home, scope, [this](const SharedPrompt& prompt) { used = prompt; });
        auto* page = root.findChild<PromptsPage*>();
        // Its first listing fails (no host): wait for it before showing made-up states.
        EXPECT_TRUE(spinUntil([&] { return chat().state().problem.has_value(); }));
        // Lets events still queued after the failure run, so that they don't interfere with the
        // states a test renders next.
        QApplication::processEvents();
        return page;
    }
    std::optional<SharedPrompt> used;
};

TEST_F(PromptsPageTest, LoadingThenAProblemBannerAndRowsOfTwoOrThreeLines) {
    // No callback is needed here, as no prompt gets used.
    openPromptsPage(home, scope, {});
    auto* page = root.findChild<PromptsPage*>();
    ASSERT_TRUE(page);
    EXPECT_TRUE(page->findChild<QWidget*>(QStringLiteral("prompts-loading"))) << "nothing loaded, no problem yet";
    ASSERT_TRUE(spinUntil([&] { return page->findChild<QWidget*>(QStringLiteral("prompts-problem")) != nullptr; }));
    EXPECT_FALSE(page->findChild<QWidget*>(QStringLiteral("prompts-loading")));
    // The failed listing left no prompts, so the empty notice stands below the banner.
    EXPECT_TRUE(page->findChild<QWidget*>(QStringLiteral("prompts-empty")));

    DeviceState state;
    state.promptsLoaded = true;
    state.prompts = {samplePrompt(QStringLiteral("p-1"), QStringLiteral("Tutor"), QString(), false),
                     samplePrompt(QStringLiteral("p-2"), QStringLiteral("Editor"), QStringLiteral("Tightens"), true)};
    // Rendered directly, without the controller. This state carries no problem, so the banner has
    // to go.
    page->render(state);
    EXPECT_FALSE(page->findChild<QWidget*>(QStringLiteral("prompts-problem")));
    struct Row {
        QString id;
        int lines;
    };
    for (const Row& row : {Row{QStringLiteral("p-1"), 2}, Row{QStringLiteral("p-2"), 3}}) {
        SCOPED_TRACE(row.id.toStdString());
        QWidget* widget = page->findChild<QWidget*>(QStringLiteral("prompt-") + row.id);
        ASSERT_TRUE(widget);
        // Counts the labels named prompt-name, prompt-description and prompt-updated. The icon at
        // the row's end is a label too but has no such name, so p-1 gives 2 and p-2, with its
        // description, gives 3.
        EXPECT_EQ(widget->findChildren<QLabel*>(QRegularExpression(QStringLiteral("^prompt-"))).size(), row.lines);
        EXPECT_EQ(widget->findChild<QLabel*>(QStringLiteral("prompt-updated"))->text(),
                  QStringLiteral("Laptop · May 1, 2024"));
    }
}

TEST_F(PromptsPageTest, TheSheetOffersRestoreOnlyWithAPreviousVersionAndUseHandsThePromptBack) {
    PromptsPage* page = openPage();
    const SharedPrompt plain = samplePrompt(QStringLiteral("p-1"), QStringLiteral("Tutor"), QString(), false);
    const SharedPrompt edited = samplePrompt(QStringLiteral("p-2"), QStringLiteral("Editor"), QString(), true);
    // The same steps for a prompt without and with an earlier version; just the restore action
    // should differ.
    for (const auto& [prompt, restore] : {std::pair{plain, false}, std::pair{edited, true}}) {
        page->openActions(prompt);
        waitFor(QStringLiteral("prompt-use"));
        EXPECT_TRUE(root.findChild<QWidget*>(QStringLiteral("prompt-edit")));
        EXPECT_TRUE(root.findChild<QWidget*>(QStringLiteral("prompt-delete")));
        EXPECT_EQ(root.findChild<QWidget*>(QStringLiteral("prompt-restore")) != nullptr, restore);
        // Escape goes to the focused widget, or to the root when nothing has focus.
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &root, Qt::Key_Escape);
        // The sheet must be gone before the next round, or waitFor would find the old sheet's
        // action.
        ASSERT_TRUE(spinUntil([&] { return !root.findChild<QWidget*>(QStringLiteral("prompt-use")); }));
    }
    EXPECT_FALSE(used) << "a dismissed sheet does nothing";

    page->openActions(edited);
    QWidget* use = waitFor(QStringLiteral("prompt-use"));
    // Chooses by keyboard; the next test takes the same action with the mouse.
    use->setFocus();
    QTest::keyClick(use, Qt::Key_Space);
    ASSERT_TRUE(spinUntil([&] { return used.has_value(); }));
    EXPECT_EQ(used->id, edited.id);
    // One page on the stack is the home alone; with the prompts page open it is two.
    EXPECT_TRUE(spinUntil([&] { return stack->depth() == 1; })) << "the page closed";
}

// The chat screens' link: the prompt used on the page starts a new chat with its text and name.
TEST_F(PromptsPageTest, ThePromptUsedFromTheChatsLinkStartsANewChatWithIt) {
    openPromptsForChat(home, scope);
    ASSERT_TRUE(spinUntil([&] { return root.findChild<PromptsPage*>() != nullptr; }));
    auto* page = root.findChild<PromptsPage*>();
    // Waits for the first listing to fail, so its result can't arrive in the middle of the steps
    // below.
    ASSERT_TRUE(spinUntil([&] { return chat().state().problem.has_value(); }));
    const SharedPrompt prompt =
        samplePrompt(QStringLiteral("p-7"), QStringLiteral("Reviewer"), QStringLiteral("Reads diffs."), false);
    // openActions takes the prompt as given, so it need not be among the listed ones.
    page->openActions(prompt);
    QTest::mouseClick(waitFor(QStringLiteral("prompt-use")), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return chat().state().current.has_value(); }));
    const Conversation* started = chat().state().conversation(*chat().state().current);
    ASSERT_TRUE(started);
    // The text comes from samplePrompt: "Be " followed by the name.
    EXPECT_EQ(started->system, QStringLiteral("Be Reviewer"));
    EXPECT_EQ(started->promptName, QStringLiteral("Reviewer"));
    EXPECT_EQ(stack->depth(), 1);
}

TEST_F(PromptsPageTest, ADismissedDeleteAndAPageClosedUnderItsSheetChangeNothing) {
    PromptsPage* page = openPage();
    const SharedPrompt prompt = samplePrompt(QStringLiteral("p-1"), QStringLiteral("Tutor"), QString(), false);
    page->openActions(prompt);
    // This is the delete action of the sheet; the question it leads to has a cancel button with
    // the same name plus "-cancel".
    QTest::mouseClick(waitFor(QStringLiteral("prompt-delete")), Qt::LeftButton);
    auto* cancel = waitFor<QPushButton>(QStringLiteral("prompt-delete-cancel"));
    QTest::mouseClick(cancel, Qt::LeftButton);
    EXPECT_TRUE(spinUntil([&] { return !root.findChild<QWidget*>(QStringLiteral("prompt-delete-cancel")); }));
    // Home and the prompts page: cancelling closes the question but not the page.
    EXPECT_EQ(stack->depth(), 2);

    page->openActions(prompt);
    QWidget* use = waitFor(QStringLiteral("prompt-use"));
    // The page closes while its sheet is still waiting for an answer. Whatever the sheet answers
    // after this must not reach the callback.
    popPage(page);
    ASSERT_TRUE(spinUntil([&] { return stack->depth() == 1; }));
    QTest::mouseClick(use, Qt::LeftButton);
    // The expected result is that nothing happens, which can't be waited for; a fixed time lets a
    // wrong late effect show up.
    test::spinFor(std::chrono::milliseconds(100));
    EXPECT_FALSE(used);
    EXPECT_EQ(stack->depth(), 1);
}

TEST_F(PromptsPageTest, TheEditorStopsAtItsLimitsAndShowsTheFailureOfAnUnansweredSave) {
    openPromptEditor(home, scope, samplePrompt(QStringLiteral("p-1"), QStringLiteral("Tutor"), QString(), false));
    auto* editor = root.findChild<PromptEditorPage*>();
    ASSERT_TRUE(editor);
    QApplication::processEvents();
    auto* name = editor->findChild<QLineEdit*>(QStringLiteral("prompt-name-field"));
    auto* description = editor->findChild<QLineEdit*>(QStringLiteral("prompt-description-field"));
    auto* system = editor->findChild<QPlainTextEdit*>(QStringLiteral("prompt-system-field"));
    auto* save = editor->findChild<QPushButton*>(QStringLiteral("prompt-save"));
    EXPECT_EQ(name->text(), QStringLiteral("Tutor"));
    EXPECT_EQ(system->toPlainText(), QStringLiteral("Be Tutor"));
    // With everything selected, the first letter replaces "Tutor". Of the 45 typed, 40 fit and the
    // last 5 are refused.
    name->selectAll();
    QTest::keyClicks(name, QString(45, QLatin1Char('n')));
    EXPECT_EQ(name->text().size(), 40);
    // The limit holds for text set by code as well: 250 becomes 200.
    description->setText(QString(250, QLatin1Char('d')));
    EXPECT_EQ(description->text().size(), 200);
    // Stands in for a paste: the whole text arrives in one change, and the last 100 characters are
    // cut.
    system->setPlainText(QString(8100, QLatin1Char('s')));
    EXPECT_EQ(system->toPlainText().size(), 8000);
    QStringList counters;
    // The counters are recognised by their slash, so no other label in the editor may contain one.
    // They come in the order they were created: name, description, instructions.
    for (QLabel* label : editor->findChildren<QLabel*>())
        if (label->text().contains(QLatin1Char('/'))) counters << label->text();
    EXPECT_EQ(counters, (QStringList{"40/40", "200/200", "8000/8000"}));

    // The banner exists from the start but stays hidden until a save fails.
    EXPECT_FALSE(editor->findChild<QWidget*>(QStringLiteral("prompt-save-failed"))->isVisible());
    QTest::mouseClick(save, Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return editor->failed(); })) << "no host answers";
    // An enabled button shows that the saving flag was cleared, so the user can try again.
    EXPECT_TRUE(save->isEnabled());
    EXPECT_TRUE(editor->findChild<QWidget*>(QStringLiteral("prompt-save-failed"))->isVisible());
    EXPECT_EQ(name->text().size(), 40) << "the texts stay";
    // After a failure the editor stays open above the home; a successful save would have closed
    // it.
    EXPECT_EQ(stack->depth(), 2);
}

// The three locales order the parts differently: month, day or year first. Each tag is new to the
// pattern cache or reuses its own entry, so one language can't take over another's pattern.
TEST_F(PromptsPageTest, TheDateIsTheLocalesMediumForm) {
    const QDateTime noon(QDate(2024, 5, 1), QTime(12, 0), Qt::UTC);
    EXPECT_EQ(promptDateText(noon, QStringLiteral("en")), QStringLiteral("May 1, 2024"));
    EXPECT_EQ(promptDateText(noon, QStringLiteral("de")), QStringLiteral("1. Mai 2024"));
    EXPECT_EQ(promptDateText(noon, QStringLiteral("ja")), QStringLiteral("2024年5月1日"));
}

}  // namespace
}  // namespace vorblen
