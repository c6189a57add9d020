// HostController owns the host side of the application: the host settings and the model library
// (loaded and saved through HostStore), the serving inference engine, the loopback API server,
// the keep-awake guard, and the HostState every host screen watches. GateStatusNotifier publishes
// the generation gate's counts. This file also holds the providers of the host's services.
//
// Guarantees: every change is published before it is saved, so a later read of the state sees it
// while the file is written; a failed save reaches the caller and the state keeps the new values.
// The follow-ups of a settings change (keep-awake flag, gate limit, local API start, stop or
// restart) run whether or not the save succeeded, so that what runs matches what the state shows.
// Results that arrive after the controller is gone are dropped. Serving never starts by loading.
// Serving: one start at a time; a start that a stop or another model overtook publishes nothing
// more; only its outcome is published, failed attempts never reach the caller.
// Not guaranteed: that the files are written in the order of the calls when saves overlap (the
// newest write of a path wins, see HostStore).
// Main thread only; the controller has no locks.
#pragma once

#include <QCoroTask>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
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
#include "app/core/engine_session.h"
#include "app/core/hardware_profile.h"
#include "app/core/host_lifecycle.h"
#include "app/core/notifier.h"
#include "app/core/sleep_guard.h"
#include "app/engine/engine_catalog.h"
#include "app/engine/engine_speed.h"
#include "app/engine/gpu_device.h"
#include "app/engine/llama_server_process.h"
#include "app/host/generation_gate.h"
#include "app/host/host_model_library.h"
#include "app/host/host_state.h"
#include "app/host/host_store.h"
#include "app/host/local_api_server.h"
#include "app/host/start_tuning.h"
#include "app/models/image_setup.h"
#include "app/models/load_options.h"
#include "app/models/model_scan.h"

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

// Also the HostLifecycle the window's close handling and the installer use.
class HostController : public Notifier<HostState>, public HostLifecycle {
    Q_OBJECT
public:
    // Starts loading without waiting for it.
    explicit HostController(AppScope& scope);
    // Stops the keep-awake guard, the local API and the engine without waiting for them.
    ~HostController() override;

    // The host files; null until loading has begun.
    std::shared_ptr<HostStore> store() const { return m_store; }
    // Completes once settings and models are in the state (at once after that).
    QCoro::Task<> ready();
    bool isReady() const { return state().loaded; }
    // The endpoint that serves now, or none.
    const std::optional<EngineSession>& session() const { return m_session; }

    // Settings. Each needs the settings loaded (StateError before).
    using SettingsTransform = std::function<HostSettings(const HostSettings&)>;
    QCoro::Task<> updateSettings(SettingsTransform transform);
    QCoro::Task<> selectModel(std::optional<QString> id);
    QCoro::Task<> selectImageModel(std::optional<QString> id);
    QCoro::Task<> setImageEngine(std::optional<QString> path);
    // The preferred backend's name and the user's own engine folder; a member not given stays,
    // std::nullopt inside clears it. After a new folder the engine list is read again.
    struct EngineChoice {
        std::optional<std::optional<QString>> backend{};
        std::optional<std::optional<QString>> customDir{};
    };
    QCoro::Task<> setEngine(EngineChoice choice);
    // What closing the window does; ask while the settings are not loaded.
    CloseBehavior closeBehavior() const override;
    QCoro::Task<> setCloseBehavior(CloseBehavior behavior) override;
    QCoro::Task<> setLocalApiEnabled(bool enabled);
    // A new API key; a running API restarts with it, so the old one stops working at once.
    QCoro::Task<> regenerateLocalKey();

    // Whether the image engine serves (the image controller tells).
    void setImageServing(bool serving);
    const HostState& dismissError();
    const HostState& dismissBatteryWarning();

    // Serving (host_serving.cpp).
    // Serves the selected model; returns when this start has ended. While a start runs, another
    // returns at once (wait with `settled` for its outcome). Failed attempts end in the state
    // (startFailed and the like), not in an error.
    QCoro::Task<> startServing();
    // Also cancels a start in progress.
    QCoro::Task<> stopServing() override;
    // Stops the image server when the image controller exists.
    QCoro::Task<> stopImages() override;
    // Completes when the serving start in progress ends, or after the limit without an error;
    // at once when none runs.
    QCoro::Task<> settled(std::chrono::milliseconds limit = kDefaultSettledLimit);
    // The engine build for the model (the selected one's settings when none): after the engine
    // builds controller's first listing, without builds that failed in this run.
    QCoro::Task<std::optional<InstalledEngine>> engineFor(std::optional<LocalModel> model);
    // The graphics devices of the model's engine build (the selected model's by default), listed
    // once per executable.
    QCoro::Task<QList<GpuDevice>> gpus(std::optional<LocalModel> model = std::nullopt);
    // The same for the selected model, listed anew every time.
    QCoro::Task<QList<GpuDevice>> freshGpus();

