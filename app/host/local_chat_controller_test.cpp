// The host's own chat over the real LAN controller, its ledger and gate, and the fake engine
// answering round by round: the chain of tool sources, the local channel's slot, the host chat's
// own folder, failures and disposal. The chat tools are scripted here; the real ones run in
// local_chat_tools_test.cpp.
#include "app/host/local_chat_controller.h"

#include <QDir>
#include <QFile>
#include <QStringList>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/chat/chat_store.h"
#include "app/chat/tools/tool_kit.h"
#include "app/chat/tools/web_fetch.h"
#include "app/core/async/completer.h"
#include "app/core/content_folders.h"
#include "app/core/errors.h"
#include "tests/support/child_process.h"
#include "tests/support/file_bytes.h"
#include "tests/support/http_peer.h"
#include "tests/support/lan_test_fixture.h"
#include "tests/support/scripted_chat_tools.h"
#include "tests/support/unhandled_error_capture.h"
#include "tests/support/zip_writer.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;
using test::runTask;
using test::spinUntil;
using Json = nlohmann::ordered_json;

// ---- the fake engine's rounds ----

Json streamedRound(const std::vector<Json>& events) {
    // Each event travels as base64 text, so the SSE bytes pass through the fake's JSON settings
    // unchanged. The closing [DONE] frame is added here and callers must not pass one: one event
    // gives two chunks.
    Json chunks = Json::array();
    for (const Json& event : events) chunks.push_back(test::sseEvent(event).toBase64().toStdString());
    chunks.push_back(QByteArray("data: [DONE]\n\n").toBase64().toStdString());
    return {{"status", 200}, {"contentType", "text/event-stream"}, {"chunks", chunks}, {"delayMs", 2}};
}

// The callers put a round's whole content and its finish reason into this single event, so a
// scripted round is one delta followed by [DONE].
Json deltaEvent(Json fields, const char* finish) {
    return {{"choices", Json::array({{{"index", 0}, {"delta", std::move(fields)}, {"finish_reason", finish}}})}};
}

// The model calls these tools with their arguments; the calls' ids begin with the prefix.
Json callingRound(const std::vector<std::pair<std::string, Json>>& tools, const std::string& prefix = "call_") {
    // The ids count from 0 within a round: prefix "b" with two tools gives b0 and b1. A script
    // with several calling rounds needs a different prefix for each, or their results could not be
    // told apart by id. The arguments are dumped to text because the chat format carries them as a
    // JSON string, not as an object.
    Json calls = Json::array();
    for (size_t i = 0; i < tools.size(); ++i) {
        calls.push_back({{"index", i},
                         {"id", prefix + std::to_string(i)},
                         {"type", "function"},
                         {"function", {{"name", tools[i].first}, {"arguments", tools[i].second.dump()}}}});
    }
    return streamedRound({deltaEvent({{"role", "assistant"}, {"tool_calls", calls}}, "tool_calls")});
}

// The same tools, each with {}.
Json callingRound(const std::vector<std::string>& tools) {
    // Goes through the overload above with its default prefix, so three tools get call_0, call_1
    // and call_2.
    std::vector<std::pair<std::string, Json>> calls;
    for (const std::string& tool : tools) calls.emplace_back(tool, Json::object());
    return callingRound(calls);
}

// Text with the finish reason "stop" and no tool calls, which ends the chain of rounds for a
// request.
Json sayingRound(const std::string& text) {
    return streamedRound({deltaEvent({{"role", "assistant"}, {"content", text}}, "stop")});
}

// The names keep the order of the request, which the chain test relies on. A body without "tools"
// gives an empty list instead of throwing.
std::vector<std::string> namesOf(const Json& body) {
    std::vector<std::string> names;
    for (const Json& tool : body.value("tools", Json::array())) names.push_back(tool["function"]["name"]);
    return names;
}

// ---- a tool source that shows what it saw ----

struct SourceLog {
    // The sources of one test share this list, so the order of its lines shows the order of calls
    // across sources and not just within one.
    std::vector<std::string> lines;
    // A tool named "slow" waits for this before it answers.
    Completer<QString> slow;
    // Counts the runs of "slow" that have begun. A test waits for 1 here to know that a tool is
    // really in flight before it goes on.
    int slowStarted = 0;
};

