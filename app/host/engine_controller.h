// EngineController keeps the list of engine builds the host can start (the build shipped beside
// the program, the builds in the engines folder, the user's own build), looks up the engine
// project's latest release on request, and downloads and installs packages with progress,
// cancellation and verification. This file also holds the providers of the engine store, the
// engine downloader's catalog and the machine's graphics vendors.
//
// Guarantees: one installation per package id at a time (a second install of it is ignored), one
// lookup at a time; a cancelled installation reports no problem; downloaded archives are deleted
// once installed or refused. Results that arrive after the controller is gone are dropped.
// Not guaranteed: that parts downloaded before a failed part are deleted (they stay in
// ".downloads", where a later download of the same part reuses them once verified).
// Main thread only.
#pragma once

#include <QCoroTask>
#include <QList>
#include <QSet>
#include <QString>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "app/core/app_scope.h"
#include "app/core/async/completer.h"
#include "app/core/notifier.h"
#include "app/engine/engine_catalog.h"
#include "app/engine/engine_downloader.h"
#include "app/engine/engine_store.h"
#include "app/engine/gpu_adapters.h"
#include "app/host/host_state.h"

namespace vorblen {

// An installation in progress.
struct EngineDownload {
    qint64 received = 0;      // bytes of all parts so far
    qint64 total = 0;         // the package's size
    bool installing = false;  // all parts are in; the archives are being installed

    bool operator==(const EngineDownload&) const = default;
};

struct EngineState {
    bool loaded = false;                          // the installed list has been read at least once
    QList<InstalledEngine> installed;             // shipped, then the engines folder's (newest first), then custom
    std::map<QString, EngineDownload> downloads;  // by package id
    std::optional<EngineRelease> latest;
    bool checking = false;
    std::optional<EngineProblem> problem;
    std::optional<QString> problemId;  // the package an installation failure concerns
    bool upToDate = false;             // the newest installed build is at least the latest release's
    // The built-in catalog the offers start from.
    QList<EnginePackage> catalog;

    // What can be downloaded: per backend the highest build of the catalog and the latest
    // release (the earlier on a tie), in order of first appearance, without backends whose
    // installed build is as new or newer.
    QList<EnginePackage> available() const;
};

// The texts the engine screens show for a problem.
QString engineProblemText(EngineProblem problem);

class EngineController : public Notifier<EngineState> {
    Q_OBJECT
public:
    // Starts the first refresh without waiting for it.
    explicit EngineController(AppScope& scope);
    ~EngineController() override;

    QCoro::Task<> refresh();
    QCoro::Task<> checkLatest();
    QCoro::Task<> install(EnginePackage package);
    // The running download of that package ends with UpdateCancelled at its next check.
    void cancel(const QString& packageId);
    // Never fails: a failed removal leaves the build listed.
    QCoro::Task<> remove(InstalledEngine engine);

    // Completes once the installed list has been read (at once after that).
    QCoro::Task<> listed();
    QCoro::Task<> loadedForTesting() { return listed(); }

private:
    std::optional<InstalledEngine> shippedRecord() const;
    std::optional<InstalledEngine> customRecord() const;
    void reportProgress(const EnginePackage& package, qint64 received, bool installing = false);

    AppScope& m_scope;
    QSet<QString> m_cancelled;
    std::vector<Completer<void>> m_loadedWaiters;
};

// The catalog offered before any lookup; the built-in one by default.
inline const Provider<QList<EnginePackage>> engineCatalogProvider{
    "engineCatalog", [](AppScope& scope) {
        return std::make_shared<QList<EnginePackage>>(
            builtInEngineCatalog(scope.read(engineReleaseSettingsProvider).downloadBase));
    }};

// The engines folder: "engines" in the host directory.
extern const Provider<EngineStore> engineStoreProvider;

inline const Provider<bool> engineDownloadsSupportedProvider{"engineDownloadsSupported",
                                                             [](AppScope&) { return std::make_shared<bool>(true); }};

// The vendors of the machine's display adapters, read once.
inline const Provider<GpuVendors> gpuVendorsProvider{"gpuVendors", [](AppScope&) {
                                                         QList<quint32> ids;
                                                         for (const DxgiAdapter& adapter : readDxgiAdapters())
                                                             ids.append(adapter.vendorId);
                                                         return std::make_shared<GpuVendors>(GpuVendors::fromIds(ids));
                                                     }};

inline const Provider<EngineController> engineControllerProvider{
    "engineController", [](AppScope& scope) { return std::make_shared<EngineController>(scope); }};

}  // namespace vorblen
