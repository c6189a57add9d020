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

#include "tests/support/host_chat_fixture.h"
#include "tests/support/in_flight.h"

namespace vorblen {
namespace {

using test::callsRunCommand;
using test::runTask;
using test::says;
using test::sent;
using test::spinUntil;
using Json = nlohmann::ordered_json;

class TerminalChatTest : public test::HostChatTest {};

// Gives the inner "function" object of the named tool, or null when the request has no tools or
// none of that name. The pointer leads into the given body, so that body must outlive it.
const Json* toolNamed(const Json& body, const char* name) {
    if (!body.contains("tools")) return nullptr;
    for (const Json& tool : body["tools"]) {
        if (tool["function"]["name"] == name) return &tool["function"];
    }
    return nullptr;
}

// Sends one message in each of three conversations and reads the requests back in the same order:
// terminal off, manual, Auto.
TEST_F(TerminalChatTest, TheToolIsOfferedOnlyWithTheTerminalOnAndDescribesTheMode) {
    LocalChatController& controller = started();
    const QString off = conversation(false, ToolApprovalMode::manual);
    const QString manual = conversation(true, ToolApprovalMode::manual);
    const QString automatic = conversation(true, ToolApprovalMode::auto_);
    for (const QString& id : {off, manual, automatic}) {
        // One plain reply per message means one request per conversation, which the count of three
        // below relies on.
        engine.fake.setFaults({{"chatScripts", Json::array({says("Hi.")})}});
        runTask(controller.send(id, QStringLiteral("Hello")));
    }
    const std::vector<Json> bodies = chats();
    ASSERT_EQ(bodies.size(), 3u);
    EXPECT_EQ(toolNamed(bodies[0], "run_command"), nullptr);
    const Json* asked = toolNamed(bodies[1], "run_command");
    const Json* automaticTool = toolNamed(bodies[2], "run_command");
    // These stop the test, because the checks below dereference both pointers.
    ASSERT_NE(asked, nullptr);
    ASSERT_NE(automaticTool, nullptr);
    const ShellKind shell = defaultShell().kind;
    EXPECT_EQ((*asked)["description"].get<std::string>(),
              TerminalChat::description(shell, ToolApprovalMode::manual).toStdString());
    EXPECT_EQ((*automaticTool)["description"].get<std::string>(),
              TerminalChat::description(shell, ToolApprovalMode::auto_).toStdString());
    // The comparisons above take their expected text from description() itself and would follow a
    // change in it; these fixed sentences tie each mode to its wording.
    EXPECT_NE((*asked)["description"].get<std::string>().find("The user confirms every command before it runs."),
              std::string::npos);
    EXPECT_NE((*automaticTool)["description"].get<std::string>().find("The user turned on Auto for this conversation"),
              std::string::npos);
    EXPECT_EQ((*asked)["parameters"]["required"], Json::array({"command"}));
    EXPECT_EQ((*asked)["parameters"]["properties"]["command"]["type"], "string");
    // The bash wording is checked only where bash is the default shell.
    if (shell == ShellKind::bash) {
        EXPECT_EQ((*asked)["parameters"]["properties"]["command"]["description"], "The bash command to run.");
        // A search backwards from position 0 can match only there, so a result of 0 means that the
        // description starts with this text.
        EXPECT_EQ((*asked)["description"].get<std::string>().rfind(
                      "Run a bash command on the user's Linux computer and return its exit code and output (stdout "
                      "and stderr). ",
                      0),
                  0u);
    }
}

TEST_F(TerminalChatTest, ASystemWithoutTerminalsOffersNoCommandTool) {
    // Set before the chat is started, because TerminalChat reads the value only in its
    // constructor. The conversation has its terminal on, so the missing terminals are what hides
    // the tool.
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
    // Goes into the trace of a failure, so that the failing row can be told from the others.
    const char* name;
    const char* conversation;  // "manual", "other" or "auto"
    Json arguments;
    std::optional<ApprovalChoice> answer;  // none: no approval card may show
    std::optional<ToolRisk> risk;          // as the card shows it
    QString result;                        // what the model reads; %1 is the conversation's folder
    QStringList echoed;                    // rows the terminal shows; none: nothing echoed
};

// Each row is one full turn: the model calls the tool, the test answers the card if one is
// expected, and then the reply, the echo and the number of cards are compared. The order matters,
// because the "always" given in one row is what lets the next one through without a card.
TEST_F(TerminalChatTest, CommandsAreApprovedRunEchoedAndAnsweredAsTheTableSays) {
    const QString folder = harness.dir.filePath(QStringLiteral("work"));
    ASSERT_TRUE(QDir().mkpath(folder));
    // Empty files for the rm rows to act on, so that the folder itself shows at the end which
    // commands ran.
    for (const char* name : {"always.txt", "after.txt", "other.txt", "kept.txt"}) {
        QFile file(QDir(folder).filePath(QString::fromUtf8(name)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    LocalChatController& controller = started();
    // Opened before the first command, so that the echoes have a terminal to go to and the final
    // count of one session can show that they opened no other.
    const std::shared_ptr<TerminalSession> terminal = pane().newTerminal();
    ASSERT_TRUE(test::waitForPrompt(terminal->screen()));
    const std::map<std::string, QString> conversations{
        {"manual", conversation(true, ToolApprovalMode::manual, folder)},
        {"other", conversation(true, ToolApprovalMode::manual, folder)},
        {"auto", conversation(true, ToolApprovalMode::auto_, folder)},
    };
    // TerminalChat throws this text without the "Error: " in front; the prefix is part of what the
    // model reads once the failure has become a tool message.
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
        // Two scripted replies per row: the first calls the tool, the second ends the turn after
        // the tool's result has gone back.
        engine.fake.setFaults({{"chatScripts", Json::array({callsRunCommand(c.arguments), says("Done.")})}});
        // Cards and requests add up over all rows, so each row compares with the counts from
        // before it.
        const int shownBefore = m_approvalsShown;
        const size_t chatsBefore = chats().size();
        const QString id = conversations.at(c.conversation);
        // Started without waiting for its end: a turn that needs approval cannot finish until the
        // code below has answered the card.
        auto sending = test::startInFlight(sent(controller.send(id, QStringLiteral("Run it."))));
        // Either event ends the wait, so a row that expects a card but gets none fails at the
        // count below instead of running into the timeout.
        ASSERT_TRUE(spinUntil([&] { return sending->done || m_approvalsShown > shownBefore; }, 60s));
        if (c.answer) {
            // Stops the test when no card came, since the next line dereferences the approval.
            ASSERT_EQ(m_approvalsShown, shownBefore + 1);
            const ToolApproval shown = *controller.state().approval;
            EXPECT_EQ(shown.conversationId, std::optional<QString>(id));
            EXPECT_TRUE(shown.isCommand);
            EXPECT_EQ(shown.title, QStringLiteral("run_command"));
            // The card shows the command without the blanks around it: "  pwd  " appears as "pwd".
            EXPECT_EQ(shown.detail, QString::fromStdString(c.arguments["command"].get<std::string>()).trimmed());
            EXPECT_FALSE(shown.readOnly);
            // An empty risk in the table is a check too: the card must then show none.
            EXPECT_EQ(shown.risk, c.risk);
            // The answer carries the number of the card now showing, which is read from the state
            // just before it is used.
            controller.answerApproval(*c.answer, *controller.state().approvalNumber);
        }
        ASSERT_TRUE(spinUntil([&] { return sending->done; }, 60s));
        // Counted again after the turn has ended: a second card after the answer, or a card in a
        // row that expects none, fails here.
        EXPECT_EQ(m_approvalsShown, shownBefore + (c.answer ? 1 : 0));
        const std::vector<Json> bodies = chats();
        // One request brought the tool call and one carried its result back. The latter is the
        // last body, and its last message is the tool's.
        ASSERT_EQ(bodies.size(), chatsBefore + 2);
        const Json& toolMessage = bodies.back()["messages"].back();
        // A missing role reads as an empty string, so it shows as a plain mismatch instead of an
        // exception.
        EXPECT_EQ(toolMessage.value("role", ""), "tool");
        // Only results with a placeholder get the folder filled in: for pwd, the second line
        // becomes the path of the work folder.
        EXPECT_EQ(QString::fromStdString(toolMessage.value("content", "")),
                  c.result.contains(QLatin1String("%1")) ? c.result.arg(folder) : c.result);
        // The row that starts an echo: the marker, a blank and the trimmed command, just as run()
        // hands it over.
        const QString echo =
            QStringLiteral("\u25B6 ") + QString::fromStdString(c.arguments.value("command", std::string())).trimmed();
        // The terminal is shared and still shows the echoes of earlier rows, so the check looks
        // for this command's own row and not for an empty screen.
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
    // A refused command that ran all the same would have created declined.txt or removed kept.txt,
    // even if the model had been told that it was declined.
    EXPECT_FALSE(work.exists(QStringLiteral("declined.txt")));
    EXPECT_TRUE(work.exists(QStringLiteral("kept.txt")));
    for (const char* gone : {"always.txt", "after.txt", "other.txt"})
        EXPECT_FALSE(work.exists(QString::fromUtf8(gone)));
    // Every echo went into the one terminal that was open.
    EXPECT_EQ(pane().state().sessions.size(), 1);
}

}  // namespace
}  // namespace vorblen