// The text is taken by value: a coroutine keeps its parameters in its own frame, so the answer
// does not depend on the tool that started it.
QCoro::Task<QString> answerNow(QString text) {
    co_return text;
}

// Holding the log by shared pointer keeps the completer alive while this is suspended, even if the
// source is gone by then. The count rises before the wait, so it signals a started run, not a
// finished one.
QCoro::Task<QString> answerLater(std::shared_ptr<SourceLog> log) {
    ++log->slowStarted;
    auto waiting = log->slow.future();
    co_return co_await std::move(waiting);
}

// Offers fixed tools and writes a line for each hook the controller calls on it. It makes no
// choice of its own about name clashes, which leaves the controller's handling of them visible in
// the request.
class RecordingSource final : public ChatToolSource {
public:
    RecordingSource(std::string name, QStringList offers, std::shared_ptr<SourceLog> log, ChatToolSourceOwner owner)
        : m_name(std::move(name)), m_offers(std::move(offers)), m_log(std::move(log)), m_owner(std::move(owner)) {}

    QCoro::Task<> afterReady() override {
        m_log->lines.push_back(m_name + " ready");
        co_return;
    }
    QCoro::Task<std::vector<ChatTool>> extraTools(Conversation, std::shared_ptr<ToolGathering> gathering) override {
        // Sorted so that the logged line does not depend on the order in which the container
        // yields its names.
        QStringList taken(gathering->taken.begin(), gathering->taken.end());
        taken.sort();
        // Logged before the loop below adds this source's own names, so the line shows just what
        // was taken by the chat and by earlier sources.
        m_log->lines.push_back(m_name + " saw " + taken.join(QLatin1Char(',')).toStdString());
        std::vector<ChatTool> tools;
        // A name is offered even when it is already taken. In the chain test both sources offer
        // "alpha", and the request still holds it once, from the first.
        for (const QString& name : m_offers) {
            ChatTool tool;
            tool.name = name;
            tool.description = QStringLiteral("A tool of the test.");
            tool.parameters = Json{{"type", "object"}, {"properties", Json::object()}};
            // The tool captures the log and not the source itself, so running it needs no living
            // RecordingSource.
            const auto log = m_log;
            // The answer carries the source's name, so "first ran alpha" and "second ran alpha"
            // tell apart two tools that share a name.
            const QString answer = QString::fromStdString(m_name) + QStringLiteral(" ran ") + name;
            if (name == QLatin1String("slow")) {
                tool.run = [log](Json) { return answerLater(log); };
            } else {
                tool.run = [answer](Json) { return answerNow(answer); };
            }
            // The gathering is shared along the chain: without this the next source would not see
            // the name. After the first source adds alpha and list_files, the second sees
            // "alpha,list_files", with the repeated name listed once.
            gathering->taken.insert(name);
            tools.push_back(std::move(tool));
        }
        co_return tools;
    }
    // Asks the owner at the moment of disposal, which records whether the controller still counted
    // as alive while it let its sources go.
    void dispose() override { m_log->lines.push_back(m_name + " disposed" + (m_owner.alive() ? " while alive" : "")); }

private:
    std::string m_name;
    QStringList m_offers;
    std::shared_ptr<SourceLog> m_log;
    ChatToolSourceOwner m_owner;
};

// The maker keeps copies of its arguments, so it can be called again for a rebuilt controller;
// each call makes a new source that writes to the same log.
ChatToolSourceMaker recording(std::string name, QStringList offers, std::shared_ptr<SourceLog> log) {
    return [name, offers, log](AppScope&, ChatToolSourceOwner owner) {
        return std::make_shared<RecordingSource>(name, offers, log, std::move(owner));
    };
}

