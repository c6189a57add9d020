// Whether this process was launched at login ("--autostart" among its arguments): false unless
// the entry overrides it. The close handler sends the window of such a launch straight to the
// notification area.
#pragma once

#include <memory>

#include "app/core/app_scope.h"

namespace vorblen {

inline const Provider<bool> launchedAtLoginProvider{"launchedAtLogin",
                                                    [](AppScope&) { return std::make_shared<bool>(false); }};

}  // namespace vorblen
