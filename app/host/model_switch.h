// Switching the model the host serves on behalf of a remote caller (a device's or the host chat's
// "model.select" / "image.select", the local API naming another model), answered as a status and
// a JSON body: 200 {"model": name} when the model serves, 409 "Busy" while the server that would
// have to switch is starting, 500 "Failed to start" when it does not serve afterwards. Whether the
// caller may switch, and which library model it means, the caller decides first.
//
// A text switch runs alone in the generation gate: it waits for the running answers, and answers
// that arrive meanwhile wait behind it. An image switch goes to the image controller. An error of
// selecting or starting reaches the caller as that error; the gate admits again in any case.
// Main thread only.
#pragma once

#include <QCoroTask>
#include <QString>

#include "app/core/app_scope.h"
#include "app/models/local_model.h"

namespace vorblen {

struct SwitchResult {
    int status = 0;
    QString body;  // JSON text

    bool operator==(const SwitchResult&) const = default;
};

QCoro::Task<SwitchResult> switchModel(AppScope& scope, LocalModel model);

}  // namespace vorblen