// Every message Qt logs while it lives.
class HostChatLogs {
public:
    // Qt takes a plain function as its handler, so the object is reached through a static pointer.
    // That pointer is set before the handler is installed, and it allows one living instance at a
    // time.
    HostChatLogs() {
        s_lines = &m_lines;
        m_previous = qInstallMessageHandler(&HostChatLogs::handle);
    }
    // The reverse order of the constructor: the old handler is back before the pointer is cleared,
    // and the list itself goes last.
    ~HostChatLogs() {
        qInstallMessageHandler(m_previous);
        s_lines = nullptr;
    }
    // Joined with line breaks, so a searched text without one cannot match across the end of one
    // message and the start of the next.
    bool mention(const char* text) const { return m_lines.join(QLatin1Char('\n')).contains(QString::fromUtf8(text)); }

private:
    // Messages of every type are kept, and none is passed on to the previous handler.
    static void handle(QtMsgType, const QMessageLogContext&, const QString& message) {
        if (s_lines) s_lines->push_back(message);
    }
    static inline QStringList* s_lines = nullptr;
    QStringList m_lines;
    QtMessageHandler m_previous = nullptr;
};

// ---- the bench ----

class LocalChatTest : public test::LanTest {
protected:
    // The overrides are placed before a test body can read the controller, which would otherwise
    // be built on the default folders and tools. The two folders differ so that a test can tell
    // where a conversation was written.
    LocalChatTest() {
        AppScope& scope = *harness.scope;
        scope.overrideWithValue(localChatDirectoryProvider, std::make_shared<QString>(chatFolder()));
        scope.overrideWithValue(deviceDirectoryProvider, std::make_shared<QString>(deviceFolder()));
        m_tools->skillLibrary = std::vector<Skill>{};
        m_tools->folderExcerpts = std::vector<TextExcerpt>{};
        // The kit is made from the shared script, so a test can still change m_tools after this
        // point. Only the folder tools are replaced: list_files here reads the real folder, and
        // its answer is the names of the files in it.
        scope.overrideWith(chatToolKitProvider, [tools = m_tools](AppScope&) {
            ChatToolKit kit = scriptedChatTools(tools);
            kit.folderTools = [](QStringList folders) { return std::vector<ChatTool>{listFilesTool(folders)}; };
            return std::make_shared<ChatToolKit>(std::move(kit));
        });
        session = engine.session;
    }
    ~LocalChatTest() override {
        // Checked first because chat() would build a controller just to dispose of it. This runs
        // before the engine, the logs and the base fixture are torn down. A test may have disposed
        // the controller already, so dispose() has to bear a second call.
        if (harness.scope->isBuilt(localChatControllerProvider)) chat().dispose();
    }

    QString chatFolder() const { return harness.dir.filePath(QStringLiteral("host-chat")); }
    QString deviceFolder() const { return harness.dir.filePath(QStringLiteral("device")); }

    // Has to be called before the first chat() or started(), since the controller takes its
    // sources when it is built. The order of the makers is the order of the chain.
    void sources(std::vector<ChatToolSourceMaker> makers) {
        harness.scope->overrideWithValue(localChatToolSourcesProvider,
                                         std::make_shared<ChatToolSources>(ChatToolSources{std::move(makers)}));
    }
    // The list is indexed by the number of tool results in the request, not by the count of
    // requests. Past its end the last round answers: with two rounds, a request that carries three
    // results gets the second.
    void rounds(Json list) { engine.fake.setFaults({{"chatScripts", std::move(list)}}); }

    LocalChatController& chat() { return harness.scope->read(localChatControllerProvider); }
    // Starts the LAN with default settings unless the test has already started it with its own,
    // and returns once the controller has loaded its stored conversations. Called again after an
    // invalidation, it gives the rebuilt controller on the same LAN.
    LocalChatController& started() {
        if (!harness.scope->isBuilt(lanControllerProvider)) startLan();
        LocalChatController& controller = chat();
        EXPECT_TRUE(spinUntil([&] { return controller.state().loaded; }));
        return controller;
    }
    // The chat bodies the engine received, in order.
    std::vector<Json> chats() const {
        std::vector<Json> bodies;
        for (const auto& request : engine.fake.events("request")) {
            // Other requests to the engine are skipped, so the size of the result is the number of
            // chat rounds. Dumping and parsing again turns the body into this file's Json, which
            // keeps the keys in their order.
            if (request["path"] == "/v1/chat/completions") bodies.push_back(Json::parse(request["body"].dump()));
        }
        return bodies;
    }
    // The file is closed, and so flushed, when the QFile leaves scope. Its name matters:
    // "plan.txt" is what list_files is expected to answer.
    QString folderWithNote() {
        const QString folder = harness.dir.filePath(QStringLiteral("notes"));
        EXPECT_TRUE(QDir().mkpath(folder));
        QFile note(QDir(folder).filePath(QStringLiteral("plan.txt")));
        EXPECT_TRUE(note.open(QIODevice::WriteOnly));
        note.write("Buy milk.");
        return folder;
    }

