// The host's own chat: the device chat controller with three differences. Its files live in the
// host chat's folder (localChatDirectoryProvider), it runs in this process (no pairing, no
// library client, no host-key calls) over a LocalHostChannel into the LAN controller's request
// handling (caller "local", engine slot 0), and its requests carry the tools of an ordered chain
// of tool sources (MCP servers, then the command tool, then the browser page), which the program
// installs in localChatToolSourcesProvider; this room knows them only by their interface.
//
// Guarantees: each source is made once, with the controller, in the chain's order; each sees the
// names every earlier tool of the request took, and a tool whose name was taken already is left
// out; disposal disposes of every source before the controller ends its own work.
// Main thread only.
#pragma once

#include <QCoroTask>
#include <QString>
#include <functional>
#include <memory>
#include <vector>

#include "app/chat/device_controller.h"
#include "app/core/app_scope.h"
#include "app/host/chat_tool_source.h"

namespace vorblen {

class HostChannel;

// Makes one tool source of the host chat for its controller.
using ChatToolSourceMaker = std::function<std::shared_ptr<ChatToolSource>(AppScope& scope, ChatToolSourceOwner owner)>;
// The chain in order; empty by default.
struct ChatToolSources {
    std::vector<ChatToolSourceMaker> makers;
};
inline const Provider<ChatToolSources> localChatToolSourcesProvider{
    "localChatToolSources", [](AppScope&) { return std::make_shared<ChatToolSources>(); }};

// How the host chat makes its channel when it first needs one: by default a LocalHostChannel over
// the scope's LAN controller, named as this computer. Tests hand in a scripted host.
using LocalChatChannelMaker = std::function<std::shared_ptr<HostChannel>(AppScope& scope)>;
std::shared_ptr<HostChannel> makeLocalHostChannel(AppScope& scope);
inline const Provider<LocalChatChannelMaker> localChatChannelProvider{
    "localChatChannel", [](AppScope&) { return std::make_shared<LocalChatChannelMaker>(&makeLocalHostChannel); }};

class LocalChatController final : public DeviceController {
public:
    // Makes the sources of localChatToolSourcesProvider; build() starts it.
    explicit LocalChatController(AppScope& scope, QObject* parent = nullptr);
    ~LocalChatController() override;

    void dispose() override;

    // The chain's first source of that type, or none.
    template <typename Source>
    std::shared_ptr<Source> toolSource() const {
        for (const auto& source : m_sources) {
            if (auto found = std::dynamic_pointer_cast<Source>(source)) return found;
        }
        return nullptr;
    }

protected:
    QString chatDirectory() override;
    bool runsLocally() const override { return true; }
    std::shared_ptr<HostChannel> makeLocalChannel() override;
    QCoro::Task<> afterReady() override;
    QCoro::Task<std::vector<ChatTool>> extraTools(Conversation conversation,
                                                  std::shared_ptr<ToolGathering> gathering) override;

private:
    // What a source reaches of this controller.
    ChatToolSourceOwner owner();

    std::vector<std::shared_ptr<ChatToolSource>> m_sources;
    bool m_sourcesDisposed = false;
};

// Built and started by its provider, as the device chat's provider starts its controller.
std::shared_ptr<LocalChatController> makeLocalChatController(AppScope& scope);
inline const Provider<LocalChatController> localChatControllerProvider{"localChatController", makeLocalChatController};

}  // namespace vorblen
