// The hub over real server processes: the scripted SDK server and a raw one from tests/peers, and
// a server that dies in its handshake.
#include <QTemporaryDir>
#include <memory>

#include <gtest/gtest.h>

#include "app/host/mcp/mcp_e2e_support.h"
#include "app/host/mcp/mcp_hub.h"
#include "tests/support/in_flight.h"
#include "tests/support/task_failure.h"

namespace vorblen {
namespace {

using test::CountingOpener;
using test::failureText;
using test::nodeProgram;
using test::peerScript;
using test::processGone;
using test::runTask;
using test::spinUntil;

// Leaves the kind at its default, which starts a command, and gives each server a new id so that
// no two share a hub entry.
McpServer hubServer(QStringList arguments) {
    McpServer server;
    server.id = newMcpId();
    server.name = QStringLiteral("peer");
    server.command = nodeProgram();
    server.args = std::move(arguments);
    return server;
}

McpServer sdkPeerServer() {
    return hubServer({peerScript("mcp_peer.mjs"), QStringLiteral("--transport"), QStringLiteral("stdio")});
}

// The opener comes before the hub, which is built from it. The destructor waits for closeAll()
// while both are still alive, so a test that stops at a failed assertion also closes its servers.
struct HubBench {
    std::shared_ptr<CountingOpener> opener = std::make_shared<CountingOpener>();
    McpHub hub{QStringLiteral("7.7"), CountingOpener::over(opener)};
    ~HubBench() { runTask(hub.closeAll()); }
};

TEST(McpHubE2e, TwoConnectsAtOnceStartOneProcess) {
    HubBench bench;
    const McpServer server = sdkPeerServer();
    // Both calls are started before either is waited for, so the second finds the first one's
    // attempt and joins it.
    auto first = test::startInFlight(bench.hub.connect(server));
    auto second = test::startInFlight(bench.hub.connect(server));
    ASSERT_TRUE(spinUntil([&] { return first->done && second->done; }));
    ASSERT_TRUE(first->value && second->value) << failureText(first->error);
    EXPECT_EQ(*first->value, *second->value);
    EXPECT_EQ(bench.opener->calls, 1);
    EXPECT_EQ((*first->value)->serverName(), QStringLiteral("mcp-peer"));
    EXPECT_TRUE(bench.hub.isConnected(server.id));
}

TEST(McpHubE2e, DisconnectDuringTheHandshakeLeavesNoClientAndNoProcess) {
    HubBench bench;
    // The raw server of scripted answers, with none for initialize: the handshake never ends.
    QTemporaryDir dir;
    const QString answers = dir.filePath(QStringLiteral("answers.json"));
    QFile file(answers);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("{}");
    file.close();
    const McpServer server =
        hubServer({peerScript("mcp_bad_peer.mjs"), QStringLiteral("scripted"), QStringLiteral("--answers"), answers});
    auto connecting = test::startInFlight(bench.hub.connect(server));
    // Waits for a guard process to be recorded, so that there is one whose end the last check can
    // follow.
    ASSERT_TRUE(spinUntil([&] { return bench.opener->guards.size() == 1; }));
    runTask(bench.hub.disconnect(server.id));
    ASSERT_TRUE(spinUntil([&] { return connecting->done; }));
    EXPECT_EQ(failureText(connecting->error), "Disconnected");
    EXPECT_FALSE(bench.hub.isConnected(server.id));
    // A process ends on its own time, so its absence is polled for and not expected at once.
    EXPECT_TRUE(spinUntil([&] { return processGone(bench.opener->guards[0]); }));
}

TEST(McpHubE2e, AServerDyingInItsHandshakeNamesItsErrorLinesOnce) {
    HubBench bench;
    // The script waits for its first input, the handshake request, then writes two lines and exits
    // 50 ms later. The failure therefore falls inside the handshake, with the lines already
    // written.
    const McpServer server = hubServer(
        {QStringLiteral("-e"),
         QStringLiteral("process.stdin.once('data', () => { process.stderr.write('fatal: no config\\nat startup\\n'); "
                        "setTimeout(() => process.exit(4), 50); })")});
    const std::string text = failureText(bench.hub.connect(server));
    EXPECT_NE(text.find("fatal: no config\nat startup"), std::string::npos) << text;
    // The first and the last match are at the same place only when the text occurs once.
    EXPECT_EQ(text.find("fatal: no config"), text.rfind("fatal: no config")) << text;
    EXPECT_FALSE(bench.hub.isConnected(server.id));
    EXPECT_TRUE(spinUntil([&] { return processGone(bench.opener->guards.at(0)); }));
}

TEST(McpHubE2e, AServerThatExitsIsReportedOnceAndStartedAnewOnTheNextConnect) {
    HubBench bench;
    std::vector<QString> closed;
    bench.hub.onClosed = [&closed](const QString& id) { closed.push_back(id); };
    const McpServer server = sdkPeerServer();
    // Held to the end of the test, so the second client cannot get the same address and the
    // comparison below means something.
    const auto client = runTask(bench.hub.connect(server));
    EXPECT_FALSE(failureText(client->callTool(QStringLiteral("crash"), Json{{"lines", 1}})).empty());
    // The hub reports the end on a later turn of the main loop, so the failed call alone does not
    // mean that onClosed has run.
    ASSERT_TRUE(spinUntil([&] { return !closed.empty(); }));
    EXPECT_FALSE(bench.hub.isConnected(server.id));

    const auto again = runTask(bench.hub.connect(server));
    EXPECT_NE(again, client);
    EXPECT_EQ(bench.opener->calls, 2);
    EXPECT_TRUE(bench.hub.isConnected(server.id));
    // Shows that the second process answers, and gives a second report time to arrive before the
    // count is checked.
    EXPECT_EQ(runTask(again->callTool(QStringLiteral("echo"), Json{{"text", "back"}})).text, QStringLiteral("back"));
    // Many turns of the loop later, still once.
    EXPECT_EQ(closed, std::vector<QString>{server.id});
}

TEST(McpHubE2e, ToolsChangedIsPassedOnWithTheId) {
    HubBench bench;
    std::vector<QString> changed;
    bench.hub.onToolsChanged = [&changed](const QString& id) { changed.push_back(id); };
    const McpServer server = sdkPeerServer();
    const auto client = runTask(bench.hub.connect(server));
    runTask(client->callTool(QStringLiteral("change-tools"), Json::object()));
    // The end of the call does not show that the notice has been passed on, so the test waits for
    // it.
    ASSERT_TRUE(spinUntil([&] { return !changed.empty(); }));
    EXPECT_EQ(changed, std::vector<QString>{server.id});
}

}  // namespace
}  // namespace vorblen
