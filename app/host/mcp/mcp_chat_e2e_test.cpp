// The MCP servers of the host's chat against real servers (the scripted SDK server, the raw one
// from tests/peers, processes that crash or hang) as the first tool source of the host's own chat:
// its tool loop over a scripted host, its approvals, its key vault and its sealed files.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/bridge/storage.h"
#include "app/chat/host_connection.h"
#include "app/chat/testing/chat_vault.h"
#include "app/core/async/detach.h"
#include "app/core/content_folders.h"
#include "app/host/local_chat_controller.h"
#include "app/host/mcp/mcp_chat.h"
#include "app/host/mcp/mcp_e2e_support.h"
#include "app/store/key_vault.h"
#include "tests/support/file_bytes.h"
#include "tests/support/in_flight.h"
#include "tests/support/keyring_session.h"
#include "tests/support/scripted_chat_tools.h"
#include "tests/support/scripted_host_channel.h"
#include "tests/support/task_failure.h"
#include "tests/support/unhandled_error_capture.h"

namespace vorblen {
namespace {

using test::CountingOpener;
using test::failureText;
using test::fileBytes;
using test::nodeProgram;
using test::peerScript;
using test::processGone;
using test::runTask;
using test::ScriptedChat;
using test::ScriptedHostChannel;
using test::spinUntil;
using namespace std::chrono_literals;

// ---- servers ----

McpServer chatServer(const char* name, QStringList arguments) {
    // The enabled flag is left at its default, which has to be on for the tests that save the
    // server and wait for it to connect; tests that must start nothing clear it themselves. The
    // new id on each call keeps two servers of the same name apart, as the import of two "Renamed"
    // servers needs.
    McpServer server;
    server.id = newMcpId();
    server.name = QString::fromUtf8(name);
    server.command = nodeProgram();
    server.args = std::move(arguments);
    return server;
}

// The SDK's scripted server; its journal, when given, holds every message it received.
McpServer sdkServer(const char* name, const QString& journal = QString()) {
    // The journal arguments are passed just when a path was given. The test of the page's edits
    // counts the "tools/list" entries in that file to tell a second listing on the same connection
    // from the first.
    QStringList arguments{peerScript("mcp_peer.mjs"), QStringLiteral("--transport"), QStringLiteral("stdio")};
    if (!journal.isEmpty()) arguments << QStringLiteral("--journal") << journal;
    return chatServer(name, arguments);
}

// The raw server answering from a script: its tools as listed, the results of tools/call in
// order (the last repeats), and no answer to initialize when `answersHandshake` is false.
McpServer rawServer(const QTemporaryDir& dir, const char* name, Json tools, Json callResults,
                    bool answersHandshake = true) {
    // The answers are keyed by method name, each with an array of replies. The same JSON is used
    // for the listing and, in the naming test, for comparing the schema the model is offered.
    Json answers{{"tools/list", Json::array({Json{{"result", {{"tools", std::move(tools)}}}}})}};
    // With "initialize" left out, the handshake stays open and the server remains in the
    // connecting phase until an edit overtakes it, the handshake limit passes or the source is
    // disposed. Tests use this to act in the middle of a connection run.
    if (answersHandshake) {
        answers["initialize"] = Json::array({Json{
            {"result", {{"protocolVersion", "2025-06-18"}, {"serverInfo", {{"name", "raw"}, {"version", "2"}}}}}}});
    }
    // Each entry is wrapped as a successful protocol reply. A failing tool is therefore a result
    // that carries "isError", not a protocol error, and reaches the source by the same path as a
    // good answer.
    Json calls = Json::array();
    for (Json& result : callResults) calls.push_back(Json{{"result", std::move(result)}});
    if (!calls.empty()) answers["tools/call"] = std::move(calls);
    // The script file is named after the server, so two raw servers in one test need different
    // names; with equal names the later would overwrite the answers of the earlier.
    const QString file = dir.filePath(QString::fromUtf8(name) + QStringLiteral(".json"));
    // The stream is closed by its destructor when this function returns, which puts the whole
    // script on disk before a test can save the server and start the process that reads it.
    QFile out(file);
    EXPECT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(QByteArray::fromStdString(answers.dump()));
    return chatServer(name,
                      {peerScript("mcp_bad_peer.mjs"), QStringLiteral("scripted"), QStringLiteral("--answers"), file});
}

// An empty text with the flag set is a case of its own: the call then fails with the stock text
// "The tool failed", while "it broke" with the flag is passed on as it stands.
Json textResult(const std::string& text, bool isError = false) {
    Json result{{"content", Json::array({Json{{"type", "text"}, {"text", text}}})}};
    if (isError) result["isError"] = true;
    return result;
}

// The order of the tools is kept, so a comparison with the result checks the order in which they
// are offered as well as the names.
std::vector<std::string> toolNames(const std::vector<ChatTool>& tools) {
    std::vector<std::string> out;
    for (const ChatTool& tool : tools) out.push_back(tool.name.toStdString());
    return out;
}

// The reference points into the caller's vector, which must stay alive and unchanged while it is
// used. A missing name throws with that name in the text, so the test fails there and not on a
// later, less telling check.
const ChatTool& toolNamed(const std::vector<ChatTool>& tools, const char* name) {
    for (const ChatTool& tool : tools) {
        if (tool.name == QString::fromUtf8(name)) return tool;
    }
    throw std::runtime_error(std::string("no tool ") + name);
}

// A task without a value, for startInFlight.
QCoro::Task<bool> endedTask(QCoro::Task<> task) {
    // The value merely gives the caller something to hold; a failure of the inner task leaves
    // through the co_await and ends up as the error of the started run.
    co_await std::move(task);
    co_return true;
}

// ---- the model's answers ----

std::string modelCalls(const std::vector<std::pair<std::string, Json>>& calls) {
    Json list = Json::array();
    // Ids follow the position, so the first call is "call_0", which the tests look for as
    // "tool_call_id" in the next request. The arguments are dumped to a string because the chat
    // completions format carries them as JSON text, not as an object.
    for (size_t i = 0; i < calls.size(); ++i) {
        list.push_back(Json{{"id", "call_" + std::to_string(i)},
                            {"type", "function"},
                            {"function", {{"name", calls[i].first}, {"arguments", calls[i].second.dump()}}}});
    }
    return Json{
        {"choices", Json::array({Json{{"message", {{"role", "assistant"}, {"content", ""}, {"tool_calls", list}}}}})}}
        .dump();
}

// A request that uses a tool takes two queued answers: this one, then a plain text answer after
// the tool's result has been sent back. Both have to be in the host's queue before the message is
// sent.
ScriptedChat modelCalling(const std::vector<std::pair<std::string, Json>>& calls) {
    return ScriptedChat{{}, 200, modelCalls(calls), {}, false};
}

// There are no tool calls in this message, which is what ends the tool loop: its text becomes the
// text of the reply.
ScriptedChat modelSaying(const std::string& text) {
    const Json body{{"choices", Json::array({Json{{"message", {{"role", "assistant"}, {"content", text}}}}})}};
    return ScriptedChat{{}, 200, body.dump(), {}, false};
}

// ---- the bench: a chat with its MCP source over a scope the test set up ----

class ChatBench {
public:
    ChatBench(AppScope& scope, QString folder, std::shared_ptr<CountingOpener> opener)
        : m_scope(scope), m_folder(std::move(folder)), m_opener(std::move(opener)) {
        // All overrides are made here, before a controller exists, since build() creates the
        // controller from this scope. The bench keeps the scope by reference, so the scope has to
        // be declared before the bench and outlive it.
        m_scope.overrideWithValue(chatToolKitProvider, std::make_shared<ChatToolKit>(scriptedChatTools(m_tools)));
        m_tools->skillLibrary = std::vector<Skill>{};
        m_scope.overrideWithValue(reconnectWindowProvider, std::make_shared<std::chrono::milliseconds>(0));
        // Each transport the source opens passes through the counter: "calls" tells how many
        // starts there were, running() how many are still alive. The counter belongs to the test,
        // so its numbers go on when a second bench is built on the same one.
        m_scope.overrideWithValue(mcpTransportFactoryProvider,
                                  std::make_shared<McpTransportOpener>(CountingOpener::over(m_opener)));
        host->calls["host.info"] = ChatAnswer{200, R"({"running":true,"context":32768})"};
        m_scope.overrideWithValue(localChatDirectoryProvider, std::make_shared<QString>(m_folder));
        // The lambda holds the scripted channel itself, so a controller made from this scope talks
        // to the channel the test sees as "host": answers can be queued before a request and the
        // request bodies read after it.
        m_scope.overrideWithValue(localChatChannelProvider,
                                  std::make_shared<LocalChatChannelMaker>(
                                      [channel = host](AppScope&) -> std::shared_ptr<HostChannel> { return channel; }));
    }
    // A test that already called stop() loses nothing here, because the second call finds no
    // source and returns at once.
    ~ChatBench() { stop(); }

