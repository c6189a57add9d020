/*
 * Turns the selected image model into a running server and sends image requests to it. A start
 * checks the model and the engine, ends the server that ran before, plans a device and launches;
 * the session it gets back is what generate uses later. Starts and stops take turns in one queue,
 * switches and generations in another, and a switch calls start while it holds its own turn. Each
 * start or stop raises an epoch, and startNow compares its own number after its waits so that an
 * overtaken start leaves quietly. Coroutines hold a QPointer to the controller, since it can be
 * destroyed while they wait.
 */
#include "app/host/images/image_controller.h"

#include <QDir>
#include <QFileInfo>
#include <exception>

#include "app/core/hardware_profile.h"
#include "app/core/pickers.h"
#include "app/host/host_controller.h"

namespace vorblen {

namespace {

// A missing file or a folder counts as 0 bytes, so a component that is gone lowers the total in
// planFor instead of failing the plan.
qint64 fileSize(const QString& path) {
    const QFileInfo info(path);
    return info.isFile() ? info.size() : 0;
}

}  // namespace

const Provider<ImageHost> imageHostProvider{"imageHost", [](AppScope& scope) -> std::shared_ptr<ImageHost> {
                                                // The image host shares ownership of both objects,
                                                // so the host controller and the gate live at least
                                                // as long as it does.
                                                return std::make_shared<HostControllerImageHost>(
                                                    scope.shared(hostControllerProvider),
                                                    scope.shared(generationGateProvider));
                                            }};

HostControllerImageHost::HostControllerImageHost(std::shared_ptr<HostController> host,
                                                 std::shared_ptr<GenerationGate> gate)
    : m_host(std::move(host)), m_gate(std::move(gate)) {}

std::vector<LocalModel> HostControllerImageHost::models() const {
    // Returned by value: a caller looping over the list is not disturbed when the host's state
    // changes later.
    return m_host->state().models;
}

std::optional<QString> HostControllerImageHost::selectedImageModelId() const {
    const auto& settings = m_host->state().settings;
    return settings ? settings->selectedImageModelId : std::nullopt;
}

std::optional<QString> HostControllerImageHost::imageEnginePath() const {
    const auto& settings = m_host->state().settings;
    return settings ? settings->imageEnginePath : std::nullopt;
}

std::optional<QString> HostControllerImageHost::deviceLabel() const {
    return m_host->state().deviceLabel;
}

QCoro::Task<> HostControllerImageHost::selectImageModel(std::optional<QString> id) {
    // This copy lives in the coroutine's frame and keeps the host controller alive through the
    // wait, even if this object is destroyed meanwhile.
    const std::shared_ptr<HostController> host = m_host;
    auto selecting = host->selectImageModel(std::move(id));
    co_await std::move(selecting);
}

void HostControllerImageHost::setImageServing(bool serving) {
    m_host->setImageServing(serving);
}

QCoro::Task<QList<GpuDevice>> HostControllerImageHost::freshGpus() {
    const std::shared_ptr<HostController> host = m_host;
    auto listing = host->freshGpus();
    co_return co_await std::move(listing);
}

QString imageServiceStatusName(ImageServiceStatus status) {
    // There is no default case, so a compiler that checks switches over enums can report an
    // enumerator without a name. A value outside the enum falls through to the null string.
    switch (status) {
        case ImageServiceStatus::stopped:
            return QStringLiteral("stopped");
        case ImageServiceStatus::starting:
            return QStringLiteral("starting");
        case ImageServiceStatus::running:
            return QStringLiteral("running");
    }
    return {};
}

QString imageErrorName(ImageError error) {
    switch (error) {
        case ImageError::noEngine:
            return QStringLiteral("noEngine");
        case ImageError::missingComponents:
            return QStringLiteral("missingComponents");
        case ImageError::startFailed:
            return QStringLiteral("startFailed");
        case ImageError::modelMissing:
            return QStringLiteral("modelMissing");
    }
    return {};
}

// A field left out of the changes keeps its present value. status and pending can only be
// replaced, while the Change fields can also be cleared with std::nullopt. With status running,
// model "a" and pending 2, the changes {stopped, runningModelId none} give stopped, no model and
// still pending 2.
ImageState ImageState::copyWith(const Changes& changes) const {
    ImageState next;
    next.status = keepOr(changes.status, status);
    next.runningModelId = changes.runningModelId.applyTo(runningModelId);
    next.error = changes.error.applyTo(error);
    next.pending = keepOr(changes.pending, pending);
    next.device = changes.device.applyTo(device);
    next.failedDevice = changes.failedDevice.applyTo(failedDevice);
    return next;
}

std::optional<QString> bundledImageEngine() {
    const QString path = QDir(programToolDir(QStringLiteral("runtime-sd"))).filePath(QStringLiteral("sd-server"));
    // This asks only whether a file is there, not whether it can be run; a program that fails to
    // run shows up later, in startNow.
    if (!QFileInfo(path).isFile()) return std::nullopt;
    return path;
}

// The bundled path is read once, here. engine() later returns it without looking at the file
// again, whereas it checks the chosen path on each call.
ImageController::ImageController(AppScope& scope)
    : Notifier<ImageState>(ImageState{}),
      m_host(scope.shared(imageHostProvider)),
      m_server(scope.shared(ownedImageServerProvider)),
      m_lister(scope.shared(sdDeviceListerProvider)),
      m_bundledEngine(scope.read(bundledImageEngineProvider)) {}

// The server's owner, disposed right after this controller, ends the server with it.
ImageController::~ImageController() = default;

std::optional<QString> ImageController::engine() const {
    const std::optional<QString> chosen = m_host->imageEnginePath();
    if (chosen && QFileInfo(*chosen).isFile()) return chosen;
    return m_bundledEngine;
}

// The lookup goes through the host's present list, so the result carries the model's current
// setup, not the one it was launched with. A model removed from the list gives none even while its
// server runs, and generate then answers "unavailable". The id is set while starting too, so a
// result does not prove that a server is up.
std::optional<LocalModel> ImageController::runningModel() const {
    if (!state().runningModelId) return std::nullopt;
    for (const LocalModel& model : m_host->models()) {
        if (model.id == *state().runningModelId) return model;
    }
    return std::nullopt;
}

std::optional<LocalModel> ImageController::selectedImageModel() const {
    const std::optional<QString> selected = m_host->selectedImageModelId();
    if (!selected) return std::nullopt;
    for (const LocalModel& model : m_host->models()) {
        // A matching id is not enough: a model without metadata or of another kind counts as not
        // selected.
        if (model.id == *selected && model.meta && model.meta->kind == ModelKind::image) {
            return model;
        }
    }
    return std::nullopt;
}

QCoro::Task<> ImageController::start() {
    // Raised before the wait for a turn, so that a start already under way notices at its next
    // check. If this start gets 1 and a stop raises the epoch to 2 while it waits, 1 no longer
    // matches and it leaves without touching the server.
    const quint64 epoch = ++m_epoch;
    // Turns null when the controller is destroyed. It has to be tested before m_epoch after each
    // wait, because m_epoch is a member of the object that may be gone.
    QPointer self = this;
    auto taking = m_lifecycle.take();
    // The turn is held until this coroutine ends, which keeps the next start or stop out until
    // startNow has finished.
    const TurnQueue::Turn turn = co_await std::move(taking);
    if (!self) co_return;             // the controller went away while this waited
    if (epoch != m_epoch) co_return;  // a later start or stop settles the state
    auto starting = startNow(epoch);
    co_await std::move(starting);
}

QCoro::Task<> ImageController::stop() {
    ++m_epoch;
    const quint64 epoch = m_epoch;
    QPointer self = this;
    auto taking = m_lifecycle.take();
    const TurnQueue::Turn turn = co_await std::move(taking);
    if (!self) co_return;  // the controller went away while this waited
    if (epoch != m_epoch) co_return;
    // Runs even when no server is up; the state then simply becomes stopped again.
    auto stopping = stopNow();
    co_await std::move(stopping);
}

// Records the problem without ending anything. If model "a" is running and a start for "b" finds
// its file gone, the state shows modelMissing while "a" stays running and usable.
void ImageController::startProblem(ImageError error) {
    ImageState::Changes changes{.error = error};
    // A start that a later one overtook may have left "starting" behind; nothing runs then.
    if (state().status == ImageServiceStatus::starting) {
        changes.status = ImageServiceStatus::stopped;
        changes.runningModelId = std::nullopt;
    }
    publish(changes);
}

// The caller must hold the lifecycle turn. Everything that can be checked beforehand comes before
// stopNow, so a start that cannot succeed leaves the previous server serving.
QCoro::Task<> ImageController::startNow(quint64 epoch) {
    QPointer self = this;
    const std::optional<LocalModel> selected = selectedImageModel();
    if (!selected) {
        // No selection is not reported as an error and does not end a running server; just a
        // leftover "starting" is cleared.
        if (state().status == ImageServiceStatus::starting) {
            publish({.status = ImageServiceStatus::stopped, .runningModelId = std::nullopt});
        }
        co_return;
    }
    const LocalModel model = *selected;
    const std::optional<QString> enginePath = engine();
    if (!enginePath) {
        startProblem(ImageError::noEngine);
        co_return;
    }
    if (!QFileInfo(model.path).isFile()) {
        startProblem(ImageError::modelMissing);
        co_return;
    }
    if (!model.imageOrDefault().missing(model.architecture).empty()) {
        startProblem(ImageError::missingComponents);
        co_return;
    }
    // The old server ends before the devices are listed and their memory is read, so the plan is
    // made without it running. This also drops the old session and the old failedDevice.
    auto stopping = stopNow();
    co_await std::move(stopping);
    if (!self || epoch != m_epoch) co_return;
    publish({.status = ImageServiceStatus::starting, .runningModelId = model.id, .error = std::nullopt});

    // Separates a failed launch from trouble after it: once this is true, an exception no longer
    // publishes startFailed.
    bool launched = false;
    try {
        auto listing = (*m_lister)(*enginePath);
        const QList<SdDevice> devices = co_await std::move(listing);
        if (!self || epoch != m_epoch) co_return;
        std::optional<ImageDevicePlan> plan;
        // With an empty list the plan stays none, and launch then names no backend and keeps the
        // offload choice of the model's own setup.
        if (!devices.isEmpty()) {
            auto planning = planFor(model, devices);
            plan = co_await std::move(planning);
            if (!self || epoch != m_epoch) co_return;
        }
        std::optional<QString> failedDevice;
        std::optional<ImageSession> session;
        // The failure is carried out of the handler because co_await is not allowed inside a catch
        // block, and the second launch has to be awaited.
        std::exception_ptr deviceFailure;
        try {
            auto launching = launch(model, *enginePath, plan);
            session = co_await std::move(launching);
        } catch (...) {
            deviceFailure = std::current_exception();
        }
        if (deviceFailure) {
            // A second try makes sense only after a planned graphics device failed in a start that
            // is still current. Otherwise the failure goes to the outer handler, which reports it
            // for a current start and stays silent for an overtaken one.
            if (!self || !plan || plan->isProcessor() || epoch != m_epoch) std::rethrow_exception(deviceFailure);
            // Read before the plan is replaced below, as it names the device that failed.
            failedDevice = plan->label ? plan->label : plan->device;
            plan = ImageDevicePlan::processor();
            auto again = launch(model, *enginePath, plan);
            session = co_await std::move(again);
        }
        launched = true;
        if (!self) co_return;
        if (epoch != m_epoch) {
            // Overtaken while launching: the later start or stop expects nothing to run.
            auto ending = m_server->stop();
            co_await std::move(ending);
            co_return;
        }
        // Set before "running" is published, so a generation asked for in response to that state
        // finds the session.
        m_session = *session;
        std::optional<QString> device;
        if (plan) device = plan->label.value_or(QString());
        publish({.status = ImageServiceStatus::running, .device = device, .failedDevice = failedDevice});
        m_host->setImageServing(true);
    } catch (...) {
        if (!self || epoch != m_epoch || launched) co_return;
        m_session.reset();
        publish(
            {.status = ImageServiceStatus::stopped, .runningModelId = std::nullopt, .error = ImageError::startFailed});
    }
}

// The parameters are taken by value so that they survive the wait in the coroutine's frame. After
// the wait no member is used, so the check for a destroyed controller can be left to startNow. A 4
// GiB model with a 1 GiB component gives a total of 5 GiB and modelBytes of 4 GiB.
QCoro::Task<ImageDevicePlan> ImageController::planFor(LocalModel model, QList<SdDevice> devices) {
    auto reading = m_host->freshGpus();
    const QList<GpuDevice> gpus = co_await std::move(reading);
    const ImageSetup setup = model.imageOrDefault();
    const qint64 modelBytes = fileSize(model.path);
    qint64 total = modelBytes;
    for (const auto& [component, path] : setup.components) total += fileSize(path);
    co_return planImageDevices(total, devices, modelBytes, gpus, setup.offloadToCpu, setup.device, setup.clipOnCpu);
}

// Hands the session back instead of storing it, because startNow must first see whether it was
// overtaken. The plan's offload choice replaces the one in the setup; the change is made to a
// copy, so the listed model keeps its own.
QCoro::Task<ImageSession> ImageController::launch(LocalModel model, QString engine,
                                                  std::optional<ImageDevicePlan> plan) {
    ImageSetup setup = model.imageOrDefault();
    std::optional<QString> backend;
    if (plan) {
        setup.offloadToCpu = plan->offload;
        backend = plan->backend();
    }
    const int threads = static_cast<int>(PerformancePlan::current().threads);
    auto starting = m_server->start(std::move(backend), std::move(engine), model.path, std::move(setup), threads);
    co_return co_await std::move(starting);
}

QCoro::Task<> ImageController::stopNow() {
    QPointer self = this;
    // Cleared before the wait, so a generation whose turn comes while the server is ending is
    // refused instead of being sent to it.
    m_session.reset();
    try {
        auto stopping = m_server->stop();
        co_await std::move(stopping);
    } catch (...) {
        // the server's owner has closed its group; nothing is left to end
    }
    if (!self) co_return;
    m_host->setImageServing(false);
    // error is left as it is: stopping does not dismiss the last start problem.
    publish({.status = ImageServiceStatus::stopped, .runningModelId = std::nullopt, .failedDevice = std::nullopt});
}

QCoro::Task<> ImageController::switchTo(QString id) {
    QPointer self = this;
    // Raised before the turn is taken, so that generate accepts requests while a switch is queued
    // although nothing runs yet. It is a counter because several switches can wait at once.
    ++m_switching;
    std::exception_ptr error;
    try {
        auto taking = m_operations.take();
        const TurnQueue::Turn turn = co_await std::move(taking);
        if (self) {
            auto selecting = m_host->selectImageModel(std::optional<QString>(std::move(id)));
            co_await std::move(selecting);
            if (self) {
                // Awaited with the operations turn still held, so generations queued behind the
                // switch meet the new model. This cannot deadlock, since starts and stops take no
                // operations turn.
                auto starting = start();
                co_await std::move(starting);
            }
        }
    } catch (...) {
        error = std::current_exception();
    }
    // The exception was kept above so that the count goes down on failure as well, before the
    // caller sees the error.
    if (self) --m_switching;
    if (error) std::rethrow_exception(error);
}

QCoro::Task<ImageResult> ImageController::generate(ImageRequest request) {
    if ((!m_session || !runningModel()) && m_switching == 0) {
        throw ImageEngineException(QStringLiteral("unavailable"), QStringLiteral("no image model is running"));
    }
    // With 3 pending this call becomes the fourth; with 4 it is refused. Nothing is awaited
    // between this check and the raised count, so two calls cannot both take the last place.
    if (state().pending >= kMaxPendingImages) {
        throw ImageEngineException(QStringLiteral("busy"), QStringLiteral("too many image requests"));
    }
    QPointer self = this;
    publish({.pending = state().pending + 1});
    std::exception_ptr error;
    std::optional<ImageResult> result;
    try {
        auto taking = m_operations.take();
        const TurnQueue::Turn turn = co_await std::move(taking);
        // A result is owed to the caller, so a vanished controller has to end in an exception, not
        // in a quiet return.
        if (!self) throw StateError(QStringLiteral("Image controller is gone"));
        // Both servers on graphics devices: let the text answers finish first.
        if (m_host->deviceLabel() && state().device != QString()) {
            // The condition above also holds when the device is none, so a server started without
            // a plan waits for the text answers too.
            auto idle = m_host->gate().idle();
            co_await std::move(idle);
            if (!self) throw StateError(QStringLiteral("Image controller is gone"));
        }
        // Looked up again because a stop or a switch may have gone through since the check on
        // entry.
        const std::optional<LocalModel> model = runningModel();
        if (!m_session || !model) {
            throw ImageEngineException(QStringLiteral("unavailable"), QStringLiteral("no image model is running"));
        }
        // Only an empty label gets the 3600 seconds; none, left by a start without a plan, gets
        // the 1200 seconds of a graphics device.
        const std::chrono::milliseconds limit = state().device == QString() ? kProcessorImageLimit : kDeviceImageLimit;
        m_lastLimit = limit;
        auto job = generateImage(*m_session, model->imageOrDefault(), std::move(request), limit);
        result = co_await std::move(job);
    } catch (...) {
        error = std::current_exception();
    }
    // Counts down from the present value, not from the one seen on entry: if two more requests
    // came in after this one raised it to 1, it goes from 3 to 2.
    if (self) publish({.pending = state().pending - 1});
    if (error) std::rethrow_exception(error);
    co_return std::move(*result);
}

void ImageController::dismissError() {
    publish({.error = std::nullopt});
}

}  // namespace vorblen
