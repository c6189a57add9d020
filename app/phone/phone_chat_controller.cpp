/*
 * Hands DeviceController the chat folder and the channel of the engine in this process, both taken
 * from the scope. Instances come from makePhoneChatController, since the constructor alone does
 * not run build().
 */
#include "app/phone/phone_chat_controller.h"

#include "app/core/content_folders.h"
#include "app/core/device_chat_forwarder.h"
#include "app/phone/phone_engine.h"
#include "app/phone/phone_local_channel.h"

namespace vorblen {

PhoneChatController::PhoneChatController(AppScope& scope, QObject* parent) : DeviceController(scope, parent) {}

QString PhoneChatController::chatDirectory() {
    return scope().read(phoneChatDirectoryProvider);
}

// The channel shares ownership of the engine, which therefore lives at least as long as the
// channel.
std::shared_ptr<HostChannel> PhoneChatController::makeLocalChannel() {
    return std::make_shared<PhoneLocalChannel>(scope().shared(phoneEngineProvider),
                                               scope().read(deviceChatForwarderProvider));
}

std::shared_ptr<PhoneChatController> makePhoneChatController(AppScope& scope) {
    auto controller = std::make_shared<PhoneChatController>(scope);
    // After construction, so that the overrides take part in start-up.
    controller->build();
    return controller;
}

}  // namespace vorblen