    // The host chat with the MCP servers as its one tool source, started but not waited for.
    void build(McpClientLimits limits = {}) {
        m_scope.invalidate(localChatToolSourcesProvider);
        // The MCP source stands as the single entry of the list. The limits are captured by value
        // because the lambda runs when the controller makes its sources, and it may not depend on
        // this function's parameter.
        m_scope.overrideWithValue(
            localChatToolSourcesProvider,
            std::make_shared<ChatToolSources>(ChatToolSources{{[limits](AppScope& scope, ChatToolSourceOwner owner) {
                return std::make_shared<McpChat>(scope, std::move(owner), limits);
            }}}));
        chat = std::make_shared<LocalChatController>(m_scope);
        // The source is fetched between construction and build(), so the pointer is at hand before
        // loading begins. The controller creates its sources when it is constructed, not when it
        // is built.
        mcp = chat->toolSource<McpChat>();
        chat->build();
    }
    void start(McpClientLimits limits = {}) {
        build(limits);
        // A failed ASSERT leaves start() alone, not the test that called it; the test body goes on
        // after it.
        ASSERT_NE(mcp, nullptr);
        ASSERT_TRUE(spinUntil([&] { return chat->state().loaded; }));
        // Every edit waits for the stored list; one of a server that is not there changes nothing.
        runTask(mcp->setMcpToolMode(QStringLiteral("none"), QStringLiteral("none"), McpToolMode::ask));
        // Connecting comes last, after both the conversations and the server list have been read,
        // so a test begins with a settled state and no load still under way.
        runTask(chat->connect());
    }
    // Disposes and drops the controller; its servers' processes end, and the closes with them.
    void stop() {
        if (!mcp) return;
        // The flag is taken while the source still exists. It is shared and outlives the source,
        // which is the one way to learn that the closes begun by disposal have ended once the
        // object is gone.
        const std::shared_ptr<const bool> closed = mcp->closedForTesting();
        // Both pointers have to go: this one held on its own would keep the source alive after its
        // controller. The wait below then turns the event loop until the connections are closed.
        mcp.reset();
        chat.reset();
        EXPECT_TRUE(spinUntil([&] { return *closed; }));
    }

    const DeviceState& state() const { return chat->state(); }
    McpStatus status(const QString& id) const {
        // An id without an entry yields a default status, so a wait may ask about a server before
        // its first status is set or after its removal without a check of its own.
        const auto found = state().mcpStatus.find(id);
        return found == state().mcpStatus.end() ? McpStatus{} : found->second;
    }
    bool ready(const QString& id) const { return status(id).phase == McpPhase::ready; }
    // The id must be in the list, as the lookup is dereferenced directly. The reference points
    // into the present state: fetch it again after an edit instead of keeping it.
    const McpServer& server(const QString& id) const { return *state().mcpServer(id); }
    void saveAndWait(const McpServer& server) {
        // Saving returns before the connection is up, hence the wait. It also ends on a failure,
        // so the last check can print the server's own error at once rather than run into the time
        // limit. A disabled server reaches neither phase and does not belong here.
        runTask(mcp->saveMcpServer(server));
        ASSERT_TRUE(spinUntil([&] { return ready(server.id) || status(server.id).phase == McpPhase::failed; }));
        ASSERT_TRUE(ready(server.id)) << status(server.id).detail.toStdString();
    }
    QString conversationWith(const QStringList& servers, ToolApprovalMode mode = ToolApprovalMode::manual) {
        const QString id = runTask(chat->newConversation());
        // The servers are switched on in the given order, starting from a conversation that lists
        // none. It is a toggle: the same id given twice would take the server out again.
        for (const QString& server : servers) runTask(chat->toggleMcp(id, server));
        if (mode != ToolApprovalMode::manual) runTask(chat->setApprovalMode(id, mode));
        return id;
    }
    std::vector<ChatTool> toolsOf(const QString& conversation, std::shared_ptr<ToolGathering> gathering = nullptr) {
        // A test passes its own gathering when it wants to see the names taken or the steps
        // recorded for servers that failed; otherwise a fresh one is enough.
        if (!gathering) gathering = std::make_shared<ToolGathering>();
        gathering->conversationId = conversation;
        // This is more than a read: listed servers that are enabled but not connected are started
        // by it, exactly as a request of the conversation would do.
        return runTask(mcp->extraTools(*state().conversation(conversation), gathering));
    }
    // Waits for the approval card and answers it; the approval as it was shown.
    ToolApproval answer(ApprovalChoice choice) {
        EXPECT_TRUE(spinUntil([&] { return state().approval.has_value(); }));
        // The approval is copied before it is answered, because the card leaves the state with the
        // answer and the tests compare its texts afterwards.
        const ToolApproval shown = *state().approval;
        chat->answerApproval(choice, *state().approvalNumber);
        return shown;
    }
    std::string mcpFile() const { return QDir(m_folder).filePath(kMcpFile).toStdString(); }
    // "mcp.json" as the content key opens it.
    Json storedList(const std::string& key) const {
        // A missing file gives a JSON null, so a comparison with the expected list fails in the
        // ordinary way. The label used for opening has to be the one the list was sealed under,
        // here as in plantList.
        const auto bytes = fileBytes(QString::fromStdString(mcpFile()));
        if (!bytes) return nullptr;
        return Json::parse(openFile({.key = key, .label = "mcp.json", .sealed = *bytes}));
    }
    // The file holds what the state shows.
    void expectStoredAsShown(const std::string& key) const {
        // The dumped texts are compared, so the version, the fields and the order of the servers
        // must all match. A change that reached the state but not the file, or the other way
        // round, shows up here.
        Json servers = Json::array();
        for (const McpServer& server : state().mcpServers) servers.push_back(server.toJson());
        EXPECT_EQ(storedList(key).dump(), (Json{{"version", 1}, {"servers", servers}}).dump());
    }

