// What the host screens watch: the host controller's state record (settings, model library,
// serving status and its notes, local API, keep-awake guard) and the generation gate's counts.
// Immutable values, replaced whole; copyWith keeps every member it is not given.
//
// The enumerations of the host's observed states are registered with Qt's meta-object system, so
// that screens and tools get their value names through QMetaEnum (hostEnumName). Qt allows a
// namespace one Q_NAMESPACE in the whole program, so every Q_ENUM_NS of vorblen lives here.
// No I/O; any thread.
#pragma once

#include <QMetaEnum>
#include <QObject>
#include <QString>
#include <optional>
#include <type_traits>
#include <vector>

#include "app/core/field_change.h"
#include "app/core/sleep_guard.h"
#include "app/engine/engine_catalog.h"
#include "app/engine/engine_speed.h"
#include "app/host/host_settings.h"
#include "app/models/local_model.h"

namespace vorblen {
Q_NAMESPACE

// The serving status of the inference engine.
enum class EngineStatus { stopped, starting, running };
Q_ENUM_NS(EngineStatus)

// The errors the host screens show in a dismissible banner.
enum class HostError {
    noRuntime,            // no engine build fits the selected model
    modelMissing,         // the selected model's file is gone
    startFailed,          // every start attempt failed
    engineExited,         // the serving engine ended while running
    portInUse,            // the local API could not bind its port
    imageModel,           // serving was asked to start an image model
    embeddingModel,       // serving was asked to start an embeddings model
    externalUnavailable,  // an external endpoint did not answer or did not list the model
};
Q_ENUM_NS(HostError)

// How the device for the running model was chosen.
enum class LlmDeviceNote { none, measuredGpu, measuredCpu, garbled, gpuFailed };
Q_ENUM_NS(LlmDeviceNote)

// The last failure of the engine builds controller.
enum class EngineProblem { latest, network, verify, install };
Q_ENUM_NS(EngineProblem)

// The value's name as declared ("running"); empty for a value outside the enumeration.
// QMetaEnum::fromType refuses at compile time an enumeration that is not registered.
template <typename E>
requires std::is_enum_v<E> QString hostEnumName(E value) {
    return QString::fromLatin1(QMetaEnum::fromType<E>().valueToKey(static_cast<int>(value)));
}

// "idle", "preventing", "onBattery", "preventingOnBattery".
QString sleepGuardStateName(SleepGuardState state);

struct HostState {
    std::optional<InstalledEngine> engine;          // serves the running model; none for an external one
    std::optional<InstalledEngine> engineFallback;  // failed just before `engine` was chosen
    bool loaded = false;                            // settings and models are in
    std::vector<LocalModel> models;                 // in models.json order
    std::optional<HostSettings> settings;           // none until loaded
    EngineStatus status = EngineStatus::stopped;
    std::optional<QString> runningModelId;  // being started or served
    std::optional<QString> deviceLabel;     // graphics device of the running model
    LlmDeviceNote deviceNote = LlmDeviceNote::none;
    std::optional<DeviceSpeed> deviceSpeed;  // the speeds behind the note
    std::optional<QString> failedDevice;     // failed to start or answered garbled
    bool measuringDevice = false;
    bool diskBacked = false;  // the part kept in main memory does not fit with a 1 GiB margin
    bool speculating = false;
    std::optional<HostError> error;
    bool localApiRunning = false;
    SleepGuardState sleep = SleepGuardState::idle;
    bool batteryWarning = false;
    bool scanning = false;

    // The first model with the running id, or none.
    std::optional<LocalModel> runningModel() const;
    // The first model with the settings' selectedModelId; none before loading or without a match.
    std::optional<LocalModel> selectedModel() const;
    // The first model with the id, or none.
    std::optional<LocalModel> model(const QString& id) const;

    struct Changes {
        Change<InstalledEngine> engine{};
        Change<InstalledEngine> engineFallback{};
        std::optional<bool> loaded{};
        std::optional<std::vector<LocalModel>> models{};
        std::optional<HostSettings> settings{};
        std::optional<EngineStatus> status{};
        Change<QString> runningModelId{};
        Change<QString> deviceLabel{};
        std::optional<LlmDeviceNote> deviceNote{};
        Change<DeviceSpeed> deviceSpeed{};
        Change<QString> failedDevice{};
        std::optional<bool> measuringDevice{};
        std::optional<bool> diskBacked{};
        std::optional<bool> speculating{};
        Change<HostError> error{};
        std::optional<bool> localApiRunning{};
        std::optional<SleepGuardState> sleep{};
        std::optional<bool> batteryWarning{};
        std::optional<bool> scanning{};
    };
    HostState copyWith(const Changes& changes) const;

    bool operator==(const HostState&) const = default;
};

// The generation gate's counts for the screens.
struct GateStatus {
    int active = 0;     // admitted and not finished
    int waiting = 0;    // queued
    int autoLimit = 0;  // the gate's automatic concurrency limit

    bool operator==(const GateStatus&) const = default;
};

}  // namespace vorblen
