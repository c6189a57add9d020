// The MCP servers page and its dialogs offscreen: the page's rules from published states, and
// the server and import dialogs' checks and the servers they build.
#include "app/features/host/mcp_page.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include "app/features/host/mcp_server_dialog.h"
#include "app/host/local_chat_controller.h"
#include "app/host/mcp/mcp_hub.h"
#include "tests/support/host_screens.h"
#include "tests/support/qt_loop.h"
#include "tests/support/screens.h"

namespace vorblen {
namespace {

using test::runTask;

// Page tests hand a DeviceState built by hand to render() and look for widgets by object name,
// where a missing widget is as telling as a present one. Dialog tests call the function that shows
// the dialog, work its fields while the returned task is pending, and then take the result with
// runTask, where an empty result means cancelled. Between steps settle() delivers queued events
// and deferred deletions, so that lookups do not meet widgets a redraw has replaced.
void settle() {
    QApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QApplication::processEvents();
}

// Without a title the page has to fall back on the name, which the tool list test relies on.
McpTool tool(const QString& name, const QString& title = QString()) {
    McpTool t;
    t.name = name;
    t.title = title;
    return t;
}

// The argument with a space is there to exercise quoting in the edit dialog. Tools are named t0,
// t1 and so on with no stored mode, so they count as active until a test sets one to off.
McpServer server(const QString& id, int tools, bool enabled = true) {
    McpServer s;
    s.id = id;
    s.name = QStringLiteral("Server ") + id;
    s.command = QStringLiteral("node");
    s.args = {QStringLiteral("a b"), QStringLiteral("c")};
    s.enabled = enabled;
    for (int i = 0; i < tools; ++i) s.tools.push_back(tool(QStringLiteral("t%1").arg(i)));
    return s;
}

class McpPageTest : public test::HostScreensTest {
protected:
    // The page belongs to root(). Its first drawing comes from the controller and is settled
    // before render() is called, so the state given here is the one left on screen. Tests that
    // loop delete the page after each case.
    McpPage* page(const DeviceState& state) {
        // The page follows the host chat, whose first load would draw over the state given here.
        LocalChatController& chat = harness.scope->read(localChatControllerProvider);
        EXPECT_TRUE(test::spinUntil([&] { return chat.state().loaded; }));
        settle();
        auto* shown = new McpPage(*harness.scope, root());
        shown->resize(900, 700);
        shown->show();
        settle();
        shown->render(state);
        settle();
        return shown;
    }
    // Searches below the given widget only, unlike dialogField, which starts at the window. Null
    // is an ordinary answer here and is used to check that something is absent.
    template <typename W>
    W* find(QWidget* in, const QString& key) {
        return in->findChild<W*>(key);
    }
};

TEST_F(McpPageTest, NoServerShowsTheEmptyStateAndBothButtons) {
    McpPage* shown = page(DeviceState{});
    EXPECT_NE(find<QWidget>(shown, QStringLiteral("mcp-empty")), nullptr);
    EXPECT_NE(find<QPushButton>(shown, QStringLiteral("mcp-add")), nullptr);
    EXPECT_NE(find<QPushButton>(shown, QStringLiteral("mcp-import")), nullptr);
    EXPECT_EQ(find<QWidget>(shown, QStringLiteral("mcp-many-tools")), nullptr);
}

TEST_F(McpPageTest, ManyToolsBannerCountsOnlyActiveToolsOfEnabledServers) {
    struct Case {
        const char* name;
        std::vector<McpServer> servers;
        bool banner;
    };
    // Has two tools with t0 off, so it adds one to the count and not two.
    McpServer withOff = server(QStringLiteral("b"), 2);
    withOff.toolModes.set(QStringLiteral("t0"), McpToolMode::off);
    // The banner starts at 31. With one tool off the sums are 30 + 1 = 31, which shows it, and 29
    // + 1 = 30, which does not. The disabled server's five tools add nothing to the other's 30.
    const Case cases[] = {
        {"30", {server(QStringLiteral("a"), 30)}, false},
        {"31", {server(QStringLiteral("a"), 30), server(QStringLiteral("c"), 1)}, true},
        {"31 with one off", {server(QStringLiteral("a"), 30), withOff}, true},
        {"30 with one off", {server(QStringLiteral("a"), 29), withOff}, false},
        {"disabled not counted", {server(QStringLiteral("a"), 30), server(QStringLiteral("d"), 5, false)}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceState state;
        state.mcpServers = c.servers;
        McpPage* shown = page(state);
        EXPECT_EQ(find<QWidget>(shown, QStringLiteral("mcp-many-tools")) != nullptr, c.banner);
        delete shown;
    }
}

TEST_F(McpPageTest, StatusLinePerPhase) {
    struct Case {
        const char* name;
        bool enabled;
        McpStatus status;
        int tools;
        QString text;
        bool connectButton;
    };
    // Being switched off wins over a ready status and over known tools. Otherwise the parts are
    // joined by a dot and missing ones are left out: no detail gives "Connected · 3 tools", and no
    // tools gives plain "Not connected". The button to connect belongs to the failed and idle
    // phases.
    const Case cases[] = {
        {"off", false, McpStatus::make(McpPhase::ready, QStringLiteral("x 1")), 2, QStringLiteral("Off"), false},
        {"connecting", true, McpStatus::make(McpPhase::connecting), 0, QStringLiteral("Connecting…"), false},
        {"ready", true, McpStatus::make(McpPhase::ready, QStringLiteral("peer 1.0")), 1,
         QStringLiteral("Connected · peer 1.0 · 1 tool"), false},
        {"ready without detail", true, McpStatus::make(McpPhase::ready), 3, QStringLiteral("Connected · 3 tools"),
         false},
        {"failed", true, McpStatus::make(McpPhase::failed, QStringLiteral("spawn failed")), 0,
         QStringLiteral("spawn failed"), true},
        {"idle", true, McpStatus{}, 0, QStringLiteral("Not connected"), true},
        {"idle with tools", true, McpStatus{}, 2, QStringLiteral("Not connected · 2 tools"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceState state;
        state.mcpServers = {server(QStringLiteral("s"), c.tools, c.enabled)};
        state.mcpStatus[QStringLiteral("s")] = c.status;
        McpPage* shown = page(state);
        auto* status = find<QLabel>(shown, QStringLiteral("mcp-status-s"));
        ASSERT_NE(status, nullptr);
        // The accessible name is preferred when it is set, so a label that displays something
        // other than the full status is still judged by the full text.
        EXPECT_EQ(status->accessibleName().isEmpty() ? status->text() : status->accessibleName(), c.text);
        QPushButton* connect = find<QPushButton>(shown, QStringLiteral("mcp-connect-s"));
        EXPECT_EQ(connect != nullptr, c.connectButton);
        if (connect && c.status.phase == McpPhase::failed) {
            EXPECT_EQ(connect->text(), QStringLiteral("Reconnect"));
        }
        // The spinner needs both the switch on and the connecting phase.
        EXPECT_EQ(find<QWidget>(shown, QStringLiteral("mcp-spinner-s")) != nullptr,
                  c.enabled && c.status.phase == McpPhase::connecting);
        // The toggle depends on the number of tools alone: the server that is off still has two
        // and keeps it.
        EXPECT_EQ(find<QPushButton>(shown, QStringLiteral("mcp-tools-s")) != nullptr, c.tools > 0);
        delete shown;
    }
}

TEST_F(McpPageTest, ToolListOpensWithTitlesOrNamesAndModes) {
    DeviceState state;
    McpServer s = server(QStringLiteral("s"), 0);
    // One tool has a title and the other does not. Object names are built from the tool's name in
    // both cases, while the label shows the title where there is one.
    s.tools = {tool(QStringLiteral("echo"), QStringLiteral("Echo back")), tool(QStringLiteral("add"))};
    // Only add gets a stored mode, so echo shows what the page says for a tool without one: Ask
    // each time.
    s.toolModes.set(QStringLiteral("add"), McpToolMode::allow);
    state.mcpServers = {s};
    McpPage* shown = page(state);
    QPushButton* toggle = find<QPushButton>(shown, QStringLiteral("mcp-tools-s"));
    ASSERT_NE(toggle, nullptr);
    EXPECT_EQ(toggle->text(), QStringLiteral("Show tools (2)"));
    QTest::mouseClick(toggle, Qt::LeftButton);
    settle();
    // Found again by name rather than through the earlier pointer, as opening the list may have
    // rebuilt the card along with its button.
    EXPECT_EQ(find<QPushButton>(shown, QStringLiteral("mcp-tools-s"))->text(), QStringLiteral("Hide tools"));
    EXPECT_EQ(find<QLabel>(shown, QStringLiteral("mcp-tool-name-echo"))->text(), QStringLiteral("Echo back"));
    EXPECT_EQ(find<QLabel>(shown, QStringLiteral("mcp-tool-name-add"))->text(), QStringLiteral("add"));
    EXPECT_EQ(find<QWidget>(shown, QStringLiteral("mcp-mode-echo"))->accessibleName(),
              QStringLiteral("Echo back: Ask each time"));
    EXPECT_EQ(find<QWidget>(shown, QStringLiteral("mcp-mode-add"))->accessibleName(),
              QStringLiteral("add: Always allow"));
}

// The dialog's field, found in the window's overlay.
template <typename W>
W* dialogField(QWidget* root, const char* key) {
    W* found = root->window()->findChild<W*>(QString::fromUtf8(key));
    // ASSERT_NE cannot be used in a function that returns a value, so a missing field is recorded
    // here and null goes back to the caller.
    EXPECT_NE(found, nullptr) << key;
    return found;
}

// A missing label and a hidden one both give an empty text, which is how a test sees that nothing
// was refused. Visibility is judged relative to the window, so it does not depend on the window
// itself being shown.
QString shownError(QWidget* root) {
    auto* error = root->window()->findChild<QLabel*>(QStringLiteral("mcp-error"));
    return error && error->isVisibleTo(error->window()) ? error->text() : QString();
}

TEST_F(McpPageTest, ServerDialogChecksAndBuilds) {
    struct Case {
        const char* name;
        QString serverName;
        bool http;
        QString field;
        QString error;
    };
    const Case cases[] = {
        {"blank name", QStringLiteral("  "), false, QStringLiteral("node x"), QStringLiteral("Enter a name")},
        {"spaces only", QStringLiteral("n"), false, QStringLiteral("   "), QStringLiteral("Enter the command to run")},
        {"lan http", QStringLiteral("n"), true, QStringLiteral("http://192.168.1.20/mcp"),
         QStringLiteral("Plain http is only allowed for addresses on this computer (localhost); use https for other "
                        "addresses")},
        {"ftp", QStringLiteral("n"), true, QStringLiteral("ftp://x"),
         QStringLiteral("Invalid address; it should start with https://")},
        {"https without host", QStringLiteral("n"), true, QStringLiteral("https://"),
         QStringLiteral("Invalid address; it should start with https://")},
        {"no scheme", QStringLiteral("n"), true, QStringLiteral("example.org"),
         QStringLiteral("Invalid address; it should start with https://")},
        {"localhost in capitals", QStringLiteral("n"), true, QStringLiteral("http://LOCALHOST:8123/mcp"), QString()},
        {"v6 loopback", QStringLiteral("n"), true, QStringLiteral("http://[::1]:8123/mcp"), QString()},
        {"127", QStringLiteral("n"), true, QStringLiteral("http://127.0.0.1:8123/mcp"), QString()},
    };
    QWidget* host = root();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // No server to edit means a new one. The dialog comes up while the task is still pending,
        // which lets the test fill it in before waiting for the result.
        auto task = showMcpServerDialog(host, std::nullopt, Pickers{});
        settle();
        dialogField<QLineEdit>(host, "mcp-name")->setText(c.serverName);
        if (c.http) {
            QTest::mouseClick(dialogField<QPushButton>(host, "mcp-kind-http"), Qt::LeftButton);
            dialogField<QLineEdit>(host, "mcp-url")->setText(c.field);
        } else {
            dialogField<QLineEdit>(host, "mcp-command")->setText(c.field);
        }
        QTest::mouseClick(dialogField<QPushButton>(host, "mcp-save"), Qt::LeftButton);
        settle();
        EXPECT_EQ(shownError(host), c.error);
        // A refused save leaves the dialog open and its task unfinished. Without this cancel,
        // runTask would have no result to wait for.
        if (!c.error.isEmpty()) QTest::mouseClick(dialogField<QPushButton>(host, "mcp-cancel"), Qt::LeftButton);
        const std::optional<McpServer> made = runTask(std::move(task));
        EXPECT_EQ(made.has_value(), c.error.isEmpty());
        if (made) {
            // The cases that pass are the http ones, so the field holds an address here. It has to
            // come back as typed, capitals included.
            EXPECT_EQ(made->url, c.field);
        }
        settle();
    }
}

TEST_F(McpPageTest, EditingKeepsQuotedArgumentsAndSwitchingKindsKeepsTheAddress) {
    QWidget* host = root();
    McpServer edited = server(QStringLiteral("s"), 0);
    edited.env.set(QStringLiteral("API_KEY"), QStringLiteral("k"));
    auto task = showMcpServerDialog(host, edited, Pickers{});
    settle();
    // The argument "a b" is shown in quotes, because the line is split again on saving and would
    // otherwise give three arguments in place of two.
    EXPECT_EQ(dialogField<QLineEdit>(host, "mcp-command")->text(), QStringLiteral("node \"a b\" c"));
    QTest::mouseClick(dialogField<QPushButton>(host, "mcp-kind-http"), Qt::LeftButton);
    dialogField<QLineEdit>(host, "mcp-url")->setText(QStringLiteral("https://example.org/mcp"));
    // Goes to the other kind and back, to show that the address typed under http is kept while its
    // fields are out of use.
    QTest::mouseClick(dialogField<QPushButton>(host, "mcp-kind-stdio"), Qt::LeftButton);
    QTest::mouseClick(dialogField<QPushButton>(host, "mcp-kind-http"), Qt::LeftButton);
    EXPECT_EQ(dialogField<QLineEdit>(host, "mcp-url")->text(), QStringLiteral("https://example.org/mcp"));
    QTest::mouseClick(dialogField<QPushButton>(host, "mcp-kind-stdio"), Qt::LeftButton);
    QTest::mouseClick(dialogField<QPushButton>(host, "mcp-save"), Qt::LeftButton);
    const std::optional<McpServer> made = runTask(std::move(task));
    ASSERT_TRUE(made);
    // The id has to stay the same, since it is what ties the result to the server being edited.
    EXPECT_EQ(made->id, edited.id);
    EXPECT_EQ(made->command, edited.command);
    EXPECT_EQ(made->args, edited.args);
    EXPECT_EQ(made->env, edited.env);
    // The address is still in the form, but the kind chosen at the time of saving decides what is
    // built, so none of it ends up in a stdio server.
    EXPECT_TRUE(made->url.isEmpty());
    EXPECT_TRUE(made->headers.empty());
}

TEST_F(McpPageTest, ImportDialogReadsOrRefuses) {
    QWidget* host = root();
    struct Case {
        const char* name;
        QString text;
        int servers;  // 0: refused
    };
    // The first text is a megabyte that is not JSON. The second nests 100000 arrays, which could
    // exhaust the stack of a reader that recurses without a limit. The next two are valid JSON
    // with no server in them, and the last has one server of each kind.
    const Case cases[] = {
        {"not json", QString(1 << 20, QLatin1Char('x')), 0},
        {"deep", QString(100000, QLatin1Char('[')), 0},
        {"array", QStringLiteral("[1]"), 0},
        {"no server", QStringLiteral("{\"a\": 1}"), 0},
        {"mcpServers",
         QStringLiteral("{\"mcpServers\": {\"a\": {\"command\": \"x\"}, \"b\": {\"url\": \"https://h/mcp\"}}}"), 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto task = showMcpImportDialog(host);
        settle();
        dialogField<QPlainTextEdit>(host, "mcp-json")->setPlainText(c.text);
        QTest::mouseClick(dialogField<QPushButton>(host, "mcp-import-save"), Qt::LeftButton);
        settle();
        if (c.servers == 0) {
            EXPECT_EQ(shownError(host), QStringLiteral("Could not read this; paste JSON that contains mcpServers"));
            QTest::mouseClick(dialogField<QPushButton>(host, "mcp-import-cancel"), Qt::LeftButton);
        }
        const auto read = runTask(std::move(task));
        // An empty result counts as zero, so the cancelled cases match their expected number.
        EXPECT_EQ(read ? static_cast<int>(read->size()) : 0, c.servers);
        settle();
    }
}

TEST_F(McpPageTest, ServerDialogByKeyboardAndScreenReader) {
    QWidget* host = root();
    // The window has to be shown, because a widget in a hidden window does not receive the
    // keyboard focus that the Tab keys depend on.
    host->show();
    auto task = showMcpServerDialog(host, std::nullopt, Pickers{});
    settle();
    auto* name = dialogField<QLineEdit>(host, "mcp-name");
    ASSERT_NE(name, nullptr);
    // The form; the card's own Tab order is the barrier's, in reading order, as the keys below show.
    test::expectAccessible(name->parentWidget());
    // Tab: the name, the kind, the command's fields, then the buttons.
    name->setFocus();
    QStringList stops{name->objectName()};
    // Ten presses are enough to go past the fields and reach the buttons. Each key goes to
    // whichever widget has the focus at that moment, so the list records the real path.
    for (int i = 0; i < 10 && QApplication::focusWidget(); ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        stops << QApplication::focusWidget()->objectName();
    }
    // Gives the first position of a stop, or -1 if Tab never reached it. Hence the check for at
    // least 0 comes before the comparisons, as -1 would pass for coming earlier than anything.
    const auto at = [&](const char* key) { return stops.indexOf(QString::fromLatin1(key)); };
    for (const char* key : {"mcp-kind-stdio", "mcp-command", "mcp-cwd", "mcp-env", "mcp-save"})
        EXPECT_GE(at(key), 0) << key << " " << stops.join(QLatin1Char(' ')).toStdString();
    EXPECT_LT(at("mcp-name"), at("mcp-kind-stdio"));
    EXPECT_LT(at("mcp-kind-stdio"), at("mcp-command"));
    EXPECT_LT(at("mcp-command"), at("mcp-env"));
    EXPECT_LT(at("mcp-env"), at("mcp-save"));
    // Enter in a field of several lines adds a line and keeps the dialog open.
    auto* env = dialogField<QPlainTextEdit>(host, "mcp-env");
    env->setFocus();
    QTest::keyClicks(env, QStringLiteral("A=1"));
    QTest::keyClick(env, Qt::Key_Return);
    QTest::keyClicks(env, QStringLiteral("B=2"));
    EXPECT_EQ(env->toPlainText(), QStringLiteral("A=1\nB=2"));
    // Escape cancels.
    QTest::keyClick(env, Qt::Key_Escape);
    EXPECT_FALSE(runTask(std::move(task)).has_value());
}

TEST_F(McpPageTest, TheDialogSplitsTheCommandLineAsAShellWould) {
    QWidget* host = root();
    // A pair of quotes with nothing between them is still an argument, so the first line gives
    // two. A quote that is never closed runs to the end of the line, and tabs separate words as
    // spaces do.
    const struct {
        const char* typed;
        QStringList args;
    } cases[] = {
        {"node \"\" x", {QString(), QStringLiteral("x")}},
        {"node \"a b", {QStringLiteral("a b")}},
        {"node\ta\tb", {QStringLiteral("a"), QStringLiteral("b")}},
        {"node \"my dir/s.js\" --port 3",
         {QStringLiteral("my dir/s.js"), QStringLiteral("--port"), QStringLiteral("3")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        auto task = showMcpServerDialog(host, std::nullopt, Pickers{});
        settle();
        dialogField<QLineEdit>(host, "mcp-name")->setText(QStringLiteral("n"));
        dialogField<QLineEdit>(host, "mcp-command")->setText(QString::fromUtf8(c.typed));
        QTest::mouseClick(dialogField<QPushButton>(host, "mcp-save"), Qt::LeftButton);
        const std::optional<McpServer> made = runTask(std::move(task));
        ASSERT_TRUE(made.has_value());
        // The first word becomes the command and is not repeated among the arguments.
        EXPECT_EQ(made->command, QStringLiteral("node"));
        EXPECT_EQ(made->args, c.args);
        settle();
    }
}

TEST_F(McpPageTest, ThePickedFolderFillsTheWorkingFolder) {
    QWidget* host = root();
    Pickers pickers;
    QString asked;
    // Stands in for the folder picker and answers without opening one. The title is taken by
    // value, so the coroutine keeps its own copy, and asked outlives the task, which runTask
    // finishes below.
    pickers.directory = [&asked](QString title) -> QCoro::Task<std::optional<QString>> {
        asked = title;
        co_return QStringLiteral("/home/you/Notes");
    };
    auto task = showMcpServerDialog(host, std::nullopt, pickers);
    settle();
    QTest::mouseClick(dialogField<QWidget>(host, "mcp-cwd-pick"), Qt::LeftButton);
    // The answer arrives through a coroutine, so the field may be filled some turns after the
    // click.
    ASSERT_TRUE(test::spinUntil([&] {
        settle();
        return dialogField<QLineEdit>(host, "mcp-cwd")->text() == QStringLiteral("/home/you/Notes");
    }));
    EXPECT_FALSE(asked.isEmpty());
    // Cancelling drops the picked folder too; it had only been filled into the form.
    QTest::mouseClick(dialogField<QPushButton>(host, "mcp-cancel"), Qt::LeftButton);
    EXPECT_FALSE(runTask(std::move(task)).has_value());
}

TEST_F(McpPageTest, CancelledDialogsAndADialogWhosePageWentSaveNothing) {
    McpPage* shown = page(DeviceState{});
    LocalChatController& chat = harness.scope->read(localChatControllerProvider);
    // Kept on its own because the page is deleted further down while the dialog, which lives in
    // the window's overlay, stays open.
    QWidget* window = shown->window();
    for (const char* open : {"mcp-add", "mcp-import"}) {
        SCOPED_TRACE(open);
        QTest::mouseClick(find<QPushButton>(shown, QString::fromLatin1(open)), Qt::LeftButton);
        settle();
        QTest::mouseClick(
            dialogField<QPushButton>(window, std::string(open) == "mcp-add" ? "mcp-cancel" : "mcp-import-cancel"),
            Qt::LeftButton);
        settle();
    }
    // The page goes while its dialog is open: the filled dialog's save reaches nobody.
    QTest::mouseClick(find<QPushButton>(shown, QStringLiteral("mcp-add")), Qt::LeftButton);
    settle();
    dialogField<QLineEdit>(window, "mcp-name")->setText(QStringLiteral("Late"));
    dialogField<QLineEdit>(window, "mcp-command")->setText(QStringLiteral("node x.js"));
    // Both required fields are filled by now, so the save below gets past the dialog's checks and
    // the missing page is the one reason for nothing to be stored.
    delete shown;
    QTest::mouseClick(dialogField<QPushButton>(window, "mcp-save"), Qt::LeftButton);
    // Runs the event loop for 300 ms, so that a save that did get through would have reached the
    // controller's state before it is checked.
    test::spinUntil([] { return false; }, std::chrono::milliseconds(300));
    settle();
    EXPECT_TRUE(chat.state().mcpServers.empty());
}

}  // namespace
}  // namespace vorblen
