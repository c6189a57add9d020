// The MCP servers page over the host chat's real McpChat, on Xvfb, with real servers: the SDK's
// server-everything over stdio and tests/peers/mcp_peer.mjs over HTTP on 127.0.0.1. Servers are
// added, switched, edited, imported and deleted through the screens; the pictures of the page, the
// server dialog and the import dialog, light and dark.
#include <QAccessible>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/chat/host_connection.h"
#include "app/core/content_folders.h"
#include "app/features/host/mcp_page.h"
#include "app/host/local_chat_controller.h"
#include "app/host/mcp/mcp_chat.h"
#include "app/host/mcp/mcp_e2e_support.h"
#include "app/ui/setting_rows.h"
#include "tests/support/before_application.h"
#include "tests/support/host_screens.h"
#include "tests/support/qt_loop.h"
#include "tests/support/screens.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;
using test::CountingOpener;
using test::processGone;
using test::runTask;
using test::spinUntil;

// Real clicks and key presses go to widgets found by object name, and the results are read back
// from the controller's published state, the card's text, the stored file and the processes behind
// the servers. The fixture overrides its providers before the tests read the controller, so
// McpChat opens its transports through a counting opener. Since starts, saves and redraws finish
// in later turns of the event loop, nearly every step is followed by a wait rather than an
// immediate look. Captured log lines are searched for secrets that the tests typed, and teardown
// waits until the server processes have ended.
const bool kMcpOnXvfb = test::runBeforeApplication(&test::useXvfb);

// Every message Qt logs while a test runs, to look for secrets in.
std::mutex gLogMutex;
// Guarded by gLogMutex, because Qt calls a message handler on whichever thread logs.
std::vector<QString> gLog;
// Null until the first fixture has installed keepLogLine, which is why that function tests it
// before calling.
QtMessageHandler gPreviousHandler = nullptr;

// Keeps a copy of the line and hands it on, so capturing does not silence the normal log output.
void keepLogLine(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    {
        // The lock ends before the previous handler is called. The mutex is not recursive, so a
        // handler that logged something itself while the lock was held would block on it.
        std::lock_guard lock(gLogMutex);
        gLog.push_back(message);
    }
    if (gPreviousHandler) gPreviousHandler(type, context, message);
}

// The opener member has an in-class initializer and therefore exists before the constructor body
// wraps it. The destructor body runs before the members and the base go, so the scope can still be
// used there.
class McpPageScreens : public test::HostScreensTest {
protected:
    // The overrides go in here, before open() or chat() reads the controller, so that the
    // controller is built with them.
    McpPageScreens() {
        AppScope& scope = *harness.scope;
        scope.overrideWithValue(
            localChatToolSourcesProvider,
            std::make_shared<ChatToolSources>(ChatToolSources{{[](AppScope& scope, ChatToolSourceOwner owner) {
                return std::make_shared<McpChat>(scope, std::move(owner));
            }}}));
        scope.overrideWithValue(mcpTransportFactoryProvider,
                                std::make_shared<McpTransportOpener>(CountingOpener::over(opener)));
        scope.overrideWithValue(reconnectWindowProvider, std::make_shared<std::chrono::milliseconds>(0));
        {
            std::lock_guard lock(gLogMutex);
            // Lines left by an earlier test would otherwise be searched again by expectNowhere.
            gLog.clear();
        }
        gPreviousHandler = qInstallMessageHandler(&keepLogLine);
    }
    // The handler goes back first, so lines logged during shutdown are not collected. The
    // controller is disposed of only if a test built it; reading it through chat() without that
    // check would create one just to close it.
    ~McpPageScreens() override {
        qInstallMessageHandler(gPreviousHandler);
        if (harness.scope->isBuilt(localChatControllerProvider)) {
            // The servers' processes end with their clients; the closes finish before the scope goes.
            const std::shared_ptr<McpChat> servers = mcp();
            // Taken before dispose(), while the controller can still hand out its McpChat. The
            // shared flag can then be polled after the controller has let go of its own parts.
            const std::shared_ptr<const bool> closed = servers ? servers->closedForTesting() : nullptr;
            chat().dispose();
            if (closed) {
                EXPECT_TRUE(spinUntil([&] { return *closed; }, 10s));
            }
        }
        // A server process that outlives its client fails the test that started it, after at most
        // 10 seconds.
        EXPECT_TRUE(spinUntil([&] { return opener->running() == 0; }, 10s));
    }

