// The command tool in the host's own chat: the fake engine's model calls "run_command", the test
// answers the approval card, the command runs in real bash, and its echo is read back from the
// side pane's terminal screen.
#include "app/host/terminal/terminal_chat.h"

#include <QDir>
#include <QFile>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/core/content_folders.h"
#include "app/host/local_chat_controller.h"
#include "app/host/terminal/side_pane_controller.h"
#include "app/host/terminal/testing/terminal_testing.h"
#include "tests/support/in_flight.h"
#include "tests/support/lan_test_fixture.h"
#include "tests/support/scripted_chat_tools.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;
using test::runTask;
using test::spinUntil;
using Json = nlohmann::ordered_json;

Json commandRound(const std::vector<Json>& events) {
    Json chunks = Json::array();
    for (const Json& event : events) chunks.push_back(test::sseEvent(event).toBase64().toStdString());
    chunks.push_back(QByteArray("data: [DONE]\n\n").toBase64().toStdString());
    return {{"status", 200}, {"contentType", "text/event-stream"}, {"chunks", chunks}};
}

Json commandDelta(Json fields, const char* finish) {
    return {{"choices", Json::array({{{"index", 0}, {"delta", std::move(fields)}, {"finish_reason", finish}}})}};
}

// The model calls run_command with these arguments.
Json callsRunCommand(const Json& arguments) {
    const Json call{{"index", 0},
                    {"id", "call_0"},
                    {"type", "function"},
                    {"function", {{"name", "run_command"}, {"arguments", arguments.dump()}}}};
    return commandRound({commandDelta({{"role", "assistant"}, {"tool_calls", Json::array({call})}}, "tool_calls")});
}

Json says(const std::string& text) {
    return commandRound({commandDelta({{"role", "assistant"}, {"content", text}}, "stop")});
}

QCoro::Task<bool> sent(QCoro::Task<> task) {
    co_await std::move(task);
    co_return true;
}

class TerminalChatTest : public test::LanTest {
protected:
    TerminalChatTest() {
        AppScope& scope = *harness.scope;
        scope.overrideWithValue(localChatDirectoryProvider,
                                std::make_shared<QString>(harness.dir.filePath(QStringLiteral("host-chat"))));
        scope.overrideWithValue(deviceDirectoryProvider,
                                std::make_shared<QString>(harness.dir.filePath(QStringLiteral("device"))));
        m_tools->skillLibrary = std::vector<Skill>{};
        m_tools->folderExcerpts = std::vector<TextExcerpt>{};
        scope.overrideWithValue(chatToolKitProvider, std::make_shared<ChatToolKit>(scriptedChatTools(m_tools)));
        scope.overrideWithValue(terminalBackendFactoryProvider,
                                std::make_shared<TerminalBackendFactory>(test::bashFactory()));
        scope.overrideWithValue(
            localChatToolSourcesProvider,
            std::make_shared<ChatToolSources>(ChatToolSources{{[](AppScope& scope, ChatToolSourceOwner owner) {
                return std::make_shared<TerminalChat>(scope, std::move(owner));
            }}}));
        session = engine.session;
    }
    ~TerminalChatTest() override {
        if (harness.scope->isBuilt(localChatControllerProvider)) chat().dispose();
    }

    LocalChatController& chat() { return harness.scope->read(localChatControllerProvider); }
    LocalChatController& started() {
        startLan();
        LocalChatController& controller = chat();
        EXPECT_TRUE(spinUntil([&] { return controller.state().loaded; }));
        QObject::connect(&controller, &NotifierBase::changed, [this, &controller] {
            const DeviceState& state = controller.state();
            if (state.approval && state.approvalNumber && *state.approvalNumber != m_lastApproval) {
                m_lastApproval = *state.approvalNumber;
                ++m_approvalsShown;
            }
        });
        return controller;
    }
    QString conversation(bool terminal, ToolApprovalMode mode, const std::optional<QString>& folder = std::nullopt) {
        const QString id = runTask(chat().newConversation());
        if (terminal) runTask(chat().toggleTerminal(id));
        if (mode != ToolApprovalMode::manual) runTask(chat().setApprovalMode(id, mode));
        if (folder) runTask(chat().addFolder(id, *folder));
        return id;
    }
    std::vector<Json> chats() const {
        std::vector<Json> bodies;
        for (const auto& request : engine.fake.events("request")) {
            if (request["path"] == "/v1/chat/completions") bodies.push_back(Json::parse(request["body"].dump()));
        }
        return bodies;
    }
    SidePaneController& pane() { return harness.scope->read(sidePaneProvider); }

    test::ScriptedEngine engine;
    std::shared_ptr<ToolScript> m_tools = std::make_shared<ToolScript>();
    int m_approvalsShown = 0;
    int m_lastApproval = 0;
};

const Json* toolNamed(const Json& body, const char* name) {
    if (!body.contains("tools")) return nullptr;
    for (const Json& tool : body["tools"]) {
        if (tool["function"]["name"] == name) return &tool["function"];
    }
    return nullptr;
}