    // Declared before the engine and the script, so it is listening while they are made and is
    // destroyed after them.
    HostChatLogs logs;
    test::ScriptedEngine engine;
    std::shared_ptr<ToolScript> m_tools = std::make_shared<ToolScript>();
};

// The chat's folder tool takes list_files first, then the first source adds alpha, then the second
// adds beta; the two repeated offers fall out. That leaves list_files, alpha, beta.
TEST_F(LocalChatTest, TheSourcesAddTheirToolsInChainOrderAfterTheChatsOwnAndSeeTheNamesTakenBefore) {
    auto log = std::make_shared<SourceLog>();
    // The first source's "list_files" is the folder tool's name already: it is left out.
    sources({recording("first", {QStringLiteral("alpha"), QStringLiteral("list_files")}, log),
             recording("second", {QStringLiteral("alpha"), QStringLiteral("beta")}, log)});
    // The model calls the tools in another order than they are offered, so the results below show
    // that they follow the calls and not the tool list.
    rounds(Json::array({callingRound({"beta", "list_files", "alpha"}), sayingRound("Done.")}));
    // The host shares a library, which a paired device's chat would offer: the host's own does not.
    HostSettings settings;
    settings.libraryFolder = harness.dir.path();
    startLan(settings);
    // Set after the LAN has started but before the controller is first read.
    m_tools->libraryInfo = LibraryInfo{true, QStringLiteral("Shelf")};
    ChatTool shelf;
    shelf.name = QStringLiteral("library_list");
    m_tools->libraryTools = {shelf};
    LocalChatController& controller = started();
    // Establishes that the host does report a library. Without this, finding no library tool in
    // the request would prove nothing.
    runTask(controller.refreshInfo());
    ASSERT_TRUE(controller.state().info.has_value());
    EXPECT_TRUE(controller.state().info->library);
    // The sources may be told that they are ready after the chat has loaded. Waiting for both
    // lines fixes their place ahead of the "saw" lines.
    EXPECT_TRUE(spinUntil([&] { return log->lines.size() >= 2; }));
    // With no conversation named, adding a folder creates one and returns its id.
    const QString id = runTask(controller.addFolder(std::nullopt, folderWithNote()));
    runTask(controller.send(id, QStringLiteral("Look around.")));

    // One gathering per request, not per round.
    EXPECT_EQ(log->lines, (std::vector<std::string>{"first ready", "second ready", "first saw list_files",
                                                    "second saw alpha,list_files"}));
    const std::vector<Json> bodies = chats();
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(namesOf(bodies[0]), (std::vector<std::string>{"list_files", "alpha", "beta"}));
    EXPECT_EQ(m_tools->librariesMade, 0);
    // The host's own chat takes engine slot 0.
    EXPECT_EQ(bodies[0].value("id_slot", -1), 0);
    // Each tool ran as its owner made it, in the model's order.
    const Json& sent = bodies[1]["messages"];
    // Guards the subtractions below, which would wrap around on a shorter list. The last four
    // messages are the assistant's three calls and then one result for each.
    ASSERT_GE(sent.size(), 4u);
    EXPECT_EQ(sent[sent.size() - 4]["tool_calls"].size(), 3u);
    EXPECT_EQ(sent[sent.size() - 3].value("content", ""), "second ran beta");
    // The folder's real listing and not "first ran list_files": the earlier owner of the name kept
    // it.
    EXPECT_EQ(sent[sent.size() - 2].value("content", ""), "plan.txt");
    EXPECT_EQ(sent[sent.size() - 1].value("content", ""), "first ran alpha");

    const Conversation* saved = controller.state().conversation(id);
    ASSERT_NE(saved, nullptr);
    // The question and one reply. The tool rounds are not messages of their own in the saved
    // conversation; they are kept as steps of the reply.
    ASSERT_EQ(saved->messages.size(), 2u);
    EXPECT_EQ(saved->messages[1].text, QStringLiteral("Done."));
    ASSERT_EQ(saved->messages[1].steps.size(), 3u);
    for (const ToolStep& step : saved->messages[1].steps) EXPECT_TRUE(step.ok) << step.tool.toStdString();

    controller.dispose();
    EXPECT_EQ(std::vector<std::string>(log->lines.end() - 2, log->lines.end()),
              (std::vector<std::string>{"first disposed while alive", "second disposed while alive"}));
}

