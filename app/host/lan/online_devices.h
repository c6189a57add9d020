// The devices connected to the host server, keyed by their 64-hex-digit key, with the number the
// native server reports for each. The LAN controller fills it while its server runs and clears it
// when the server stops; readers (the performance monitor) only read, so reading never starts one.
#pragma once

#include <QMap>
#include <QString>
#include <memory>

#include "app/core/app_scope.h"
#include "app/core/notifier.h"

namespace vorblen {

using OnlineDevices = QMap<QString, int>;

class OnlineDevicesHolder : public Notifier<OnlineDevices> {
public:
    OnlineDevicesHolder() : Notifier<OnlineDevices>(OnlineDevices{}) {}
    void set(OnlineDevices devices) { setState(std::move(devices)); }
    void clear() { setState(OnlineDevices{}); }
};

inline const Provider<OnlineDevicesHolder> onlineDevicesProvider{
    "onlineDevices", [](AppScope&) { return std::make_shared<OnlineDevicesHolder>(); }};

}  // namespace vorblen