TEST_F(TerminalChatTest, TheToolIsOfferedOnlyWithTheTerminalOnAndDescribesTheMode) {
    LocalChatController& controller = started();
    const QString off = conversation(false, ToolApprovalMode::manual);
    const QString manual = conversation(true, ToolApprovalMode::manual);
    const QString automatic = conversation(true, ToolApprovalMode::auto_);
    for (const QString& id : {off, manual, automatic}) {
        engine.fake.setFaults({{"chatScripts", Json::array({says("Hi.")})}});
        runTask(controller.send(id, QStringLiteral("Hello")));
    }
    const std::vector<Json> bodies = chats();
    ASSERT_EQ(bodies.size(), 3u);
    EXPECT_EQ(toolNamed(bodies[0], "run_command"), nullptr);
    const Json* asked = toolNamed(bodies[1], "run_command");
    const Json* automaticTool = toolNamed(bodies[2], "run_command");
    ASSERT_NE(asked, nullptr);
    ASSERT_NE(automaticTool, nullptr);
    const ShellKind shell = defaultShell().kind;
    EXPECT_EQ((*asked)["description"].get<std::string>(),
              TerminalChat::description(shell, ToolApprovalMode::manual).toStdString());
    EXPECT_EQ((*automaticTool)["description"].get<std::string>(),
              TerminalChat::description(shell, ToolApprovalMode::auto_).toStdString());
    EXPECT_NE((*asked)["description"].get<std::string>().find("The user confirms every command before it runs."),
              std::string::npos);
    EXPECT_NE((*automaticTool)["description"].get<std::string>().find("The user turned on Auto for this conversation"),
              std::string::npos);
    EXPECT_EQ((*asked)["parameters"]["required"], Json::array({"command"}));
    EXPECT_EQ((*asked)["parameters"]["properties"]["command"]["type"], "string");
    if (shell == ShellKind::bash) {
        EXPECT_EQ((*asked)["parameters"]["properties"]["command"]["description"], "The bash command to run.");
        EXPECT_EQ((*asked)["description"].get<std::string>().rfind(
                      "Run a bash command on the user's Linux computer and return its exit code and output (stdout "
                      "and stderr). ",
                      0),
                  0u);
    }
}

TEST_F(TerminalChatTest, ASystemWithoutTerminalsOffersNoCommandTool) {
    harness.scope->overrideWithValue(terminalAvailableProvider, std::make_shared<bool>(false));
    LocalChatController& controller = started();
    const QString id = conversation(true, ToolApprovalMode::auto_);
    engine.fake.setFaults({{"chatScripts", Json::array({says("Hi.")})}});
    runTask(controller.send(id, QStringLiteral("Hello")));
    const std::vector<Json> bodies = chats();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(toolNamed(bodies[0], "run_command"), nullptr);
}

// One call of the model in a conversation of the table; the rows run in order and share them.
struct CommandCase {
    const char* name;
    const char* conversation;  // "manual", "other" or "auto"
    Json arguments;
    std::optional<ApprovalChoice> answer;  // none: no approval card may show
    std::optional<ToolRisk> risk;          // as the card shows it
    QString result;                        // what the model reads; %1 is the conversation's folder
    QStringList echoed;                    // rows the terminal shows; none: nothing echoed
};