TEST_F(LocalChatTest, TheConversationIsSealedInTheHostChatsFolderAndReadsBackAfterARebuild) {
    rounds(Json::array({sayingRound("Hello from the host.")}));
    LocalChatController& controller = started();
    const QString id = runTask(controller.newConversation());
    runTask(controller.send(id, QStringLiteral("Hi there")));
    ASSERT_EQ(controller.state().conversation(id)->messages.size(), 2u);

    // The file name is derived from the conversation's id, so the test can look at the raw bytes
    // without going through the store.
    const QString file = QDir(chatFolder()).filePath(ChatStore::conversationName(id));
    const auto bytes = test::fileBytes(file);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(bytes->find("Hello from the host."), std::string::npos) << "the file is sealed";
    EXPECT_EQ(bytes->find("Hi there"), std::string::npos);
    // The device's own chat folder must stay untouched, both by a conversations folder and by a
    // file of this id.
    EXPECT_FALSE(QDir(deviceFolder()).exists(QStringLiteral("conversations")));
    EXPECT_FALSE(QFile::exists(QDir(deviceFolder()).filePath(ChatStore::conversationName(id))));

    controller.dispose();
    // Without the invalidation started() would return the disposed controller. The new one has
    // nothing in memory, so what it shows was read from the sealed file.
    harness.scope->invalidate(localChatControllerProvider);
    LocalChatController& again = started();
    const Conversation* read = again.state().conversation(id);
    ASSERT_NE(read, nullptr);
    ASSERT_EQ(read->messages.size(), 2u);
    EXPECT_EQ(read->messages[1].text, QStringLiteral("Hello from the host."));
}

TEST_F(LocalChatTest, AHandlingThatThrowsFailsTheReplyAndEndsTheSending) {
    // The body has no co_await or co_return, so this is an ordinary function that throws at the
    // call itself, before any task exists. The handling has to catch that as well as an error that
    // comes out of an awaited task.
    settledHook = []() -> QCoro::Task<> { throw StateError(QStringLiteral("the engine went away")); };
    LocalChatController& controller = started();
    const QString id = runTask(controller.newConversation());
    // The send ends normally although the handling threw: the failure is reported through the
    // state, not to the caller.
    runTask(controller.send(id, QStringLiteral("Anyone there?")));

    EXPECT_FALSE(controller.state().sending.contains(id));
    EXPECT_FALSE(controller.state().live.contains(id));
    // Asserted because at() on the next line would throw for a missing id.
    ASSERT_TRUE(controller.state().failed.contains(id));
    EXPECT_EQ(controller.state().failed.at(id), LinkProblem::failed);
    // The question stays for a retry; nothing was answered.
    ASSERT_EQ(controller.state().conversation(id)->messages.size(), 1u);
    // No chat request reached the engine, so the failure came before the model was asked.
    EXPECT_TRUE(chats().empty());
    EXPECT_FALSE(logs.mention("Anyone there?"));

    settledHook = nullptr;
    rounds(Json::array({sayingRound("Back again.")}));
    // The retry answers the stored question instead of adding it again, so the conversation ends
    // with two messages and not three.
    runTask(controller.retry(id));
    EXPECT_FALSE(controller.state().failed.contains(id));
    ASSERT_EQ(controller.state().conversation(id)->messages.size(), 2u);
    EXPECT_EQ(controller.state().conversation(id)->messages[1].text, QStringLiteral("Back again."));
}

