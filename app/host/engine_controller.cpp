/*
 * Keeps the published list of engine builds current and runs the lookups, downloads and removals
 * that change it. Each operation copies the current state, edits the copy and publishes it, and
 * takes a fresh copy after a wait because another operation may have published meanwhile.
 * `install` and `remove` both end in `refresh`, the one place that writes the installed list and
 * wakes callers of `listed`. A coroutine that needs the controller after a wait first tests a
 * QPointer to it, since it may have been destroyed. `cancel` only leaves a mark, which a running
 * download polls.
 */
#include "app/host/engine_controller.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <algorithm>
#include <exception>
#include <utility>

#include "app/core/async/detach.h"
#include "app/core/errors.h"
#include "app/host/host_controller.h"
#include "app/update/update_errors.h"

namespace vorblen {

namespace {

constexpr char kDownloadsFolder[] = ".downloads";

// The problem a failed download leaves: none for a cancel.
std::optional<EngineProblem> downloadProblem(std::exception_ptr failure) {
    // Rethrowing is how the type behind an exception_ptr is recovered, so the argument must not be
    // null. Anything not named here counts as a network problem, a failure to write the file
    // included.
    try {
        std::rethrow_exception(failure);
    } catch (const UpdateCancelled&) {
        return std::nullopt;
    } catch (const UpdateFormatException&) {
        return EngineProblem::verify;
    } catch (const FormatError&) {
        return EngineProblem::verify;
    } catch (...) {
        return EngineProblem::network;
    }
}

}  // namespace

const Provider<EngineStore> engineStoreProvider{
    "engineStore", [](AppScope& scope) {
        return std::make_shared<EngineStore>(
            QDir(scope.read(hostDirectoryProvider)).filePath(QStringLiteral("engines")));
    }};

QString engineProblemText(EngineProblem problem) {
    switch (problem) {
        case EngineProblem::network:
            return QStringLiteral("Download failed. Check your connection and try again.");
        case EngineProblem::verify:
            return QStringLiteral("The file failed verification and was deleted.");
        case EngineProblem::install:
            return QStringLiteral("Installation failed.");
        case EngineProblem::latest:
            return QStringLiteral("Could not get the latest version.");
    }
    // Reached only by a value outside the enumeration. The switch has no default, so compilers
    // that check for it can warn when a new problem has no text.
    return {};
}

QList<EnginePackage> EngineState::available() const {
    // The catalog goes first, which settles both the order of the offers and who wins a tie.
    QList<EnginePackage> candidates = catalog;
    if (latest) candidates.append(latest->packages);
    QList<EnginePackage> best;  // one per backend, in order of first appearance
    for (const EnginePackage& candidate : candidates) {
        const auto same = std::find_if(best.begin(), best.end(),
                                       [&](const EnginePackage& kept) { return kept.backend == candidate.backend; });
        if (same == best.end()) {
            best.append(candidate);
        } else if (candidate.build > same->build) {
            *same = candidate;
        }
    }
    QList<EnginePackage> offered;
    for (const EnginePackage& package : best) {
        // Coverage is per backend, whatever the origin of the installed build: Cuda13 at 13000
        // hides Cuda13 offers up to 13000 but neither Cuda13 at 13001 nor any Rocm package.
        const bool covered = std::any_of(installed.begin(), installed.end(), [&](const InstalledEngine& engine) {
            return engine.backend == package.backend && engine.build >= package.build;
        });
        if (!covered) offered.append(package);
    }
    return offered;
}

namespace {

EngineState initialEngineState(QList<EnginePackage> catalog) {
    EngineState state;
    state.catalog = std::move(catalog);
    return state;
}

}  // namespace

EngineController::EngineController(AppScope& scope)
    : Notifier(initialEngineState(scope.read(engineCatalogProvider))), m_scope(scope) {
    // Runs in the body because `refresh` starts at once, up to its first wait, and by then the
    // base state and all members are in place.
    detach(refresh(), QStringLiteral("engine builds: refresh"));
}

EngineController::~EngineController() = default;

std::optional<InstalledEngine> EngineController::shippedRecord() const {
    const std::optional<QString> path = m_scope.read(engineExecutableProvider);
    if (!path) return std::nullopt;
    InstalledEngine engine;
    // Backend, build and version come from constants compiled into the program; the executable
    // itself is not asked. Only the paths depend on the machine.
    engine.backend = kShippedEngineBackend;
    engine.build = kShippedEngineBuild;
    engine.version = QString::fromLatin1(kShippedEngineVersion);
    engine.dir = QFileInfo(*path).path();
    engine.exePath = *path;
    engine.shipped = true;
    return engine;
}

std::optional<InstalledEngine> EngineController::customRecord() const {
    // The host controller is read, never built, from here: it may be building this controller.
    if (!m_scope.isBuilt(hostControllerProvider)) return std::nullopt;
    const auto& settings = m_scope.read(hostControllerProvider).state().settings;
    // No custom build is listed while the settings are still unloaded, so the list needs another
    // refresh once they are there.
    if (!settings || !settings->customEngineDir) return std::nullopt;
    return customEngine(*settings->customEngineDir);
}

QCoro::Task<> EngineController::refresh() {
    QPointer self(this);
    QList<InstalledEngine> listed;
    try {
        // The shared pointer keeps the store alive through the wait even if the scope lets go of
        // it.
        const std::shared_ptr<EngineStore> store = m_scope.shared(engineStoreProvider);
        auto listing = store->list();
        listed = co_await std::move(listing);
    } catch (const std::exception&) {
        listed.clear();  // an unreadable engines folder lists no downloaded builds
    }
    if (!self) co_return;
    QList<InstalledEngine> installed;
    // Shipped and custom builds are looked up after the wait, so a folder chosen while the listing
    // ran is already included.
    if (auto shipped = shippedRecord()) installed.append(*shipped);
    installed.append(listed);
    if (auto custom = customRecord()) installed.append(*custom);
    EngineState next = state();
    next.loaded = true;
    next.installed = std::move(installed);
    setState(std::move(next));
    // The waiters are moved out before any is completed: completing one may run code that adds to
    // the member, which would upset a loop over it. They come after `setState`, so whoever wakes
    // finds `loaded` set.
    auto waiters = std::exchange(m_loadedWaiters, {});
    for (auto& waiter : waiters) waiter.complete();
}

QCoro::Task<> EngineController::listed() {
    if (state().loaded) co_return;
    Completer<void> waiter;
    // Stores a copy of the completer; `refresh` completes that copy, and the future taken below is
    // what it releases. The check above and this line run without a wait between them, so no
    // refresh can slip in and be missed.
    m_loadedWaiters.push_back(waiter);
    auto loaded = waiter.future();
    co_await std::move(loaded);
}

QCoro::Task<> EngineController::checkLatest() {
    if (state().checking) co_return;
    QPointer self(this);
    {
        EngineState next = state();
        // Set before the first wait, which is what makes the check at the top turn a second call
        // away.
        next.checking = true;
        next.problem.reset();
        next.problemId.reset();
        next.upToDate = false;
        setState(std::move(next));
    }
    std::optional<EngineRelease> release;
    try {
        const std::shared_ptr<EngineDownloader> downloader = m_scope.shared(engineDownloaderProvider);
        auto looking = downloader->latest();
        release = co_await std::move(looking);
    } catch (const std::exception&) {
        release.reset();
    }
    if (!self) co_return;
    EngineState next = state();
    next.checking = false;
    if (release) {
        // Starting from 0 makes an empty list count as not up to date. The maximum runs over all
        // backends: builds 12977 and 13000 against a release at 13000 give true.
        int newest = 0;
        for (const InstalledEngine& engine : next.installed) newest = std::max(newest, engine.build);
        next.upToDate = newest >= release->build;
        next.latest = std::move(release);
    } else {
        // `latest` is left alone here, so the offers from an earlier successful lookup remain.
        next.problem = EngineProblem::latest;
    }
    setState(std::move(next));
}

void EngineController::reportProgress(const EnginePackage& package, qint64 received, bool installing) {
    EngineState next = state();
    // Creates the entry on the first call and replaces it afterwards. Its presence is also what
    // `install` uses to recognise a package already in progress.
    next.downloads[package.id()] = EngineDownload{received, package.size(), installing};
    setState(std::move(next));
}

QCoro::Task<> EngineController::install(EnginePackage package) {
    const QString id = package.id();
    if (state().downloads.count(id)) co_return;  // already on its way
    QPointer self(this);
    // Drops a mark left by an earlier cancel, which would otherwise stop this download at its
    // first check.
    m_cancelled.remove(id);
    {
        EngineState next = state();
        next.problem.reset();
        next.problemId.reset();
        setState(std::move(next));
    }
    // Puts the entry in place before any wait, so a second call for the same id returns early.
    reportProgress(package, 0);

    std::optional<EngineProblem> problem;
    QStringList files;
    bool downloaded = false;
    try {
        const std::shared_ptr<EngineStore> store = m_scope.shared(engineStoreProvider);
        const std::shared_ptr<EngineDownloader> downloader = m_scope.shared(engineDownloaderProvider);
        const QString folder = QDir(store->enginesDir()).filePath(QString::fromLatin1(kDownloadsFolder));
        qint64 finished = 0;
        for (const EnginePart& part : package.parts) {
            // The controller may be gone when the download asks: then it stops.
            EngineDownloader::CancelTest cancelled = [self, id] { return !self || self->m_cancelled.contains(id); };
            // `finished` is captured by value as the sum of the parts before this one. With a
            // first part of 100 bytes, 30 bytes of the second are reported as 130.
            EngineDownloader::Progress progress = [self, package, finished](qint64 written) {
                if (self) self->reportProgress(package, finished + written);
            };
            auto downloading = downloader->download(part, folder, std::move(cancelled), std::move(progress));
            files.append(co_await std::move(downloading));
            if (!self) co_return;
            finished += part.size;
            reportProgress(package, finished);
        }
        // Divides the two kinds of failure: before this point an exception is turned into a
        // download problem, after it the outer handler passes it on.
        downloaded = true;
        reportProgress(package, finished, true);
        try {
            auto installing = store->install(package, files);
            co_await std::move(installing);
        } catch (const std::exception&) {
            // Caught here and not outside, so the archives below are deleted after a refused
            // installation as well. That deletion needs no controller and happens even if it is
            // gone by now.
            problem = EngineProblem::install;
        }
        for (const QString& file : files) QFile::remove(file);
    } catch (...) {
        if (downloaded) throw;  // not a download failure: nothing of ours threw it
        problem = downloadProblem(std::current_exception());
    }
    if (!self) co_return;
    EngineState next = state();
    // Erasing the entry is what allows the same package to be installed again. It is reached after
    // success, failure and cancel alike.
    next.downloads.erase(id);
    next.problem = problem;
    next.problemId = problem ? std::optional<QString>(id) : std::nullopt;
    setState(std::move(next));
    auto refreshing = refresh();
    co_await std::move(refreshing);
}

void EngineController::cancel(const QString& packageId) {
    // Does nothing by itself. A mark for a package that is not downloading stays until the next
    // `install` of that id clears it.
    m_cancelled.insert(packageId);
}

QCoro::Task<> EngineController::remove(InstalledEngine engine) {
    QPointer self(this);
    try {
        const std::shared_ptr<EngineStore> store = m_scope.shared(engineStoreProvider);
        auto removing = store->remove(std::move(engine));
        co_await std::move(removing);
    } catch (const std::exception&) {
        // The build stays listed; the refresh shows what is there.
    }
    if (!self) co_return;
    auto refreshing = refresh();
    co_await std::move(refreshing);
}

}  // namespace vorblen
