// The chat with the external API source: a flavour of the device chat that runs in this process,
// over the source's own channel, in a chat folder of its own. Like the source, it is off on the
// desktop: nothing there reads its provider.
#pragma once

#include <QString>
#include <memory>

#include "app/chat/device_controller.h"

namespace vorblen {

class ApiChatController final : public DeviceController {
public:
    explicit ApiChatController(AppScope& scope, QObject* parent = nullptr);

protected:
    QString chatDirectory() override;
    bool runsLocally() const override { return true; }
    std::shared_ptr<HostChannel> makeLocalChannel() override;
};

std::shared_ptr<ApiChatController> makeApiChatController(AppScope& scope);
inline const Provider<ApiChatController> apiChatControllerProvider{"apiChatController", makeApiChatController};

}  // namespace vorblen
