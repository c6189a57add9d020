// The project settings of one group: instructions every chat of the group follows and, on desktop
// platforms, the folders it may read. The dialog edits copies; only Save reaches the controller,
// by the group's name as it was when the dialog opened. Main thread.
#pragma once

#include <QCoroTask>
#include <QWidget>

#include "app/chat/device_controller.h"
#include "app/core/app_scope.h"

namespace vorblen {

// True after a save (and then a toast), false on Cancel, none when dismissed.
QCoro::Task<std::optional<bool>> showProjectDialog(QWidget* context, AppScope& scope, DeviceController& controller,
                                                   ChatGroup group);

}  // namespace vorblen