    // Reads the provider on every call instead of keeping a reference, so after invalidate() this,
    // mcp() and state() answer from the new controller.
    LocalChatController& chat() { return harness.scope->read(localChatControllerProvider); }
    std::shared_ptr<McpChat> mcp() { return chat().toolSource<McpChat>(); }
    const DeviceState& state() { return chat().state(); }

    // Loading is awaited before the page is made, so the first drawing already has the stored
    // state. The window must be active too, because keyboard focus goes to widgets of the active
    // window.
    McpPage* open(Brightness brightness = Brightness::light, QSize size = {900, 760}) {
        EXPECT_TRUE(spinUntil([&] { return chat().state().loaded; }));
        auto* page = shownFilling<McpPage>(size, brightness);
        page->window()->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(page->window()));
        settle();
        return page;
    }

    // processEvents() alone may leave deleteLater() requests pending, so they are sent explicitly.
    // Without that, a lookup by name could return a widget that a redraw has already replaced. The
    // second pass handles what the deletions posted.
    static void settle() {
        QApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QApplication::processEvents();
    }

    // Searches from the window rather than from the widget given, because dialogs live in the
    // window's overlay and not below the page. Gives null when nothing has that name.
    template <typename W>
    static W* find(QWidget* in, const QString& key) {
        return in->window()->findChild<W*>(key);
    }
    // Looks the name up again in every round, since a redraw can replace the widget between
    // rounds. For the same reason, use the result before more events are processed.
    template <typename W>
    static W* waitFor(QWidget* in, const QString& key) {
        W* found = nullptr;
        spinUntil(
            [&] {
                settle();
                found = find<W>(in, key);
                return found && found->isVisible();
            },
            10s);
        EXPECT_NE(found, nullptr) << key.toStdString();
        return found;
    }
    // A widget that never appears is recorded as a failure by waitFor and the click is skipped.
    // Settling afterwards lets the menu, dialog or redraw that the click causes come up before the
    // caller goes on.
    static void click(QWidget* in, const QString& key) {
        auto* widget = waitFor<QWidget>(in, key);
        if (widget) QTest::mouseClick(widget, Qt::LeftButton);
        settle();
    }
    // A single-line field is cleared first, so this also replaces the text of a field that an edit
    // dialog has filled in. It then gets real key events, while a field of several lines has its
    // whole text set at once.
    static void type(QWidget* in, const QString& key, const QString& text) {
        QWidget* field = waitFor<QWidget>(in, key);
        if (auto* line = qobject_cast<QLineEdit*>(field)) {
            line->clear();
            QTest::keyClicks(line, text);
            // Read from its start, as a person checks what they typed.
            line->setCursorPosition(0);
        } else if (auto* lines = qobject_cast<QPlainTextEdit*>(field)) {
            lines->setPlainText(text);
        }
    }
    // Settles first, so polling this also lets the page redraw. A card without a status label
    // gives an empty string, which matches none of the expected texts.
    static QString statusOf(QWidget* in, const QString& id) {
        settle();
        auto* label = find<QLabel>(in, QStringLiteral("mcp-status-") + id);
        return label ? label->text() : QString();
    }

    // Fills the server dialog, which is open, and saves; the id of the server that appears.
    QString saveDialog(QWidget* page, const QString& name, const QString& command, const QString& env = {}) {
        // The wait below needs the list to grow, so this helper fits adding a server. An edit
        // keeps the count and would use up the whole 10 seconds.
        const size_t before = state().mcpServers.size();
        type(page, QStringLiteral("mcp-name"), name);
        type(page, QStringLiteral("mcp-command"), command);
        if (!env.isEmpty()) type(page, QStringLiteral("mcp-env"), env);
        click(page, QStringLiteral("mcp-save"));
        EXPECT_TRUE(spinUntil([&] { return state().mcpServers.size() > before; }, 10s));
        // The new server is taken to be the last in the list, because saving appends it. The empty
        // check avoids back() on an empty list after a wait that failed.
        return state().mcpServers.empty() ? QString() : state().mcpServers.back().id;
    }
    QString addStdio(QWidget* page, const QString& name, const QString& command, const QString& env = {}) {
        click(page, QStringLiteral("mcp-add"));
        return saveDialog(page, name, command, env);
    }
    // Joined by joinCommandLine rather than with plain spaces, since the dialog splits the line
    // again and a path containing a space has to stay one argument.
    static QString everythingCommand() { return joinCommandLine({test::nodeProgram(), test::everythingServer()}); }
    // A tool with no stored mode counts as ask, and so does an unknown server. A result of ask
    // therefore does not prove that the server exists.
    McpToolMode modeOf(const QString& id, const QString& tool) {
        const McpServer* server = state().mcpServer(id);
        const McpToolMode* mode = server ? server->toolModes.find(tool) : nullptr;
        return mode ? *mode : McpToolMode::ask;
    }
    // Compares the beginning only, as the server's detail and tool count follow the word. Callers
    // assert the result and print the status, so a timeout shows what the card said instead.
    bool connected(QWidget* page, const QString& id) {
        return spinUntil([&] { return statusOf(page, id).startsWith(QStringLiteral("Connected")); }, 30s);
    }
    // An absent or unreadable file gives nullopt, which stays distinct from a file that is there
    // but empty.
    std::optional<QByteArray> storedBytes() {
        QFile stored(QDir(harness.scope->read(localChatDirectoryProvider)).filePath(kMcpFile));
        if (!stored.open(QIODevice::ReadOnly)) return std::nullopt;
        return stored.readAll();
    }
    // No log line, accessible name or description, and no byte of mcp.json holds the text.
    void expectNowhere(QWidget* page, const QString& secret) {
        {
            // The lock covers just the search through the log. It is released before the widgets
            // are examined, because a message logged by that work would come back through
            // keepLogLine and wait for the same mutex on this thread.
            std::lock_guard lock(gLogMutex);
            for (const QString& line : gLog) EXPECT_FALSE(line.contains(secret)) << line.toStdString();
        }
        QList<QWidget*> widgets = page->window()->findChildren<QWidget*>();
        for (QWidget* widget : widgets) {
            EXPECT_FALSE(widget->accessibleName().contains(secret)) << widget->objectName().toStdString();
            EXPECT_FALSE(widget->accessibleDescription().contains(secret)) << widget->objectName().toStdString();
        }
        const std::optional<QByteArray> stored = storedBytes();
        // Without a stored file there would be nothing to search, and the check on its bytes would
        // mean nothing.
        ASSERT_TRUE(stored.has_value());
        EXPECT_FALSE(stored->contains(secret.toUtf8()));
    }

    void takePictures(Brightness brightness);

    // Shared with the transport factory, so the counts read by a test belong to the very object
    // the chat opens its servers through.
    std::shared_ptr<CountingOpener> opener = std::make_shared<CountingOpener>();
};