    // The engine settings of a start (start_tuning.h), with this host's settings.
    bool singleStream() const { return vorblen::singleStream(state().settings); }
    RuntimeTuning tuningFor(const LocalModel& model, const std::optional<GpuDevice>& device,
                            const PerformancePlan& plan, bool singleStream, const TuningExtras& extras = {}) const {
        return vorblen::tuningFor(model, device, plan, singleStream, extras);
    }
    std::int64_t cpuResidentBytes(const LocalModel& model, std::optional<int> cpuMoeLayers,
                                  const std::optional<GpuDevice>& device, std::optional<int> gpuLayers) const {
        return vorblen::cpuResidentBytes(model, cpuMoeLayers, device, gpuLayers);
    }
    std::optional<int> autoCpuMoeLayers(const LocalModel& model, const std::optional<GpuDevice>& device,
                                        std::int64_t projectorBytes) const {
        return vorblen::autoCpuMoeLayers(model, device, projectorBytes);
    }
    LoadMode autoLoadMode(std::int64_t residentBytes, std::int64_t availableMemory, std::int64_t totalMemory) const {
        return vorblen::autoLoadMode(residentBytes, availableMemory, totalMemory);
    }

    // The model library (host_model_library.cpp).
    QCoro::Task<ImportResult> importModel(QString path, std::optional<QString> projectorPath = std::nullopt);
    QCoro::Task<bool> importImageModel(QString path);
    QCoro::Task<FolderScanReport> scanChosenFolder(QString path);
    QCoro::Task<ScanReport> scanOtherApps();
    QCoro::Task<> removeScanFolder(QString path);
    QCoro::Task<ExternalProbe> probeExternal(QString address, QString key);
    QCoro::Task<LocalModel> addExternalModel(QString baseUrl, QString key, QString modelName, bool remoteVision);
    QCoro::Task<> removeModel(QString id);
    QCoro::Task<bool> setProjector(QString id, std::optional<QString> projectorPath);
    QCoro::Task<> updateLoadOptions(QString id, LoadOptions load);
    QCoro::Task<> updateImageSetup(QString id, ImageSetup setup);

    // The stored key of an external endpoint; empty when none is stored or the store fails.
    QCoro::Task<QString> externalKey(QString id);
    static QString externalKeyName(const QString& id);

    // Runs at the end of every local API stop (the embeddings engine ends with the API).
    void setOnLocalApiStopped(std::function<QCoro::Task<>()> hook) { m_onLocalApiStopped = std::move(hook); }

    // Completes when the refreshes that loading started have ended.
    QCoro::Task<> refreshesDoneForTesting();

private:
    QCoro::Task<> init();
    QCoro::Task<> setSettings(HostSettings settings);
    QCoro::Task<> setModels(std::vector<LocalModel> models);
    QCoro::Task<> startLocalApi();
    QCoro::Task<> stopLocalApi();
    // Settings changed through updateSettings: the guard's battery flag and the gate's limit.
    void settingsFollowUps(const HostSettings& settings);
    HostSettings loadedSettings() const;
    void publish(const HostState::Changes& changes) { setState(state().copyWith(changes)); }
    void completeReady();

    // Serving helpers (host_serving.cpp).
    QCoro::Task<> startServingNow();
    QCoro::Task<> startExternal(LocalModel model);
    QCoro::Task<std::optional<DeviceSpeed>> measureIntegrated(LocalModel model, GpuDevice device, QString executable,
                                                              PerformancePlan plan);
    QCoro::Task<std::optional<SpeedSample>> measureOn(LocalModel model, std::optional<GpuDevice> device,
                                                      QString executable, PerformancePlan plan);
    QCoro::Task<> failAfterError();
    // Whether another action took over the start of that model (a stop, another model).
    bool startAbandoned(const QString& modelId) const;
    void watchExit(const EngineSession& started);
    void engineEnded(const EngineSession& started);
    void checkAutoSpeculation();
    bool autoSpeculationStale() const;
    QCoro::Task<> speculationRecheck();
    void completeSettled();
    void setLlmServing(bool serving);

    // Library helpers (host_model_library.cpp).
    QCoro::Task<int> addFound(std::vector<LocalModel> found);
    QCoro::Task<> fillMeta();
    QCoro::Task<> refineImageArchitectures();
    QCoro::Task<> runRefreshes();
    bool hasTextSelection() const;
    bool hasImageSelection() const;

