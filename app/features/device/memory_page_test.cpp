// The memory page over the real controller and its sealed memory.json: add (Enter, the button,
// Shift+Enter for a line break), the limits with their toast, edit, delete, clear after
// confirmation, the switch, the notices.
#include "app/features/device/memory_page.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "app/chat/testing/chat_vault.h"
#include "app/core/content_folders.h"
#include "app/features/device/device_pages.h"
#include "app/features/device/testing/page_fixture.h"
#include "app/l10n/app_localizations.h"
#include "app/store/key_vault.h"
#include "app/ui/app_dialog.h"
#include "app/ui/app_style.h"
#include "app/ui/app_theme.h"
#include "app/ui/motion.h"
#include "app/ui/setting_rows.h"
#include "app/ui/toast.h"
#include "tests/support/qt_loop.h"
#include "tests/support/qt_print.h"

namespace vorblen {
namespace {

using test::runTask;
using test::spinUntil;

const AppLocalizations& memoryTexts() {
    return test::englishTexts();
}

// Each test starts with a page already built over a loaded memory; the tests then drive it with
// real key and mouse events and check both the controller's state and the widgets, which are found
// by object name.
class MemoryPageTest : public test::DevicePageFixture {
protected:
    MemoryPageTest() {
        settleAfter = std::chrono::milliseconds(500);
        start([this](QWidget* parent) {
            // The stored memory is awaited before the page is built, so the page's first look at
            // the state is not a half-loaded one.
            runTask(chat().memoryReady());
            page = new MemoryPage(scope, parent);
            return page;
        });
    }
    QPlainTextEdit* input() { return page->findChild<QPlainTextEdit*>(QStringLiteral("memory-input")); }
    // Looked up again at each call, so a label replaced by a later render is never read through an
    // old pointer.
    QString usage() { return page->findChild<QLabel*>(QStringLiteral("memory-usage"))->text(); }

    // Null until the callback given to start has run.
    MemoryPage* page = nullptr;
};

TEST_F(MemoryPageTest, EnterAddsShiftEnterBreaksTheLineAndBlankDoesNothing) {
    EXPECT_TRUE(page->findChild<QWidget*>(QStringLiteral("memory-empty")));
    EXPECT_FALSE(page->findChild<QWidget*>(QStringLiteral("memory-clear"))) << "nothing to clear";
    input()->setFocus();
    QTest::keyClicks(input(), QStringLiteral("   "));
    QTest::keyClick(input(), Qt::Key_Return);
    // Nothing is expected to happen here, so there is no condition to wait for; pending events are
    // run before the checks instead.
    QApplication::processEvents();
    EXPECT_TRUE(chat().state().memories.empty());
    EXPECT_FALSE(shownToast(page));

    // The refused blanks must go first, or they would lead the text compared below.
    input()->clear();
    QTest::keyClicks(input(), QStringLiteral("Call me Sam"));
    QTest::keyClick(input(), Qt::Key_Return, Qt::ShiftModifier);
    QTest::keyClicks(input(), QStringLiteral("in British English"));
    EXPECT_EQ(input()->toPlainText(), QStringLiteral("Call me Sam\nin British English"));
    QTest::keyClick(input(), Qt::Key_Return);
    // The item reaches the state some time after the key press, so the test polls instead of
    // checking at once.
    ASSERT_TRUE(spinUntil([&] { return chat().state().memories.size() == 1; }));
    // A copy, because the id is still needed after the item has been deleted from the state.
    const MemoryItem item = chat().state().memories.front();
    EXPECT_EQ(item.text, QStringLiteral("Call me Sam\nin British English"));
    // The field is waited for separately: the item being in the state does not prove that the
    // field has been emptied.
    ASSERT_TRUE(spinUntil([&] { return input()->toPlainText().isEmpty(); }));
    EXPECT_TRUE(page->findChild<QWidget*>(QStringLiteral("memory-") + item.id));
    // The usage line counts the line break as a character too: 11 + 1 + 18 gives 30 for this one
    // item.
    EXPECT_EQ(usage(), memoryTexts().memoryUsage(1, item.text.size()));
    EXPECT_TRUE(page->findChild<QWidget*>(QStringLiteral("memory-clear")));

    // The button adds as well; delete removes at once.
    QTest::keyClicks(input(), QStringLiteral("  Tea, no sugar  "));
    QTest::mouseClick(page->findChild<QPushButton*>(QStringLiteral("memory-add")), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return chat().state().memories.size() == 2; }));
    // The blanks on both sides are gone, and a new item goes to the end of the list.
    EXPECT_EQ(chat().state().memories.back().text, QStringLiteral("Tea, no sugar"));
    QTest::mouseClick(page->findChild<QToolButton*>(QStringLiteral("memory-delete-") + item.id), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return chat().state().memories.size() == 1; }));
    EXPECT_FALSE(page->findChild<QWidget*>(QStringLiteral("memory-") + item.id));
}