TEST(McpPageOnXvfb, RunsOnItsOwnServer) {
    // The constant is set during static initialization, before main() can create the application,
    // since Qt picks its display when the application is constructed.
    ASSERT_TRUE(kMcpOnXvfb);
}

// Follows one server through its whole life on a single page: added with a secret variable,
// connected, one tool switched off, stopped, deleted, and then looked for by a freshly built
// controller.
TEST_F(McpPageScreens, AStdioServerConnectsItsModesAndSwitchStickAndDeleteAsks) {
    McpPage* page = open();
    click(page, QStringLiteral("mcp-add"));
    const QString id =
        saveDialog(page, QStringLiteral("Everything"), everythingCommand(), QStringLiteral("API_KEY=vb-env-secret-77"));
    ASSERT_FALSE(id.isEmpty());
    // The process takes a moment to start: the card says so meanwhile.
    EXPECT_TRUE(spinUntil(
        [&] {
            auto* spinner = find<QWidget>(page, QStringLiteral("mcp-spinner-") + id);
            // Both outcomes are accepted, because a quick start may have passed the connecting
            // phase before the first look.
            return (spinner && spinner->isVisible()) || statusOf(page, id).startsWith(QStringLiteral("Connected"));
        },
        10s));
    ASSERT_TRUE(connected(page, id)) << statusOf(page, id).toStdString();
    const McpServer* shown = state().mcpServer(id);
    ASSERT_NE(shown, nullptr);
    // Two separators mean three parts: the word Connected, the server's own detail and the tool
    // count. The plural ending checked next holds for any count but one.
    EXPECT_EQ(statusOf(page, id).count(QStringLiteral(" · ")), 2) << statusOf(page, id).toStdString();
    EXPECT_TRUE(statusOf(page, id).endsWith(QStringLiteral(" tools")));
    EXPECT_EQ(opener->running(), 1);

    // The tools, and one of them switched off.
    click(page, QStringLiteral("mcp-tools-") + id);
    ASSERT_NE(waitFor<QWidget>(page, QStringLiteral("mcp-tool-") + id + QStringLiteral("-echo")), nullptr);
    EXPECT_TRUE(waitFor<QWidget>(page, QStringLiteral("mcp-mode-echo"))
                    ->accessibleName()
                    .endsWith(QStringLiteral(": Ask each time")));
    click(page, QStringLiteral("mcp-mode-echo"));
    click(page, QStringLiteral("mcp-mode-item-off"));
    // The stored mode is awaited first; the button's accessible name is then checked as a separate
    // matter, to show that the page was redrawn from it.
    ASSERT_TRUE(spinUntil([&] { return modeOf(id, QStringLiteral("echo")) == McpToolMode::off; }));
    EXPECT_TRUE(
        waitFor<QWidget>(page, QStringLiteral("mcp-mode-echo"))->accessibleName().endsWith(QStringLiteral(": Off")));
    // The mode it has, chosen again, stores nothing: the sealed file keeps its bytes.
    const std::optional<QByteArray> stored = storedBytes();
    ASSERT_TRUE(stored.has_value());
    click(page, QStringLiteral("mcp-mode-echo"));
    click(page, QStringLiteral("mcp-mode-item-off"));
    // The condition never holds, so this just runs the event loop for 300 ms. An unwanted write
    // gets time to reach the file before the bytes are compared.
    spinUntil([] { return false; }, 300ms);
    EXPECT_EQ(storedBytes(), stored);

    const QString conversation = runTask(chat().newConversation());
    runTask(chat().toggleMcp(conversation, id));
    auto gathering = std::make_shared<ToolGathering>();
    gathering->conversationId = conversation;
    const std::vector<ChatTool> tools = runTask(mcp()->extraTools(*state().conversation(conversation), gathering));
    // Checked before the loop, which would pass on an empty list without showing anything about
    // echo.
    EXPECT_FALSE(tools.empty());
    // The name is matched by its end, so a prefix in front of the tool's own name makes no
    // difference.
    for (const ChatTool& tool : tools)
        EXPECT_FALSE(tool.name.endsWith(QStringLiteral("echo"))) << tool.name.toStdString();

    // The variable reached the server's process and is kept out of the file, the logs and the screen.
    expectNowhere(page, QStringLiteral("vb-env-secret-77"));

    // Off: the card says so and the process ends.
    const qint64 guard = opener->guards.back();
    auto* toggle = waitFor<AppSwitch>(page, QStringLiteral("mcp-enabled-") + id);
    ASSERT_NE(toggle, nullptr);
    EXPECT_TRUE(toggle->value());
    // Asks the accessibility interface separately from value(), because a switch can hold the
    // right value and still report another to a screen reader. A missing interface counts as not
    // checked, so the check for on also proves that there is one.
    const auto reportedOn = [](QWidget* widget) {
        QAccessibleInterface* face = QAccessible::queryAccessibleInterface(widget);
        return face && face->state().checked;
    };
    EXPECT_TRUE(reportedOn(toggle));
    QTest::mouseClick(toggle, Qt::LeftButton);
    EXPECT_TRUE(spinUntil([&] { return statusOf(page, id) == QStringLiteral("Off"); }));
    EXPECT_TRUE(spinUntil([&] { return processGone(guard); }, 10s));
    // The switch is looked up again, since a redraw of the card may have replaced the one that was
    // clicked.
    EXPECT_FALSE(waitFor<AppSwitch>(page, QStringLiteral("mcp-enabled-") + id)->value());
    EXPECT_FALSE(reportedOn(waitFor<AppSwitch>(page, QStringLiteral("mcp-enabled-") + id)));

    // Delete asks first: cancelled keeps it, confirmed removes it from the stored list.
    click(page, QStringLiteral("mcp-more-") + id);
    click(page, QStringLiteral("mcp-action-delete"));
    click(page, QStringLiteral("mcp-delete-cancel"));
    // Gives a deletion that was started in spite of the cancel time to show up in the state.
    spinUntil([] { return false; }, 200ms);
    EXPECT_NE(state().mcpServer(id), nullptr);
    click(page, QStringLiteral("mcp-more-") + id);
    click(page, QStringLiteral("mcp-action-delete"));
    click(page, QStringLiteral("mcp-delete-confirm"));
    ASSERT_TRUE(spinUntil([&] { return state().mcpServer(id) == nullptr; }));
    // Read back by a controller of its own.
    {
        // The same order as in the destructor: take the flag, dispose, wait. The old connections
        // are closed before a new controller is built over the same folder.
        const std::shared_ptr<const bool> closed = mcp()->closedForTesting();
        chat().dispose();
        ASSERT_TRUE(spinUntil([&] { return *closed; }, 10s));
    }
    // The next chat() call builds a new controller, so the empty list expected below has to come
    // from storage and not from memory.
    harness.scope->invalidate(localChatControllerProvider);
    ASSERT_TRUE(spinUntil([&] { return chat().state().loaded; }));
    EXPECT_TRUE(spinUntil([&] { return state().mcpServers.empty(); }));
}

