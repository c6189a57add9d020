// The tool sources of the host's own chat: each adds its tools to the chat's requests, in the
// order the controller's chain holds them (MCP tools, then the command tool, then the page
// tool), and may keep state of its own in the chat's state record and sealed files. The
// controller gives each source an owner: all that a source reaches of it.
//
// Main thread only. A source lives as long as its controller and is disposed with it; the owner's
// functions may be called until then, and `alive` tells afterwards.
#pragma once

#include <QCoroTask>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/chat/device_controller.h"
#include "app/chat/device_state.h"
#include "app/core/chat_tool.h"
#include "app/core/conversation_record.h"
#include "app/core/json_value.h"

namespace vorblen {

struct ChatToolSourceOwner {
    std::function<const DeviceState&()> state;
    // Changes the state and announces it; also how a source shows steps in a live reply.
    std::function<void(const std::function<void(DeviceState&)>&)> update;
    // False once the controller was disposed.
    std::function<bool()> alive;
    std::function<QCoro::Task<ApprovalChoice>(ToolApproval)> approveToolCall;
    std::function<QCoro::Task<std::optional<Json>>(QString name)> readSealedJson;
    std::function<QCoro::Task<>(QString name, Json value)> writeSealedJson;
    // DeviceController::contentPath.
    std::function<QString(const QString& name)> contentPath;
};

class ChatToolSource {
public:
    virtual ~ChatToolSource() = default;
    // Once, when the controller's start-up has loaded its stored data; the controller does not
    // wait for it.
    virtual QCoro::Task<> afterReady() = 0;
    // The source's tools for one request of the conversation. Their names go into
    // gathering->taken and none was taken before; steps the source shows while it prepares go
    // into gathering->steps.
    virtual QCoro::Task<std::vector<ChatTool>> extraTools(Conversation conversation,
                                                          std::shared_ptr<ToolGathering> gathering) = 0;
    // The controller's end: the source ends what it runs; later calls change nothing.
    virtual void dispose() = 0;
};

}  // namespace vorblen
