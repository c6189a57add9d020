/*
 * Starts and stops the server for the selected model, either an owned engine process or an
 * external endpoint, and publishes the outcome to the host. startServing admits one start at a
 * time and wraps startServingNow, which chooses a build and a device, falls back when they fail
 * and then watches the process for its end. These steps are coroutines, so liveness tokens tell
 * whether this object still exists after a wait, and a count of stops lets a start notice that it
 * was overtaken. A separate timer restarts an idle engine whose automatic speculation no longer
 * fits the settings.
 */
#include "app/host/serving_controller.h"

#include <QFileInfo>
#include <algorithm>
#include <utility>

#include "app/core/api_endpoint.h"
#include "app/core/async/detach.h"
#include "app/core/errors.h"
#include "app/host/engine_controller.h"
#include "app/host/generation_gate.h"
#include "app/host/start_tuning.h"

namespace vorblen {

namespace {

// What the part of a model kept in main memory must leave free before it counts as disk-backed.
constexpr std::int64_t kDiskBackedMargin = kGiB;

// No path, a missing file and a directory all count as 0 bytes.
std::int64_t fileBytes(const std::optional<QString>& path) {
    if (!path) return 0;
    const QFileInfo info(*path);
    return info.isFile() ? info.size() : 0;
}

// A free function that holds the server by shared pointer, so the stop begun in the destructor can
// finish after the controller has gone.
QCoro::Task<> stopOwnedServer(std::shared_ptr<OwnedModelServer> server) {
    auto stopping = server->stop();
    co_await std::move(stopping);
}

}  // namespace

ServingController::ServingController(AppScope& scope, Host host)
    : m_scope(scope), m_host(std::move(host)), m_server(scope.shared(ownedModelServerProvider)) {
    // Single shot: a recheck that finds the engine still busy arms the timer again itself.
    m_speculationTimer.setSingleShot(true);
    QObject::connect(&m_speculationTimer, &QTimer::timeout, &m_context,
                     [this] { detach(speculationRecheck(), QStringLiteral("host controller: speculation re-check")); });
}

ServingController::~ServingController() {
    m_speculationTimer.stop();
    // A caller waiting in settled would otherwise stay suspended, since the start it waits for no
    // longer completes the waiters once this object is gone.
    completeSettled();
    if (m_server) detach(stopOwnedServer(m_server), QStringLiteral("host controller: engine stop"));
}

// Tells a start that something overtook it during a wait. If the start noted a stop count of 4 and
// a stop has since raised it to 5, the answer is true even while the state still says starting for
// the same model.
bool ServingController::startAbandoned(const QString& modelId) const {
    // A stop that has begun ends the start at once, before its own server stop lands: a start that
    // resumed first would otherwise take the engine's end for a failed attempt and try again.
    return m_stops != m_startStops || state().status != EngineStatus::starting || state().runningModelId != modelId;
}

void ServingController::completeSettled() {
    // The list is emptied before the waiters complete, so one that resumes and calls settled again
    // adds to a fresh list and not to the one being walked.
    auto waiters = std::exchange(m_settleWaiters, {});
    for (auto& waiter : waiters) waiter.done.complete();
}

// A call during a running start returns at once without waiting for it; settled is the way to
// wait. A failure is passed on to the caller, but after the state has been put right.
QCoro::Task<> ServingController::startServing() {
    if (m_starting) co_return;
    const LivenessToken alive = m_guard.token();
    m_starting = true;
    // Carried out of the handler because co_await is not allowed inside a catch block.
    std::exception_ptr failure;
    try {
        auto starting = startServingNow();
        co_await std::move(starting);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && alive) {
        // Nothing else would end a start that failed outside its attempts: every later start
        // would return at once while the state says starting.
        auto failing = failAfterError();
        co_await std::move(failing);
    }
    if (alive) {
        // Cleared before the waiters complete, so a waiter that resumes at once can begin a new
        // start.
        m_starting = false;
        completeSettled();
    }
    if (failure) std::rethrow_exception(failure);
}

// Acts only while the state says starting; a failure outside that span leaves the published status
// as it is. An error from the engine stop is logged and not passed on, so that the state still
// reaches stopped.
QCoro::Task<> ServingController::failAfterError() {
    if (state().status != EngineStatus::starting) co_return;
    const LivenessToken alive = m_guard.token();
    m_session.reset();
    try {
        auto stopping = stopServer(m_server);
        co_await std::move(stopping);
    } catch (const std::exception& error) {
        qWarning("engine stop after a failed start: %s", error.what());
    }
    if (!alive) co_return;
    m_host.setLlmServing(false);
    m_host.publish({.engine = std::nullopt,
                    .status = EngineStatus::stopped,
                    .runningModelId = std::nullopt,
                    .measuringDevice = false,
                    .error = HostError::startFailed});
}

// Waits until the current start ends or the limit passes, whichever comes first, and returns at
// once when no start is running. The caller is not told which of the two happened.
QCoro::Task<> ServingController::settled(std::chrono::milliseconds limit) {
    if (!m_starting) co_return;
    const quint64 id = ++m_nextSettleWaiter;
    Completer<void> done;
    m_settleWaiters.push_back(SettleWaiter{id, done});
    // The limit passed first: complete without an error. The timer goes with this part, whose
    // end completes every waiter.
    QTimer::singleShot(limit, &m_context, [this, id, done]() mutable {
        // Taken off the list before it completes, so the end of the start does not complete this
        // waiter a second time.
        std::erase_if(m_settleWaiters, [id](const SettleWaiter& waiter) { return waiter.id == id; });
        done.complete();
    });
    auto waiting = done.future();
    co_await std::move(waiting);
}

// Lists the installed builds, then chooses among them; an engine set on the model takes precedence
// over the one in the settings. The builds that failed earlier go into the choice as well. It
// throws when the controller has gone, because an empty result means that no build was found.
QCoro::Task<std::optional<InstalledEngine>> ServingController::engineFor(std::optional<LocalModel> model) {
    const LivenessToken alive = m_guard.token();
    EngineController& engines = m_scope.read(engineControllerProvider);
    auto listing = engines.listed();
    co_await std::move(listing);
    if (!alive) throw StateError(QStringLiteral("host controller disposed"));
    std::optional<QString> requested;
    if (model && model->load.engine) {
        requested = model->load.engine;
    } else if (state().settings) {
        requested = state().settings->engine;
    }
    const GpuVendors vendors = m_scope.read(gpuVendorsProvider);
    co_return chooseEngine(m_scope.read(engineControllerProvider).state().installed, m_failedEngines,
                           parseEngineBackend(requested), vendors);
}

QCoro::Task<QList<GpuDevice>> ServingController::gpus(std::optional<LocalModel> model) {
    const LivenessToken alive = m_guard.token();
    if (!model) model = state().selectedModel();
    auto choosing = engineFor(model);
    const std::optional<InstalledEngine> engine = co_await std::move(choosing);
    if (!engine || !alive) co_return QList<GpuDevice>();
    const QString executable = engine->executable();
    if (m_gpuCache && m_gpuCacheExecutable == executable) {
        auto copy = *m_gpuCache;
        co_return copy;
    }
    m_gpuCacheExecutable = executable;
    const GpuLister lister = m_scope.read(gpuListerProvider);
    auto listing = lister(executable);
    QList<GpuDevice> devices = co_await std::move(listing);
    // Another call may have switched to a different executable during the wait. This list is then
    // not kept, but its caller still gets it.
    if (alive && m_gpuCacheExecutable == executable) m_gpuCache = devices;
    co_return devices;
}

// Lists the devices anew for the selected model without consulting the stored list, then stores
// the result.
QCoro::Task<QList<GpuDevice>> ServingController::freshGpus() {
    const LivenessToken alive = m_guard.token();
    const std::optional<LocalModel> model = state().selectedModel();
    auto choosing = engineFor(model);
    const std::optional<InstalledEngine> engine = co_await std::move(choosing);
    if (!engine || !alive) co_return QList<GpuDevice>();
    const QString executable = engine->executable();
    m_gpuCacheExecutable = executable;
    const GpuLister lister = m_scope.read(gpuListerProvider);
    auto listing = lister(executable);
    QList<GpuDevice> devices = co_await std::move(listing);
    if (alive && m_gpuCacheExecutable == executable) m_gpuCache = devices;
    co_return devices;
}

QCoro::Task<> ServingController::startServingNow() {
    const LivenessToken alive = m_guard.token();
    const std::optional<LocalModel> selected = state().selectedModel();
    if (!selected) co_return;
    if (state().status == EngineStatus::starting) co_return;
    // A copy, so that a change of selection during the waits below does not alter which model this
    // start serves.
    const LocalModel model = *selected;
    if (model.source == ModelSource::external) {
        auto external = startExternal(model);
        co_await std::move(external);
        co_return;
    }

    auto choosing = engineFor(model);
    const std::optional<InstalledEngine> engine = co_await std::move(choosing);
    if (!alive) co_return;
    if (!engine) {
        m_host.publish({.error = HostError::noRuntime});
        co_return;
    }
    const QString executable = engine->executable();
    // Set by a start that gave up on its build, and taken here so that it describes this start
    // alone. If build A fails and B runs, the published fallback names A; if B fails too and C
    // runs, it names B.
    const std::optional<InstalledEngine> fallbackOrigin = std::exchange(m_fallbackFrom, std::nullopt);

    // These refusals come before stopServing, so an engine that is already running is not stopped
    // for a model that cannot be served. A model without meta passes the two kind checks and is
    // tried.
    if (!QFileInfo(model.path).isFile()) {
        m_host.publish({.error = HostError::modelMissing});
        co_return;
    }
    if (model.meta && model.meta->kind == ModelKind::image) {
        m_host.publish({.error = HostError::imageModel});
        co_return;
    }
    if (model.meta && model.meta->kind == ModelKind::embedding) {
        m_host.publish({.error = HostError::embeddingModel});
        co_return;
    }

    auto stopping = stopServing();
    co_await std::move(stopping);
    if (!alive) co_return;
    // Noted after the start's own stopServing, which raises the count too. Noted earlier, it would
    // make this start look abandoned from the beginning.
    m_startStops = m_stops;
    m_host.publish({.status = EngineStatus::starting, .runningModelId = model.id, .error = std::nullopt});

    const PerformancePlan plan = PerformancePlan::current();
    // Read after the previous engine was stopped, so that the memory it held is not counted as
    // taken.
    const std::int64_t available = m_scope.read(availableMemoryProvider)();
    const std::int64_t total = HardwareProfile::current().totalMemory;

    m_gpuCacheExecutable = executable;
    const GpuLister lister = m_scope.read(gpuListerProvider);
    auto listing = lister(executable);
    QList<GpuDevice> listed = co_await std::move(listing);
    if (!alive) co_return;
    m_gpuCache = withUnifiedMemoryCap(std::move(listed), available, memoryReserve(total));
    // A stop while the devices were listed: nothing has started yet, and nothing should.
    if (startAbandoned(model.id)) co_return;

    // Choose the device; a doubtful one is measured against the processor once per model.
    const DeviceChoice choice = chooseDevice(model, *m_gpuCache, m_failedDevices, m_host.loadedSettings().deviceSpeeds);
    std::optional<GpuDevice> device = choice.device;
    std::optional<DeviceSpeed> speed = choice.storedSpeed;
    LlmDeviceNote note = LlmDeviceNote::none;
    std::optional<QString> failedForState;
    if (choice.tested) {
        // A stored speed spares the test. Without one, the test starts the engine on the device
        // and then on the processor before the real start.
        if (!speed) {
            auto testing = speedTest(model, *choice.tested, executable, plan);
            speed = co_await std::move(testing);
            if (!alive || startAbandoned(model.id)) co_return;
        }
        const TestedDevice verdict = afterSpeedTest(*choice.tested, speed);
        device = verdict.device;
        note = verdict.note;
        failedForState = verdict.failedDevice;
    }

    std::optional<LocalModel> draft;
    if (model.load.speculative == SpeculativeMode::Draft && model.load.draftModelId)
        draft = state().model(*model.load.draftModelId);
    // Read once for both the tuning and m_startedSingleStream, so the later comparison in
    // autoSpeculationStale is against what the engine really started with.
    const bool single = singleStream(state().settings);
    const int context = static_cast<int>(model.load.contextSize.value_or(static_cast<int>(plan.contextSize)));
    const auto tuned = [&](const std::optional<GpuDevice>& on, std::optional<int> cpuMoe) {
        return tuningFor(
            model, on, plan, single,
            TuningExtras{.autoCpuMoe = cpuMoe, .availableMemory = available, .draft = draft, .totalMemory = total});
    };

    // Try the device with each count of processor expert layers.
    std::optional<EngineSession> session;
    RuntimeTuning tuning;
    std::exception_ptr lastError;
    const std::vector<std::optional<int>> candidates =
        cpuMoeCandidates(model, autoCpuMoeLayers(model, device, fileBytes(model.projectorPath)));
    // The first candidate that starts wins. Of the failed ones only the last error is kept, for
    // the log.
    for (const std::optional<int>& candidate : candidates) {
        RuntimeTuning candidateTuning = tuned(device, candidate);
        auto starting = attempt(model, executable, context, candidateTuning);
        Attempt outcome = co_await std::move(starting);
        if (!alive) co_return;
        if (outcome.session) {
            session = std::move(outcome.session);
            tuning = std::move(candidateTuning);
            break;
        }
        lastError = outcome.error;
        // Stopped or overtaken during the attempt: the stop is not a fault of the build or device.
        if (startAbandoned(model.id)) co_return;
    }

    // Fall back: a downloaded build that failed gives way to the next build, which starts anew.
    if (!session && !engine->shipped) {
        // The id goes in before engineFor is asked again, so that the choice knows of the failure.
        // When the answer is the same build or none, the code goes on to the processor fallback
        // below.
        m_failedEngines.insert(engine->id());
        auto again = engineFor(model);
        const std::optional<InstalledEngine> other = co_await std::move(again);
        if (!alive) co_return;
        if (other && other->id() != engine->id()) {
            m_fallbackFrom = engine;
            m_session.reset();
            // The retry calls startServingNow directly, which returns at once while the status is
            // starting, so the status has to leave that value first.
            m_host.publish({.status = EngineStatus::stopped, .runningModelId = std::nullopt, .measuringDevice = false});
            auto retry = startServingNow();
            co_await std::move(retry);
            co_return;
        }
    }

    // Then a device that failed gives way to the processor, and later automatic choices skip it.
    if (!session && device) {
        const GpuDevice failed = *device;
        // A device with unified memory is not recorded, so later starts may try it again.
        if (!failed.unifiedMemory()) m_failedDevices.insert(failed.name);
        device.reset();
        RuntimeTuning processorTuning = tuned(std::nullopt, std::nullopt);
        auto starting = attempt(model, executable, context, processorTuning);
        Attempt outcome = co_await std::move(starting);
        if (!alive) co_return;
        if (outcome.session) {
            session = std::move(outcome.session);
            tuning = std::move(processorTuning);
            failedForState = failed.name;
            note = LlmDeviceNote::gpuFailed;
        } else {
            lastError = outcome.error;
            if (startAbandoned(model.id)) co_return;
        }
    }

    if (!session) {
        try {
            // Rethrown to reach the message for the log; the host receives startFailed without the
            // details.
            if (lastError) std::rethrow_exception(lastError);
            throw StateError(QStringLiteral("start failed"));
        } catch (const std::exception& error) {
            qWarning("serving %s failed: %s", qUtf8Printable(model.id), error.what());
        }
        m_session.reset();
        m_host.publish({.engine = std::nullopt,
                        .status = EngineStatus::stopped,
                        .runningModelId = std::nullopt,
                        .measuringDevice = false,
                        .error = HostError::startFailed});
        co_return;
    }

    m_session = *session;
    m_startedSingleStream = single;
    m_scope.read(generationGateProvider).engineStarted(context, model.id);
    const std::int64_t resident = cpuResidentBytes(model, tuning.cpuMoeLayers, device, tuning.gpuLayers);
    // Memory must cover the resident part plus the margin: with 10 GiB resident and a margin of 1
    // GiB, 10.5 GiB available counts as disk-backed and 11 GiB does not. A reading of 0 gives
    // false.
    const bool diskBacked = available > 0 && available < resident + kDiskBackedMargin;
    const std::optional<QString> label = device ? std::optional<QString>(device->name) : std::nullopt;
    m_host.publish({.engine = *engine,
                    .engineFallback = fallbackOrigin,
                    .status = EngineStatus::running,
                    .deviceLabel = label,
                    .deviceNote = note,
                    .deviceSpeed = choice.tested ? speed : std::nullopt,
                    .failedDevice = failedForState,
                    .diskBacked = diskBacked,
                    .speculating = tuning.speculative != SpeculativeMode::Off});
    m_host.setLlmServing(true);
    // Comes after the session is set and running is published, because engineEnded ignores an end
    // that arrives before either. A process that has already exited is reported from within this
    // call.
    watchExit(*session);
}

// Turns a failed start into a value, so the caller can move on to the next candidate. Either the
// session or the error is set on return.
QCoro::Task<ServingController::Attempt> ServingController::attempt(LocalModel model, QString executable, int context,
                                                                   RuntimeTuning tuning) {
    const std::shared_ptr<OwnedModelServer> server = m_server;
    Attempt outcome;
    try {
        auto starting = server->start(context, executable, model.id, model.path, tuning, model.projectorPath);
        outcome.session = co_await std::move(starting);
    } catch (...) {
        outcome.error = std::current_exception();
    }
    co_return outcome;
}

// Starts the engine for one short measurement and stops it again. A failed start or measurement
// gives no sample, which measureIntegrated counts as a speed of 0.
QCoro::Task<std::optional<SpeedSample>> ServingController::measureOn(LocalModel model, std::optional<GpuDevice> device,
                                                                     QString executable, PerformancePlan plan) {
    const std::shared_ptr<OwnedModelServer> server = m_server;
    const EngineSpeedMeter meter = m_scope.read(engineSpeedMeterProvider);
    std::optional<SpeedSample> sample;
    try {
        const RuntimeTuning tuning = tuningFor(model, device, plan, true);
        auto starting = server->start(kSpeedTestContext, executable, model.id, model.path, tuning);
        const EngineSession session = co_await std::move(starting);
        auto measuring = meter(session);
        sample = co_await std::move(measuring);
    } catch (const std::exception& error) {
        qWarning("speed test run failed: %s", error.what());
        sample.reset();
    }
    // Placed after the try block so that it runs for success and failure alike; the same server is
    // needed for the next run.
    auto stopping = stopServer(server);
    co_await std::move(stopping);
    co_return sample;
}

QCoro::Task<std::optional<DeviceSpeed>> ServingController::speedTest(LocalModel model, GpuDevice device,
                                                                     QString executable, PerformancePlan plan) {
    const LivenessToken alive = m_guard.token();
    m_host.publish({.measuringDevice = true});
    auto measuring = measureIntegrated(model, device, executable, plan);
    const std::optional<DeviceSpeed> measured = co_await std::move(measuring);
    // The flag measuringDevice is left alone here, as a stop publishes it as false itself.
    if (!alive || startAbandoned(model.id)) co_return std::nullopt;
    m_host.publish({.measuringDevice = false});
    // One working side is enough to store a result: 0 on the device and 12 on the processor is a
    // usable verdict. When both are 0 nothing is stored, and the next start that needs a speed
    // measures again.
    if (measured && (measured->gpu > 0 || measured->cpu > 0)) {
        const QString key = deviceSpeedKey(model.id, device.name);
        const DeviceSpeed value = *measured;
        // Edits the settings it is handed when the update runs, not a copy taken before the test,
        // so changes made during the measurement are kept.
        SettingsTransform store = [key, value](const HostSettings& settings) {
            DeviceSpeeds speeds = settings.deviceSpeeds;
            speeds[key] = value;
            return settings.copyWith({.deviceSpeeds = std::move(speeds)});
        };
        try {
            auto saving = m_host.updateSettings(std::move(store));
            co_await std::move(saving);
        } catch (const std::exception& error) {
            // The speed stays in the state's settings and goes out with the next save.
            qWarning("measured device speed not saved: %s", error.what());
        }
    }
    co_return measured;
}

// Measures the device first and the processor second, one after the other because both runs use
// the same server.
QCoro::Task<std::optional<DeviceSpeed>> ServingController::measureIntegrated(LocalModel model, GpuDevice device,
                                                                             QString executable, PerformancePlan plan) {
    const LivenessToken alive = m_guard.token();
    auto onDevice = measureOn(model, device, executable, plan);
    const std::optional<SpeedSample> gpu = co_await std::move(onDevice);
    // Stopped meanwhile: a processor run would start an engine nobody asked for.
    if (!alive || startAbandoned(model.id)) co_return std::nullopt;
    auto onProcessor = measureOn(model, std::nullopt, executable, plan);
    const std::optional<SpeedSample> cpu = co_await std::move(onProcessor);
    DeviceSpeed speed;
    speed.gpu = gpu ? gpu->tokensPerSecond : 0;
    speed.cpu = cpu ? cpu->tokensPerSecond : 0;
    // Comparing needs both texts, so a failed run on either side leaves this false.
    speed.garbled = gpu && cpu && looksGarbled(gpu->text, cpu->text);
    co_return speed;
}

// Serves through an endpoint that already exists, so no engine is launched and no device is
// chosen. The endpoint is probed first and must list the model under its exact name.
QCoro::Task<> ServingController::startExternal(LocalModel model) {
    const LivenessToken alive = m_guard.token();
    auto stopping = stopServing();
    co_await std::move(stopping);
    if (!alive) co_return;
    m_startStops = m_stops;
    m_host.publish({.status = EngineStatus::starting, .runningModelId = model.id, .error = std::nullopt});
    auto reading = m_host.externalKey(model.id);
    const QString key = co_await std::move(reading);
    if (!alive) co_return;
    const ApiLookup lookup = m_scope.read(apiLookupProvider);
    auto probing = probeApiEndpoint(model.path, key, lookup);
    const ApiProbeResult probe = co_await std::move(probing);
    if (!alive || startAbandoned(model.id)) co_return;
    if (probe.problem || !probe.models.contains(model.name)) {
        m_host.publish({.engine = std::nullopt,
                        .status = EngineStatus::stopped,
                        .runningModelId = std::nullopt,
                        .measuringDevice = false,
                        .error = HostError::externalUnavailable});
        co_return;
    }
    EngineSession session;
    // For an external model the path holds the endpoint's URL, the same value that was probed
    // above.
    session.url = model.path;
    session.port = 0;
    session.token = key;
    session.model = model.name;
    session.vision = model.vision();
    session.systemPrompt = model.load.systemPrompt;
    m_session = session;
    const PerformancePlan& plan = PerformancePlan::current();
    m_scope.read(generationGateProvider)
        .engineStarted(static_cast<int>(model.load.contextSize.value_or(static_cast<int>(plan.contextSize))), model.id);
    m_host.publish({.engine = std::nullopt,
                    .engineFallback = std::nullopt,
                    .status = EngineStatus::running,
                    .deviceLabel = std::nullopt,
                    .deviceNote = LlmDeviceNote::none,
                    .deviceSpeed = std::nullopt,
                    .failedDevice = std::nullopt,
                    .diskBacked = false,
                    .speculating = false});
    // No watchExit follows, since there is no owned process whose end could be reported.
    m_host.setLlmServing(true);
}

void ServingController::watchExit(const EngineSession& started) {
    const std::shared_ptr<ProcessExit> exit = m_server->exited();
    if (!exit) return;
    // The process may have ended before this point, and a signal already sent would not reach a
    // connection made now.
    if (exit->hasEnded()) {
        engineEnded(started);
        return;
    }
    // One subscription per start; the connection goes with the exit record or this part.
    QObject::connect(
        exit.get(), &ProcessExit::ended, &m_context, [this, started](int) { engineEnded(started); },
        Qt::SingleShotConnection);
}

void ServingController::engineEnded(const EngineSession& started) {
    // Drops the late report of an earlier engine, whose session differs from the current one. It
    // also drops the end caused by stopServing, which clears the session before it stops the
    // server.
    if (m_session != started || state().status != EngineStatus::running) return;
    m_session.reset();
    m_host.setLlmServing(false);
    m_host.publish({.status = EngineStatus::stopped,
                    .runningModelId = std::nullopt,
                    .deviceLabel = std::nullopt,
                    .error = HostError::engineExited});
}

QCoro::Task<> ServingController::stopServing() {
    const LivenessToken alive = m_guard.token();
    // Raised before the first wait, so a start that resumes while the server is still stopping
    // already sees that it was overtaken.
    ++m_stops;
    m_session.reset();
    auto stopping = stopServer(m_server);
    co_await std::move(stopping);
    if (!alive) co_return;
    m_host.setLlmServing(false);
    m_host.publish({.status = EngineStatus::stopped,
                    .runningModelId = std::nullopt,
                    .deviceLabel = std::nullopt,
                    .deviceNote = LlmDeviceNote::none,
                    .deviceSpeed = std::nullopt,
                    .failedDevice = std::nullopt,
                    .measuringDevice = false,
                    .diskBacked = false,
                    .speculating = false});
}

// True when the running engine was started for a single stream and the settings now say otherwise,
// or the reverse. With another model selected it is false, because a restart would switch the
// served model instead of refreshing it.
bool ServingController::autoSpeculationStale() const {
    if (state().status != EngineStatus::running) return false;
    const std::optional<LocalModel> running = state().runningModel();
    const std::optional<LocalModel> selected = state().selectedModel();
    if (!running || !selected || running->id != selected->id) return false;
    if (running->load.speculative != SpeculativeMode::Auto) return false;
    if (!running->meta || !running->meta->nextn || *running->meta->nextn <= 0) return false;
    return m_startedSingleStream && *m_startedSingleStream != singleStream(state().settings);
}

// Each call begins the delay anew, so several setting changes in a row lead to one recheck. If the
// settings have returned to what the engine started with, the pending recheck is dropped.
void ServingController::checkAutoSpeculation() {
    m_speculationTimer.stop();
    if (!autoSpeculationStale()) return;
    m_speculationTimer.start(m_scope.read(servingDelaysProvider).speculationRecheck);
}

QCoro::Task<> ServingController::speculationRecheck() {
    const LivenessToken alive = m_guard.token();
    const std::shared_ptr<GenerationGate> gate = m_scope.shared(generationGateProvider);
    auto idle = gate->idle(m_scope.read(servingDelaysProvider).speculationIdle);
    co_await std::move(idle);
    // Asked again after the wait, since the settings, the selection or the engine may have changed
    // meanwhile.
    if (!alive || !autoSpeculationStale()) co_return;
    // The wait can end with requests still active or queued; a restart would cut them off, so the
    // timer is armed for another try.
    if (gate->activeCount() > 0 || gate->waitingCount() > 0) {
        checkAutoSpeculation();
        co_return;
    }
    auto restarting = startServing();
    co_await std::move(restarting);
}

}  // namespace vorblen