    AppScope& m_scope;
    std::shared_ptr<OwnedModelServer> m_server;
    std::shared_ptr<HostStore> m_store;
    std::optional<EngineSession> m_session;
    std::shared_ptr<LocalApiServer> m_localApi;
    std::unique_ptr<SleepGuard> m_sleepGuard;
    bool m_llmServing = false;
    bool m_imageServing = false;
    quint64 m_localApiEpoch = 0;  // raised by every stop, so a start that loses the race closes again
    std::vector<Completer<void>> m_readyWaiters;
    std::vector<Completer<void>> m_refreshWaiters;
    bool m_refreshesDone = false;
    std::function<QCoro::Task<>()> m_onLocalApiStopped;

    // Serving.
    std::optional<QList<GpuDevice>> m_gpuCache;
    std::optional<QString> m_gpuCacheExecutable;
    QSet<QString> m_failedDevices;  // display names
    QSet<QString> m_failedEngines;  // build ids
    bool m_starting = false;
    struct SettleWaiter {
        quint64 id;
        Completer<void> done;
    };
    std::vector<SettleWaiter> m_settleWaiters;
    quint64 m_nextSettleWaiter = 0;
    std::optional<InstalledEngine> m_fallbackFrom;
    std::optional<bool> m_startedSingleStream;
    QTimer m_speculationTimer;
};

class GateStatusNotifier : public Notifier<GateStatus> {
    Q_OBJECT
public:
    explicit GateStatusNotifier(std::shared_ptr<GenerationGate> gate);
    ~GateStatusNotifier() override;

private:
    void onGateChanged();
    static GateStatus statusOf(const GenerationGate& gate);

    std::shared_ptr<GenerationGate> m_gate;
};

// The platform's application data folder (QStandardPaths::AppDataLocation).
QString defaultHostDirectory();
// llama-server in the "runtime" folder beside the program, while that file exists.
std::optional<QString> bundledEngineExecutable();

// Providers of the host's services. Each may be overridden in the scope.

// The folder of the host files, the base of the engines folder and other host folders.
inline const Provider<QString> hostDirectoryProvider{
    "hostDirectory", [](AppScope&) { return std::make_shared<QString>(defaultHostDirectory()); }};

inline const Provider<HostController> hostControllerProvider{
    "hostController", [](AppScope& scope) { return std::make_shared<HostController>(scope); }};

// The host controller as the scope's HostLifecycle: scope.overrideWith(hostLifecycleProvider,
// hostControllerLifecycle), once the configuration cipher the controller loads with exists.
inline std::shared_ptr<HostLifecycle> hostControllerLifecycle(AppScope& scope) {
    return scope.shared(hostControllerProvider);
}

// The one gate of the host; its limit is the settings' maxConcurrent at each call.
extern const Provider<GenerationGate> generationGateProvider;

inline const Provider<GateStatusNotifier> gateStatusProvider{
    "gateStatus",
    [](AppScope& scope) { return std::make_shared<GateStatusNotifier>(scope.shared(generationGateProvider)); }};

inline const Provider<OwnedModelServer> ownedModelServerProvider{
    "ownedModelServer", [](AppScope&) { return std::make_shared<LlamaServerProcess>(); }};

// llama-server in the "runtime" folder beside the program while that file exists, else none.
inline const Provider<std::optional<QString>> engineExecutableProvider{
    "engineExecutable", [](AppScope&) { return std::make_shared<std::optional<QString>>(bundledEngineExecutable()); }};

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

// The environment for model scans; none means the process environment.
inline const Provider<std::optional<Environment>> scanEnvironmentProvider{
    "scanEnvironment", [](AppScope&) { return std::make_shared<std::optional<Environment>>(); }};

using EngineSpeedMeter = std::function<QCoro::Task<std::optional<SpeedSample>>(EngineSession session)>;
inline const Provider<EngineSpeedMeter> engineSpeedMeterProvider{
    "engineSpeedMeter", [](AppScope&) {
        return std::make_shared<EngineSpeedMeter>(
            [](EngineSession session) { return measureEngine(std::move(session)); });
    }};

inline const Provider<ServingDelays> servingDelaysProvider{"servingDelays",
                                                           [](AppScope&) { return std::make_shared<ServingDelays>(); }};

// The keep-awake guard's power interface; a null pointer means logind on the system bus.
using SleepPowerApi = std::shared_ptr<PowerApi>;
inline const Provider<SleepPowerApi> sleepPowerApiProvider{"sleepPowerApi",
                                                           [](AppScope&) { return std::make_shared<SleepPowerApi>(); }};

}  // namespace vorblen
