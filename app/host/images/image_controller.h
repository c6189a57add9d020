// ImageController owns the program's one image server: it finds the image server program, starts
// the server for the selected image model on the best graphics device (falling back to the
// processor when the device fails), stops it, switches image models, and queues generations so
// that one runs at a time and at most four wait or run.
//
// Guarantees: start and stop never throw (problems land in the state) and run one after another;
// a start or stop that a later one overtook writes no state, so the state always describes the
// last one asked for. Switches and generations run one at a time in the order asked. `pending`
// returns to its earlier value on every way out of a generation.
// Not guaranteed: that a server which crashed while running is noticed before a generation fails
// or the next start.
// Main thread only. ImageHost is the part of the host controller this controller uses.
#pragma once

#include <QCoroTask>
#include <QList>
#include <QPointer>
#include <QString>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "app/core/app_scope.h"
#include "app/core/async/liveness_guard.h"
#include "app/core/async/turn_queue.h"
#include "app/core/field_change.h"
#include "app/core/notifier.h"
#include "app/engine/gpu_device.h"
#include "app/engine/image_devices.h"
#include "app/engine/sd_server_process.h"
#include "app/host/generation_gate.h"
#include "app/models/image_request.h"
#include "app/models/local_model.h"

namespace vorblen {

// What the image controller needs of the host: its model list, two of its settings (the selected
// image model, the chosen image server program), the graphics device of the serving text engine,
// the generation gate, and the calls that select an image model, report image serving and read
// the graphics devices afresh.
class ImageHost {
public:
    virtual ~ImageHost() = default;
    virtual std::vector<LocalModel> models() const = 0;
    // The settings "selected_image_model" and "image_engine"; none also before they are loaded.
    virtual std::optional<QString> selectedImageModelId() const = 0;
    virtual std::optional<QString> imageEnginePath() const = 0;
    // The text engine's graphics device while it serves on one.
    virtual std::optional<QString> deviceLabel() const = 0;
    virtual GenerationGate& gate() = 0;
    virtual QCoro::Task<> selectImageModel(std::optional<QString> id) = 0;
    virtual void setImageServing(bool serving) = 0;
    virtual QCoro::Task<QList<GpuDevice>> freshGpus() = 0;
};

class HostController;

// The host controller as the image controller's host.
class HostControllerImageHost : public ImageHost {
public:
    HostControllerImageHost(std::shared_ptr<HostController> host, std::shared_ptr<GenerationGate> gate);

    std::vector<LocalModel> models() const override;
    std::optional<QString> selectedImageModelId() const override;
    std::optional<QString> imageEnginePath() const override;
    std::optional<QString> deviceLabel() const override;
    GenerationGate& gate() override { return *m_gate; }
    QCoro::Task<> selectImageModel(std::optional<QString> id) override;
    void setImageServing(bool serving) override;
    QCoro::Task<QList<GpuDevice>> freshGpus() override;

private:
    std::shared_ptr<HostController> m_host;
    std::shared_ptr<GenerationGate> m_gate;
};

// The host controller of the scope, through HostControllerImageHost.
extern const Provider<ImageHost> imageHostProvider;

enum class ImageServiceStatus { stopped, starting, running };
enum class ImageError { noEngine, missingComponents, startFailed, modelMissing };

QString imageServiceStatusName(ImageServiceStatus status);
QString imageErrorName(ImageError error);

struct ImageState {
    ImageServiceStatus status = ImageServiceStatus::stopped;
    std::optional<QString> runningModelId;  // being started or running
    std::optional<ImageError> error;        // the last start problem, until dismissed
    int pending = 0;                        // generations admitted and not yet finished
    // While running: the device's label, empty on the processor, none when no plan was made.
    std::optional<QString> device;
    std::optional<QString> failedDevice;  // failed to start before the processor took over

    struct Changes {
        std::optional<ImageServiceStatus> status{};
        Change<QString> runningModelId{};
        Change<ImageError> error{};
        std::optional<int> pending{};
        Change<QString> device{};
        Change<QString> failedDevice{};
    };
    ImageState copyWith(const Changes& changes) const;

    bool operator==(const ImageState&) const = default;
};

inline constexpr int kMaxPendingImages = 4;
inline constexpr std::chrono::seconds kProcessorImageLimit{3600};
inline constexpr std::chrono::seconds kDeviceImageLimit{1200};

class ImageController : public Notifier<ImageState> {
    Q_OBJECT
public:
    explicit ImageController(AppScope& scope);
    ~ImageController() override;

    // The image server program: the chosen one while that file exists, else the bundled one.
    std::optional<QString> engine() const;
    std::optional<LocalModel> runningModel() const;

    QCoro::Task<> start();
    QCoro::Task<> stop();
    // Queues selecting the image model and a start; fails only when selecting fails.
    QCoro::Task<> switchTo(QString id);
    // ImageEngineException "unavailable" when nothing serves images, "busy" with 4 pending.
    QCoro::Task<ImageResult> generate(ImageRequest request);
    void dismissError();

    std::chrono::milliseconds lastLimitForTesting() const { return m_lastLimit; }

private:
    QCoro::Task<> startNow(quint64 epoch);
    QCoro::Task<> stopNow();
    QCoro::Task<ImageSession> launch(LocalModel model, QString engine, std::optional<ImageDevicePlan> plan);
    QCoro::Task<ImageDevicePlan> planFor(LocalModel model, QList<SdDevice> devices);
    std::optional<LocalModel> selectedImageModel() const;
    void startProblem(ImageError error);
    void publish(const ImageState::Changes& changes) { setState(state().copyWith(changes)); }

    std::shared_ptr<ImageHost> m_host;
    std::shared_ptr<OwnedImageServer> m_server;
    std::shared_ptr<SdDeviceLister> m_lister;
    std::optional<QString> m_bundledEngine;
    std::optional<ImageSession> m_session;
    TurnQueue m_lifecycle;   // starts and stops
    TurnQueue m_operations;  // switches and generations
    quint64 m_epoch = 0;     // raised by every start and stop: the one asked last owns the state
    int m_switching = 0;
    std::chrono::milliseconds m_lastLimit{0};
    LivenessGuard m_guard;
};

// "sd-server" in the "runtime-sd" folder beside the program, while that file exists.
std::optional<QString> bundledImageEngine();

inline const Provider<std::optional<QString>> bundledImageEngineProvider{
    "bundledImageEngine", [](AppScope&) { return std::make_shared<std::optional<QString>>(bundledImageEngine()); }};

inline const Provider<ImageController> imageControllerProvider{
    "imageController", [](AppScope& scope) { return std::make_shared<ImageController>(scope); }};

}  // namespace vorblen