    std::shared_ptr<ScriptedHostChannel> host = std::make_shared<ScriptedHostChannel>();
    std::shared_ptr<LocalChatController> chat;
    std::shared_ptr<McpChat> mcp;

private:
    AppScope& m_scope;
    QString m_folder;
    std::shared_ptr<CountingOpener> m_opener;
    std::shared_ptr<ToolScript> m_tools = std::make_shared<ToolScript>();
};

// The fixture builds the vault, the scope and a bench, but no controller: that comes with start()
// or build(). A test therefore has time to plant a list, damage it or exchange the vault before
// anything is read.
class McpChatE2e : public ::testing::Test {
protected:
    McpChatE2e() {
        // The bench member already exists at this point, but it has only put overrides into the
        // scope. The vault and the secret store are still in place before a controller can ask for
        // them.
        m_scope.overrideWithValue(keyVaultProvider, m_vault.vault);
        m_scope.overrideWithValue<SecretStore>(secretStoreProvider, m_vault.secrets);
    }
    // The bench goes first by hand. Members are destroyed in reverse order, which would remove the
    // temporary directory before it, while server processes may still be using their scripts or
    // journals there.
    ~McpChatE2e() override { m_bench.reset(); }

    ChatBench& bench() { return *m_bench; }
    ChatBench& start(McpClientLimits limits = {}) {
        m_bench->start(limits);
        return *m_bench;
    }
    std::string key() { return m_vault.contentKey(); }
    QString folder() const { return m_vault.path(QStringLiteral("host-chat")); }
    // Seals the list into "mcp.json" before the chat starts.
    void plantList(const Json& list) {
        test::putFile(QDir(folder()).filePath(kMcpFile),
                      sealFile({.key = key(), .label = "mcp.json", .plain = list.dump()}));
    }