// Two ways a setting can get lost: a header that never reaches the wire, and a tool mode dropped
// when a server's command is changed.
TEST_F(McpPageScreens, AnHttpServerGetsItsHeaderAndAFailedCommandIsMendedByAnEdit) {
    test::HttpMcpPeer peer;
    McpPage* page = open();
    click(page, QStringLiteral("mcp-add"));
    type(page, QStringLiteral("mcp-name"), QStringLiteral("Peer"));
    // The kind is chosen before the address is typed, because type() waits for a field that is
    // visible.
    click(page, QStringLiteral("mcp-kind-http"));
    type(page, QStringLiteral("mcp-url"), QString::fromStdString(peer.url("/mcp")));
    type(page, QStringLiteral("mcp-headers"), QStringLiteral("Authorization: Bearer vb-header-secret-5"));
    click(page, QStringLiteral("mcp-save"));
    ASSERT_TRUE(spinUntil([&] { return !state().mcpServers.empty(); }));
    const QString http = state().mcpServers.back().id;
    ASSERT_TRUE(connected(page, http)) << statusOf(page, http).toStdString();
    bool sent = false;
    // One request carrying the header is enough. The peer's journal has header names in lower
    // case, hence the spelling of the key.
    for (const auto& request : peer.journal()) {
        const auto& headers = request.at("headers");
        if (headers.contains("authorization") && headers.at("authorization") == "Bearer vb-header-secret-5")
            sent = true;
    }
    EXPECT_TRUE(sent);
    // Comes after the proof that the header was sent, so its absence here cannot mean that it was
    // simply dropped.
    expectNowhere(page, QStringLiteral("vb-header-secret-5"));

    // A command that is not there: the card fails with the reason and offers to try again.
    const QString broken = addStdio(page, QStringLiteral("Broken"), QStringLiteral("vb-no-such-program --flag"));
    ASSERT_TRUE(spinUntil(
        [&] { return state().mcpStatus.count(broken) && state().mcpStatus.at(broken).phase == McpPhase::failed; },
        30s));
    settle();
    auto* reason = find<QLabel>(page, QStringLiteral("mcp-status-") + broken);
    ASSERT_NE(reason, nullptr);
    EXPECT_FALSE(reason->text().isEmpty());
    EXPECT_EQ(reason->palette().color(QPalette::WindowText), appThemeOf(page).error);
    EXPECT_EQ(waitFor<QPushButton>(page, QStringLiteral("mcp-connect-") + broken)->text(), QStringLiteral("Reconnect"));

    // A mode switched off before is kept through the edit to a working command.
    runTask(mcp()->setMcpToolMode(broken, QStringLiteral("echo"), McpToolMode::off));
    click(page, QStringLiteral("mcp-more-") + broken);
    click(page, QStringLiteral("mcp-action-edit"));
    type(page, QStringLiteral("mcp-command"), everythingCommand());
    click(page, QStringLiteral("mcp-save"));
    ASSERT_TRUE(connected(page, broken)) << statusOf(page, broken).toStdString();
    // The mode was set while the failed server had no connection to list its tools. It is stored
    // under the tool's name and the server's id, both of which survive the edit.
    EXPECT_EQ(modeOf(broken, QStringLiteral("echo")), McpToolMode::off);
    EXPECT_FALSE(state().mcpServer(broken)->tools.empty());
}

