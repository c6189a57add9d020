/*
 * Runs the hosting side of the app: it keeps settings and models, owns the local API server and
 * the sleep guard, and hands model and serving work to two parts that reach back through
 * callbacks. Setting changes are published to the state first and saved second, so a failed save
 * leaves the new value in force. Loading runs on its own after construction; until it ends, calls
 * that need settings throw, and ready() waits for it. Code that uses the controller after a
 * co_await checks a QPointer first, since the controller may be gone. A small notifier turns gate
 * steps into status changes.
 */
#include "app/host/host_controller.h"

#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QStandardPaths>
#include <utility>

#include "app/core/async/detach.h"
#include "app/core/config_cipher.h"
#include "app/core/errors.h"
#include "app/core/pickers.h"
#include "app/host/engine_controller.h"
#include "app/host/images/image_controller.h"
#include "app/host/reply_timing_bus.h"
#include "app/host/serving_host.h"

namespace vorblen {

namespace {

// Keeps the server alive until its stop has ended.
QCoro::Task<> finishStop(QCoro::Task<> stopping, std::shared_ptr<LocalApiServer> server) {
    co_await std::move(stopping);
    server.reset();
}

// Disposes of the server whether or not its stop succeeded; the stop's error is kept and thrown
// afterwards. The shared pointer parameter keeps the server alive for both steps.
QCoro::Task<> stopAndDispose(std::shared_ptr<LocalApiServer> server) {
    std::exception_ptr failure;
    try {
        auto stopping = server->stop();
        co_await std::move(stopping);
    } catch (...) {
        failure = std::current_exception();
    }
    server->dispose();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace

QString defaultHostDirectory() {
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

std::optional<QString> bundledEngineExecutable() {
    const QString path =
        QDir(programToolDir(QStringLiteral("runtime"))).filePath(QString::fromLatin1(kEngineExecutableName));
    if (!QFileInfo(path).isFile()) return std::nullopt;
    return path;
}

const Provider<GenerationGate> generationGateProvider{
    "generationGate", [](AppScope& scope) {
        // The setting is read at each call, so a changed maxConcurrent needs no transfer, only a
        // recheck. No value means the gate picks its limit from measured speed; that is also the
        // answer while the settings are not loaded.
        AppScope* owner = &scope;
        return std::make_shared<GenerationGate>([owner]() -> std::optional<int> {
            // The controller is looked up, never built, from here: the gate is read while it builds.
            if (!owner->isBuilt(hostControllerProvider)) return std::nullopt;
            try {
                const auto& settings = owner->read(hostControllerProvider).state().settings;
                return settings ? settings->maxConcurrent : std::nullopt;
            } catch (const StateError&) {
                return std::nullopt;  // the scope is being disposed
            }
        });
    }};

// The two parts get callbacks to this object, then loading starts detached: the constructor
// returns before settings and models are there.
HostController::HostController(AppScope& scope)
    : Notifier(HostState{}), m_scope(scope), m_library(scope, libraryHost()), m_serving(scope, servingHost()) {
    detach(init(), QStringLiteral("host controller: loading"));
}

// The server may still be stopping when the controller is gone. So the stop is begun first,
// dispose follows, and the detached finishStop holds a reference until the stop has ended.
HostController::~HostController() {
    if (m_sleepGuard) m_sleepGuard->dispose();
    if (auto server = std::exchange(m_localApi, nullptr)) {
        auto stopping = server->stop();
        server->dispose();
        detach(finishStop(std::move(stopping), std::move(server)), QStringLiteral("host controller: local API stop"));
    }
    // The serving part then completes its settle waiters and stops the engine as it ends.
}

// The parts call back only while they exist, and the controller outlives them.
ServingController::Host HostController::servingHost() {
    ServingController::Host host;
    // The return type is spelled out because a lambda would otherwise return a copy of the state.
    host.state = [this]() -> const HostState& { return state(); };
    host.publish = [this](const HostState::Changes& changes) { publish(changes); };
    host.loadedSettings = [this] { return loadedSettings(); };
    host.updateSettings = [this](SettingsTransform transform) { return updateSettings(std::move(transform)); };
    host.externalKey = [this](QString id) { return m_library.externalKey(std::move(id)); };
    host.setLlmServing = [this](bool serving) { setLlmServing(serving); };
    return host;
}

ModelLibrary::Host HostController::libraryHost() {
    ModelLibrary::Host host;
    host.state = [this]() -> const HostState& { return state(); };
    host.publish = [this](const HostState::Changes& changes) { publish(changes); };
    host.loadedSettings = [this] { return loadedSettings(); };
    host.setSettings = [this](HostSettings settings) { return setSettings(std::move(settings)); };
    host.setModels = [this](std::vector<LocalModel> models) { return setModels(std::move(models)); };
    host.selectModel = [this](std::optional<QString> id) { return selectModel(std::move(id)); };
    host.selectImageModel = [this](std::optional<QString> id) { return selectImageModel(std::move(id)); };
    host.stopServing = [this] { return m_serving.stopServing(); };
    return host;
}

QCoro::Task<> HostController::init() {
    // Checked after each load: the controller can be destroyed while a file is read. `store` is a
    // local copy, so the store itself lives until the read has finished.
    QPointer self(this);
    const QString directory = m_scope.read(hostDirectoryProvider);
    std::shared_ptr<ConfigCipher> cipher = m_scope.shared(configCipherProvider);
    m_store = std::make_shared<HostStore>(directory, std::move(cipher));
    const std::shared_ptr<HostStore> store = m_store;

    auto loadingSettings = store->loadSettings();
    HostSettings settings = co_await std::move(loadingSettings);
    if (!self) co_return;
    auto loadingModels = store->loadModels();
    std::vector<LocalModel> models = co_await std::move(loadingModels);
    if (!self) co_return;

    const SleepPowerApi power = m_scope.read(sleepPowerApiProvider);
    m_sleepGuard = std::make_unique<SleepGuard>(
        power, [this] { publish({.batteryWarning = true}); },
        [this](SleepGuardState next) { publish({.sleep = next}); });
    m_sleepGuard->setAlsoOnBattery(settings.keepAwakeOnBattery);

    // Read now, because the next statement moves the settings away.
    const bool startApi = settings.localApiEnabled;
    publish({.loaded = true, .models = std::move(models), .settings = std::move(settings)});
    // Only after `loaded` is published: a resumed waiter may read the settings straight away.
    completeReady();
    detach(m_library.runRefreshes(), QStringLiteral("host controller: model refresh"));
    if (startApi) {
        auto starting = startLocalApi();
        co_await std::move(starting);
    }
}

void HostController::completeReady() {
    // Taken out first: a resumed waiter may run code that adds to the list, which must not change
    // during the loop.
    auto waiters = std::exchange(m_readyWaiters, {});
    for (auto& waiter : waiters) waiter.complete();
}

QCoro::Task<> HostController::ready() {
    if (state().loaded) co_return;
    Completer<void> waiter;
    m_readyWaiters.push_back(waiter);
    auto loaded = waiter.future();
    co_await std::move(loaded);
}

// Gives a copy, so callers can change it and later publishes do not alter it. Throws StateError
// before init has published, so a setter built on it fails instead of saving over settings it has
// not seen.
HostSettings HostController::loadedSettings() const {
    if (!state().settings) throw StateError(QStringLiteral("host settings not loaded"));
    return *state().settings;
}

// Publishes before saving, so readers see the new settings at once and keep them even when the
// save throws. Without a store, before init has made one, only the state changes.
QCoro::Task<> HostController::setSettings(HostSettings settings) {
    publish({.settings = settings});
    const std::shared_ptr<HostStore> store = m_store;
    if (!store) co_return;
    auto saving = store->saveSettings(std::move(settings));
    co_await std::move(saving);
}

QCoro::Task<> HostController::setModels(std::vector<LocalModel> models) {
    publish({.models = models});
    const std::shared_ptr<HostStore> store = m_store;
    if (!store) co_return;
    auto saving = store->saveModels(std::move(models));
    co_await std::move(saving);
}

void HostController::settingsFollowUps(const HostSettings& settings) {
    if (m_sleepGuard) m_sleepGuard->setAlsoOnBattery(settings.keepAwakeOnBattery);
    // maxConcurrent may have changed: waiting requests get in at once when the new limit allows.
    m_scope.read(generationGateProvider).recheck();
}

QCoro::Task<> HostController::updateSettings(SettingsTransform transform) {
    QPointer self(this);
    // The transform works on the state of this moment, and setSettings publishes before its first
    // wait. Of two updates begun one after the other, the second therefore builds on the first
    // even while that one is still saving.
    HostSettings next = transform(loadedSettings());
    std::exception_ptr saveFailure;
    try {
        auto saving = setSettings(std::move(next));
        co_await std::move(saving);
    } catch (...) {
        saveFailure = std::current_exception();
    }
    // The new settings are in force even when the file kept the old ones.
    if (self) {
        // Read again, not taken from `next`: that was moved away, and another change may have come
        // in during the save.
        settingsFollowUps(loadedSettings());
        // The single-stream decision may have changed.
        m_serving.checkAutoSpeculation();
    }
    if (saveFailure) std::rethrow_exception(saveFailure);
}

QCoro::Task<> HostController::selectModel(std::optional<QString> id) {
    auto saving = setSettings(loadedSettings().copyWith({.selectedModelId = std::move(id)}));
    co_await std::move(saving);
}

QCoro::Task<> HostController::selectImageModel(std::optional<QString> id) {
    auto saving = setSettings(loadedSettings().copyWith({.selectedImageModelId = std::move(id)}));
    co_await std::move(saving);
}

QCoro::Task<> HostController::setImageEngine(std::optional<QString> path) {
    auto saving = setSettings(loadedSettings().copyWith({.imageEnginePath = std::move(path)}));
    co_await std::move(saving);
}

// Refreshes the engine controller only for a choice with its own folder, and only after
// updateSettings; when the save throws, the refresh is skipped.
QCoro::Task<> HostController::setEngine(EngineChoice choice) {
    QPointer self(this);
    const bool newFolder = choice.customDir.has_value();
    SettingsTransform transform = [choice](const HostSettings& settings) {
        return settings.copyWith({.engine = choice.backend, .customEngineDir = choice.customDir});
    };
    auto updating = updateSettings(std::move(transform));
    co_await std::move(updating);
    if (!self || !newFolder) co_return;
    auto refreshing = m_scope.read(engineControllerProvider).refresh();
    co_await std::move(refreshing);
}

CloseBehavior HostController::closeBehavior() const {
    return state().settings ? state().settings->closeBehavior : CloseBehavior::ask;
}

QCoro::Task<> HostController::setCloseBehavior(CloseBehavior behavior) {
    SettingsTransform transform = [behavior](const HostSettings& settings) {
        return settings.copyWith({.closeBehavior = behavior});
    };
    auto updating = updateSettings(std::move(transform));
    co_await std::move(updating);
}

// The save's error is kept for later because co_await is not allowed inside a catch block. When
// both the save and the server change fail, the caller gets the save's error.
QCoro::Task<> HostController::setLocalApiEnabled(bool enabled) {
    QPointer self(this);
    std::exception_ptr saveFailure;
    try {
        auto saving = setSettings(loadedSettings().copyWith({.localApiEnabled = enabled}));
        co_await std::move(saving);
    } catch (...) {
        saveFailure = std::current_exception();
    }
    // Also after a failed save: the state says what the user chose, so the port must follow it.
    if (self) {
        try {
            auto change = enabled ? startLocalApi() : stopLocalApi();
            co_await std::move(change);
        } catch (...) {
            if (!saveFailure) throw;
        }
    }
    if (saveFailure) std::rethrow_exception(saveFailure);
}

// The server gets its key as a copy when it starts, so a new key needs a stop and a start. A
// server that is not running picks it up at its next start.
QCoro::Task<> HostController::regenerateLocalKey() {
    QPointer self(this);
    std::exception_ptr saveFailure;
    try {
        auto saving = setSettings(loadedSettings().copyWith({.localApiKey = HostSettings::newLocalKey()}));
        co_await std::move(saving);
    } catch (...) {
        saveFailure = std::current_exception();
    }
    // Also after a failed save: the old key must stop working at once.
    if (self && state().localApiRunning) {
        try {
            auto stopping = stopLocalApi();
            co_await std::move(stopping);
            if (self) {
                auto starting = startLocalApi();
                co_await std::move(starting);
            }
        } catch (...) {
            if (!saveFailure) throw;
        }
    }
    if (saveFailure) std::rethrow_exception(saveFailure);
}

QCoro::Task<> HostController::startLocalApi() {
    QPointer self(this);
    if (m_localApi) co_return;  // already listening
    // stopLocalApi raises the epoch; a different number after the wait means a stop came while
    // this start was binding.
    const quint64 epoch = m_localApiEpoch;
    const HostSettings settings = loadedSettings();
    LocalApiConfig config;
    // A view that does not keep the controller: the server it owns may outlive it by its stop.
    config.serving = servingHostView(*this);
    config.gate = m_scope.shared(generationGateProvider);
    config.backend = m_scope.read(localApiBackendProvider);
    // Key and port are fixed for the life of this server. The two callbacks below read the state
    // at each call, so those settings change without a restart.
    config.apiKey = settings.localApiKey;
    config.maxReplyTokens = [self] {
        return self && self->state().settings ? self->state().settings->maxReplyTokens : kDefaultMaxReplyTokens;
    };
    config.ollamaWithoutKey = [self] {
        return self && self->state().settings && self->state().settings->ollamaWithoutKey;
    };
    config.onTiming = [self, bus = m_scope.shared(replyTimingBusProvider)](const QString& model,
                                                                           const ReplyTiming& timing) {
        if (self) bus->add(model, timing);
    };
    config.port = settings.localApiPort;
    const LocalApiServerFactory factory = m_scope.read(localApiServerFactoryProvider);
    std::shared_ptr<LocalApiServer> server = factory(std::move(config));

    try {
        auto starting = server->start();
        co_await std::move(starting);
    } catch (const SocketError&) {
        // A socket that cannot be opened is no exception for the caller: the state carries it and
        // the task ends normally.
        server->dispose();
        if (self) publish({.error = HostError::portInUse, .localApiRunning = false});
        co_return;
    } catch (...) {
        server->dispose();
        throw;
    }
    // Two starts can overlap, as both see no server before they wait. The first to finish is kept;
    // the second finds m_localApi set and closes its own. A stop in between changes the epoch, say
    // from 3 to 4, and the late server is closed too.
    if (!self || epoch != m_localApiEpoch || m_localApi) {
        // Gone, stopped or started again while this start was binding: close it again.
        detach(stopAndDispose(std::move(server)), QStringLiteral("host controller: local API stop"));
        co_return;
    }
    m_localApi = std::move(server);
    publish({.error = std::nullopt, .localApiRunning = true});
}

// The epoch goes up even when no server is set, as that is how a start still binding learns that
// it is unwanted. The order is server, hook, state, and a failed stop holds up neither the hook
// nor the state.
QCoro::Task<> HostController::stopLocalApi() {
    QPointer self(this);
    ++m_localApiEpoch;
    std::exception_ptr failure;
    if (auto server = std::exchange(m_localApi, nullptr)) {
        try {
            auto stopping = stopAndDispose(std::move(server));
            co_await std::move(stopping);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (self && m_onLocalApiStopped) {
        // A copy, so the hook outlives a change of the member, or the controller, while its task
        // runs.
        const auto hook = m_onLocalApiStopped;
        auto stopped = hook();
        co_await std::move(stopped);
    }
    if (self) publish({.localApiRunning = false});
    if (failure) std::rethrow_exception(failure);
}

// The machine is kept awake while either kind serves: when images stop and the language model goes
// on, the guard still gets true.
void HostController::setImageServing(bool serving) {
    m_imageServing = serving;
    if (m_sleepGuard) m_sleepGuard->setServing(m_llmServing || serving);
}

void HostController::setLlmServing(bool serving) {
    m_llmServing = serving;
    if (m_sleepGuard) m_sleepGuard->setServing(m_llmServing || m_imageServing);
}

const HostState& HostController::dismissError() {
    publish({.error = std::nullopt});
    return state();
}

const HostState& HostController::dismissBatteryWarning() {
    publish({.batteryWarning = false});
    return state();
}

QCoro::Task<> HostController::startServing() {
    return m_serving.startServing();
}

QCoro::Task<> HostController::stopServing() {
    return m_serving.stopServing();
}

// Reading the provider would build an image controller just to stop it, so one that was never used
// is left alone.
QCoro::Task<> HostController::stopImages() {
    if (!m_scope.isBuilt(imageControllerProvider)) co_return;
    auto stopping = m_scope.read(imageControllerProvider).stop();
    co_await std::move(stopping);
}

QCoro::Task<> HostController::settled(std::chrono::milliseconds limit) {
    return m_serving.settled(limit);
}

QCoro::Task<std::optional<InstalledEngine>> HostController::engineFor(std::optional<LocalModel> model) {
    return m_serving.engineFor(std::move(model));
}

QCoro::Task<QList<GpuDevice>> HostController::gpus(std::optional<LocalModel> model) {
    return m_serving.gpus(std::move(model));
}

QCoro::Task<QList<GpuDevice>> HostController::freshGpus() {
    return m_serving.freshGpus();
}

QCoro::Task<ImportResult> HostController::importModel(QString path, std::optional<QString> projectorPath) {
    return m_library.importModel(std::move(path), std::move(projectorPath));
}

QCoro::Task<bool> HostController::importImageModel(QString path) {
    return m_library.importImageModel(std::move(path));
}

QCoro::Task<FolderScanReport> HostController::scanChosenFolder(QString path) {
    return m_library.scanChosenFolder(std::move(path));
}

QCoro::Task<ScanReport> HostController::scanOtherApps() {
    return m_library.scanOtherApps();
}

QCoro::Task<> HostController::removeScanFolder(QString path) {
    return m_library.removeScanFolder(std::move(path));
}

QCoro::Task<ExternalProbe> HostController::probeExternal(QString address, QString key) {
    return m_library.probeExternal(std::move(address), std::move(key));
}

QCoro::Task<LocalModel> HostController::addExternalModel(QString baseUrl, QString key, QString modelName,
                                                         bool remoteVision) {
    return m_library.addExternalModel(std::move(baseUrl), std::move(key), std::move(modelName), remoteVision);
}

QCoro::Task<> HostController::removeModel(QString id) {
    return m_library.removeModel(std::move(id));
}

QCoro::Task<bool> HostController::setProjector(QString id, std::optional<QString> projectorPath) {
    return m_library.setProjector(std::move(id), std::move(projectorPath));
}

QCoro::Task<> HostController::updateLoadOptions(QString id, LoadOptions load) {
    return m_library.updateLoadOptions(std::move(id), std::move(load));
}

QCoro::Task<> HostController::updateImageSetup(QString id, ImageSetup setup) {
    return m_library.updateImageSetup(std::move(id), std::move(setup));
}

QCoro::Task<QString> HostController::externalKey(QString id) {
    return m_library.externalKey(std::move(id));
}

QString HostController::externalKeyName(const QString& id) {
    return ModelLibrary::externalKeyName(id);
}

QCoro::Task<> HostController::refreshesDoneForTesting() {
    return m_library.refreshesDone();
}

// The base is built from `gate` before the member takes it over, so the read comes before the move
// whatever the order written here.
GateStatusNotifier::GateStatusNotifier(std::shared_ptr<GenerationGate> gate)
    : Notifier(statusOf(*gate)), m_gate(std::move(gate)) {
    m_gate->setOnChange([this] { onGateChanged(); });
}

GateStatusNotifier::~GateStatusNotifier() {
    // The gate is shared and can live on, while the callback holds `this`.
    m_gate->setOnChange({});
}

GateStatus GateStatusNotifier::statusOf(const GenerationGate& gate) {
    return GateStatus{gate.activeCount(), gate.waitingCount(), gate.autoLimit()};
}

void GateStatusNotifier::onGateChanged() {
    GateStatus next = statusOf(*m_gate);
    // The gate reports each step, also those that change nothing shown here, such as a recheck
    // that admits no one; equal states are not passed on.
    if (next != state()) setState(next);
}

}  // namespace vorblen