TEST_F(LocalChatTest, AControllerDisposedWhileAToolRunsEndsTheRequestAndWritesNothingMore) {
    test::UnhandledErrorCapture unhandled;
    auto log = std::make_shared<SourceLog>();
    sources({recording("waiting", {QStringLiteral("slow")}, log)});
    rounds(Json::array({callingRound({"slow"}), sayingRound("Never asked for.")}));
    LocalChatController& controller = started();
    const QString id = runTask(controller.newConversation());
    // Kept as a running task and not waited for here: it cannot end before the tool answers, and
    // the tool answers only further down.
    auto sending = controller.send(id, QStringLiteral("Take your time."));
    ASSERT_TRUE(spinUntil([&] { return log->slowStarted == 1; }));
    const QString file = QDir(chatFolder()).filePath(ChatStore::conversationName(id));
    // Taken while the tool runs, when the question is already on disk. This is the content that
    // must not change after the disposal.
    const auto before = test::fileBytes(file);
    ASSERT_TRUE(before.has_value());

    // The order is the point of the test: the tool's answer arrives when the controller is already
    // disposed, and the task must still run to its end.
    controller.dispose();
    log->slow.complete(QStringLiteral("finally"));
    runTask(std::move(sending));
    // Leaves the event loop some time, so that a late request or write would show up before the
    // checks.
    test::spinFor(50ms);
    EXPECT_EQ(chats().size(), 1u) << "no round after the disposal";
    // Compares optionals, so a deleted file fails here as well as a changed one.
    EXPECT_EQ(test::fileBytes(file), before);
    EXPECT_TRUE(unhandled.errors().empty());
}

TEST_F(LocalChatTest, TheHostsOwnChatIsNoUnlockKeyOfItsHostAndKeepsNoSecretForIt) {
    LocalChatController& controller = started();
    // Counted after the start, so secrets written while the LAN and the chat came up do not
    // disturb the comparison. Both numbers are needed: overwriting an entry raises the writes but
    // not the size.
    const int writes = harness.secrets->writeCount();
    const size_t entries = harness.secrets->size();
    EXPECT_EQ(runTask(controller.hostKeyStatus()), HostKeyStatus{});
    EXPECT_FALSE(runTask(controller.enrollAsHostKey()));
    EXPECT_FALSE(runTask(controller.grantHostUnlock()));
    EXPECT_EQ(harness.secrets->writeCount(), writes);
    EXPECT_EQ(harness.secrets->size(), entries);
    EXPECT_EQ(controller.state().link, DeviceController::localLink());
    EXPECT_FALSE(QFile::exists(QDir(chatFolder()).filePath(kPairingFile)));
}

// ---- the real tools ----

// The same chat on the program's own tool kit; the skill library is one skill the test installs
// itself, read by the real skill tools.
class LocalChatRealTools : public LocalChatTest {
protected:
    // The base constructor has already installed the scripted kit; this override replaces it and
    // must also come before the first read.
    LocalChatRealTools() {
        const QString skillFolder = harness.dir.filePath(QStringLiteral("skills/packing"));
        EXPECT_TRUE(QDir().mkpath(skillFolder));
        writeFile(QDir(skillFolder).filePath(QStringLiteral("SKILL.md")),
                  "---\nname: packing\ndescription: Pack for a trip.\n---\nFold, then roll.\n");
        writeFile(QDir(skillFolder).filePath(QStringLiteral("list.md")), "Socks and a towel.");
        // Filled in by hand to match the files written above, because the library loader returns
        // this object and does not parse SKILL.md. The extra file is listed by its path relative
        // to the skill's folder.
        m_skill.id = QStringLiteral("packing");
        m_skill.name = QStringLiteral("packing");
        m_skill.description = QStringLiteral("Pack for a trip.");
        m_skill.instructions = QStringLiteral("Fold, then roll.");
        m_skill.files = {QStringLiteral("list.md")};
        m_skill.installedPath = skillFolder;
        harness.scope->overrideWith(chatToolKitProvider, [skill = m_skill](AppScope&) {
            ChatToolKit kit = realChatToolKit();
            kit.loadSkillLibrary = [skill]() { return libraryOf(skill); };
            return std::make_shared<ChatToolKit>(std::move(kit));
        });
        // This filter is global, so the old one is kept for the destructor to put back. The
        // replacement turns the usual case round: loopback is let through for the test's own page,
        // and other addresses are blocked, so no fetch leaves the machine.
        m_blocked = webAddressBlocked;
        webAddressBlocked = [](const QHostAddress& address) { return !address.isLoopback(); };
    }
    ~LocalChatRealTools() override { webAddressBlocked = m_blocked; }

