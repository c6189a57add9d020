/*
 * Builds each new state as a changed copy: a reply being streamed grows by returning a new
 * LiveReply, and DeviceState::copyWith replaces the given fields in a copy of the whole state. The
 * conversation and server lookups scan the state's own vectors and return pointers into them, so
 * such a pointer is good only while that state object lives and the vector is unchanged.
 */
#include "app/chat/device_state.h"

#include "app/core/json_value.h"

namespace vorblen {

LiveReply LiveReply::withDelta(const QString& content, const QString& reasoningDelta) const {
    return LiveReply{text + content, reasoning + reasoningDelta, steps, false};
}

LiveReply LiveReply::withStep(ToolStep step) const {
    // A step closes the stretch of text before it: a reply with text "Hello" and no steps becomes
    // one with empty texts, one step and working set.
    LiveReply copy{{}, {}, steps, true};
    copy.steps.push_back(std::move(step));
    return copy;
}

QList<SharedPrompt> parsePromptList(const Json& value) {
    QList<SharedPrompt> prompts;
    const Json& list = jsonMember(value, "prompts");
    if (!list.is_array()) return prompts;
    for (const auto& element : list) {
        // An unreadable element gives no prompt and is passed over, so the rest keep their order.
        if (auto prompt = SharedPrompt::fromJson(element)) prompts.push_back(std::move(*prompt));
    }
    return prompts;
}

DeviceState DeviceState::copyWith(DeviceStateChange change) const {
    DeviceState copy = *this;
    // The change is held by value, which lets the given containers be moved into the copy.
    auto take = [](auto& field, auto& given) {
        if (given) field = std::move(*given);
    };
    take(copy.loaded, change.loaded);
    take(copy.storageError, change.storageError);
    take(copy.memoryNotice, change.memoryNotice);
    // A field that can be emptied goes through applyTo, which gets the present value for the case
    // that nothing was given.
    copy.link = change.link.applyTo(link);
    take(copy.status, change.status);
    copy.problem = change.problem.applyTo(problem);
    copy.info = change.info.applyTo(info);
    take(copy.conversations, change.conversations);
    take(copy.skills, change.skills);
    take(copy.hostSkills, change.hostSkills);
    take(copy.groups, change.groups);
    copy.current = change.current.applyTo(current);
    take(copy.sending, change.sending);
    take(copy.failed, change.failed);
    take(copy.prompts, change.prompts);
    take(copy.promptsLoaded, change.promptsLoaded);
    take(copy.liveText, change.liveText);
    take(copy.webAccess, change.webAccess);
    take(copy.live, change.live);
    take(copy.queued, change.queued);
    take(copy.reconnecting, change.reconnecting);
    take(copy.mcpServers, change.mcpServers);
    take(copy.mcpStatus, change.mcpStatus);
    copy.approval = change.approval.applyTo(approval);
    copy.approvalNumber = change.approvalNumber.applyTo(approvalNumber);
    take(copy.memories, change.memories);
    take(copy.memoryOn, change.memoryOn);
    take(copy.approvalModes, change.approvalModes);
    return copy;
}

const Conversation* DeviceState::conversation(const QString& id) const {
    for (const auto& conversation : conversations) {
        if (conversation.id == id) return &conversation;
    }
    return nullptr;
}

ToolApprovalMode DeviceState::approvalModeOf(const std::optional<QString>& id) const {
    if (!id) return ToolApprovalMode::manual;
    const auto found = approvalModes.find(*id);
    return found == approvalModes.end() ? ToolApprovalMode::manual : found->second;
}

const McpServer* DeviceState::mcpServer(const QString& id) const {
    for (const auto& server : mcpServers) {
        if (server.id == id) return &server;
    }
    return nullptr;
}

std::vector<Skill> DeviceState::availableSkills() const {
    std::vector<Skill> available;
    for (const auto& skill : skills) {
        if (skill.enabled) available.push_back(skill);
    }
    // A host skill with the id of a local one stays beside it.
    available.insert(available.end(), hostSkills.begin(), hostSkills.end());
    return available;
}

}  // namespace vorblen
