// ModelLibrary is the host controller's model library: imports of model files (with their
// projectors) and image models, scans of a chosen folder and of other programs' folders, external
// endpoints with their keys in the secret store, removal, projectors, load options and image
// setups, and the two refreshes loading starts (old metadata read again, image architectures
// refined). It owns nothing but its refresh waiters; the list and the settings live in the host
// state and reach the files through Host, which the controller fills.
//
// Guarantees: each operation reads the list (or the settings) from the state and publishes its
// new version without waiting in between, so interleaved operations keep each other's changes;
// an endpoint's key is in place before its entry is first published, and goes with the entry;
// model files stay on disk. An operation that outlives this part ends with StateError and touches
// nothing; a refresh that does just ends.
// Not guaranteed: that a failed key removal leaves no key behind (nothing reads it without its
// entry). Main thread only; the controller outlives it.
#pragma once

#include <QCoroTask>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <variant>
#include <vector>

#include "app/core/api_endpoint.h"
#include "app/core/app_scope.h"
#include "app/core/async/completer.h"
#include "app/core/async/liveness_guard.h"
#include "app/host/host_settings.h"
#include "app/host/host_state.h"
#include "app/models/image_setup.h"
#include "app/models/load_options.h"
#include "app/models/local_model.h"
#include "app/models/model_check.h"
#include "app/models/model_scan.h"

namespace vorblen {

// The model now in the library; `already` when an entry with its id was there before (that
// entry is given and nothing changed).
struct Imported {
    LocalModel model;
    bool already = false;
};

// The file was not accepted, for this reason.
struct ImportRejected {
    ModelProblem problem;
};

using ImportResult = std::variant<Imported, ImportRejected>;

struct FolderScanReport {
    int found = 0;  // models the chosen folder yielded
    int added = 0;  // of them new to the library
};

struct ScanReport {
    int added = 0;           // new library entries
    bool anyFolder = false;  // at least one searched folder exists
};

struct ExternalProbe {
    std::optional<QString> baseUrl;  // normalised; none for an address that does not parse
    QStringList models;
    std::optional<ApiProblem> problem;
};

// The secret-store name of an external endpoint's key.
inline constexpr char kExternalKeyPrefix[] = "vorblen_external_key_";

class ModelLibrary {
public:
    // What the library reaches of the host controller.
    struct Host {
        std::function<const HostState&()> state;
        std::function<void(const HostState::Changes&)> publish;
        // The settings in the state; StateError while they are not loaded.
        std::function<HostSettings()> loadedSettings;
        // Each publishes, then saves; a failed save throws after the state has the new values.
        std::function<QCoro::Task<>(HostSettings)> setSettings;
        std::function<QCoro::Task<>(std::vector<LocalModel>)> setModels;
        std::function<QCoro::Task<>(std::optional<QString> id)> selectModel;
        std::function<QCoro::Task<>(std::optional<QString> id)> selectImageModel;
        // Serving's stop, before the running model's entry goes.
        std::function<QCoro::Task<>()> stopServing;
    };

    ModelLibrary(AppScope& scope, Host host);
    ModelLibrary(const ModelLibrary&) = delete;
    ModelLibrary& operator=(const ModelLibrary&) = delete;

    QCoro::Task<ImportResult> importModel(QString path, std::optional<QString> projectorPath);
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

    // Both refreshes at once, each applying its result to the list it finds when done; once per
    // load, by the controller.
    QCoro::Task<> runRefreshes();
    // Completes when runRefreshes has ended.
    QCoro::Task<> refreshesDone();

private:
    QCoro::Task<int> addFound(std::vector<LocalModel> found);
    QCoro::Task<> fillMeta();
    QCoro::Task<> refineImageArchitectures();
    bool hasTextSelection() const;
    bool hasImageSelection() const;
    const HostState& state() const { return m_host.state(); }

    AppScope& m_scope;
    Host m_host;
    std::vector<Completer<void>> m_refreshWaiters;
    bool m_refreshesDone = false;
    LivenessGuard m_guard;
};

// The environment for model scans; none means the process environment.
inline const Provider<std::optional<Environment>> scanEnvironmentProvider{
    "scanEnvironment", [](AppScope&) { return std::make_shared<std::optional<Environment>>(); }};

}  // namespace vorblen