TEST_F(McpPageScreens, ImportedServersConnectAtOnceUnlessOff) {
    McpPage* page = open();
    // A server already named "Everything": the imported ones take the next numbers.
    runTask(mcp()->saveMcpServer([] {
        McpServer existing;
        existing.id = newMcpId();
        existing.name = QStringLiteral("Everything");
        existing.command = QStringLiteral("vb-not-started");
        // Left off so that it is never started; the two starts counted below then belong to
        // imported servers alone.
        existing.enabled = false;
        return existing;
    }()));
    const std::string node = test::nodeProgram().toStdString();
    const std::string entry = test::everythingServer().toStdString();
    const auto paste = [&](const nlohmann::json& pasted, size_t servers) {
        // The number passed in is the length of the whole list after the import, not how many
        // servers the text adds.
        click(page, QStringLiteral("mcp-import"));
        type(page, QStringLiteral("mcp-json"), QString::fromStdString(pasted.dump(2)));
        click(page, QStringLiteral("mcp-import-save"));
        ASSERT_TRUE(spinUntil([&] { return state().mcpServers.size() == servers; }));
    };
    // One server is there already and two are added, which makes three. The null variable and the
    // disabled flag are followed up further down.
    paste({{"mcpServers",
            {{"Everything",
              {{"command", node}, {"args", {entry}}, {"env", {{"API_KEY", "vb-import-secret"}, {"NONE", nullptr}}}}},
             {"Sleeping", {{"command", node}, {"args", {entry}}, {"disabled", true}}}}}},
          3);
    paste({{"mcpServers", {{"Everything", {{"command", node}, {"args", {entry}}}}}}}, 4);
    QStringList names;
    for (const McpServer& server : state().mcpServers) names << server.name;
    // The first import finds Everything taken and uses Everything 2. The second finds both taken
    // and uses Everything 3. Sleeping comes after Everything 2 in the pasted object, whose keys
    // are sorted.
    EXPECT_EQ(names, (QStringList{QStringLiteral("Everything"), QStringLiteral("Everything 2"),
                                  QStringLiteral("Sleeping"), QStringLiteral("Everything 3")}));
    // The two that are on start at once; the one that is off does not.
    const auto connectedCount = [&] {
        return std::count_if(state().mcpServers.begin(), state().mcpServers.end(), [&](const McpServer& server) {
            return statusOf(page, server.id).startsWith(QStringLiteral("Connected"));
        });
    };
    EXPECT_TRUE(spinUntil([&] { return connectedCount() == 2; }, 30s));
    // Two starts and two running processes together show that no third server was started and that
    // neither of the two has ended.
    EXPECT_EQ(opener->guards.size(), 2u);
    EXPECT_EQ(opener->running(), 2);
    EXPECT_EQ(statusOf(page, state().mcpServers[2].id), QStringLiteral("Off"));
    // Index 1 is Everything 2, the imported server that came with variables, by the order of names
    // checked above.
    const McpServer& withEnv = state().mcpServers[1];
    ASSERT_NE(withEnv.env.find(QStringLiteral("API_KEY")), nullptr);
    // A null in the JSON leaves the variable out altogether instead of setting it to an empty
    // text.
    EXPECT_EQ(withEnv.env.find(QStringLiteral("NONE")), nullptr);
    expectNowhere(page, QStringLiteral("vb-import-secret"));
}

