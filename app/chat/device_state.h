// The chat controller's state record, which the screens watch, with the pieces it holds: the
// reply being streamed per conversation and the MCP servers of the host's own chat. The state is
// replaced whole on every change. Main thread.
#pragma once

#include <QList>
#include <QSet>
#include <QString>
#include <map>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/chat/chat_groups.h"
#include "app/chat/host_info.h"
#include "app/chat/host_link.h"
#include "app/chat/mcp_server.h"
#include "app/chat/memory.h"
#include "app/chat/skill.h"
#include "app/core/chat_tool.h"
#include "app/core/conversation_record.h"
#include "app/core/field_change.h"
#include "app/core/shared_prompt.h"

namespace vorblen {

// The reply being streamed for one conversation.
struct LiveReply {
    QString text;
    QString reasoning;
    std::vector<ToolStep> steps;
    bool working = false;  // a tool step runs: the screens show the working indicator

    // Both texts extended, the same steps, not working.
    LiveReply withDelta(const QString& content, const QString& reasoningDelta) const;
    // Empty texts, the steps so far and this one, working.
    LiveReply withStep(ToolStep step) const;
    bool operator==(const LiveReply&) const = default;
};

// The "prompts" of a "prompts.list" reply, unreadable entries skipped; none when the value is no
// object or its "prompts" no list.
QList<SharedPrompt> parsePromptList(const nlohmann::ordered_json& value);

struct DeviceStateChange;

struct DeviceState {
    bool loaded = false;
    bool storageError = false;
    MemoryNotice memoryNotice = MemoryNotice::none;
    std::optional<HostLink> link;
    LinkStatus status = LinkStatus::unpaired;
    std::optional<LinkProblem> problem;
    std::optional<HostInfo> info;
    std::vector<Conversation> conversations;  // newest first
    std::vector<Skill> skills;                // the local library
    std::vector<Skill> hostSkills;
    ChatGroups groups;
    std::optional<QString> current;  // the open conversation
    QSet<QString> sending;
    std::map<QString, LinkProblem> failed;
    QList<SharedPrompt> prompts;
    bool promptsLoaded = false;
    bool liveText = false;
    bool webAccess = false;
    std::map<QString, LiveReply> live;
    std::map<QString, int> queued;
    bool reconnecting = false;
    std::vector<McpServer> mcpServers;
    std::map<QString, McpStatus> mcpStatus;
    std::optional<ToolApproval> approval;
    // The pending approval's number, which its answer names: a card answered late cannot
    // approve the call that replaced it.
    std::optional<int> approvalNumber;
    std::vector<MemoryItem> memories;
    bool memoryOn = true;
    std::map<QString, ToolApprovalMode> approvalModes;

    DeviceState copyWith(DeviceStateChange change) const;

    const Conversation* conversation(const QString& id) const;
    ToolApprovalMode approvalModeOf(const std::optional<QString>& id) const;
    const McpServer* mcpServer(const QString& id) const;
    // The enabled local skills in library order, then every host skill.
    std::vector<Skill> availableSkills() const;
};

// The arguments of DeviceState::copyWith, in field order: a field not given stays. The fields
// that may become none take a Change (std::nullopt clears them).
struct DeviceStateChange {
    std::optional<bool> loaded = {};
    std::optional<bool> storageError = {};
    std::optional<MemoryNotice> memoryNotice = {};
    Change<HostLink> link = {};
    std::optional<LinkStatus> status = {};
    Change<LinkProblem> problem = {};
    Change<HostInfo> info = {};
    std::optional<std::vector<Conversation>> conversations = {};
    std::optional<std::vector<Skill>> skills = {};
    std::optional<std::vector<Skill>> hostSkills = {};
    std::optional<ChatGroups> groups = {};
    Change<QString> current = {};
    std::optional<QSet<QString>> sending = {};
    std::optional<std::map<QString, LinkProblem>> failed = {};
    std::optional<QList<SharedPrompt>> prompts = {};
    std::optional<bool> promptsLoaded = {};
    std::optional<bool> liveText = {};
    std::optional<bool> webAccess = {};
    std::optional<std::map<QString, LiveReply>> live = {};
    std::optional<std::map<QString, int>> queued = {};
    std::optional<bool> reconnecting = {};
    std::optional<std::vector<McpServer>> mcpServers = {};
    std::optional<std::map<QString, McpStatus>> mcpStatus = {};
    Change<ToolApproval> approval = {};
    Change<int> approvalNumber = {};
    std::optional<std::vector<MemoryItem>> memories = {};
    std::optional<bool> memoryOn = {};
    std::optional<std::map<QString, ToolApprovalMode>> approvalModes = {};
};

}  // namespace vorblen