    test::ChatVault m_vault;
    AppScope m_scope;
    std::shared_ptr<CountingOpener> m_opener = std::make_shared<CountingOpener>();
    std::unique_ptr<ChatBench> m_bench = std::make_unique<ChatBench>(m_scope, folder(), m_opener);
    QTemporaryDir m_dir;
};

// ---- the round trip, on the system keyring ----

TEST(McpChatOnTheKeyring, TheModelsCallRunsOnTheServerAndAlwaysHoldsAcrossARestart) {
    test::KeyringSession session;
    test::bindRealChatLibrary();
    const QString support = QString::fromStdString((session.home() / "support").string());
    const QString folder = QString::fromStdString((session.home() / "host-chat").string());
    // It is declared outside the block so that the starts of both runs add up: one in the first, a
    // second when the rebuilt chat makes its request.
    auto opener = std::make_shared<CountingOpener>();
    const McpServer peer = sdkServer("Peer");
    QString conversation;
    std::string key;
    {
        // The block plays one run of the application. At its end the bench is destroyed before the
        // scope, and what the second run needs (folder, conversation, peer and counter) lives
        // outside.
        AppScope scope;
        scope.overrideWithValue(securityDirectoryProvider, std::make_shared<QString>(support));
        ChatBench bench(scope, folder, opener);
        bench.start();
        key = runTask(scope.read(keyVaultProvider).contentKey());
        bench.saveAndWait(peer);
        conversation = bench.conversationWith({peer.id});
        // The model sees a server's tool under the server's name in lower case, two underscores
        // and the tool's name: "Peer" and "echo" give "peer__echo".
        bench.host->chats.push_back(modelCalling({{"peer__echo", Json{{"text", "from the model"}}}}));
        bench.host->chats.push_back(modelSaying("It said so."));
        // The send has to run alongside the test, since it pauses at the approval card. Waiting
        // for it here would block the very answer it is waiting for.
        auto sending = test::startInFlight(endedTask(bench.chat->send(conversation, QStringLiteral("Ask the peer"))));
        const ToolApproval shown = bench.answer(ApprovalChoice::always);
        EXPECT_EQ(shown.source, QStringLiteral("Peer"));
        EXPECT_EQ(shown.title, QStringLiteral("echo"));
        EXPECT_EQ(shown.detail, QStringLiteral("{\n  \"text\": \"from the model\"\n}"));
        // The tool is read-only and so shows no risk, yet it still asks: in manual mode just a
        // tool set to "allow" runs without a card.
        EXPECT_TRUE(shown.readOnly);
        EXPECT_FALSE(shown.risk.has_value());
        EXPECT_FALSE(shown.isCommand);
        ASSERT_TRUE(spinUntil([&] { return sending->done; }));

        // The first request offers the tools and brings back the call; the second carries the
        // tool's result and brings back the closing text.
        ASSERT_EQ(bench.host->chatBodies.size(), 2u);
        const Json first = Json::parse(bench.host->chatBodies[0]);
        Json offered;
        // If the tool is not offered, the variable stays null and the checks below fail on it.
        for (const Json& tool : first["tools"]) {
            if (tool["function"]["name"] == "peer__echo") offered = tool["function"];
        }
        EXPECT_EQ(offered["description"], "[Peer] Echoes the text");
        EXPECT_EQ(offered["parameters"]["properties"]["text"]["type"], "string");
        const Json messages = Json::parse(bench.host->chatBodies[1])["messages"];
        EXPECT_EQ(messages.back(), (Json{{"role", "tool"}, {"content", "from the model"}, {"tool_call_id", "call_0"}}));
        const ChatMessage& reply = bench.state().conversation(conversation)->messages.back();
        EXPECT_EQ(reply.text, QStringLiteral("It said so."));
        ASSERT_EQ(reply.steps.size(), 1u);
        EXPECT_EQ(reply.steps[0].label, QStringLiteral("Peer · echo"));
        EXPECT_EQ(reply.steps[0].detail, QStringLiteral("from the model"));
        EXPECT_TRUE(reply.steps[0].ok);
        // The choice "always" is stored as the mode "allow" of this one tool. The second half of
        // the test depends on it having reached the file and not just the state.
        EXPECT_EQ(bench.storedList(key)["servers"][0]["toolModes"], (Json{{"echo", "allow"}}));
        bench.expectStoredAsShown(key);
    }
    EXPECT_TRUE(spinUntil([&] { return opener->running() == 0; }));

    // Built again on the same keyring: the list comes back, nothing starts until the request.
    AppScope scope;
    scope.overrideWithValue(securityDirectoryProvider, std::make_shared<QString>(support));
    ChatBench bench(scope, folder, opener);
    bench.start();
    // The count is still that of the first run: loading an enabled server from the file opened
    // nothing.
    EXPECT_EQ(opener->calls, 1);
    ASSERT_EQ(bench.state().mcpServers.size(), 1u);
    EXPECT_EQ(bench.server(peer.id).modeOf(QStringLiteral("echo")), McpToolMode::allow);
    int approvals = 0;
    // The card is looked for on each change, not once at the end, because a card that appeared and
    // went during the send would leave no trace in the final state.
    QObject::connect(bench.chat.get(), &NotifierBase::changed, [&] { approvals += bench.state().approval ? 1 : 0; });
    bench.host->chats.push_back(modelCalling({{"peer__echo", Json{{"text", "again"}}}}));
    bench.host->chats.push_back(modelSaying("Again."));
    runTask(bench.chat->send(conversation, QStringLiteral("Once more")));
    EXPECT_EQ(approvals, 0);
    // The request itself started the server again, with no refresh or edit before it.
    EXPECT_EQ(opener->calls, 2);
    ASSERT_EQ(bench.host->chatBodies.size(), 2u);
    EXPECT_EQ(Json::parse(bench.host->chatBodies[1])["messages"].back()["content"], "again");
}

// ---- the servers page's edits ----

TEST_F(McpChatE2e, EditsKeepTheFileAndTheConnectionsInStep) {
    start();
    const QString journal = m_dir.filePath(QStringLiteral("journal.ndjson"));
    McpServer peer = sdkServer("Peer", journal);
    // The value exists to be changed further down, which makes the same server count as a changed
    // connection.
    peer.env.set(QStringLiteral("PEER_MODE"), QStringLiteral("one"));
    bench().saveAndWait(peer);
    bench().expectStoredAsShown(key());
    EXPECT_EQ(bench().status(peer.id).detail, QStringLiteral("mcp-peer 1.0.0"));
    EXPECT_FALSE(bench().server(peer.id).tools.empty());
    ASSERT_EQ(m_opener->guards.size(), 1u);

    // Renamed: the same connection, listed again on it.
    bench().saveAndWait(bench().server(peer.id).copyWith({.name = QStringLiteral("Renamed")}));
    // Being ready does not tell the first listing from the second, so the journal is asked: one
    // "tools/list" from the first save and one from the rename make two.
    EXPECT_TRUE(spinUntil([&] {
        int lists = 0;
        for (const auto& entry : test::journalOf(journal.toStdString()))
            lists += entry.value("method", "") == "tools/list";
        return lists == 2;
    }));
    // A new name is no change of the connection, so no second process was opened.
    EXPECT_EQ(m_opener->calls, 1);
    EXPECT_EQ(bench().server(peer.id).name, QStringLiteral("Renamed"));
    bench().expectStoredAsShown(key());

    runTask(bench().mcp->setMcpToolMode(peer.id, QStringLiteral("slow"), McpToolMode::off));
    runTask(bench().mcp->setMcpToolMode(peer.id, QStringLiteral("echo"), McpToolMode::allow));
    // "hold" goes to allow and back to ask, and then has no entry in the file: ask is the default
    // and is not stored. What remains is "slow" at off and "echo" at allow.
    runTask(bench().mcp->setMcpToolMode(peer.id, QStringLiteral("hold"), McpToolMode::allow));
    runTask(bench().mcp->setMcpToolMode(peer.id, QStringLiteral("hold"), McpToolMode::ask));
    EXPECT_EQ(bench().storedList(key())["servers"][0]["toolModes"], (Json{{"slow", "off"}, {"echo", "allow"}}));

    // Another environment: a new connection, the listed tools and all modes but off dropped.
    const qint64 firstGuard = m_opener->guards[0];
    McpServer changed =
        bench().server(peer.id).copyWith({.env = McpPairs{{QStringLiteral("PEER_MODE"), QStringLiteral("two")}}});
    // A plain save is used here, because the state between the edit and the new listing is what
    // the next two checks look at; waiting for the server to be ready would skip it.
    runTask(bench().mcp->saveMcpServer(changed));
    EXPECT_TRUE(bench().server(peer.id).tools.empty());
    // Of the two stored modes just "slow" at off survives. A tool that was allowed has to be
    // allowed anew on the changed connection, while one that was turned off stays off.
    EXPECT_EQ(bench().server(peer.id).toolModes, (KeyedList<McpToolMode>{{QStringLiteral("slow"), McpToolMode::off}}));
    ASSERT_TRUE(spinUntil([&] { return bench().ready(peer.id); }));
    EXPECT_EQ(m_opener->calls, 2);
    EXPECT_TRUE(spinUntil([&] { return processGone(firstGuard); }));
    EXPECT_FALSE(bench().server(peer.id).tools.empty());
    bench().expectStoredAsShown(key());

    // Disabled: closed, and never started while it stays so.
    runTask(bench().mcp->setMcpEnabled(peer.id, false));
    EXPECT_EQ(bench().status(peer.id).phase, McpPhase::idle);
    EXPECT_TRUE(spinUntil([&] { return m_opener->running() == 0; }));
    EXPECT_EQ(failureText(bench().mcp->refreshMcp(peer.id)), "Server is disabled");
    EXPECT_EQ(bench().storedList(key())["servers"][0]["enabled"], false);
    runTask(bench().mcp->setMcpEnabled(peer.id, true));
    ASSERT_TRUE(spinUntil([&] { return bench().ready(peer.id); }));
    // Three starts so far: the first save, the changed environment and the enabling after the
    // pause. The rename and the refused refresh added none.
    EXPECT_EQ(m_opener->calls, 3);

    // Imported under a taken name: numbered; disabled ones start nothing.
    McpServer first = chatServer("Renamed", {QStringLiteral("a.js")});
    first.enabled = false;
    McpServer second = chatServer("Renamed", {QStringLiteral("b.js")});
    second.enabled = false;
    runTask(bench().mcp->importMcpServers({first, second}));
    ASSERT_EQ(bench().state().mcpServers.size(), 3u);
    // The first import finds "Renamed" taken and becomes "Renamed 2"; the second finds both taken
    // and becomes "Renamed 3". Names given earlier in the same import therefore count as taken
    // too. Ids are kept as they came.
    EXPECT_EQ(bench().state().mcpServers[1].name, QStringLiteral("Renamed 2"));
    EXPECT_EQ(bench().state().mcpServers[2].name, QStringLiteral("Renamed 3"));
    EXPECT_EQ(bench().state().mcpServers[2].id, second.id);
    bench().expectStoredAsShown(key());
    EXPECT_EQ(m_opener->calls, 3);

    runTask(bench().mcp->removeMcpServer(peer.id));
    // Removal erases the status entry; it does not leave one behind in the idle phase.
    EXPECT_FALSE(bench().state().mcpStatus.count(peer.id));
    EXPECT_TRUE(spinUntil([&] { return m_opener->running() == 0; }));
    bench().expectStoredAsShown(key());
    EXPECT_EQ(bench().state().mcpServers.size(), 2u);
}

TEST_F(McpChatE2e, AnImportedEnabledServerIsListed) {
    start();
    // Parsing already assigns the id, and the import keeps it, so the parsed entry can be used to
    // find the server in the state afterwards.
    const auto servers = parseMcpJson(QString::fromStdString(
        Json{{"mcpServers",
              {{"peer",
                {{"command", nodeProgram().toStdString()},
                 {"args", {peerScript("mcp_peer.mjs").toStdString(), "--transport", "stdio"}}}}}}}
            .dump()));
    runTask(bench().mcp->importMcpServers(servers));
    ASSERT_TRUE(spinUntil([&] { return bench().ready(servers[0].id); }));
    EXPECT_FALSE(bench().server(servers[0].id).tools.empty());
    bench().expectStoredAsShown(key());
}

TEST_F(McpChatE2e, AnEditDuringAConnectionRunEndsItAndTouchesNothing) {
    start();
    const McpServer hanging = rawServer(m_dir, "hangs", Json::array(), Json::array(), false);
    // Saved disabled at first, the server starts nothing; the connection run then comes from the
    // enabling alone.
    runTask(bench().mcp->saveMcpServer(hanging.copyWith({.enabled = false})));
    runTask(bench().mcp->setMcpEnabled(hanging.id, true));
    // The quiet refresh of enabling runs: join it.
    auto refreshing = test::startInFlight(bench().mcp->refreshMcp(hanging.id));
    // The edit has to fall into a running connection. Without this wait it could come before the
    // run had begun, and the test would prove nothing about overtaking.
    ASSERT_TRUE(spinUntil([&] { return bench().status(hanging.id).phase == McpPhase::connecting; }));
    // This copy is taken with the server enabled and connecting. After the edit the file may
    // differ from it in the "enabled" field and in nothing else, which shows that the ended run
    // wrote nothing.
    const Json before = bench().storedList(key());

    runTask(bench().mcp->setMcpEnabled(hanging.id, false));
    ASSERT_TRUE(spinUntil([&] { return refreshing->done; }));
    // The joined caller gets the failure of the shared run. The phase is idle and not failed,
    // because a run that was overtaken does not report its own end in the status.
    EXPECT_EQ(failureText(refreshing->error), "Configuration changed");
    EXPECT_EQ(bench().status(hanging.id).phase, McpPhase::idle);
    Json expected = before;
    expected["servers"][0]["enabled"] = false;
    EXPECT_EQ(bench().storedList(key()), expected);
    bench().expectStoredAsShown(key());
    EXPECT_TRUE(spinUntil([&] { return m_opener->running() == 0; }));

    // Removed while connecting: the same.
    runTask(bench().mcp->setMcpEnabled(hanging.id, true));
    ASSERT_TRUE(spinUntil([&] { return bench().status(hanging.id).phase == McpPhase::connecting; }));
    // This call joins the run already under way, so its failure is that of the run the removal
    // overtakes. A call made after the removal would get "No such server" instead.
    auto again = test::startInFlight(bench().mcp->refreshMcp(hanging.id));
    runTask(bench().mcp->removeMcpServer(hanging.id));
    ASSERT_TRUE(spinUntil([&] { return again->done; }));
    EXPECT_EQ(failureText(again->error), "Configuration changed");
    EXPECT_TRUE(bench().state().mcpStatus.empty());
    EXPECT_TRUE(bench().state().mcpServers.empty());
    bench().expectStoredAsShown(key());
    EXPECT_TRUE(spinUntil([&] { return m_opener->running() == 0; }));
}

// ---- what the model is offered ----

TEST_F(McpChatE2e, ToolsAreNamedDescribedAndLabelledForTheModel) {
    start();
    // The description is longer than the 1000 characters the model is given: it is cut there and
    // an ellipsis is added. The server's name in brackets stands in front and is not counted.
    const std::string description(1200, 'd');
    const Json tools =
        Json::array({Json{{"name", "look up"},
                          {"title", "Look it up"},
                          {"description", description},
                          {"inputSchema", {{"type", "object"}, {"properties", {{"q", {{"type", "string"}}}}}}}},
                     Json{{"name", "hidden"}, {"description", "  "}}});
    // The two names differ for the user but are the same for the model: capitals become small, a
    // run of other characters becomes one underscore and a trailing one is dropped, so both give
    // "data_store". The second server's "look up" therefore gets "_2".
    const McpServer one = rawServer(m_dir, "Data Store", tools, Json::array());
    const McpServer two = rawServer(m_dir, "DATA  store!", tools, Json::array());
    McpServer off = rawServer(m_dir, "Off", tools, Json::array());
    off.enabled = false;
    bench().saveAndWait(one);
    bench().saveAndWait(two);
    runTask(bench().mcp->saveMcpServer(off));
    runTask(bench().mcp->setMcpToolMode(two.id, QStringLiteral("hidden"), McpToolMode::off));
    // The count is taken after the servers are up, to show that gathering from connected servers
    // opens nothing new.
    const int started = m_opener->calls;

    const QString conversation = bench().conversationWith({QStringLiteral("0000000000000000"), one.id, off.id, two.id});
    auto gathering = std::make_shared<ToolGathering>();
    // The name stands for a tool offered by someone before this source. It has to remain in the
    // set, to which the source adds its own names.
    gathering->taken.insert(QStringLiteral("fetch_url"));
    const std::vector<ChatTool> offered = bench().toolsOf(conversation, gathering);

    // The second server adds one tool, not two, since its "hidden" was turned off. The mode
    // belongs to the server, so the tool of the same name on the first is still offered.
    EXPECT_EQ(toolNames(offered),
              (std::vector<std::string>{"data_store__look_up", "data_store__hidden", "data_store__look_up_2"}));
    EXPECT_EQ(offered[0].description, QStringLiteral("[Data Store] ") + QString(1000, u'd') + QStringLiteral("…"));
    EXPECT_EQ(offered[0].label, QStringLiteral("Data Store · Look it up"));
    EXPECT_EQ(offered[0].parameters, tools[0]["inputSchema"]);
    // A description of blanks counts as none and leaves the server's name alone, without a
    // trailing space. In the same way a tool without a title is labelled by its name.
    EXPECT_EQ(offered[1].description, QStringLiteral("[Data Store]"));
    EXPECT_EQ(offered[1].label, QStringLiteral("Data Store · hidden"));
    // The line break in the argument becomes a space, so the detail of a step fits on one line.
    EXPECT_EQ(offered[0].detail(Json{{"q", "two\nlines"}}), QStringLiteral("two lines"));
    EXPECT_TRUE(gathering->taken.contains(QStringLiteral("data_store__look_up_2")));
    EXPECT_TRUE(gathering->taken.contains(QStringLiteral("fetch_url")));
    EXPECT_TRUE(gathering->steps.empty());  // an unknown id and a disabled server: no step
    EXPECT_EQ(m_opener->calls, started);
}

// ---- running a tool ----

// The SDK's everything server in a request: its tool's answer is the next request's tool message,
// and a call allowed once leaves the tool asking.
TEST_F(McpChatE2e, TheEverythingServersAnswerReachesTheModel) {
    start();
    const McpServer everything = chatServer("Everything", {test::everythingServer(), QStringLiteral("stdio")});
    bench().saveAndWait(everything);
    // The first word alone is compared; the rest of the detail is the version, which depends on
    // the package installed.
    EXPECT_EQ(bench().status(everything.id).detail.section(u' ', 0, 0), QStringLiteral("mcp-servers/everything"));
    const QString conversation = bench().conversationWith({everything.id});
    // The hyphen of "get-sum" is kept in the name for the model, unlike the blank in "look up",
    // which becomes an underscore.
    bench().host->chats.push_back(modelCalling({{"everything__get-sum", Json{{"a", 2}, {"b", 40}}}}));
    bench().host->chats.push_back(modelSaying("It is 42."));
    auto sending = test::startInFlight(endedTask(bench().chat->send(conversation, QStringLiteral("Add 2 and 40"))));
    const ToolApproval shown = bench().answer(ApprovalChoice::once);
    EXPECT_EQ(shown.source, QStringLiteral("Everything"));
    EXPECT_EQ(shown.detail, QStringLiteral("{\n  \"a\": 2,\n  \"b\": 40\n}"));
    ASSERT_TRUE(spinUntil([&] { return sending->done; }));
    ASSERT_EQ(bench().host->chatBodies.size(), 2u);
    const Json messages = Json::parse(bench().host->chatBodies[1])["messages"];
    EXPECT_EQ(messages.back(),
              (Json{{"role", "tool"}, {"content", "The sum of 2 and 40 is 42."}, {"tool_call_id", "call_0"}}));
    EXPECT_EQ(bench().state().conversation(conversation)->messages.back().text, QStringLiteral("It is 42."));
    // An approval given once is used up by that call: the mode stays at ask, so the next call
    // would show a card again.
    EXPECT_EQ(bench().server(everything.id).modeOf(QStringLiteral("get-sum")), McpToolMode::ask);
    bench().expectStoredAsShown(key());
}

TEST_F(McpChatE2e, CallsAskRunAndAnswerAsTheirHintsSay) {
    start();
    // The hints decide between them. "read" is read-only and "closed" is neither destructive nor
    // open to the world, so both run unasked in automatic mode. "open" does not say that it is
    // closed and asks with that risk; "change" says nothing and counts as changing something.
    const Json tools = Json::array({
        Json{{"name", "open"}, {"destructive", false}},
        Json{{"name", "read"}, {"readOnly", true}},
        Json{{"name", "change"}, {"title", "Change it"}},
        Json{{"name", "closed"}, {"destructive", false}, {"openWorld", false}},
    });
    // The results of the calls that reach the server, in order.
    const Json results = Json::array({textResult("opened"), textResult("read it"), textResult("", true),
                                      Json{{"content", Json::array()}}, textResult("it broke", true)});
    const McpServer raw = rawServer(m_dir, "Raw", tools, results);
    bench().saveAndWait(raw);
    const QString manual = bench().conversationWith({raw.id});
    const QString automatic = bench().conversationWith({raw.id}, ToolApprovalMode::auto_);
    // Both lists must outlive the cases below, which point to them. They come from the same server
    // and differ in the approval mode of the conversation.
    const std::vector<ChatTool> manualTools = bench().toolsOf(manual);
    const std::vector<ChatTool> autoTools = bench().toolsOf(automatic);

    struct Case {
        const char* name;
        const std::vector<ChatTool>* tools;
        const char* tool;
        std::optional<ApprovalChoice> answer;  // none: no approval is shown
        std::optional<ToolRisk> risk;
        std::string outcome;  // the result, or the failure's text
    };
    // The order matters, as the server hands out its results in turn: "opened", "read it", an
    // error without text, an empty content, "it broke". That is five results for six cases,
    // because the declined call never reaches the server and takes none.
    const Case cases[] = {
        {"open world asks with its risk", &manualTools, "raw__open", ApprovalChoice::once, ToolRisk::mcpOpenWorld,
         "opened"},
        {"read-only in automatic mode runs at once", &autoTools, "raw__read", std::nullopt, std::nullopt, "read it"},
        {"an error without text", &autoTools, "raw__closed", std::nullopt, std::nullopt, "The tool failed"},
        {"no hints: asks even in automatic mode", &autoTools, "raw__change", ApprovalChoice::once, ToolRisk::mcpChanges,
         "(no output)"},
        {"declined", &manualTools, "raw__change", ApprovalChoice::deny, ToolRisk::mcpChanges,
         "The user declined this tool call. Do not try it again unless asked."},
        {"an error with text", &autoTools, "raw__closed", std::nullopt, std::nullopt, "it broke"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Started rather than awaited, since a case that asks would otherwise wait for its own
        // answer. A case without an answer must finish although nobody touches a card.
        auto running = test::startInFlight(toolNamed(*c.tools, c.tool).run(Json{{"x", 1}}));
        if (c.answer) {
            const ToolApproval shown = bench().answer(*c.answer);
            EXPECT_EQ(shown.risk, c.risk);
            EXPECT_EQ(shown.source, QStringLiteral("Raw"));
        }
        ASSERT_TRUE(spinUntil([&] { return running->done; }));
        // A result and a failure are both turned into text, so one column of the table can hold
        // either.
        EXPECT_EQ(running->value ? running->value->toStdString() : failureText(running->error), c.outcome);
        EXPECT_FALSE(bench().state().approval.has_value());
    }
}

TEST_F(McpChatE2e, ChecksAfterEveryWaitCatchChangesMadeMeanwhile) {
    start();
    const McpServer peer = sdkServer("Peer");
    bench().saveAndWait(peer);
    const QString conversation = bench().conversationWith({peer.id});
    // The tools are gathered once and used for all the calls below. Each call is judged by the
    // state at that moment, not by what held when the tools were made.
    std::vector<ChatTool> tools = bench().toolsOf(conversation);

    // Taken out of the conversation while the card is up.
    auto removed = test::startInFlight(toolNamed(tools, "peer__echo").run(Json{{"text", "x"}}));
    ASSERT_TRUE(spinUntil([&] { return bench().state().approval.has_value(); }));
    // The card stays up although its server has just left the conversation. The user's consent is
    // then not enough: the check after the wait refuses the call.
    runTask(bench().chat->toggleMcp(conversation, peer.id));
    bench().answer(ApprovalChoice::once);
    ASSERT_TRUE(spinUntil([&] { return removed->done; }));
    EXPECT_EQ(failureText(removed->error), "This MCP server is no longer available for this conversation");
    // The second toggle puts the server back, so that the next step fails for its own reason and
    // not for this one.
    runTask(bench().chat->toggleMcp(conversation, peer.id));

    // Turned off while the card is up.
    auto turnedOff = test::startInFlight(toolNamed(tools, "peer__echo").run(Json{{"text", "x"}}));
    ASSERT_TRUE(spinUntil([&] { return bench().state().approval.has_value(); }));
    runTask(bench().mcp->setMcpToolMode(peer.id, QStringLiteral("echo"), McpToolMode::off));
    bench().answer(ApprovalChoice::once);
    ASSERT_TRUE(spinUntil([&] { return turnedOff->done; }));
    EXPECT_EQ(failureText(turnedOff->error), "This tool has been turned off or changed");
    runTask(bench().mcp->setMcpToolMode(peer.id, QStringLiteral("echo"), McpToolMode::ask));

    // Always: allowed from now on, in the file too.
    auto always = test::startInFlight(toolNamed(tools, "peer__echo").run(Json{{"text", "kept"}}));
    bench().answer(ApprovalChoice::always);
    ASSERT_TRUE(spinUntil([&] { return always->done; }));
    EXPECT_EQ(always->value.value_or(QString()), QStringLiteral("kept"));
    EXPECT_EQ(bench().storedList(key())["servers"][0]["toolModes"], (Json{{"echo", "allow"}}));

    // The server goes; the allowed call that starts it again finds its mode back at ask.
    auto crashing = test::startInFlight(toolNamed(tools, "peer__crash").run(Json{{"lines", 1}}));
    bench().answer(ApprovalChoice::once);
    // Both conditions are needed: the call may end before the source has noticed that the process
    // is gone, and the next call must find no connection to use.
    ASSERT_TRUE(spinUntil([&] { return crashing->done && bench().status(peer.id).phase == McpPhase::idle; }));
    // "echo" is set to allow, so this call shows no card and goes straight to starting the server.
    // That start is the wait during which the mode is changed.
    auto allowed = test::startInFlight(toolNamed(tools, "peer__echo").run(Json{{"text", "late"}}));
    ASSERT_TRUE(spinUntil([&] { return bench().status(peer.id).phase == McpPhase::connecting; }));
    runTask(bench().mcp->setMcpToolMode(peer.id, QStringLiteral("echo"), McpToolMode::ask));
    ASSERT_TRUE(spinUntil([&] { return allowed->done; }));
    // A mode that went back to ask during the connection makes the call fail; it does not bring up
    // a card late.
    EXPECT_EQ(failureText(allowed->error), "This tool now requires confirmation");
    EXPECT_FALSE(bench().state().approval.has_value());
    bench().expectStoredAsShown(key());
}

// ---- servers that cannot connect ----

TEST_F(McpChatE2e, AServerThatFailsToConnectLeavesTheRequestWithoutItsTools) {
    // Long enough for node to start and crash under load, short for the hanging one.
    start({.request = 30s, .initialize = 2s, .toolCall = 30s});
    // Two lines are written to the error output before the exit. The status keeps both, while the
    // step in the reply shows just the first, so one server tells the two apart.
    const McpServer crashes = chatServer(
        "Crashes", {QStringLiteral("-e"),
                    QStringLiteral("process.stderr.write('cannot start: no key\\nsecond\\n'); process.exit(1)")});
    // This one ends by the two-second handshake limit set above, not by anything the server does.
    const McpServer hangs = rawServer(m_dir, "Hangs", Json::array(), Json::array(), false);
    struct Case {
        const char* name;
        McpServer server;
        const char* detail;  // what the failure names
    };
    const Case cases[] = {
        {"crashes at once", crashes, "cannot start: no key\nsecond"},
        {"hangs in the handshake", hangs, "Timed out waiting for initialize"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The counter runs on through both cases, so each measures from its own beginning.
        const int before = m_opener->calls;
        // Saved disabled, the server can be listed in the conversation without being started,
        // which leaves exactly one start to be counted for the enabling.
        McpServer disabled = c.server;
        disabled.enabled = false;
        runTask(bench().mcp->saveMcpServer(disabled));
        const QString conversation = bench().conversationWith({c.server.id});
        runTask(bench().mcp->setMcpEnabled(c.server.id, true));
        ASSERT_TRUE(spinUntil([&] { return bench().status(c.server.id).phase == McpPhase::failed; }));
        EXPECT_EQ(m_opener->calls, before + 1);

        // One answer is enough: without tools the model has nothing to call and the loop ends
        // after the first request.
        bench().host->chats.push_back(modelSaying("Without it."));
        runTask(bench().chat->send(conversation, QStringLiteral("go")));
        const ChatMessage& reply = bench().state().conversation(conversation)->messages.back();
        EXPECT_EQ(reply.text, QStringLiteral("Without it."));
        ASSERT_EQ(reply.steps.size(), 1u);
        // The status is read again after the send, because the request made its own attempt and
        // the step has to match the failure of that one.
        const McpStatus failed = bench().status(c.server.id);
        EXPECT_EQ(failed.phase, McpPhase::failed);
        EXPECT_TRUE(failed.detail.contains(QString::fromUtf8(c.detail))) << failed.detail.toStdString();
        EXPECT_EQ(reply.steps[0].tool, QStringLiteral("mcp_connect"));
        EXPECT_EQ(reply.steps[0].detail, failed.detail.section(QLatin1Char('\n'), 0, 0));
        EXPECT_FALSE(reply.steps[0].detail.contains(QLatin1Char('\n')));
        EXPECT_FALSE(reply.steps[0].ok);
        EXPECT_EQ(reply.steps[0].label, c.server.name);
        // The field is absent altogether when no tools are left; an empty list is not sent.
        EXPECT_FALSE(Json::parse(bench().host->chatBodies.back()).contains("tools"));
        // One start for the enable, one for the request; nothing more after either.
        bench().host->chats.push_back(modelSaying("Still here."));
        // The new conversation lists no server, so its request must not touch the failed one. The
        // count stays at two above the start: the enabling and the first request.
        runTask(bench().chat->send(runTask(bench().chat->newConversation()), QStringLiteral("other")));
        EXPECT_EQ(m_opener->calls, before + 2);
        EXPECT_TRUE(spinUntil([&] { return m_opener->running() == 0; }));
    }
}

// ---- when servers start ----

TEST_F(McpChatE2e, ServersStartOnlyWhenAsked) {
    const McpServer on = sdkServer("On");
    McpServer off = sdkServer("Off");
    off.enabled = false;
    // One server is enabled in the file, which makes the zero below telling: being enabled is no
    // reason to start when the list is read.
    plantList(Json{{"version", 1}, {"servers", {on.toJson(), off.toJson()}}});
    start();
    ASSERT_EQ(bench().state().mcpServers.size(), 2u);
    EXPECT_EQ(m_opener->calls, 0);
    EXPECT_EQ(failureText(bench().mcp->refreshMcp(off.id)), "Server is disabled");
    EXPECT_EQ(failureText(bench().mcp->refreshMcp(QStringLiteral("0123456789abcdef"))), "No such server");

    // A request of a conversation listing both starts the enabled one alone.
    const QString conversation = bench().conversationWith({off.id, on.id});
    auto gathering = std::make_shared<ToolGathering>();
    std::vector<ChatTool> tools = bench().toolsOf(conversation, gathering);
    // The disabled server is passed over in silence: it adds no start and, as checked below, no
    // step that reports a failure.
    EXPECT_EQ(m_opener->calls, 1);
    EXPECT_FALSE(tools.empty());
    EXPECT_TRUE(gathering->steps.empty());

    // It exits: nothing starts it again until a request asks.
    auto crashing = test::startInFlight(toolNamed(tools, "on__crash").run(Json::object()));
    bench().answer(ApprovalChoice::once);
    // The end of the call and the end of the process are separate events, and both have to be over
    // before the starts are counted again.
    ASSERT_TRUE(spinUntil([&] { return crashing->done && m_opener->running() == 0; }));
    EXPECT_EQ(bench().status(on.id).phase, McpPhase::idle);
    bench().host->chats.push_back(modelSaying("no tools"));
    runTask(bench().chat->send(runTask(bench().chat->newConversation()), QStringLiteral("elsewhere")));
    EXPECT_EQ(m_opener->calls, 1);
    // Gathering for the conversation that lists the server is what starts it a second time; the
    // request of the other conversation before it did not.
    bench().toolsOf(conversation);
    EXPECT_EQ(m_opener->calls, 2);
    EXPECT_TRUE(bench().ready(on.id));
}

TEST_F(McpChatE2e, DisposalClosesEveryConnection) {
    start();
    const McpServer one = sdkServer("One");
    const McpServer two = sdkServer("Two");
    const McpServer hangs = rawServer(m_dir, "Hangs", Json::array(), Json::array(), false);
    bench().saveAndWait(one);
    bench().saveAndWait(two);
    // A plain save, because this server never becomes ready. The wait that follows is for its
    // process to have been opened, so disposal meets two finished connections and one still in its
    // handshake.
    runTask(bench().mcp->saveMcpServer(hangs));
    ASSERT_TRUE(spinUntil([&] { return m_opener->guards.size() == 3; }));
    EXPECT_EQ(m_opener->running(), 3);
    // Stopping here and not in the fixture lets the test look at the count afterwards; the
    // fixture's own stop then has nothing left to do.
    bench().stop();
    EXPECT_TRUE(spinUntil([&] { return m_opener->running() == 0; }));
}

// ---- secrets ----

// Every message Qt logs while it lives.
class LogCapture {
public:
    LogCapture() {
        // The target is set before the handler is installed, and the destructor goes the opposite
        // way, so the handler does not run with a pointer to a list that is gone. The pointer is
        // static because Qt takes a plain function; one capture can therefore be alive at a time.
        s_lines = &m_lines;
        m_previous = qInstallMessageHandler(&LogCapture::handle);
    }
    ~LogCapture() {
        qInstallMessageHandler(m_previous);
        s_lines = nullptr;
    }
    QString all() const { return m_lines.join(QLatin1Char('\n')); }

private:
    static void handle(QtMsgType, const QMessageLogContext&, const QString& message) {
        // Messages are collected and not handed on to the previous handler, so they do not appear
        // in the test's output.
        if (s_lines) s_lines->push_back(message);
    }
    static inline QStringList* s_lines = nullptr;
    QStringList m_lines;
    QtMessageHandler m_previous = nullptr;
};

TEST_F(McpChatE2e, EnvironmentAndHeaderValuesAreShownNowhere) {
    // Both captures begin before the chat starts, so what is logged or goes unhandled while it
    // loads is searched too.
    LogCapture log;
    test::UnhandledErrorCapture unhandled;
    start();
    const QString envSecret = QStringLiteral("env-secret-51d0");
    const QString headerSecret = QStringLiteral("Bearer header-secret-9e2c");
    test::HttpMcpPeer http;
    McpServer reached;
    reached.id = newMcpId();
    reached.name = QStringLiteral("Reached");
    reached.kind = McpKind::http;
    reached.url = QString::fromStdString(http.url("/mcp"));
    reached.headers.set(QStringLiteral("Authorization"), headerSecret);
    // The copy carries the header along, so a failed connection has the value in its hands as
    // well. It also carries the id, which must be replaced: saved under the old one, it would
    // overwrite the server that can be reached.
    McpServer refused = reached.copyWith({.url = QStringLiteral("http://127.0.0.1:1/mcp")});
    refused.id = newMcpId();
    refused.name = QStringLiteral("Refused");
    McpServer missing = chatServer("Missing", {});
    missing.command = QStringLiteral("no-such-mcp-server-program");
    missing.env.set(QStringLiteral("API_KEY"), envSecret);
    McpServer crashing = chatServer("Crashing", {QStringLiteral("-e"), QStringLiteral("process.exit(2)")});
    crashing.env.set(QStringLiteral("API_KEY"), envSecret);

    bench().saveAndWait(reached);
    // Three ways to fail are covered: a refused connection, a program that does not exist and a
    // process that exits at once. Each forms its error text differently and could quote the
    // configuration.
    for (const McpServer& server : {refused, missing, crashing}) {
        runTask(bench().mcp->saveMcpServer(server));
        ASSERT_TRUE(spinUntil([&] { return bench().status(server.id).phase == McpPhase::failed; }));
    }
    const QString conversation = bench().conversationWith({reached.id, refused.id, missing.id, crashing.id});
    auto gathering = std::make_shared<ToolGathering>();
    const std::vector<ChatTool> tools = bench().toolsOf(conversation, gathering);
    // One step for each server that failed; the one that was reached adds tools and no step.
    ASSERT_EQ(gathering->steps.size(), 3u);
    auto calling = test::startInFlight(toolNamed(tools, "reached__echo").run(Json{{"text", "hello"}}));
    const ToolApproval shown = bench().answer(ApprovalChoice::once);
    ASSERT_TRUE(spinUntil([&] { return calling->done; }));
    EXPECT_EQ(calling->value.value_or(QString()), QStringLiteral("hello"));
    // The header did reach the server.
    bool sent = false;
    // Without this check the search below would also pass if the header had been dropped on the
    // way.
    for (const auto& entry : http.journal())
        sent = sent || entry["headers"].value("authorization", "") == headerSecret.toStdString();
    EXPECT_TRUE(sent);

    // Everything a user could get to see is gathered in one list: the log, the approval card, the
    // statuses, the steps of the request and the errors nobody handled.
    QStringList shownTexts{log.all(), shown.source, shown.title, shown.detail};
    for (const auto& [id, status] : bench().state().mcpStatus) shownTexts << status.detail;
    for (const ToolStep& step : gathering->steps) shownTexts << step.detail << step.label.value_or(QString());
    for (const auto& error : unhandled.errors()) shownTexts << error.text;
    for (const QString& text : shownTexts) {
        EXPECT_FALSE(text.contains(envSecret)) << text.toStdString();
        // The search leaves out the scheme in front of the value, so a text that shows the value
        // without it is found too.
        EXPECT_FALSE(text.contains(QStringLiteral("header-secret"))) << text.toStdString();
    }
    EXPECT_EQ(bench().status(missing.id).detail, QStringLiteral("Command not found: no-such-mcp-server-program"));
}

// ---- the stored list that does not read back ----

TEST_F(McpChatE2e, ADamagedListIsKeptAsideBeforeAnythingIsWrittenOverIt) {
    const QString path = QDir(folder()).filePath(kMcpFile);
    std::string damaged = sealFile({.key = key(), .label = "mcp.json", .plain = "{}"});
    // A single changed bit is enough to keep the sealed file from opening, although its length and
    // place are those of a good one.
    damaged.back() ^= 1;
    test::putFile(path, damaged);
    start();
    const QStringList aside = QDir(folder()).entryList({QStringLiteral("mcp.json.unreadable-*")}, QDir::Files);
    ASSERT_EQ(aside.size(), 1);
    // The file set aside must hold the damaged bytes unchanged, and the original path must be
    // free: it was moved, not copied.
    EXPECT_EQ(fileBytes(QDir(folder()).filePath(aside[0])).value_or(""), damaged);
    EXPECT_FALSE(QFile::exists(path));
    // The server is disabled so that the save writes the list and starts nothing.
    McpServer server = sdkServer("New");
    server.enabled = false;
    runTask(bench().mcp->saveMcpServer(server));
    bench().expectStoredAsShown(key());
    // The same single name as before shows that the save found no further file to set aside.
    EXPECT_EQ(QDir(folder()).entryList({QStringLiteral("mcp.json.unreadable-*")}, QDir::Files), aside);
}

TEST_F(McpChatE2e, AListReadWithoutTheContentKeyIsNeverWrittenOver) {
    const McpServer stored = sdkServer("Stored");
    plantList(Json{{"version", 1}, {"servers", {stored.toJson()}}});
    // The sealed bytes themselves are kept for comparison, since this test takes away the key that
    // would open them. They are read before the store begins to fail, as sealing the list needs
    // the key.
    const std::string before = fileBytes(QDir(folder()).filePath(kMcpFile)).value_or("");
    // A vault whose secret store cannot be read: no content key.
    m_vault.secrets->failOn(test::MemorySecretStore::Operation::Read);
    // The vault is exchanged before the controller is built, so the list is first read through the
    // one that cannot get the key.
    m_scope.overrideWithValue(keyVaultProvider, m_vault.another());
    // start() cannot be used here: it makes an edit to wait for the list, and edits fail while the
    // list has not been read.
    bench().build();
    ASSERT_TRUE(spinUntil([&] { return bench().state().loaded; }));
    EXPECT_TRUE(bench().state().storageError);

    McpServer added = sdkServer("Added");
    // "no error" is the text for a task that succeeded, so these checks ask for a failure of any
    // kind without fixing its wording.
    EXPECT_NE(failureText(bench().mcp->saveMcpServer(added)), "no error");
    EXPECT_NE(failureText(bench().mcp->importMcpServers({added})), "no error");
    // The refused edits leave the state empty as well, so the page does not show a server that was
    // not stored.
    EXPECT_TRUE(bench().state().mcpServers.empty());
    EXPECT_EQ(fileBytes(QDir(folder()).filePath(kMcpFile)).value_or(""), before);
    EXPECT_EQ(m_opener->calls, 0);
}

}  // namespace
}  // namespace vorblen
