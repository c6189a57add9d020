// The General tab's rows over the host's own chat, with the real local chat controller: web
// access stored through it, the memory count after real additions, the chevron alone when empty,
// and the MCP row and the host chat's "/mcp" opening the MCP page on the root's navigator.
#include "app/features/host/host_chat_rows.h"

#include <QApplication>
#include <QPlainTextEdit>
#include <QStackedWidget>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "app/chat/chat_view_watch.h"
#include "app/features/device/chat_page.h"
#include "app/features/device/composer.h"
#include "app/features/host/host_shell.h"
#include "app/features/host/mcp_page.h"
#include "app/features/host/settings_page.h"
#include "app/host/local_chat_controller.h"
#include "app/store/key_vault.h"
#include "app/ui/navigator.h"
#include "app/ui/setting_rows.h"
#include "tests/support/host_screens.h"
#include "tests/support/qt_print.h"
#include "tests/support/run_task.h"
#include "tests/support/wait_until.h"

namespace vorblen {
namespace {

// The page under test sits in a stack named "navigator", the name navigatorAbove() looks for. What
// a row pushes therefore lands in m_navigator, where a test can count it and look at it.
class HostChatRowsTest : public test::HostScreensTest {
protected:
    // The Settings page's General tab as the root's home page.
    SettingsPage* general() { return home<SettingsPage>({900, 1000}); }
    // The root's home page under a navigator.
    template <typename Page>
    Page* home(QSize size) {
        host();
        QWidget* parent = root(size);
        auto* layout = new QVBoxLayout(parent);
        m_navigator = new QStackedWidget(parent);
        m_navigator->setObjectName(QStringLiteral("navigator"));
        layout->addWidget(m_navigator);
        auto* page = new Page(*harness.scope, m_navigator);
        m_navigator->addWidget(page);
        parent->show();
        settleRows();
        return page;
    }
    static void settleRows() {
        // processEvents alone leaves deferred deletes waiting. Without the second call a lookup by
        // key could still find the hidden card that render() has replaced.
        QApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // Read from the scope on each call, so after a rebuild it gives the new controller. Don't keep
    // the reference across an erase.
    LocalChatController& chat() { return harness.scope->read(localChatControllerProvider); }
    QStackedWidget* m_navigator = nullptr;
};

TEST_F(HostChatRowsTest, CountsOnlyWhenTheListHoldsSomething) {
    SettingsPage* page = general();
    for (const char* key : {"host-memory", "host-mcp"}) {
        SCOPED_TRACE(key);
        auto* row = page->findChild<SettingRow*>(QString::fromLatin1(key));
        ASSERT_NE(row, nullptr);
        // With nothing stored the value is absent, not "0".
        EXPECT_FALSE(row->spec().value.has_value());
        EXPECT_TRUE(row->spec().chevron);
    }
    ASSERT_TRUE(test::runTask(chat().addMemory(QStringLiteral("Prefers metric units"))));
    ASSERT_TRUE(test::spinUntil([&] {
        settleRows();
        // Looked up again on each turn, because a new count replaces the whole card and the
        // SettingRow in it.
        auto* row = page->findChild<SettingRow*>(QStringLiteral("host-memory"));
        return row && row->spec().value == QStringLiteral("1 item");
    }));
    // The second memory takes the count from 1 to 2, which also covers the plural text.
    ASSERT_TRUE(test::runTask(chat().addMemory(QStringLiteral("Lives in Porto"))));
    ASSERT_TRUE(test::spinUntil([&] {
        settleRows();
        auto* row = page->findChild<SettingRow*>(QStringLiteral("host-memory"));
        return row && row->spec().value == QStringLiteral("2 items");
    }));
}

TEST_F(HostChatRowsTest, WebAccessIsTheHostChatsOwn) {
    SettingsPage* page = general();
    auto* toggle = page->findChild<SwitchRow*>(QStringLiteral("host-web-access"));
    ASSERT_NE(toggle, nullptr);
    EXPECT_EQ(toggle->appSwitch()->value(), chat().state().webAccess);
    const bool was = chat().state().webAccess;
    // Space on the switch runs the row's handler, which calls setWebAccess() on the controller
    // without waiting for it; hence the wait for the state to flip.
    QTest::keyClick(toggle->appSwitch(), Qt::Key_Space);
    ASSERT_TRUE(test::spinUntil([&] { return chat().state().webAccess != was; }));
    settleRows();
    // The change has replaced the card, so the switch is found anew; the toggle pointer from above
    // must not be used here.
    EXPECT_EQ(page->findChild<SwitchRow*>(QStringLiteral("host-web-access"))->appSwitch()->value(), !was);
}

TEST_F(HostChatRowsTest, TheMcpRowOpensTheMcpPageAndEscapeComesBack) {
    SettingsPage* page = general();
    auto* row = page->findChild<SettingRow*>(QStringLiteral("host-mcp"));
    ASSERT_NE(row, nullptr);
    row->setFocus();
    QTest::keyClick(row, Qt::Key_Return);
    settleRows();
    // The Settings page and the page pushed over it make 2.
    ASSERT_EQ(m_navigator->count(), 2);
    auto* mcp = qobject_cast<McpPage*>(m_navigator->currentWidget());
    ASSERT_NE(mcp, nullptr);
    QTest::keyClick(mcp, Qt::Key_Escape);
    settleRows();
    EXPECT_EQ(m_navigator->currentWidget(), page);
}

TEST_F(HostChatRowsTest, TheMcpCommandOnTheHostChatOpensTheSamePage) {
    auto* shell = home<HostShell>({1200, 800});
    auto* chatPage = shell->findChild<ChatPage*>();
    ASSERT_NE(chatPage, nullptr);
    // The same page by another way in: the command is typed into the chat's composer and sent,
    // with no row involved.
    QTest::keyClicks(chatPage->composer()->field(), "/mcp");
    chatPage->composer()->send();
    settleRows();
    ASSERT_EQ(m_navigator->count(), 2);
    EXPECT_NE(qobject_cast<McpPage*>(m_navigator->currentWidget()), nullptr);
}

// An erase hands out a new content key: the watch rebuilds the host chat, and the rows follow the
// new controller (empty, then counting what is added to it).
TEST_F(HostChatRowsTest, AfterAnEraseTheRowsFollowTheRebuiltHostChat) {
    // The watch has to be in place before the erase below, since it is what rebuilds the
    // controller.
    watchChatView(*harness.scope, {localChatControllerProvider});
    SettingsPage* page = general();
    // A missing row reads as "no row", so that it can't be mistaken for a row without a count,
    // which gives an empty optional.
    const auto memoryValue = [&] {
        settleRows();
        auto* row = page->findChild<SettingRow*>(QStringLiteral("host-memory"));
        return row ? row->spec().value : std::optional<QString>(QStringLiteral("no row"));
    };
    ASSERT_TRUE(test::runTask(chat().addMemory(QStringLiteral("Prefers metric units"))));
    ASSERT_TRUE(test::spinUntil([&] { return memoryValue() == QStringLiteral("1 item"); }));
    // If the old controller is deleted this turns null, which also differs from the new
    // controller's address, so the comparison below holds either way.
    const QPointer<LocalChatController> before = &chat();
    const int rebuilds = harness.scope->read(chatRebuildsProvider).state();

    test::runTask(harness.scope->read(keyVaultProvider).reset({}));
    // Waits for the counter to reach exactly one more than before the erase.
    ASSERT_TRUE(test::spinUntil([&] { return harness.scope->read(chatRebuildsProvider).state() == rebuilds + 1; }));
    EXPECT_NE(before.data(), &chat());
    ASSERT_TRUE(test::spinUntil([&] { return !memoryValue().has_value(); })) << qPrintable(*memoryValue());
    ASSERT_TRUE(test::runTask(chat().addMemory(QStringLiteral("Lives in Porto"))));
    // One item and not two: the memory added before the erase is no longer counted, and the row
    // hears changes of the new controller.
    EXPECT_TRUE(test::spinUntil([&] { return memoryValue() == QStringLiteral("1 item"); }));
}

}  // namespace
}  // namespace vorblen
