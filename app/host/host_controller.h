// HostController owns the host side of the application: the host settings and the model list
// (loaded and saved through HostStore), the loopback API server, the keep-awake guard and the
// HostState every host screen watches; serving (ServingController) and the model library
// (ModelLibrary) are its two parts, which reach its state and files only through what it hands
// them, and each other only through it. GateStatusNotifier publishes the generation gate's
// counts. This file also holds the providers of the host's services.
//
// Guarantees: every change is published before it is saved, so a later read of the state sees it
// while the file is written; a failed save reaches the caller and the state keeps the new values.
// The follow-ups of a settings change (keep-awake flag, gate limit, a stale speculation decision,
// local API start, stop or restart) run whether or not the save succeeded, so that what runs
// matches what the state shows. Results that arrive after the controller is gone are dropped.
// Serving never starts by loading; what serving and the library guarantee besides is in their
// headers.
// Not guaranteed: that the files are written in the order of the calls when saves overlap (the
// newest write of a path wins, see HostStore).
// Main thread only; the controller has no locks.
#pragma once

#include <QCoroTask>
#include <QList>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/core/app_scope.h"
#include "app/core/async/completer.h"
#include "app/core/engine_session.h"
#include "app/core/host_lifecycle.h"
#include "app/core/notifier.h"
#include "app/core/sleep_guard.h"
#include "app/engine/engine_catalog.h"
#include "app/engine/gpu_device.h"
#include "app/host/generation_gate.h"
#include "app/host/host_state.h"
#include "app/host/host_store.h"
#include "app/host/local_api_server.h"
#include "app/host/model_library.h"
#include "app/host/serving_controller.h"
#include "app/host/start_tuning.h"
#include "app/models/image_setup.h"
#include "app/models/load_options.h"

namespace vorblen {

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
    const std::optional<EngineSession>& session() const { return m_serving.session(); }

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

    // Serving (ServingController).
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

    // The model library (ModelLibrary).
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
    void setLlmServing(bool serving);
    ServingController::Host servingHost();
    ModelLibrary::Host libraryHost();

    AppScope& m_scope;
    std::shared_ptr<HostStore> m_store;
    std::shared_ptr<LocalApiServer> m_localApi;
    std::unique_ptr<SleepGuard> m_sleepGuard;
    bool m_llmServing = false;
    bool m_imageServing = false;
    quint64 m_localApiEpoch = 0;  // raised by every stop, so a start that loses the race closes again
    std::vector<Completer<void>> m_readyWaiters;
    std::function<QCoro::Task<>()> m_onLocalApiStopped;
    // The parts end before the members above, after the destructor's own stops: the engine's
    // stop still comes last.
    ModelLibrary m_library;
    ServingController m_serving;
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

inline const Provider<GateStatusNotifier> gateStatusProvider{
    "gateStatus",
    [](AppScope& scope) { return std::make_shared<GateStatusNotifier>(scope.shared(generationGateProvider)); }};

// llama-server in the "runtime" folder beside the program while that file exists, else none.
inline const Provider<std::optional<QString>> engineExecutableProvider{
    "engineExecutable", [](AppScope&) { return std::make_shared<std::optional<QString>>(bundledEngineExecutable()); }};

// The keep-awake guard's power interface; a null pointer means logind on the system bus.
using SleepPowerApi = std::shared_ptr<PowerApi>;
inline const Provider<SleepPowerApi> sleepPowerApiProvider{"sleepPowerApi",
                                                           [](AppScope&) { return std::make_shared<SleepPowerApi>(); }};

}  // namespace vorblen
