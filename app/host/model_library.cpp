/*
 * Adds, edits and removes the host's models and scan folders through coroutines. The slow work
 * (file checks, folder scans, header reads, secret store calls) is awaited first; then the current
 * list or settings is read from the state and a changed copy goes to a Host callback with no wait
 * in between. Both scans feed addFound, which drops ids already known and selects a model when
 * none is selected. A LivenessToken taken at the start of an operation shows after a wait whether
 * the library still exists, and members are used again only once it has been checked. The two
 * refreshes run under runRefreshes, which then wakes the callers parked in refreshesDone.
 */
#include "app/host/model_library.h"

#include <QFileInfo>
#include <QSet>
#include <algorithm>
#include <exception>
#include <map>
#include <utility>

#include "app/core/async/detach.h"
#include "app/core/errors.h"
#include "app/core/saved_environment.h"
#include "app/core/secret_store.h"
#include "app/models/gguf_header.h"

namespace vorblen {

namespace {

// Ends an operation whose library went away during a wait. Callers test their token right before
// this, and the StateError reaches whoever awaits the task in place of a result.
[[noreturn]] void throwDisposed() {
    throw StateError(QStringLiteral("host controller disposed"));
}

// Both sides are normalised, so two spellings of one folder compare equal: "/elsewhere//3/"
// matches "/elsewhere/3".
bool sameFolder(const QString& a, const QString& b) {
    return normalizedModelPath(a) == normalizedModelPath(b);
}

bool remembers(const QStringList& folders, const QString& folder) {
    for (const QString& entry : folders) {
        if (sameFolder(entry, folder)) return true;
    }
    return false;
}

// Takes the list by value, so the state's own list is left alone and the grown copy can go
// straight to setModels. Reading the state and building the new list in one expression leaves no
// wait in which another operation's change could be lost.
std::vector<LocalModel> appended(std::vector<LocalModel> list, const LocalModel& entry) {
    list.push_back(entry);
    return list;
}

}  // namespace

ModelLibrary::ModelLibrary(AppScope& scope, Host host) : m_scope(scope), m_host(std::move(host)) {}

// The one place the name of a stored key is built; writing, reading and removing a key all go
// through it. With a different prefix, keys stored earlier would no longer be found.
QString ModelLibrary::externalKeyName(const QString& id) {
    return QString::fromLatin1(kExternalKeyPrefix) + id;
}

// Settings that are not loaded count as no selection, which also keeps the optional from being
// dereferenced while it is empty.
bool ModelLibrary::hasTextSelection() const {
    return state().settings && state().settings->selectedModelId;
}

bool ModelLibrary::hasImageSelection() const {
    return state().settings && state().settings->selectedImageModelId;
}

// Checks the file, then looks for an existing entry, then builds and saves a new one. The check
// comes first, so a file that can no longer be read is rejected even when the library already
// lists it.
QCoro::Task<ImportResult> ModelLibrary::importModel(QString path, std::optional<QString> projectorPath) {
    const LivenessToken alive = m_guard.token();
    auto checking = checkModelFile(path);
    ModelCheck check = co_await std::move(checking);
    if (!alive) throwDisposed();
    if (const auto* rejected = std::get_if<ModelRejected>(&check)) co_return ImportRejected{rejected->problem};
    // Refers into the local variant check, which lives in the coroutine frame and is not assigned
    // again, so the reference stays valid across the waits below.
    const ModelOk& ok = std::get<ModelOk>(check);

    const QString id = modelIdForPath(path);
    // The id comes from the path, so importing a listed file again gives back the stored entry,
    // and a projectorPath passed this time is not applied to it.
    if (auto existing = state().model(id)) co_return Imported{std::move(*existing), true};
    const QString absolute = normalizedModelPath(path);
    // Only when the caller names no projector is the model's own folder searched for one. Without
    // this branch nothing is awaited between the lookup above and setModels, so that lookup needs
    // no repeat.
    if (!projectorPath) {
        auto listing = projectorsIn(QFileInfo(absolute).path());
        const QStringList candidates = co_await std::move(listing);
        if (!alive) throwDisposed();
        projectorPath = pickProjector(absolute, candidates);
        // Another import of the same file may have finished meanwhile.
        if (auto existing = state().model(id)) co_return Imported{std::move(*existing), true};
    }

    LocalModel entry;
    entry.id = id;
    // Only the last suffix is cut off: "model.q4.gguf" gives the name "model.q4".
    entry.name = QFileInfo(absolute).completeBaseName();
    entry.path = absolute;
    entry.source = ModelSource::imported;
    entry.size = ok.size;
    entry.projectorPath = std::move(projectorPath);
    entry.architecture = ggufImageArchitecture(ok.info);
    entry.meta = ModelMeta::fromInfo(ok.info);

    // The entry is copied into the list and kept here for the result. If saving fails, the
    // exception leaves the new entry published but skips the selection below.
    auto saving = m_host.setModels(appended(state().models, entry));
    co_await std::move(saving);
    if (!alive) throwDisposed();
    // Asked only after the save, because another operation may have selected a model during that
    // wait, and an existing selection must not be replaced. Nothing but locals is used after
    // selectModel, so no further liveness check follows it.
    if (!hasTextSelection()) {
        auto selecting = m_host.selectModel(id);
        co_await std::move(selecting);
    }
    co_return Imported{std::move(entry), false};
}

// Returns false only when the file is not accepted as an image model. A file already in the
// library also gives true, and it is still selected if no image model is selected yet.
QCoro::Task<bool> ModelLibrary::importImageModel(QString path) {
    const LivenessToken alive = m_guard.token();
    auto checking = checkImageModelFile(path);
    const std::optional<ImageModelFile> file = co_await std::move(checking);
    if (!alive) throwDisposed();
    if (!file) co_return false;

    const QString id = modelIdForPath(path);
    // No wait lies between this lookup and the setModels call in the branch, so two imports of the
    // same file cannot both add an entry.
    if (!state().model(id)) {
        const QString absolute = normalizedModelPath(path);
        LocalModel entry;
        entry.id = id;
        entry.name = QFileInfo(absolute).completeBaseName();
        entry.path = absolute;
        entry.source = ModelSource::imported;
        entry.size = file->size;
        entry.architecture = file->architecture;
        // The kind is set by hand and no header data is kept. fillMeta passes over entries of kind
        // image, so this value is not overwritten by the metadata refresh.
        ModelMeta meta;
        meta.kind = ModelKind::image;
        entry.meta = meta;
        entry.imageSetup = ImageSetup::defaultsFor(file->architecture, entry.name);
        auto saving = m_host.setModels(appended(state().models, entry));
        co_await std::move(saving);
        if (!alive) throwDisposed();
    }
    if (!hasImageSelection()) {
        auto selecting = m_host.selectImageModel(id);
        co_await std::move(selecting);
    }
    co_return true;
}

// Adds the scanned entries whose ids are new and returns how many there were. The set starts with
// the library's ids and grows with each accepted entry, so a model found twice in one scan is
// added once, and the first one found wins. With ids A and B in the library, a scan giving B, C, C
// adds one entry.
QCoro::Task<int> ModelLibrary::addFound(std::vector<LocalModel> found) {
    const LivenessToken alive = m_guard.token();
    QSet<QString> ids;
    for (const LocalModel& entry : state().models) ids.insert(entry.id);
    std::vector<LocalModel> fresh;
    for (LocalModel& entry : found) {
        if (ids.contains(entry.id)) continue;
        ids.insert(entry.id);
        fresh.push_back(std::move(entry));
    }
    // With nothing new, the list is neither published nor saved, and the selection is not touched.
    if (fresh.empty()) co_return 0;
    std::vector<LocalModel> list = state().models;
    // Copies rather than moves, because fresh is still needed after the save for the first id and
    // the count.
    list.insert(list.end(), fresh.begin(), fresh.end());
    auto saving = m_host.setModels(std::move(list));
    co_await std::move(saving);
    if (!alive) throwDisposed();
    if (!hasTextSelection()) {
        auto selecting = m_host.selectModel(fresh.front().id);
        co_await std::move(selecting);
    }
    co_return static_cast<int>(fresh.size());
}

// Keeps the scanning flag on from here until either exit: the normal one clears it before
// returning, the handler clears it before the exception goes on.
QCoro::Task<FolderScanReport> ModelLibrary::scanChosenFolder(QString path) {
    const LivenessToken alive = m_guard.token();
    m_host.publish({.scanning = true});
    try {
        const QString folder = normalizedModelPath(path);
        auto scanning = scanFolder(folder);
        std::vector<LocalModel> found = co_await std::move(scanning);
        if (!alive) throwDisposed();
        // Counted now because found is moved into addFound on the next line.
        const int foundCount = static_cast<int>(found.size());
        auto adding = addFound(std::move(found));
        const int added = co_await std::move(adding);
        if (!alive) throwDisposed();
        // Read after the waits above, so folders remembered or removed during the scan are taken
        // into account.
        const HostSettings settings = m_host.loadedSettings();
        // Depends on what was found, not on what was added: a folder whose models are all in the
        // library already is still remembered. An empty one is not.
        if (foundCount > 0 && !remembers(settings.scanFolders, folder)) {
            QStringList folders = settings.scanFolders;
            folders.append(folder);
            // The cut keeps the oldest entries. With kMaxScanFolders folders remembered, the
            // appended one lands just past the limit and is dropped, so the list stays as it was.
            auto saving = m_host.setSettings(settings.copyWith({.scanFolders = folders.mid(0, kMaxScanFolders)}));
            co_await std::move(saving);
            if (!alive) throwDisposed();
        }
        m_host.publish({.scanning = false});
        co_return FolderScanReport{foundCount, added};
    } catch (...) {
        // The StateError from throwDisposed passes through here as well, and then there is no host
        // left to publish to.
        if (alive) m_host.publish({.scanning = false});
        throw;
    }
}

// Scans the LM Studio folders, the Ollama folder and the remembered folders, and adds what they
// give in a single addFound call, so the list is published and saved at most once for the whole
// pass.
QCoro::Task<ScanReport> ModelLibrary::scanOtherApps() {
    const LivenessToken alive = m_guard.token();
    m_host.publish({.scanning = true});
    try {
        Environment environment;
        // A given environment is used alone: neither the process environment nor the saved one is
        // consulted.
        if (const auto& given = m_scope.read(scanEnvironmentProvider)) {
            environment = *given;
        } else {
            environment = processEnvironment();
            // A value made only of spaces counts as unset, so the saved variable can take its
            // place.
            if (environment.value(QStringLiteral("OLLAMA_MODELS")).trimmed().isEmpty()) {
                // A variable saved after this process started is only in the user's saved environment.
                const SavedEnvironmentLookup lookup = m_scope.read(savedEnvironmentProvider);
                auto looking = lookup(QStringLiteral("OLLAMA_MODELS"));
                const std::optional<QString> saved = co_await std::move(looking);
                if (!alive) throwDisposed();
                if (saved) environment.insert(QStringLiteral("OLLAMA_MODELS"), *saved);
            }
        }
        const QStringList lmStudio = lmStudioFolders(environment);
        const std::optional<QString> ollama = ollamaFolder(environment);
        const QStringList remembered = m_host.loadedSettings().scanFolders;

        bool anyFolder = false;
        QStringList all = lmStudio;
        if (ollama) all.append(*ollama);
        all.append(remembered);
        // Looks only at whether one of the folders exists, apart from what the scans yield. The
        // caller can so tell "no folder to search" from "nothing new in the folders".
        for (const QString& folder : all) {
            if (QFileInfo(folder).isDir()) {
                anyFolder = true;
                break;
            }
        }

        std::vector<LocalModel> found;
        const auto take = [&found](std::vector<LocalModel> more) {
            found.insert(found.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
        };
        // The order matters in addFound: of two results with the same id the earlier one stays, so
        // an LM Studio entry is kept over one from a remembered folder, and the first new model
        // overall becomes the selection if there is none.
        for (const QString& folder : lmStudio) {
            auto scanning = scanGguf(folder, kLmStudioScanDepth, ModelSource::lmStudio);
            take(co_await std::move(scanning));
            if (!alive) throwDisposed();
        }
        if (ollama) {
            auto scanning = scanOllama(*ollama);
            take(co_await std::move(scanning));
            if (!alive) throwDisposed();
        }
        for (const QString& folder : remembered) {
            auto scanning = scanFolder(folder);
            take(co_await std::move(scanning));
            if (!alive) throwDisposed();
        }
        auto adding = addFound(std::move(found));
        const int added = co_await std::move(adding);
        if (!alive) throwDisposed();
        m_host.publish({.scanning = false});
        co_return ScanReport{added, anyFolder};
    } catch (...) {
        if (alive) m_host.publish({.scanning = false});
        throw;
    }
}

// Drops every spelling of the folder from the remembered ones. The models found in it stay in the
// library.
QCoro::Task<> ModelLibrary::removeScanFolder(QString path) {
    const HostSettings settings = m_host.loadedSettings();
    QStringList kept;
    for (const QString& folder : settings.scanFolders) {
        if (!sameFolder(folder, path)) kept.append(folder);
    }
    auto saving = m_host.setSettings(settings.copyWith({.scanFolders = kept}));
    co_await std::move(saving);
}

// Asks an endpoint for its models without changing the library. An address that cannot be
// normalised is answered at once with badAddress and no request; otherwise the normalised address
// is returned even when the probe reports a problem. After the wait only locals are used, so no
// token is needed.
QCoro::Task<ExternalProbe> ModelLibrary::probeExternal(QString address, QString key) {
    const std::optional<QString> base = normalizeApiBase(address);
    if (!base) co_return ExternalProbe{std::nullopt, {}, ApiProblem::badAddress};
    const ApiLookup lookup = m_scope.read(apiLookupProvider);
    auto probing = probeApiEndpoint(*base, key.trimmed(), lookup);
    ApiProbeResult result = co_await std::move(probing);
    co_return ExternalProbe{base, std::move(result.models), result.problem};
}

// Stores the key first and then adds the entry. If the secret store throws, the exception reaches
// the caller and the list is unchanged.
QCoro::Task<LocalModel> ModelLibrary::addExternalModel(QString baseUrl, QString key, QString modelName,
                                                       bool remoteVision) {
    const LivenessToken alive = m_guard.token();
    const QString id = externalModelId(baseUrl, modelName);
    const QString trimmed = key.trimmed();
    // Held as a shared pointer so that the store stays alive across the wait.
    const std::shared_ptr<SecretStore> secrets = m_scope.shared(secretStoreProvider);
    // The key is in place before the entry is first published; adding again replaces it.
    if (trimmed.isEmpty()) {
        auto removing = secrets->remove(externalKeyName(id));
        co_await std::move(removing);
    } else {
        auto writing = secrets->write(externalKeyName(id), trimmed.toUtf8().toStdString());
        co_await std::move(writing);
    }
    if (!alive) throwDisposed();
    // Looked up after the key was stored, so a repeated add updates the key but returns the old
    // entry unchanged, including its remoteVision.
    if (auto existing = state().model(id)) co_return std::move(*existing);

    LocalModel entry;
    entry.id = id;
    entry.name = modelName;
    entry.path = baseUrl;
    entry.source = ModelSource::external;
    entry.size = 0;
    entry.meta = ModelMeta{};
    entry.remoteVision = remoteVision;
    auto saving = m_host.setModels(appended(state().models, entry));
    co_await std::move(saving);
    if (!alive) throwDisposed();
    if (!hasTextSelection()) {
        auto selecting = m_host.selectModel(id);
        co_await std::move(selecting);
    }
    co_return entry;
}

// Only SecretStoreError is turned into an empty key; other exceptions reach the caller. The caller
// cannot tell a missing key from a store that failed.
QCoro::Task<QString> ModelLibrary::externalKey(QString id) {
    const std::shared_ptr<SecretStore> secrets = m_scope.shared(secretStoreProvider);
    std::optional<std::string> stored;
    try {
        auto reading = secrets->read(externalKeyName(id));
        stored = co_await std::move(reading);
    } catch (const SecretStoreError&) {
        stored.reset();  // an unreachable store serves the endpoint without a key
    }
    if (!stored) co_return QString();
    co_return QString::fromUtf8(stored->data(), static_cast<qsizetype>(stored->size()));
}

// Stops serving if this model runs, takes the entry off the list, deletes an endpoint's key, and
// last moves the selection. The entry goes before its key, so a published endpoint does not lose
// its key while it is still listed.
QCoro::Task<> ModelLibrary::removeModel(QString id) {
    const LivenessToken alive = m_guard.token();
    if (state().runningModelId == id) {
        auto stopping = m_host.stopServing();
        co_await std::move(stopping);
        if (!alive) throwDisposed();
    }
    // Copied out before the entry leaves the list, because its source decides below whether there
    // is a key to delete.
    const std::optional<LocalModel> entry = state().model(id);
    std::vector<LocalModel> kept;
    for (const LocalModel& model : state().models) {
        if (model.id != id) kept.push_back(model);
    }
    auto saving = m_host.setModels(std::move(kept));
    co_await std::move(saving);
    if (!alive) throwDisposed();
    // The model file and its projector stay on disk; only an endpoint's key goes with its entry.
    if (entry && entry->source == ModelSource::external) {
        try {
            const std::shared_ptr<SecretStore> secrets = m_scope.shared(secretStoreProvider);
            auto removing = secrets->remove(externalKeyName(id));
            co_await std::move(removing);
        } catch (const std::exception&) {
            // A key left behind does no harm: nothing reads it without its entry.
        }
        if (!alive) throwDisposed();
    }
    // Tested after the waits, so a selection made meanwhile is kept. The list no longer holds the
    // removed model, so its front is the first one left; an empty list clears the selection.
    if (state().settings && state().settings->selectedModelId == id) {
        std::optional<QString> first;
        if (!state().models.empty()) first = state().models.front().id;
        auto selecting = m_host.selectModel(std::move(first));
        co_await std::move(selecting);
    }
}

// Returns false, with nothing changed, when the given file is not a projector. No path skips the
// check and clears the entry's projector.
QCoro::Task<bool> ModelLibrary::setProjector(QString id, std::optional<QString> projectorPath) {
    const LivenessToken alive = m_guard.token();
    if (projectorPath) {
        auto checking = isProjectorFile(*projectorPath);
        const bool projector = co_await std::move(checking);
        if (!alive) throwDisposed();
        if (!projector) co_return false;
    }
    // Copied from the state only after the file check, so edits made during that wait are kept.
    std::vector<LocalModel> list = state().models;
    for (LocalModel& entry : list) {
        if (entry.id == id) entry = entry.copyWith({.projectorPath = projectorPath});
    }
    auto saving = m_host.setModels(std::move(list));
    co_await std::move(saving);
    co_return true;
}

QCoro::Task<> ModelLibrary::updateLoadOptions(QString id, LoadOptions load) {
    std::vector<LocalModel> list = state().models;
    for (LocalModel& entry : list) {
        if (entry.id == id) entry = entry.copyWith({.load = load});
    }
    auto saving = m_host.setModels(std::move(list));
    co_await std::move(saving);
}

QCoro::Task<> ModelLibrary::updateImageSetup(QString id, ImageSetup setup) {
    std::vector<LocalModel> list = state().models;
    for (LocalModel& entry : list) {
        if (entry.id == id) entry = entry.copyWith({.imageSetup = setup});
    }
    auto saving = m_host.setModels(std::move(list));
    co_await std::move(saving);
}

QCoro::Task<> ModelLibrary::fillMeta() {
    const LivenessToken alive = m_guard.token();
    std::vector<LocalModel> candidates;
    for (const LocalModel& entry : state().models) {
        // An entry qualifies without metadata or, unless it is an image, with a version below
        // kModelMetaVersion. A text entry with v one below the constant is read again; an image
        // entry with the same v is not.
        if (!entry.meta || (entry.meta->kind != ModelKind::image && entry.meta->v < kModelMetaVersion)) {
            candidates.push_back(entry);
        }
    }
    std::map<QString, ModelMeta> read;
    for (const LocalModel& entry : candidates) {
        try {
            auto reading = readGgufHeader(entry.path);
            const GgufInfo info = co_await std::move(reading);
            read.insert_or_assign(entry.id, ModelMeta::fromInfo(info));
        } catch (const std::exception&) {
            // Unreadable now: the entry keeps what it has and is tried again at the next start.
        }
        // Outside the try block, so it runs after a failed read as well as after a good one. A
        // refresh has no caller waiting for a result, so it just ends.
        if (!alive) co_return;
    }
    if (read.empty()) co_return;
    // Applied to the list as it is now, so that changes made meanwhile stay.
    std::vector<LocalModel> list = state().models;
    for (LocalModel& entry : list) {
        // Matched by id, so an entry removed during the reads is not brought back and one added
        // meanwhile is left as it is.
        if (const auto it = read.find(entry.id); it != read.end()) entry = entry.copyWith({.meta = it->second});
    }
    auto saving = m_host.setModels(std::move(list));
    co_await std::move(saving);
}

// Reads the headers of GGUF image entries recorded as "flux" again and corrects the architecture
// where the header names another one. Entries with other architectures or file types are not
// opened.
QCoro::Task<> ModelLibrary::refineImageArchitectures() {
    const LivenessToken alive = m_guard.token();
    std::vector<LocalModel> candidates;
    for (const LocalModel& entry : state().models) {
        if (entry.meta && entry.meta->kind == ModelKind::image && entry.architecture &&
            entry.architecture->toLower() == QLatin1String("flux") &&
            entry.path.toLower().endsWith(QLatin1String(".gguf"))) {
            candidates.push_back(entry);
        }
    }
    std::map<QString, std::pair<QString, ImageSetup>> refined;
    for (const LocalModel& entry : candidates) {
        std::optional<QString> architecture;
        try {
            auto reading = readGgufHeader(entry.path);
            const GgufInfo info = co_await std::move(reading);
            architecture = ggufImageArchitecture(info);
        } catch (const std::exception&) {
            architecture.reset();
        }
        if (!alive) co_return;
        // Nothing to correct when the header gives no architecture or the recorded one. This
        // comparison respects letter case while the filter above does not, so a recorded "Flux"
        // and a header's "flux" count as different.
        if (!architecture || architecture == entry.architecture) continue;
        ImageSetup setup = ImageSetup::defaultsFor(architecture, entry.name);
        const std::vector<ImageComponent> used = ImageSetup::usedBy(architecture);
        // The new architecture's defaults apply except for the components, which come from the
        // entry's own setup, limited to the kinds the new architecture uses. An entry holding two
        // components of which one is used keeps that one; an entry without a setup ends up with
        // none.
        setup.components.clear();
        if (entry.imageSetup) {
            for (const auto& component : entry.imageSetup->components) {
                if (std::find(used.begin(), used.end(), component.first) != used.end())
                    setup.components.push_back(component);
            }
        }
        refined.insert_or_assign(entry.id, std::make_pair(*architecture, std::move(setup)));
    }
    if (refined.empty()) co_return;
    std::vector<LocalModel> list = state().models;
    for (LocalModel& entry : list) {
        if (const auto it = refined.find(entry.id); it != refined.end()) {
            entry = entry.copyWith({.architecture = it->second.first, .imageSetup = it->second.second});
        }
    }
    auto saving = m_host.setModels(std::move(list));
    co_await std::move(saving);
}

QCoro::Task<> ModelLibrary::runRefreshes() {
    const LivenessToken alive = m_guard.token();
    // Both start at once; each applies its result to the list it finds when done.
    auto meta = fillMeta();
    auto architectures = refineImageArchitectures();
    // Each task has its own handler, so a failure of the first is reported and the second is still
    // awaited. Nothing is rethrown, which lets the waiters complete after a failed refresh too.
    try {
        co_await std::move(meta);
    } catch (...) {
        reportUnhandledError(QStringLiteral("host controller: metadata refresh"), std::current_exception());
    }
    try {
        co_await std::move(architectures);
    } catch (...) {
        reportUnhandledError(QStringLiteral("host controller: image architecture refresh"), std::current_exception());
    }
    if (!alive) co_return;
    // Set before the waiters are completed, so a later refreshesDone call returns at once. The
    // list is moved out first, so the loop does not run over a member that resumed code could
    // change.
    m_refreshesDone = true;
    auto waiters = std::exchange(m_refreshWaiters, {});
    for (auto& waiter : waiters) waiter.complete();
}

// Everything here runs on one thread, so runRefreshes cannot finish between the flag test and the
// push, and no waiter is registered too late.
QCoro::Task<> ModelLibrary::refreshesDone() {
    if (m_refreshesDone) co_return;
    Completer<void> waiter;
    m_refreshWaiters.push_back(waiter);
    auto done = waiter.future();
    co_await std::move(done);
}

}  // namespace vorblen