TEST_F(TerminalChatTest, CommandsAreApprovedRunEchoedAndAnsweredAsTheTableSays) {
    const QString folder = harness.dir.filePath(QStringLiteral("work"));
    ASSERT_TRUE(QDir().mkpath(folder));
    for (const char* name : {"always.txt", "after.txt", "other.txt", "kept.txt"}) {
        QFile file(QDir(folder).filePath(QString::fromUtf8(name)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    LocalChatController& controller = started();
    const std::shared_ptr<TerminalSession> terminal = pane().newTerminal();
    ASSERT_TRUE(test::waitForPrompt(terminal->screen()));
    const std::map<std::string, QString> conversations{
        {"manual", conversation(true, ToolApprovalMode::manual, folder)},
        {"other", conversation(true, ToolApprovalMode::manual, folder)},
        {"auto", conversation(true, ToolApprovalMode::auto_, folder)},
    };
    const QString declined = QStringLiteral("Error: The user declined this command. Do not run it again unless asked.");
    const std::vector<CommandCase> cases{
        {"a blank command fails without asking",
         "manual",
         {{"command", "   "}},
         std::nullopt,
         std::nullopt,
         QStringLiteral("Error: Missing command"),
         {}},
        {"no command at all",
         "manual",
         Json::object(),
         std::nullopt,
         std::nullopt,
         QStringLiteral("Error: Missing command"),
         {}},
        {"declined: nothing runs",
         "manual",
         {{"command", "touch declined.txt"}},
         ApprovalChoice::deny,
         std::nullopt,
         declined,
         {}},
        {"once, in the conversation's folder",
         "manual",
         {{"command", "  pwd  "}},
         ApprovalChoice::once,
         std::nullopt,
         QStringLiteral("Exit code: 0\n%1"),
         {QStringLiteral("\u25B6 pwd"), folder, QStringLiteral("[exit 0]")}},
        {"no output",
         "manual",
         {{"command", "true"}},
         ApprovalChoice::once,
         std::nullopt,
         QStringLiteral("Exit code: 0\n(no output)"),
         {QStringLiteral("\u25B6 true")}},
        {"trimmed for the model, echoed as it came",
         "manual",
         {{"command", "printf '   padded\\n\\n'; exit 4"}},
         ApprovalChoice::once,
         std::nullopt,
         QStringLiteral("Exit code: 4\npadded"),
         {QStringLiteral("   padded"), QStringLiteral("[exit 4]")}},
        {"a risky command shows its risk",
         "manual",
         {{"command", "rm always.txt"}},
         ApprovalChoice::always,
         ToolRisk::delete_,
         QStringLiteral("Exit code: 0\n(no output)"),
         {QStringLiteral("\u25B6 rm always.txt")}},
        {"after always nothing asks there, whatever the risk",
         "manual",
         {{"command", "rm after.txt; chmod 600 ."}},
         std::nullopt,
         std::nullopt,
         QStringLiteral("Exit code: 0\n(no output)"),
         {QStringLiteral("\u25B6 rm after.txt; chmod 600 ."), QStringLiteral("[exit 0]")}},
        {"another conversation still asks",
         "other",
         {{"command", "rm other.txt"}},
         ApprovalChoice::once,
         ToolRisk::delete_,
         QStringLiteral("Exit code: 0\n(no output)"),
         {QStringLiteral("\u25B6 rm other.txt")}},
        {"auto runs a command without risk unasked",
         "auto",
         {{"command", "ls kept.txt"}},
         std::nullopt,
         std::nullopt,
         QStringLiteral("Exit code: 0\nkept.txt"),
         {QStringLiteral("\u25B6 ls kept.txt"), QStringLiteral("kept.txt")}},
        {"auto still asks before deleting",
         "auto",
         {{"command", "rm kept.txt"}},
         ApprovalChoice::deny,
         ToolRisk::delete_,
         declined,
         {}},
    };
    for (const CommandCase& c : cases) {
        SCOPED_TRACE(c.name);
        engine.fake.setFaults({{"chatScripts", Json::array({callsRunCommand(c.arguments), says("Done.")})}});
        const int shownBefore = m_approvalsShown;
        const size_t chatsBefore = chats().size();
        const QString id = conversations.at(c.conversation);
        auto sending = test::startInFlight(sent(controller.send(id, QStringLiteral("Run it."))));
        ASSERT_TRUE(spinUntil([&] { return sending->done || m_approvalsShown > shownBefore; }, 60s));
        if (c.answer) {
            ASSERT_EQ(m_approvalsShown, shownBefore + 1);
            const ToolApproval shown = *controller.state().approval;
            EXPECT_EQ(shown.conversationId, std::optional<QString>(id));
            EXPECT_TRUE(shown.isCommand);
            EXPECT_EQ(shown.title, QStringLiteral("run_command"));
            EXPECT_EQ(shown.detail, QString::fromStdString(c.arguments["command"].get<std::string>()).trimmed());
            EXPECT_FALSE(shown.readOnly);
            EXPECT_EQ(shown.risk, c.risk);
            controller.answerApproval(*c.answer, *controller.state().approvalNumber);
        }
        ASSERT_TRUE(spinUntil([&] { return sending->done; }, 60s));
        EXPECT_EQ(m_approvalsShown, shownBefore + (c.answer ? 1 : 0));
        const std::vector<Json> bodies = chats();
        ASSERT_EQ(bodies.size(), chatsBefore + 2);
        const Json& toolMessage = bodies.back()["messages"].back();
        EXPECT_EQ(toolMessage.value("role", ""), "tool");
        EXPECT_EQ(QString::fromStdString(toolMessage.value("content", "")),
                  c.result.contains(QLatin1String("%1")) ? c.result.arg(folder) : c.result);
        const QString echo =
            QStringLiteral("\u25B6 ") + QString::fromStdString(c.arguments.value("command", std::string())).trimmed();
        if (c.echoed.isEmpty()) {
            EXPECT_FALSE(test::shownRows(terminal->screen()).contains(echo)) << test::screenDump(terminal->screen());
        }
        for (const QString& row : c.echoed) {
            EXPECT_TRUE(test::shownRows(terminal->screen()).contains(row)) << row.toStdString() << " in\n"
                                                                           << test::screenDump(terminal->screen());
        }
    }
    // The declined commands did not run; the approved ones did.
    const QDir work(folder);
    EXPECT_FALSE(work.exists(QStringLiteral("declined.txt")));
    EXPECT_TRUE(work.exists(QStringLiteral("kept.txt")));
    for (const char* gone : {"always.txt", "after.txt", "other.txt"})
        EXPECT_FALSE(work.exists(QString::fromUtf8(gone)));
    // Every echo went into the one terminal that was open.
    EXPECT_EQ(pane().state().sessions.size(), 1);
}

}  // namespace
}  // namespace vorblen