    // Takes the skill by value, so the coroutine's frame owns its copy whatever happens to the
    // lambda that called it.
    static QCoro::Task<std::vector<Skill>> libraryOf(Skill skill) { co_return std::vector<Skill>{skill}; }
    // Returns void because ASSERT_TRUE needs that. A failure here leaves only this helper; the
    // caller goes on, with the failure recorded.
    static void writeFile(const QString& path, const QByteArray& bytes) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
    // What of the tools this chat needs has not landed in the kit yet.
    QString missingTools() const {
        // Asks the real kit for each group with the least input that should yield tools; an empty
        // list means the group is not there. The result names the missing groups for the skip
        // message and is empty when the test can run.
        const ChatToolKit kit = realChatToolKit();
        QStringList missing;
        if (kit.folderTools({harness.dir.path()}).empty()) missing << QStringLiteral("the folder tools");
        if (kit.skillTools({m_skill}, [](const QString&) { return std::optional<Skill>(); }).empty())
            missing << QStringLiteral("the skill tools");
        if (kit.webTools(std::make_shared<WebSession>(), [] {}).empty()) missing << QStringLiteral("the web tools");
        return missing.join(QStringLiteral(", "));
    }

    Skill m_skill;
    std::function<bool(const QHostAddress&)> m_blocked;
};

