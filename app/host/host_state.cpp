/*
 * Looks models up by id and derives the next host state from the current one. runningModel and
 * selectedModel both pass an optional id to the same linear search, and copyWith returns a changed
 * copy while the source stays as it was.
 */
#include "app/host/host_state.h"

namespace vorblen {

QString sleepGuardStateName(SleepGuardState state) {
    switch (state) {
        case SleepGuardState::idle:
            return QStringLiteral("idle");
        case SleepGuardState::preventing:
            return QStringLiteral("preventing");
        case SleepGuardState::onBattery:
            return QStringLiteral("onBattery");
        case SleepGuardState::preventingOnBattery:
            return QStringLiteral("preventingOnBattery");
    }
    // Reached only by a value outside the enumeration, such as one made by a cast.
    return {};
}

// Returns a copy, which does not follow later changes to the list.
std::optional<LocalModel> HostState::model(const QString& id) const {
    for (const LocalModel& entry : models) {
        if (entry.id == id) return entry;
    }
    return std::nullopt;
}

std::optional<LocalModel> HostState::runningModel() const {
    if (!runningModelId) return std::nullopt;
    return model(*runningModelId);
}

std::optional<LocalModel> HostState::selectedModel() const {
    // settings must be tested first, since it is empty until loading is done.
    if (!settings || !settings->selectedModelId) return std::nullopt;
    return model(*settings->selectedModelId);
}

HostState HostState::copyWith(const Changes& c) const {
    HostState next = *this;
    // Old values are read from this object, not from next, so these lines do not depend on their
    // order.
    next.engine = c.engine.applyTo(engine);
    next.engineFallback = c.engineFallback.applyTo(engineFallback);
    next.loaded = keepOr(c.loaded, loaded);
    if (c.models) next.models = *c.models;
    // Can replace settings but not clear them.
    if (c.settings) next.settings = *c.settings;
    next.status = keepOr(c.status, status);
    next.runningModelId = c.runningModelId.applyTo(runningModelId);
    next.deviceLabel = c.deviceLabel.applyTo(deviceLabel);
    next.deviceNote = keepOr(c.deviceNote, deviceNote);
    next.deviceSpeed = c.deviceSpeed.applyTo(deviceSpeed);
    next.failedDevice = c.failedDevice.applyTo(failedDevice);
    next.measuringDevice = keepOr(c.measuringDevice, measuringDevice);
    next.diskBacked = keepOr(c.diskBacked, diskBacked);
    next.speculating = keepOr(c.speculating, speculating);
    next.error = c.error.applyTo(error);
    next.localApiRunning = keepOr(c.localApiRunning, localApiRunning);
    next.sleep = keepOr(c.sleep, sleep);
    next.batteryWarning = keepOr(c.batteryWarning, batteryWarning);
    next.scanning = keepOr(c.scanning, scanning);
    return next;
}

}  // namespace vorblen