// The empty page; a connected server with its tools open above a failed one; the server dialog of
// each kind with its error; the import dialog with its error.
void McpPageScreens::takePictures(Brightness brightness) {
    const QString tone = brightness == Brightness::dark ? QStringLiteral("-dark") : QStringLiteral("-light");
    // Runs the event loop for 400 ms so that changes still in progress on the screen can finish
    // before a picture is taken.
    const auto still = [] { spinUntil([] { return false; }, 400ms); };
    McpPage* page = open(brightness);
    still();
    test::expectLooksLike(page->window(), QStringLiteral("mcp-page-empty") + tone);

    McpServer everything;
    // Fixed ids instead of generated ones, so the widget names used below can be written out.
    everything.id = QStringLiteral("everything");
    everything.name = QStringLiteral("Everything");
    // Relative to its folder, so the summary line reads the same on every machine.
    everything.command = QStringLiteral("node");
    everything.args = {QStringLiteral("node_modules/@modelcontextprotocol/server-everything/dist/index.js")};
    everything.cwd = QString::fromStdString(test::peers_dir().string());
    McpServer broken;
    broken.id = QStringLiteral("broken");
    broken.name = QStringLiteral("Notes search");
    broken.command = QStringLiteral("vb-no-such-program");
    broken.args = {QStringLiteral("--index"), QStringLiteral("/home/you/Notes")};
    runTask(mcp()->saveMcpServer(broken));
    runTask(mcp()->saveMcpServer(everything));
    ASSERT_TRUE(connected(page, everything.id)) << statusOf(page, everything.id).toStdString();
    // The connect button is absent while a server is connecting, so waiting for it keeps that
    // passing phase out of the picture.
    ASSERT_TRUE(
        spinUntil([&] { return find<QPushButton>(page, QStringLiteral("mcp-connect-broken")) != nullptr; }, 30s));
    click(page, QStringLiteral("mcp-tools-everything"));
    still();
    test::expectLooksLike(page->window(), QStringLiteral("mcp-page-servers") + tone);

    // The dialog refuses what was typed; its picture, then cancelled.
    const auto refused = [&](const char* save, const char* picture, const char* cancel) {
        // The save has to be refused, since a dialog that closed would leave neither an error to
        // picture nor a cancel button to click.
        click(page, QString::fromLatin1(save));
        still();
        test::expectLooksLike(page->window(), QString::fromLatin1(picture) + tone);
        click(page, QString::fromLatin1(cancel));
        still();
    };
    click(page, QStringLiteral("mcp-add"));
    // No name is typed, so the save stops at the missing name and the command is never run.
    type(page, QStringLiteral("mcp-command"),
         QStringLiteral("npx -y @modelcontextprotocol/server-filesystem /home/you/Notes"));
    refused("mcp-save", "mcp-server-dialog-stdio", "mcp-cancel");

    click(page, QStringLiteral("mcp-add"));
    type(page, QStringLiteral("mcp-name"), QStringLiteral("Office wiki"));
    click(page, QStringLiteral("mcp-kind-http"));
    // Plain http to another computer is refused, so no connection is attempted and the error
    // appears under a filled form.
    type(page, QStringLiteral("mcp-url"), QStringLiteral("http://192.168.1.20/mcp"));
    type(page, QStringLiteral("mcp-headers"), QStringLiteral("Authorization: Bearer <token>"));
    refused("mcp-save", "mcp-server-dialog-http", "mcp-cancel");

    click(page, QStringLiteral("mcp-import"));
    // This is YAML and not JSON, so the import cannot read it.
    type(page, QStringLiteral("mcp-json"), QStringLiteral("servers:\n  notes: npx notes-server"));
    refused("mcp-import-save", "mcp-import-error", "mcp-import-cancel");
}

// A test for each tone gives each a fixture of its own; takePictures starts with the empty page
// and needs a list without the other run's servers.
TEST_F(McpPageScreens, PicturesLight) {
    takePictures(Brightness::light);
}

TEST_F(McpPageScreens, PicturesDark) {
    takePictures(Brightness::dark);
}

}  // namespace
}  // namespace vorblen
