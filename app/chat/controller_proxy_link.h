// The device proxy's link through the device chat controller: each call reads the controller the
// scope holds at that moment (a change of the vault's view rebuilds it) and keeps that one alive
// until the call ends. Main thread only.
#pragma once

#include <memory>

#include "app/core/app_scope.h"
#include "app/core/device_proxy_link.h"

namespace vorblen {

std::shared_ptr<DeviceProxyLink> makeControllerProxyLink(AppScope& scope);

}  // namespace vorblen
