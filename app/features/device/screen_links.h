// The pages the chat screens open that other rooms build: each entry opens its page over the
// context (under a copy of its chat source when it acts on the chat's controller). An empty entry
// is a page not built yet; its control does nothing. Main thread.
#pragma once

#include <QCoroTask>
#include <QWidget>
#include <functional>
#include <optional>

#include "app/chat/chat_groups.h"
#include "app/core/app_scope.h"
#include "app/core/shared_prompt.h"

namespace vorblen {

class DeviceController;

struct DeviceScreenLinks {
    using Open = std::function<void(QWidget* context)>;
    Open deviceSettings{};   // the paired host's settings
    Open generalSettings{};  // the general settings page with its chat section, for a local source
    Open moreTools{};        // the more-tools sheet
    Open routeDetails{};     // the connection details
    Open mcp{};              // the host chat's MCP servers, whichever chat asks
    // The shared prompts; the prompt chosen for use comes back to `onUse`.
    std::function<void(QWidget* context, std::function<void(const SharedPrompt&)> onUse)> prompts{};
    Open skills{};
    Open memory{};
    // The chat page's own, acting on the chat page the context is or lies in.
    Open modelMenu{};
    Open tune{};
    Open exportChat{};
    // The project settings of a group; true after a save.
    std::function<QCoro::Task<std::optional<bool>>(QWidget* context, AppScope& scope, DeviceController& controller,
                                                   ChatGroup group)>
        projectDialog{};
};

void openChatModelMenu(QWidget* context);
void openChatTune(QWidget* context);
void exportChatOf(QWidget* context);

QCoro::Task<std::optional<bool>> showProjectDialog(QWidget* context, AppScope& scope, DeviceController& controller,
                                                   ChatGroup group);

// The links to the pages this room builds, over the scope.
std::shared_ptr<DeviceScreenLinks> makeDeviceScreenLinks(AppScope& scope);

inline const Provider<DeviceScreenLinks> deviceScreenLinksProvider{"deviceScreenLinks", makeDeviceScreenLinks};

// The prompts page over the chat screen: the prompt chosen there starts a new chat with it in the
// chat source's controller.
void openPromptsForChat(QWidget* chatScreen, AppScope& scope);

}  // namespace vorblen
