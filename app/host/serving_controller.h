// ServingController is the host controller's serving: it starts the selected model on an engine
// build and device (start_tuning.h chooses them), measures a doubtful device against the processor
// first and stores the result, falls back to another build and then to the processor, serves
// external endpoints, stops, watches the engine's exit and restarts serving when the automatic
// speculation decision has gone stale. It owns the engine process, the session that serves, the
// listed devices and the devices and builds that failed in this run. The host state, the settings
// and the external keys it reaches only through Host, which the controller fills.
//
// Guarantees: one start at a time (another returns at once; settled() waits for its outcome); a
// start that a stop or another model overtook publishes nothing more; only a start's outcome is
// published, failed attempts never reach the caller, and an error outside the attempts ends the
// start as startFailed before it reaches the caller; the engine's exit is published once per
// start; results that arrive after this part is gone are dropped.
// Not guaranteed: that a stored speed reaches the file (it stays in the state's settings).
// Main thread only; the controller outlives it.
#pragma once

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/core/app_scope.h"
#include "app/core/async/completer.h"
#include "app/core/async/liveness_guard.h"
#include "app/core/engine_session.h"
#include "app/core/hardware_profile.h"
#include "app/engine/engine_catalog.h"
#include "app/engine/engine_speed.h"
#include "app/engine/gpu_device.h"
#include "app/engine/llama_server_process.h"
#include "app/host/host_settings.h"
#include "app/host/host_state.h"
#include "app/models/local_model.h"

namespace vorblen {

inline constexpr std::chrono::seconds kDefaultSettledLimit{180};
// The context of a device's speed test.
inline constexpr int kSpeedTestContext = 2048;

// How long a stale speculation decision waits before serving restarts, and how long the restart
// waits for running answers to finish.
struct ServingDelays {
    std::chrono::milliseconds speculationRecheck{3'000};
    std::chrono::milliseconds speculationIdle{600'000};
};

class ServingController {
public:
    using SettingsTransform = std::function<HostSettings(const HostSettings&)>;

    // What serving reaches of the host controller.
    struct Host {
        std::function<const HostState&()> state;
        std::function<void(const HostState::Changes&)> publish;
        // The settings in the state; StateError while they are not loaded.
        std::function<HostSettings()> loadedSettings;
        // Published before saved, with the controller's follow-ups; a failed save throws.
        std::function<QCoro::Task<>(SettingsTransform)> updateSettings;
        // The stored key of an external endpoint; empty when none.
        std::function<QCoro::Task<QString>(QString id)> externalKey;
        // Whether the text engine serves now (the keep-awake guard's concern).
        std::function<void(bool)> setLlmServing;
    };

    ServingController(AppScope& scope, Host host);
    // Completes the settle waiters and stops the engine without waiting.
    ~ServingController();
    ServingController(const ServingController&) = delete;
    ServingController& operator=(const ServingController&) = delete;

    const std::optional<EngineSession>& session() const { return m_session; }
    QCoro::Task<> startServing();
    QCoro::Task<> stopServing();
    QCoro::Task<> settled(std::chrono::milliseconds limit);
    QCoro::Task<std::optional<InstalledEngine>> engineFor(std::optional<LocalModel> model);
    QCoro::Task<QList<GpuDevice>> gpus(std::optional<LocalModel> model);
    QCoro::Task<QList<GpuDevice>> freshGpus();
    // After a settings change: a running automatic speculation may no longer fit the stream.
    void checkAutoSpeculation();

private:
    // One engine start and how it ended.
    struct Attempt {
        std::optional<EngineSession> session;
        std::exception_ptr error;
    };

    QCoro::Task<> startServingNow();
    QCoro::Task<Attempt> attempt(LocalModel model, QString executable, int context, RuntimeTuning tuning);
    QCoro::Task<> startExternal(LocalModel model);
    // Measures the device against the processor, publishing measuringDevice meanwhile, and stores
    // a result that has a speed. Publishes nothing once the start is abandoned; the caller checks.
    QCoro::Task<std::optional<DeviceSpeed>> speedTest(LocalModel model, GpuDevice device, QString executable,
                                                      PerformancePlan plan);
    QCoro::Task<std::optional<DeviceSpeed>> measureIntegrated(LocalModel model, GpuDevice device, QString executable,
                                                              PerformancePlan plan);
    QCoro::Task<std::optional<SpeedSample>> measureOn(LocalModel model, std::optional<GpuDevice> device,
                                                      QString executable, PerformancePlan plan);
    QCoro::Task<> failAfterError();
    // Whether another action took over the start of that model (a stop, another model).
    bool startAbandoned(const QString& modelId) const;
    void watchExit(const EngineSession& started);
    void engineEnded(const EngineSession& started);
    bool autoSpeculationStale() const;
    QCoro::Task<> speculationRecheck();
    void completeSettled();
    const HostState& state() const { return m_host.state(); }

    AppScope& m_scope;
    Host m_host;
    std::shared_ptr<OwnedModelServer> m_server;
    std::optional<EngineSession> m_session;
    std::optional<QList<GpuDevice>> m_gpuCache;
    std::optional<QString> m_gpuCacheExecutable;
    QSet<QString> m_failedDevices;  // display names
    QSet<QString> m_failedEngines;  // build ids
    bool m_starting = false;
    // Stops begun, and their count when the running start began; they differ once a stop begins.
    quint64 m_stops = 0;
    quint64 m_startStops = 0;
    struct SettleWaiter {
        quint64 id;
        Completer<void> done;
    };
    std::vector<SettleWaiter> m_settleWaiters;
    quint64 m_nextSettleWaiter = 0;
    std::optional<InstalledEngine> m_fallbackFrom;
    std::optional<bool> m_startedSingleStream;
    QObject m_context;  // receives the exit watch and the settle limits, so they end with this part
    QTimer m_speculationTimer;
    LivenessGuard m_guard;
};

// Providers of what serving uses. Each may be overridden in the scope.

inline const Provider<OwnedModelServer> ownedModelServerProvider{
    "ownedModelServer", [](AppScope&) { return std::make_shared<LlamaServerProcess>(); }};

using GpuLister = std::function<QCoro::Task<QList<GpuDevice>>(QString executable)>;
inline const Provider<GpuLister> gpuListerProvider{
    "gpuLister", [](AppScope&) {
        return std::make_shared<GpuLister>([](QString executable) { return listLlamaDevices(std::move(executable)); });
    }};

// The physical memory available now, in bytes.
using AvailableMemory = std::function<int64_t()>;
inline const Provider<AvailableMemory> availableMemoryProvider{
    "availableMemory",
    [](AppScope&) { return std::make_shared<AvailableMemory>(&HardwareProfile::availableMemoryNow); }};

using EngineSpeedMeter = std::function<QCoro::Task<std::optional<SpeedSample>>(EngineSession session)>;
inline const Provider<EngineSpeedMeter> engineSpeedMeterProvider{
    "engineSpeedMeter", [](AppScope&) {
        return std::make_shared<EngineSpeedMeter>(
            [](EngineSession session) { return measureEngine(std::move(session)); });
    }};

inline const Provider<ServingDelays> servingDelaysProvider{"servingDelays",
                                                           [](AppScope&) { return std::make_shared<ServingDelays>(); }};

}  // namespace vorblen