TEST_F(LocalChatRealTools, TheModelUsesFoldersSkillsAndAPageTheUserNamedRoundByRound) {
    if (const QString missing = missingTools(); !missing.isEmpty())
        GTEST_SKIP() << "waits for " << missing.toStdString() << " in the program's tool kit";
    const QString folder = harness.dir.filePath(QStringLiteral("Reports"));
    ASSERT_TRUE(QDir().mkpath(folder));
    // The smallest document for the reader: an archive with just the one part that holds the text.
    // It is deflated, so reading it takes unpacking as well as parsing.
    writeFile(
        QDir(folder).filePath(QStringLiteral("summary.docx")),
        QByteArray::fromStdString(test::buildZip(
            {{.name = "word/document.xml", .data = "<w:p><w:t>Sales rose by a third.</w:t></w:p>", .deflate = true}})));
    // Written outside the Reports folder, so the conversation's folder holds the two documents and
    // not this source.
    const QString postScript = harness.dir.filePath(QStringLiteral("figures.ps"));
    writeFile(postScript,
              "%!PS\n/Times-Roman findfont 14 scalefont setfont 72 720 moveto (Costs fell sharply) show "
              "showpage\n");
    // Needs ps2pdf on the machine that runs the test; its error output is printed if the
    // conversion fails.
    const test::ProcessResult made = test::run_process(
        {"ps2pdf", postScript.toStdString(), QDir(folder).filePath(QStringLiteral("figures.pdf")).toStdString()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    test::HttpPeer page;
    page.route(
        {{"path", "/trip"},
         {"headers", {{"content-type", "text/html; charset=utf-8"}}},
         {"body", "<html><head><title>Trip</title></head><body><p>The ferry leaves at nine.</p></body></html>"}});
    // The address is given as a number in the loopback range, which the filter set in the
    // constructor lets through.
    const std::string url = page.url("/trip", "127.0.0.1");

    // The fake picks a round by the number of tool results in the request: 0, 1, 3, 5, 6, then 7.
    const Json unused = sayingRound("Not reached.");
    // A round with two calls skips an index: at 1 the model asks for two files, so the next
    // request carries 1 + 2 = 3 results. Index 2 is never asked for and needs a filler, and so
    // does 4, since 3 + 2 = 5.
    rounds(Json::array({
        callingRound({{"list_files", Json::object()}}, "a"),
        callingRound(
            {{"read_file", {{"path", "Reports/summary.docx"}}}, {"read_file", {{"path", "Reports/figures.pdf"}}}}, "b"),
        unused,
        callingRound(
            {{"load_skill", {{"name", "packing"}}}, {"read_skill_file", {{"skill", "packing"}, {"path", "list.md"}}}},
            "c"),
        unused,
        callingRound({{"fetch_url", {{"url", url}}}}, "d"),
        callingRound({{"no_such_tool", Json::object()}}, "e"),
        sayingRound("All read."),
    }));
    LocalChatController& controller = started();
    const QString id = runTask(controller.addFolder(std::nullopt, folder));
    runTask(controller.toggleSkill(id, QStringLiteral("packing")));
    // Web use has two switches, one for the whole chat and one for this conversation. Both are on
    // before the send, as the tool list is expected to include web_search and fetch_url.
    runTask(controller.setWebAccess(true));
    runTask(controller.toggleWeb(id));
    runTask(controller.send(id, QStringLiteral("Read my sales figures and the page ") + QString::fromStdString(url)));

    const std::vector<Json> bodies = chats();
    // Five rounds that call tools and one that answers.
    ASSERT_EQ(bodies.size(), 6u) << controller.state().failed.size();
    // The first request: the chat's own tools in their order, nothing of a library; the folder
    // excerpts and the skill's block in its messages.
    EXPECT_EQ(namesOf(bodies[0]), (std::vector<std::string>{"list_files", "read_file", "search_files", "load_skill",
                                                            "read_skill_file", "web_search", "fetch_url"}));
    // The messages are searched as one text, so the check does not depend on which message holds
    // the block or the excerpts.
    const std::string first = bodies[0]["messages"].dump();
    EXPECT_NE(first.find("Fold, then roll."), std::string::npos) << "the skills block";
    EXPECT_NE(first.find("Sales rose by a third."), std::string::npos) << "the folder excerpts";

    // Each request carries every earlier round's calls and results in order.
    const std::vector<std::pair<std::string, std::string>> expected = {{"a0", "summary.docx"},
                                                                       {"b0", "Sales rose by a third."},
                                                                       {"b1", "Costs fell sharply"},
                                                                       {"c0", "Fold, then roll."},
                                                                       {"c1", "Socks and a towel."},
                                                                       {"d0", "The ferry leaves at nine."},
                                                                       {"e0", "Unknown tool: no_such_tool"}};
    // The last request holds the whole history, so checking it covers the results of every round
    // before.
    const Json& last = bodies[5]["messages"];
    std::vector<std::pair<std::string, std::string>> results;
    std::vector<std::string> echoed;
    // Calls and results are collected separately: the ids must match in both lists, which shows
    // that each call was sent back together with its answer.
    for (const Json& message : last) {
        if (message.value("role", "") == "assistant" && message.contains("tool_calls")) {
            for (const Json& call : message["tool_calls"]) echoed.push_back(call.value("id", ""));
        }
        if (message.value("role", "") == "tool") {
            results.emplace_back(message.value("tool_call_id", ""), message.value("content", ""));
        }
    }
    EXPECT_EQ(echoed, (std::vector<std::string>{"a0", "b0", "b1", "c0", "c1", "d0", "e0"}));
    ASSERT_EQ(results.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(results[i].first, expected[i].first);
        // Looks for a part of the text, since a tool may put more around it. The unknown tool also
        // gets a result message, so the model hears of the mistake and can go on.
        EXPECT_NE(results[i].second.find(expected[i].second), std::string::npos)
            << expected[i].first << ": " << results[i].second;
    }

    const Conversation* saved = controller.state().conversation(id);
    ASSERT_NE(saved, nullptr);
    ASSERT_EQ(saved->messages.size(), 2u);
    EXPECT_EQ(saved->messages[1].text, QStringLiteral("All read."));
    std::vector<std::pair<std::string, bool>> steps;
    // Only the unknown tool counts as failed, and that does not fail the reply, which still ends
    // with "All read."
    for (const ToolStep& step : saved->messages[1].steps) steps.emplace_back(step.tool.toStdString(), step.ok);
    EXPECT_EQ(steps, (std::vector<std::pair<std::string, bool>>{{"list_files", true},
                                                                {"read_file", true},
                                                                {"read_file", true},
                                                                {"load_skill", true},
                                                                {"read_skill_file", true},
                                                                {"fetch_url", true},
                                                                {"no_such_tool", false}}));
    // Pieces of the question, both documents, the skill's file and the page: neither what the user
    // wrote nor what the tools read may reach the log.
    for (const char* secret : {"sales figures", "Sales rose", "Costs fell", "Socks and a towel", "ferry"})
        EXPECT_FALSE(logs.mention(secret)) << secret;
}

}  // namespace
}  // namespace vorblen
