/*
 * Builds the run_command tool for one conversation at a time and carries a call of it through
 * approval, the command runner and the side pane's echo to the text the model reads. The
 * conversation id and the folder are fixed when the tool is gathered, while the command comes with
 * each call. A blank command, a refusal or a closed chat ends in a ToolFailure; a non-zero exit
 * code is an ordinary result. Calls share the set of conversations that answered "always" and a
 * live flag, which is checked after waits because the chat may have been disposed of meanwhile.
 */
#include "app/host/terminal/terminal_chat.h"

#include "app/host/terminal/command_risk.h"
#include "app/host/terminal/side_pane_controller.h"

namespace vorblen {

// Availability and the shell kind are read once here, so a later change in the scope does not
// reach this object.
TerminalChat::TerminalChat(AppScope& scope, ChatToolSourceOwner owner)
    : m_owner(std::move(owner)),
      m_runner(scope.read(commandRunnerProvider)),
      m_sidePane(&scope.read(sidePaneProvider)),
      m_available(scope.read(terminalAvailableProvider)),
      m_shell(defaultShell().kind) {}

QCoro::Task<> TerminalChat::afterReady() {
    co_return;
}

// Cancels nothing: a command already running still returns its result, but without the echo, and a
// call waiting for approval fails once it is answered.
void TerminalChat::dispose() {
    *m_live = false;
}

// This only tells the model what to expect; run() asks for approval in either mode.
QString TerminalChat::description(ShellKind shell, ToolApprovalMode mode) {
    QString text = shell == ShellKind::powerShell
                       ? QStringLiteral(
                             "Run a PowerShell command on the user's Windows computer and return its exit "
                             "code and output (stdout and stderr). ")
                       : QStringLiteral(
                             "Run a bash command on the user's Linux computer and return its exit code and "
                             "output (stdout and stderr). ");
    text += mode == ToolApprovalMode::auto_
                ? QStringLiteral(
                      "The user turned on Auto for this conversation: ordinary commands run without "
                      "confirmation, but commands that delete files, change system settings, install "
                      "software or download and run code still need the user to confirm; be careful.")
                : QStringLiteral("The user confirms every command before it runs.");
    text += QStringLiteral(
        " Prefer read-only commands; do not change or delete files unless the user asked for it. Commands time out "
        "after 2 minutes and cannot be interactive.");
    return text;
}

QCoro::Task<std::vector<ChatTool>> TerminalChat::extraTools(Conversation conversation,
                                                            std::shared_ptr<ToolGathering> gathering) {
    std::vector<ChatTool> tools;
    const QString name = QStringLiteral("run_command");
    // Not offering the tool is an empty list, not an error. The shared set of taken names keeps a
    // second tool from using this one, which is why the name is added to it below.
    if (!*m_live || !conversation.terminal || !m_available || gathering->taken.contains(name)) co_return tools;
    const DeviceState& state = m_owner.state();
    QStringList folders;
    if (conversation.group) {
        for (const ChatGroup& group : state.groups.groups) {
            if (group.name == *conversation.group) {
                folders = group.folders;
                break;
            }
        }
    }
    folders += conversation.folders;
    // The group's folders come before the conversation's own: a group with /a and /b and a
    // conversation with /c run in /a. With no folder at all the runner gets none.
    const std::optional<QString> folder = folders.isEmpty() ? std::nullopt : std::optional<QString>(folders.first());
    ChatTool tool;
    tool.name = name;
    tool.description = description(m_shell, state.approvalModeOf(conversation.id));
    const char* what = m_shell == ShellKind::powerShell ? "The PowerShell command to run." : "The bash command to run.";
    tool.parameters = {{"type", "object"},
                       {"properties", {{"command", {{"type", "string"}, {"description", what}}}}},
                       {"required", {"command"}}};
    tool.detail = [](const Json& arguments) -> std::optional<QString> {
        const auto command = arguments.is_object() ? arguments.find("command") : arguments.end();
        // Malformed arguments give an empty detail here; run() is what rejects them.
        if (!arguments.is_object() || command == arguments.end() || !command->is_string()) return QString();
        return QString::fromStdString(command->get<std::string>());
    };
    const QString id = conversation.id;
    const std::shared_ptr<bool> live = m_live;
    // The tool can outlive this object, so the lambda holds its own share of the flag and tests it
    // before it touches the object.
    tool.run = [this, live, id, folder](Json arguments) -> QCoro::Task<QString> {
        if (!*live) throw ToolFailure(QStringLiteral("The chat was closed."));
        return run(id, std::move(arguments), folder);
    };
    gathering->taken.insert(name);
    tools.push_back(std::move(tool));
    co_return tools;
}

QCoro::Task<QString> TerminalChat::run(QString conversationId, Json arguments, std::optional<QString> folder) {
    // A copy in the coroutine's own frame, readable after a wait even if the object and its member
    // are gone.
    const std::shared_ptr<bool> live = m_live;
    QString command;
    if (arguments.is_object()) {
        const auto found = arguments.find("command");
        if (found != arguments.end() && found->is_string()) command = QString::fromStdString(found->get<std::string>());
    }
    const QString trimmed = command.trimmed();
    // Checked before the approval, so that the user is not asked about an empty command.
    if (trimmed.isEmpty()) throw ToolFailure(QStringLiteral("Missing command"));
    // An earlier "always" skips the whole approval, whatever the risk of the new command.
    if (!m_alwaysAllowed.contains(conversationId)) {
        ToolApproval approval;
        approval.conversationId = conversationId;
        approval.isCommand = true;
        approval.title = QStringLiteral("run_command");
        approval.detail = trimmed;
        approval.readOnly = false;
        approval.risk = commandRisk(command, m_shell);
        const ApprovalChoice choice = co_await m_owner.approveToolCall(approval);
        if (choice == ApprovalChoice::deny)
            throw ToolFailure(QStringLiteral("The user declined this command. Do not run it again unless asked."));
        // Must come before the next use of a member, since the chat may have closed while the card
        // was up.
        if (!*live) throw ToolFailure(QStringLiteral("The chat was closed."));
        if (choice == ApprovalChoice::always) m_alwaysAllowed.insert(conversationId);
    }
    // Runner and side pane are copied out first, so that nothing after the wait reads a member.
    const CommandRunner runner = m_runner;
    SidePaneController* sidePane = m_sidePane;
    const CommandResult result = co_await runner(trimmed, folder);
    if (*live && sidePane) sidePane->echo(trimmed, result.output, result.exitCode);
    const QString output = result.output.trimmed();
    // Output "   padded" with blank lines after it and exit code 4 reads "Exit code: 4", then
    // "padded"; output of white space alone reads "(no output)".
    co_return QStringLiteral("Exit code: ") + QString::number(result.exitCode) + u'\n' +
        (output.isEmpty() ? QStringLiteral("(no output)") : output);
}

}  // namespace vorblen
