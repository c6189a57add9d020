// Starting and stopping serving on HostController: the engine build and device choice, the speed
// test of a doubtful device, the attempts with their fall-backs, external endpoints, the watch on
// the engine's exit and the re-check of the automatic speculation decision.
#include <QFileInfo>
#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

#include "app/core/api_endpoint.h"
#include "app/core/async/detach.h"
#include "app/core/errors.h"
#include "app/host/engine_controller.h"
#include "app/host/host_controller.h"
#include "app/host/images/image_controller.h"

namespace vorblen {

namespace {

// The graphics device stays chosen when it is at least this fast against the processor.
constexpr double kSpeedRule = 0.9;
// What the part of a model kept in main memory must leave free before it counts as disk-backed.
constexpr std::int64_t kDiskBackedMargin = kGiB;

// A path that is unset, names nothing or names a folder counts as 0 bytes, so the caller can use
// the result in its memory sums without checking the path first.
std::int64_t fileBytes(const std::optional<QString>& path) {
    if (!path) return 0;
    const QFileInfo info(*path);
    return info.isFile() ? info.size() : 0;
}

// The counts of CPU expert layers to try, best first; none (the load options' own) always last.
std::vector<std::optional<int>> cpuMoeCandidates(const LocalModel& model, std::optional<int> automatic) {
    // Without an automatic count the list holds the empty entry alone, which means a single
    // attempt in the start's loop.
    std::vector<std::optional<int>> candidates;
    if (automatic) {
        const int n = *automatic;
        candidates.emplace_back(n);
        const std::int64_t blocks = model.meta && model.meta->blocks ? *model.meta->blocks : 0;
        if (blocks > 0) {
            // The second candidate moves about an eighth of the blocks more to the processor, and
            // at least 2. With 48 blocks and an automatic count of 10 the step is (48 + 7) / 8 =
            // 6, so the list is 10, 16, none. The count is capped at the number of blocks: from 46
            // it goes to 48 and not 52, and from 48 no wider entry is added because it would
            // repeat the first.
            const std::int64_t step = std::max<std::int64_t>((blocks + 7) / 8, 2);
            const int wider = static_cast<int>(std::min<std::int64_t>(blocks, n + step));
            if (wider != n) candidates.emplace_back(wider);
        }
    }
    candidates.emplace_back(std::nullopt);
    return candidates;
}

}  // namespace

// A start publishes `starting` with its model's id and then asks this after its waits. A stop in
// between changes the status, and a start of another model changes the id; either way the older
// start must leave without publishing anything more.
bool HostController::startAbandoned(const QString& modelId) const {
    return state().status != EngineStatus::starting || state().runningModelId != modelId;
}

// The sleep guard is shared with image serving, so the end of text serving releases it only when
// no images are being served either. The flag is kept even while there is no guard.
void HostController::setLlmServing(bool serving) {
    m_llmServing = serving;
    if (m_sleepGuard) m_sleepGuard->setServing(m_llmServing || m_imageServing);
}

// The list is emptied before the first waiter completes. A waiter that resumes and calls settled
// again then adds to a fresh list and not to the one being walked.
void HostController::completeSettled() {
    auto waiters = std::exchange(m_settleWaiters, {});
    for (auto& waiter : waiters) waiter.done.complete();
}

// The single entry for a start. `m_starting` is set before the first wait, so a second call during
// a start returns at once and does not wait for the first; a caller that needs the outcome uses
// settled and then reads the state.
QCoro::Task<> HostController::startServing() {
    if (m_starting) co_return;
    QPointer self(this);
    m_starting = true;
    // The exception is kept and thrown again at the end because a coroutine may not co_await
    // inside a catch block, and the clean-up has to wait for the engine to stop.
    std::exception_ptr failure;
    try {
        auto starting = startServingNow();
        co_await std::move(starting);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && self) {
        // Nothing else would end a start that failed outside its attempts: every later start
        // would return at once while the state says starting.
        auto failing = failAfterError();
        co_await std::move(failing);
    }
    // The flag goes down before the waiters complete, so one that resumes straight away can begin
    // a new start without being turned back by the guard.
    if (self) {
        m_starting = false;
        completeSettled();
    }
    if (failure) std::rethrow_exception(failure);
}

// Does nothing unless the state still says starting, so an outcome the start has already published
// is not overwritten. An error from the stop itself is just logged, since the state must reach
// `stopped` in either case.
QCoro::Task<> HostController::failAfterError() {
    if (state().status != EngineStatus::starting) co_return;
    QPointer self(this);
    m_session.reset();
    try {
        auto stopping = stopServer(m_server);
        co_await std::move(stopping);
    } catch (const std::exception& error) {
        qWarning("engine stop after a failed start: %s", error.what());
    }
    if (!self) co_return;
    setLlmServing(false);
    publish({.engine = std::nullopt,
             .status = EngineStatus::stopped,
             .runningModelId = std::nullopt,
             .measuringDevice = false,
             .error = HostError::startFailed});
}

// Returns when the running start ends or when the limit passes, whichever is first, and at once
// when no start is running. Neither case is reported as an error, so the caller has to look at the
// state to learn which it was.
QCoro::Task<> HostController::settled(std::chrono::milliseconds limit) {
    if (!m_starting) co_return;
    const quint64 id = ++m_nextSettleWaiter;
    Completer<void> done;
    m_settleWaiters.push_back(SettleWaiter{id, done});
    QPointer self(this);
    // The timer finds its own waiter by id, as several calls may be waiting at the same time. If
    // the start ended earlier, the list was already emptied and nothing is removed.
    QTimer::singleShot(limit, this, [self, id, done]() mutable {
        if (self) {
            auto& waiters = self->m_settleWaiters;
            waiters.erase(
                std::remove_if(waiters.begin(), waiters.end(), [id](const SettleWaiter& w) { return w.id == id; }),
                waiters.end());
        }
        done.complete();  // the limit passed first: complete without an error
    });
    auto waiting = done.future();
    co_await std::move(waiting);
}

// Waits for the engine listing and then chooses among the installed builds. The model's own engine
// setting goes before the one in the host settings, and builds in `m_failedEngines` are handed
// over so that the choice can take them into account.
QCoro::Task<std::optional<InstalledEngine>> HostController::engineFor(std::optional<LocalModel> model) {
    QPointer self(this);
    EngineController& engines = m_scope.read(engineControllerProvider);
    auto listing = engines.listed();
    co_await std::move(listing);
    // Thrown rather than returned as none, because callers read none as "no engine installed".
    if (!self) throw StateError(QStringLiteral("host controller disposed"));
    std::optional<QString> requested;
    if (model && model->load.engine) {
        requested = model->load.engine;
    } else if (state().settings) {
        requested = state().settings->engine;
    }
    const GpuVendors vendors = m_scope.read(gpuVendorsProvider);
    // The installed list is read after the wait above; a copy taken before it could predate the
    // listing.
    co_return chooseEngine(m_scope.read(engineControllerProvider).state().installed, m_failedEngines,
                           parseEngineBackend(requested), vendors);
}

// Lists the devices as the chosen engine build sees them, for the given model or else the selected
// one. The cache belongs to one executable, so a different build causes a new listing.
QCoro::Task<QList<GpuDevice>> HostController::gpus(std::optional<LocalModel> model) {
    QPointer self(this);
    if (!model) model = state().selectedModel();
    auto choosing = engineFor(model);
    const std::optional<InstalledEngine> engine = co_await std::move(choosing);
    if (!engine || !self) co_return QList<GpuDevice>();
    const QString executable = engine->executable();
    if (m_gpuCache && m_gpuCacheExecutable == executable) {
        auto copy = *m_gpuCache;
        co_return copy;
    }
    m_gpuCacheExecutable = executable;
    const GpuLister lister = m_scope.read(gpuListerProvider);
    auto listing = lister(executable);
    QList<GpuDevice> devices = co_await std::move(listing);
    // Another call may have switched to a different executable during the wait. Its list must not
    // be replaced by this one, which is then returned to the caller but not cached.
    if (self && m_gpuCacheExecutable == executable) m_gpuCache = devices;
    co_return devices;
}

// Asks the lister again even when a cached list exists, and for the selected model only. The
// result replaces the cache, so later gpus calls for the same executable see it.
QCoro::Task<QList<GpuDevice>> HostController::freshGpus() {
    QPointer self(this);
    const std::optional<LocalModel> model = state().selectedModel();
    auto choosing = engineFor(model);
    const std::optional<InstalledEngine> engine = co_await std::move(choosing);
    if (!engine || !self) co_return QList<GpuDevice>();
    const QString executable = engine->executable();
    m_gpuCacheExecutable = executable;
    const GpuLister lister = m_scope.read(gpuListerProvider);
    auto listing = lister(executable);
    QList<GpuDevice> devices = co_await std::move(listing);
    if (self && m_gpuCacheExecutable == executable) m_gpuCache = devices;
    co_return devices;
}

// One full start, without the guard of startServing. It refuses what cannot run, stops the old
// engine, chooses and perhaps measures a device, then tries the memory splits, another engine
// build and finally the processor alone. After a wait it checks that the controller still exists
// before it touches a member again.
QCoro::Task<> HostController::startServingNow() {
    QPointer self(this);
    const std::optional<LocalModel> selected = state().selectedModel();
    if (!selected) co_return;
    if (state().status == EngineStatus::starting) co_return;
    const LocalModel model = *selected;
    if (model.source == ModelSource::external) {
        auto external = startExternal(model);
        co_await std::move(external);
        co_return;
    }

    auto choosing = engineFor(model);
    const std::optional<InstalledEngine> engine = co_await std::move(choosing);
    if (!self) co_return;
    if (!engine) {
        publish({.error = HostError::noRuntime});
        co_return;
    }
    const QString executable = engine->executable();
    // Set by a failed attempt just before it calls this method again. Taking it out here ties it
    // to this one start, so a later ordinary start does not report a fall-back that was not its
    // own.
    const std::optional<InstalledEngine> fallbackOrigin = std::exchange(m_fallbackFrom, std::nullopt);

    // These refusals come before stopServing, so choosing a missing or unsuitable model publishes
    // the error and leaves an engine that is already running untouched. A model without metadata
    // passes both checks of its kind.
    if (!QFileInfo(model.path).isFile()) {
        publish({.error = HostError::modelMissing});
        co_return;
    }
    if (model.meta && model.meta->kind == ModelKind::image) {
        publish({.error = HostError::imageModel});
        co_return;
    }
    if (model.meta && model.meta->kind == ModelKind::embedding) {
        publish({.error = HostError::embeddingModel});
        co_return;
    }

    // stopServing publishes `stopped`, so `starting` has to be published after it. From that point
    // on startAbandoned can recognise a stop that comes from elsewhere.
    auto stopping = stopServing();
    co_await std::move(stopping);
    if (!self) co_return;
    publish({.status = EngineStatus::starting, .runningModelId = model.id, .error = std::nullopt});

    const PerformancePlan plan = PerformancePlan::current();
    // Read once the old engine has been stopped. The same figure serves the cap on unified memory,
    // the tunings and the disk-backed check, so they agree with each other.
    const std::int64_t available = m_scope.read(availableMemoryProvider)();
    const std::int64_t total = HardwareProfile::current().totalMemory;

    m_gpuCacheExecutable = executable;
    const GpuLister lister = m_scope.read(gpuListerProvider);
    auto listing = lister(executable);
    QList<GpuDevice> listed = co_await std::move(listing);
    if (!self) co_return;
    m_gpuCache = withUnifiedMemoryCap(std::move(listed), available, memoryReserve(total));
    // A stop while the devices were listed: nothing has started yet, and nothing should.
    if (startAbandoned(model.id)) co_return;
    const QList<GpuDevice> all = *m_gpuCache;
    QList<GpuDevice> usable;
    // Devices that failed before are left out of the automatic choice only. A device named in the
    // load options is looked up in the full list below, so an explicit choice gets another try.
    for (const GpuDevice& device : all) {
        if (!m_failedDevices.contains(device.name)) usable.append(device);
    }

    const std::optional<QString>& named = model.load.device;
    std::optional<GpuDevice> device;
    // With no name the best usable device is picked. The name `none` leaves the device empty,
    // which means the processor, and an id that is no longer listed falls back to the automatic
    // pick.
    if (!named) {
        device = pickLlmGpu(usable);
    } else if (*named != QLatin1String("none")) {
        const auto match = std::find_if(all.begin(), all.end(), [&](const GpuDevice& d) { return d.id == *named; });
        device = match != all.end() ? std::optional<GpuDevice>(*match) : pickLlmGpu(usable);
    }

    // Only an automatic choice is put to the speed test: an integrated device when nothing was
    // picked, or a picked device that is not a mainstream one. A device named by the user is taken
    // as it is.
    std::optional<GpuDevice> tested;
    if (!named) {
        if (!device) {
            const auto integrated =
                std::find_if(usable.begin(), usable.end(), [](const GpuDevice& d) { return !d.discrete(); });
            if (integrated != usable.end()) tested = *integrated;
        } else if (!isMainstreamGpu(device->name)) {
            tested = device;
        }
    }

    LlmDeviceNote note = LlmDeviceNote::none;
    std::optional<DeviceSpeed> speed;
    if (tested) {
        // The result is stored for the pair of model and device name, so the test costs its two
        // engine runs once and later starts reuse the figures.
        const QString key = deviceSpeedKey(model.id, tested->name);
        const DeviceSpeeds stored = loadedSettings().deviceSpeeds;
        if (const auto found = stored.find(key); found != stored.end()) speed = found->second;
        if (!speed) {
            publish({.measuringDevice = true});
            auto measuring = measureIntegrated(model, *tested, executable, plan);
            const std::optional<DeviceSpeed> measured = co_await std::move(measuring);
            if (!self || startAbandoned(model.id)) co_return;
            publish({.measuringDevice = false});
            speed = measured;
            // When both runs gave 0 nothing is stored, and the next start measures again instead
            // of reusing an empty result.
            if (measured && (measured->gpu > 0 || measured->cpu > 0)) {
                const DeviceSpeed value = *measured;
                SettingsTransform store = [key, value](const HostSettings& settings) {
                    DeviceSpeeds speeds = settings.deviceSpeeds;
                    speeds[key] = value;
                    return settings.copyWith({.deviceSpeeds = std::move(speeds)});
                };
                try {
                    auto saving = updateSettings(std::move(store));
                    co_await std::move(saving);
                } catch (const std::exception& error) {
                    // The speed stays in the state's settings and goes out with the next save.
                    qWarning("measured device speed not saved: %s", error.what());
                }
                if (!self || startAbandoned(model.id)) co_return;
            }
        }
        const DeviceSpeed result = speed.value_or(DeviceSpeed{});
        // At 20 tokens per second on the processor the limit is 0.9 * 20 = 18, so a device with 19
        // is kept and one with 17 is not. The check for more than 0 matters when both runs failed,
        // as 0 >= 0 would otherwise keep the device. Garbled output rules the device out whatever
        // its speed.
        const bool keep = !result.garbled && result.gpu > 0 && result.gpu >= kSpeedRule * result.cpu;
        device = keep ? tested : std::nullopt;
        note = result.garbled ? LlmDeviceNote::garbled : keep ? LlmDeviceNote::measuredGpu : LlmDeviceNote::measuredCpu;
    }

    std::optional<LocalModel> draft;
    if (model.load.speculative == SpeculativeMode::Draft && model.load.draftModelId)
        draft = state().model(*model.load.draftModelId);
    const std::int64_t projectorBytes = fileBytes(model.projectorPath);
    const std::optional<int> automatic = vorblen::autoCpuMoeLayers(model, device, projectorBytes);
    const bool single = singleStream();
    const std::vector<std::optional<int>> candidates = cpuMoeCandidates(model, automatic);
    std::optional<QString> failedForState;
    // A garbled device is reported in the state but not added to `m_failedDevices`, since the
    // finding concerns this model and another one may still use the device.
    if (note == LlmDeviceNote::garbled && tested) failedForState = tested->name;
    const int context = static_cast<int>(model.load.contextSize.value_or(static_cast<int>(plan.contextSize)));

    std::optional<EngineSession> session;
    RuntimeTuning tuning;
    std::exception_ptr lastError;
    // The first candidate that starts wins. A failed attempt just moves on to the next, and only
    // the last error is kept for the log.
    for (const std::optional<int>& candidate : candidates) {
        RuntimeTuning attempt = vorblen::tuningFor(
            model, device, plan, single,
            TuningExtras{.autoCpuMoe = candidate, .availableMemory = available, .draft = draft, .totalMemory = total});
        try {
            auto starting = m_server->start(context, executable, model.id, model.path, attempt, model.projectorPath);
            session = co_await std::move(starting);
            // Kept from the attempt that succeeded, because the memory estimate and the
            // speculation flag published below must describe the engine that is really running.
            tuning = std::move(attempt);
        } catch (...) {
            lastError = std::current_exception();
        }
        if (!self) co_return;
        if (session) break;
        // Stopped or overtaken during the attempt: the stop is not a fault of the build or device.
        if (startAbandoned(model.id)) co_return;
    }

    // A build that is not the shipped one is marked as failed and the choice is made again. The
    // shipped build is never marked here, so it stays available as a fall-back. When the new
    // choice is the same build, the start goes on to the processor attempt below.
    if (!session && !engine->shipped) {
        m_failedEngines.insert(engine->id());
        auto again = engineFor(model);
        const std::optional<InstalledEngine> other = co_await std::move(again);
        if (!self) co_return;
        if (other && other->id() != engine->id()) {
            m_fallbackFrom = engine;
            m_session.reset();
            // The state must leave `starting` first, because startServingNow returns at once while
            // it says so. The inner method is called since startServing would be turned back by
            // `m_starting`. Each round marks its build before it retries, so the rounds come to an
            // end.
            publish({.status = EngineStatus::stopped, .runningModelId = std::nullopt, .measuringDevice = false});
            auto retry = startServingNow();
            co_await std::move(retry);
            co_return;
        }
    }

    // The last resort is the processor alone. Without a device the attempts above already ran
    // there, so they are not repeated.
    if (!session && device) {
        const GpuDevice failed = *device;
        // A device with unified memory is not marked, so the next start may choose it again;
        // another device is left out of later automatic choices by its name.
        if (!failed.unifiedMemory()) m_failedDevices.insert(failed.name);
        device.reset();
        RuntimeTuning attempt = vorblen::tuningFor(
            model, std::nullopt, plan, single,
            TuningExtras{
                .autoCpuMoe = std::nullopt, .availableMemory = available, .draft = draft, .totalMemory = total});
        try {
            auto starting = m_server->start(context, executable, model.id, model.path, attempt, model.projectorPath);
            session = co_await std::move(starting);
            tuning = std::move(attempt);
            // Set only after the processor run has succeeded, so the state blames the device just
            // when the engine works without it.
            failedForState = failed.name;
            note = LlmDeviceNote::gpuFailed;
        } catch (...) {
            lastError = std::current_exception();
        }
        if (!self) co_return;
        if (!session && startAbandoned(model.id)) co_return;
    }

    if (!session) {
        try {
            // Thrown again only to get at its text for the log. Something not derived from
            // std::exception passes through to startServing, which ends the start by
            // failAfterError.
            if (lastError) std::rethrow_exception(lastError);
            throw StateError(QStringLiteral("start failed"));
        } catch (const std::exception& error) {
            qWarning("serving %s failed: %s", qUtf8Printable(model.id), error.what());
        }
        m_session.reset();
        publish({.engine = std::nullopt,
                 .status = EngineStatus::stopped,
                 .runningModelId = std::nullopt,
                 .measuringDevice = false,
                 .error = HostError::startFailed});
        co_return;
    }

    m_session = *session;
    // Remembers what the tuning was made for; autoSpeculationStale compares it with the present
    // value.
    m_startedSingleStream = single;
    m_scope.read(generationGateProvider).engineStarted(context, model.id);
    const std::int64_t resident = vorblen::cpuResidentBytes(model, tuning.cpuMoeLayers, device, tuning.gpuLayers);
    // With 20 GiB kept in main memory the limit is 21 GiB, so 20.5 GiB available marks the model
    // as disk-backed and 21 GiB does not. An available figure of 0 never sets the mark.
    const bool diskBacked = available > 0 && available < resident + kDiskBackedMargin;
    const std::optional<QString> label = device ? std::optional<QString>(device->name) : std::nullopt;
    publish({.engine = *engine,
             .engineFallback = fallbackOrigin,
             .status = EngineStatus::running,
             .deviceLabel = label,
             .deviceNote = note,
             .deviceSpeed = tested ? speed : std::nullopt,
             .failedDevice = failedForState,
             .diskBacked = diskBacked,
             .speculating = tuning.speculative != SpeculativeMode::Off});
    setLlmServing(true);
    // Has to come last. If the process has already ended, engineEnded runs inside this call, and
    // it acts only when `m_session` holds this session and the state says running.
    watchExit(*session);
}

// Runs the engine once on the given device, or on the processor for none, and measures it. A
// failed run gives no sample instead of an exception, so the other side can still be measured. The
// arguments are values because a coroutine's reference parameters could outlive what they refer
// to.
QCoro::Task<std::optional<SpeedSample>> HostController::measureOn(LocalModel model, std::optional<GpuDevice> device,
                                                                  QString executable, PerformancePlan plan) {
    QPointer self(this);
    // The local copy keeps the server object alive through the waits, even if the controller goes
    // away meanwhile.
    const std::shared_ptr<OwnedModelServer> server = m_server;
    const EngineSpeedMeter meter = m_scope.read(engineSpeedMeterProvider);
    std::optional<SpeedSample> sample;
    try {
        const RuntimeTuning tuning = vorblen::tuningFor(model, device, plan, true);
        auto starting = server->start(kSpeedTestContext, executable, model.id, model.path, tuning);
        const EngineSession session = co_await std::move(starting);
        auto measuring = meter(session);
        sample = co_await std::move(measuring);
    } catch (const std::exception& error) {
        qWarning("speed test run failed: %s", error.what());
        sample.reset();
    }
    // Reached after success and failure alike, because the next run and the real start use the
    // same server.
    auto stopping = stopServer(server);
    co_await std::move(stopping);
    co_return sample;
}

// The two runs follow one another, as they share one server and would disturb each other's
// figures. None means the start was abandoned between them.
QCoro::Task<std::optional<DeviceSpeed>> HostController::measureIntegrated(LocalModel model, GpuDevice device,
                                                                          QString executable, PerformancePlan plan) {
    QPointer self(this);
    auto onDevice = measureOn(model, device, executable, plan);
    const std::optional<SpeedSample> gpu = co_await std::move(onDevice);
    // Stopped meanwhile: a processor run would start an engine nobody asked for.
    if (!self || startAbandoned(model.id)) co_return std::nullopt;
    auto onProcessor = measureOn(model, std::nullopt, executable, plan);
    const std::optional<SpeedSample> cpu = co_await std::move(onProcessor);
    DeviceSpeed speed;
    // A failed run counts as 0. Garbling is judged by comparing the two texts, so it stays false
    // when either run gave none.
    speed.gpu = gpu ? gpu->tokensPerSecond : 0;
    speed.cpu = cpu ? cpu->tokensPerSecond : 0;
    speed.garbled = gpu && cpu && looksGarbled(gpu->text, cpu->text);
    co_return speed;
}

// Serves from an endpoint instead of an own process: the model's path is the address and its name
// is the model asked for there. The own engine is stopped first, and the endpoint is probed before
// the state says running.
QCoro::Task<> HostController::startExternal(LocalModel model) {
    QPointer self(this);
    auto stopping = stopServing();
    co_await std::move(stopping);
    if (!self) co_return;
    publish({.status = EngineStatus::starting, .runningModelId = model.id, .error = std::nullopt});
    auto reading = externalKey(model.id);
    const QString key = co_await std::move(reading);
    if (!self) co_return;
    const ApiLookup lookup = m_scope.read(apiLookupProvider);
    auto probing = probeApiEndpoint(model.path, key, lookup);
    const ApiProbeResult probe = co_await std::move(probing);
    if (!self || startAbandoned(model.id)) co_return;
    // An endpoint that answers is not enough; it must also list exactly this model name.
    if (probe.problem || !probe.models.contains(model.name)) {
        publish({.engine = std::nullopt,
                 .status = EngineStatus::stopped,
                 .runningModelId = std::nullopt,
                 .measuringDevice = false,
                 .error = HostError::externalUnavailable});
        co_return;
    }
    EngineSession session;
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
    publish({.engine = std::nullopt,
             .engineFallback = std::nullopt,
             .status = EngineStatus::running,
             .deviceLabel = std::nullopt,
             .deviceNote = LlmDeviceNote::none,
             .deviceSpeed = std::nullopt,
             .failedDevice = std::nullopt,
             .diskBacked = false,
             .speculating = false});
    // No watchExit follows, since there is no process of the controller's own whose end could be
    // noticed.
    setLlmServing(true);
}

// The process may have ended before this call, and its signal would then never reach a new
// connection, so the record is asked first. Without an exit record there is nothing to watch.
void HostController::watchExit(const EngineSession& started) {
    const std::shared_ptr<ProcessExit> exit = m_server->exited();
    if (!exit) return;
    if (exit->hasEnded()) {
        engineEnded(started);
        return;
    }
    // One subscription per start; the connection goes with the exit record or the controller.
    connect(
        exit.get(), &ProcessExit::ended, this, [this, started](int) { engineEnded(started); },
        Qt::SingleShotConnection);
}

// Ignores the end of an engine that is no longer the current one. stopServing clears `m_session`
// before it stops the server, so an intended stop is not published as `engineExited`.
void HostController::engineEnded(const EngineSession& started) {
    if (m_session != started || state().status != EngineStatus::running) return;
    m_session.reset();
    setLlmServing(false);
    publish({.status = EngineStatus::stopped,
             .runningModelId = std::nullopt,
             .deviceLabel = std::nullopt,
             .error = HostError::engineExited});
}

// Clears the session before the wait, so nothing uses it while the engine goes down. The error is
// not part of what is published here.
QCoro::Task<> HostController::stopServing() {
    QPointer self(this);
    m_session.reset();
    auto stopping = stopServer(m_server);
    co_await std::move(stopping);
    if (!self) co_return;
    setLlmServing(false);
    publish({.status = EngineStatus::stopped,
             .runningModelId = std::nullopt,
             .deviceLabel = std::nullopt,
             .deviceNote = LlmDeviceNote::none,
             .deviceSpeed = std::nullopt,
             .failedDevice = std::nullopt,
             .measuringDevice = false,
             .diskBacked = false,
             .speculating = false});
}

QCoro::Task<> HostController::stopImages() {
    // Reading the provider could build an image controller merely to stop it.
    if (!m_scope.isBuilt(imageControllerProvider)) co_return;
    auto stopping = m_scope.read(imageControllerProvider).stop();
    co_await std::move(stopping);
}

// True only while the selected model is the running one, leaves speculation to the automatic
// choice and has a positive `nextn`. If it was started for a single stream and singleStream now
// gives false, a restart could decide differently; if the value changes back, it is no longer
// stale.
bool HostController::autoSpeculationStale() const {
    if (state().status != EngineStatus::running) return false;
    const std::optional<LocalModel> running = state().runningModel();
    const std::optional<LocalModel> selected = state().selectedModel();
    if (!running || !selected || running->id != selected->id) return false;
    if (running->load.speculative != SpeculativeMode::Auto) return false;
    if (!running->meta || !running->meta->nextn || *running->meta->nextn <= 0) return false;
    return m_startedSingleStream && *m_startedSingleStream != singleStream();
}

void HostController::checkAutoSpeculation() {
    // Stopping first drops a pending re-check when the decision is valid again, and otherwise
    // makes the delay count from the latest call.
    m_speculationTimer.stop();
    if (!autoSpeculationStale()) return;
    m_speculationTimer.start(m_scope.read(servingDelaysProvider).speculationRecheck);
}

QCoro::Task<> HostController::speculationRecheck() {
    QPointer self(this);
    const std::shared_ptr<GenerationGate> gate = m_scope.shared(generationGateProvider);
    auto idle = gate->idle(m_scope.read(servingDelaysProvider).speculationIdle);
    co_await std::move(idle);
    // The wait may have been long: serving can have stopped or the settings changed back, so the
    // question is asked again before a restart.
    if (!self || !autoSpeculationStale()) co_return;
    // A restart would cut off replies in progress or waiting, so it is put off by another delay
    // while the gate is busy.
    if (gate->activeCount() > 0 || gate->waitingCount() > 0) {
        checkAutoSpeculation();
        co_return;
    }
    auto restarting = startServing();
    co_await std::move(restarting);
}

}  // namespace vorblen
