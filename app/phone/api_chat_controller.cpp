/*
 * Gives the device chat its own folder and an in-process channel over the API source, both taken
 * from the app scope. Construction and build() are two separate steps, so instances should come
 * from the factory function, which does both.
 */
#include "app/phone/api_chat_controller.h"

#include "app/core/api_endpoint.h"
#include "app/core/content_folders.h"
#include "app/core/device_chat_forwarder.h"
#include "app/phone/api_channel.h"
#include "app/phone/api_source_controller.h"

namespace vorblen {

ApiChatController::ApiChatController(AppScope& scope, QObject* parent) : DeviceController(scope, parent) {}

QString ApiChatController::chatDirectory() {
    return scope().read(apiChatDirectoryProvider);
}

std::shared_ptr<HostChannel> ApiChatController::makeLocalChannel() {
    // The source is shared with the channel, which therefore sees later changes to its state.
    return std::make_shared<ApiChannel>(scope().shared(apiSourceControllerProvider), scope().read(apiLookupProvider),
                                        scope().read(deviceChatForwarderProvider));
}

std::shared_ptr<ApiChatController> makeApiChatController(AppScope& scope) {
    auto controller = std::make_shared<ApiChatController>(scope);
    // After construction, so that the overrides take part in start-up.
    controller->build();
    return controller;
}

}  // namespace vorblen