TEST_F(MemoryPageTest, TypingStopsAt500AndAFullMemoryRefusesWithTheToastButStillEdits) {
    input()->setFocus();
    QTest::keyClicks(input(), QString(520, QLatin1Char('x')));
    // 520 characters are typed and the last 20 have no effect.
    EXPECT_EQ(input()->toPlainText().size(), kMemoryItemLimit);
    input()->clear();
    // Filled through the controller, one awaited add at a time, so the items are in order from
    // "fact 0" to "fact 49" and the next one is refused.
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(runTask(chat().addMemory(QStringLiteral("fact %1").arg(i))));
    QApplication::processEvents();
    QTest::keyClicks(input(), QStringLiteral("one too many"));
    QTest::keyClick(input(), Qt::Key_Return);
    ASSERT_TRUE(spinUntil([&] { return shownToast(page) != nullptr; }));
    EXPECT_EQ(chat().state().memories.size(), 50u);
    EXPECT_EQ(input()->toPlainText(), QStringLiteral("one too many")) << "a refused text stays";

    // Copied for its id, which names the edit button of the card.
    const MemoryItem first = chat().state().memories.front();
    QTest::mouseClick(page->findChild<QToolButton*>(QStringLiteral("memory-edit-") + first.id), Qt::LeftButton);
    QWidget* field = nullptr;
    // Searched from the root, not the page, since the dialog need not be a child of the page. The
    // lambda assigns and tests in one step, so field is set once the wait succeeds.
    ASSERT_TRUE(spinUntil([&] { return (field = root.findChild<QWidget*>(QStringLiteral("memory-edit-field"))); }));
    // Either kind of text field is accepted; selecting everything first makes the typed text
    // replace the old one.
    if (auto* plain = qobject_cast<QPlainTextEdit*>(field)) {
        plain->selectAll();
        QTest::keyClicks(plain, QStringLiteral("fact zero, edited"));
    } else {
        auto* line = qobject_cast<QLineEdit*>(field);
        ASSERT_TRUE(line);
        line->selectAll();
        QTest::keyClicks(line, QStringLiteral("fact zero, edited"));
    }
    QPushButton* save = nullptr;
    // The save button is found by its label and by being visible, so a hidden button with the same
    // text is not clicked.
    for (auto* button : root.findChildren<QPushButton*>()) {
        if (button->text() == memoryTexts().save() && button->isVisible()) save = button;
    }
    ASSERT_TRUE(save);
    QTest::mouseClick(save, Qt::LeftButton);
    // The edited item stays first in the list, so an edit changes it in place even while the
    // memory is full.
    ASSERT_TRUE(spinUntil([&] { return chat().state().memories.front().text == QStringLiteral("fact zero, edited"); }));
}

TEST_F(MemoryPageTest, ClearAllAsksFirstAndTheSwitchKeepsTheItems) {
    ASSERT_TRUE(runTask(chat().addMemory(QStringLiteral("Call me Sam"))));
    QApplication::processEvents();
    QTest::mouseClick(page->findChild<QWidget*>(QStringLiteral("memory-on")), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return !chat().state().memoryOn; }));
    // Switching the memory off must not delete what it holds.
    EXPECT_EQ(chat().state().memories.size(), 1u);
    EXPECT_FALSE(page->findChild<SwitchRow*>(QStringLiteral("memory-on"))->appSwitch()->value());

    QTest::mouseClick(page->findChild<QPushButton*>(QStringLiteral("memory-clear")), Qt::LeftButton);
    QPushButton* cancel = nullptr;
    ASSERT_TRUE(
        spinUntil([&] { return (cancel = root.findChild<QPushButton*>(QStringLiteral("memory-clear-cancel"))); }));
    QTest::mouseClick(cancel, Qt::LeftButton);
    QApplication::processEvents();
    // Cancelling leaves the item; the same button then has to open the question a second time.
    EXPECT_EQ(chat().state().memories.size(), 1u);
    QTest::mouseClick(page->findChild<QPushButton*>(QStringLiteral("memory-clear")), Qt::LeftButton);
    QPushButton* confirm = nullptr;
    ASSERT_TRUE(
        spinUntil([&] { return (confirm = root.findChild<QPushButton*>(QStringLiteral("memory-clear-confirm"))); }));
    QTest::mouseClick(confirm, Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return chat().state().memories.empty(); }));
    // The state empties first and the page follows, so the empty look gets its own wait.
    ASSERT_TRUE(spinUntil([&] { return page->findChild<QWidget*>(QStringLiteral("memory-empty")) != nullptr; }));
}

TEST_F(MemoryPageTest, NoticesShowTheirRetryOnlyWhereARetryHelps) {
    for (const auto& [notice, retry] :
         {std::pair(MemoryNotice::notSaved, true), std::pair(MemoryNotice::keptUnreadable, false),
          std::pair(MemoryNotice::renameFailed, true)}) {
        // A changed copy is rendered straight into the page, so each notice can be shown without
        // causing a real storage failure; the controller's own state stays as it is.
        DeviceState state = chat().state();
        state.memoryNotice = notice;
        page->render(state);
        QApplication::processEvents();
        auto* banner = page->findChild<QWidget*>(QStringLiteral("memory-notice"));
        ASSERT_TRUE(banner);
        // Compares the presence of the button with the expected flag, so a missing retry and a
        // superfluous one both fail.
        EXPECT_EQ(banner->findChild<QPushButton*>(QStringLiteral("memory-retry")) != nullptr, retry);
    }
    // Rendering the controller's unchanged state, which carries no notice, must take the last
    // banner away.
    page->render(chat().state());
    QApplication::processEvents();
    EXPECT_FALSE(page->findChild<QWidget*>(QStringLiteral("memory-notice")));
}

}  // namespace
}  // namespace vorblen
