// The chat with the phone's own engine: a flavour of the device chat that runs in this process,
// over the engine's channel, in a chat folder of its own. Like the engine, it is off on the
// desktop: nothing there reads its provider.
#pragma once

#include <QString>
#include <memory>

#include "app/chat/device_controller.h"

namespace vorblen {

class PhoneChatController final : public DeviceController {
public:
    explicit PhoneChatController(AppScope& scope, QObject* parent = nullptr);

protected:
    QString chatDirectory() override;
    bool runsLocally() const override { return true; }
    std::shared_ptr<HostChannel> makeLocalChannel() override;
};

std::shared_ptr<PhoneChatController> makePhoneChatController(AppScope& scope);
inline const Provider<PhoneChatController> phoneChatControllerProvider{"phoneChatController", makePhoneChatController};

}  // namespace vorblen
