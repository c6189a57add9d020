// The sampling settings of one chat: temperature, maximum reply length and thinking, each either
// set or left to the model's and the host's defaults. Main thread.
#pragma once

#include <QCoroTask>
#include <QWidget>
#include <optional>

#include "app/features/device/chat_export.h"

namespace vorblen {

// The edited settings when saved (Enter saves too); none when cancelled or dismissed.
QCoro::Task<std::optional<TuneSettings>> showTuneDialog(QWidget* context, TuneSettings current);

}  // namespace vorblen
