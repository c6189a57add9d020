// Stands in for the host's own chat until it is built: a chat flavour that runs in this process
// over a scripted host and holds a chain of tool sources as the host's chat does, so that the
// sources run under the real device controller's tool loop, approvals, state and sealed files.
// Main thread only.
#pragma once

#include <QPointer>
#include <QString>
#include <memory>
#include <utility>
#include <vector>

#include "app/chat/device_controller.h"
#include "app/core/async/detach.h"
#include "app/host/chat_tool_source.h"
#include "tests/support/scripted_host_channel.h"

namespace vorblen::test {

class ToolSourceChat final : public DeviceController {
public:
    ToolSourceChat(AppScope& scope, QString folder, std::shared_ptr<ScriptedHostChannel> host)
        : DeviceController(scope), m_folder(std::move(folder)), m_host(std::move(host)) {}
    ~ToolSourceChat() override { ToolSourceChat::dispose(); }

    // What each source reaches of the controller.
    ChatToolSourceOwner owner() {
        ChatToolSourceOwner owner;
        owner.state = [this]() -> const DeviceState& { return state(); };
        owner.update = [this](const std::function<void(DeviceState&)>& change) { updateState(change); };
        owner.alive = [self = QPointer<ToolSourceChat>(this)] { return self && !self->disposed(); };
        owner.approveToolCall = [this](ToolApproval approval) { return approveToolCall(std::move(approval)); };
        owner.readSealedJson = [this](QString name) { return readSealedJson(std::move(name)); };
        owner.writeSealedJson = [this](QString name, Json value) {
            return writeSealedJson(std::move(name), std::move(value));
        };
        owner.contentPath = [this](const QString& name) { return contentPath(name); };
        return owner;
    }
    // Before build().
    void add(std::shared_ptr<ChatToolSource> source) { m_sources.push_back(std::move(source)); }

    void dispose() override {
        for (const auto& source : m_sources) source->dispose();
        DeviceController::dispose();
    }

protected:
    QString chatDirectory() override { return m_folder; }
    bool runsLocally() const override { return true; }
    std::shared_ptr<HostChannel> makeLocalChannel() override { return m_host; }
    QCoro::Task<> afterReady() override {
        for (const auto& source : m_sources) detach(source->afterReady(), QStringLiteral("tool source start-up"));
        co_return;
    }
    QCoro::Task<std::vector<ChatTool>> extraTools(Conversation conversation,
                                                  std::shared_ptr<ToolGathering> gathering) override {
        std::vector<ChatTool> tools;
        for (const auto sources = m_sources; const auto& source : sources) {
            auto adding = source->extraTools(conversation, gathering);
            for (ChatTool& tool : co_await std::move(adding)) tools.push_back(std::move(tool));
            if (disposed()) break;
        }
        co_return tools;
    }

private:
    QString m_folder;
    std::shared_ptr<ScriptedHostChannel> m_host;
    std::vector<std::shared_ptr<ChatToolSource>> m_sources;
};

}  // namespace vorblen::test
