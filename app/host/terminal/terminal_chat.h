// The command tool of the host's own chat: "run_command", offered in a conversation whose
// terminal is turned on, when this system has terminals. Each command is rated, approved by the
// user unless the conversation's mode or an earlier "always" lets it through, run by the command
// runner in the conversation's first folder, and echoed into the side pane's terminal.
// Main thread only.
#pragma once

#include <QCoroTask>
#include <QSet>
#include <QString>
#include <memory>
#include <optional>
#include <vector>

#include "app/core/app_scope.h"
#include "app/host/chat_tool_source.h"
#include "app/host/terminal/command_runner.h"
#include "app/host/terminal/terminal_shell.h"

namespace vorblen {

class SidePaneController;

class TerminalChat final : public ChatToolSource {
public:
    TerminalChat(AppScope& scope, ChatToolSourceOwner owner);

    QCoro::Task<> afterReady() override;
    QCoro::Task<std::vector<ChatTool>> extraTools(Conversation conversation,
                                                  std::shared_ptr<ToolGathering> gathering) override;
    void dispose() override;

    // The tool's description for a conversation in that mode.
    static QString description(ShellKind shell, ToolApprovalMode mode);

private:
    QCoro::Task<QString> run(QString conversationId, Json arguments, std::optional<QString> folder);

    ChatToolSourceOwner m_owner;
    CommandRunner m_runner;
    SidePaneController* m_sidePane;  // the scope's, which outlives the chat
    bool m_available = false;
    ShellKind m_shell = ShellKind::bash;
    QSet<QString> m_alwaysAllowed;
    std::shared_ptr<bool> m_live = std::make_shared<bool>(true);
};

}  // namespace vorblen
