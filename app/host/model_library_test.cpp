/*
 * Tests the library through HostController, on small GGUF files written to a temporary folder and
 * a secret store in memory whose operations can be made to fail. They cover imports, both scans,
 * endpoint keys, removal, projectors and the metadata refresh, then a failing scan and one that
 * outlives its controller. A test writes its files and sets its overrides, calls loaded() to get
 * the controller, runs one task at a time to its end with runTask, and compares the state. Some
 * also open a second HostStore on the same folder to see what was saved.
 */
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSemaphore>
#include <QThreadPool>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/core/saved_environment.h"
#include "app/host/host_controller.h"
#include "app/host/host_store.h"
#include "tests/support/gguf_writer.h"
#include "tests/support/host_harness.h"
#include "tests/support/qt_loop.h"
#include "tests/support/qt_print.h"

namespace vorblen {
namespace {

using test::GgufWriter;
using test::HostHarness;
using test::MemorySecretStore;
using test::runTask;

// The small header these tests use for an accepted text model: an architecture, a block count and
// one tensor.
GgufWriter textModel() {
    GgufWriter w;
    w.text("general.architecture", "llama").u32("llama.block_count", 2).tensor("token_embd.weight");
    return w;
}

// The harness with helpers for files below its temporary folder. write creates missing parent
// folders first, since opening a file for writing does not, and returns the full path.
struct Library : HostHarness {
    QString path(const QString& relative) const { return QDir(dir.path()).filePath(relative); }
    QString write(const QString& relative, const GgufWriter& writer = textModel()) const {
        const QString file = path(relative);
        QDir().mkpath(QFileInfo(file).path());
        writer.writeTo(file.toStdString());
        return file;
    }
};

// Unwraps an accepted import. On a rejection the check fails, but an empty entry is returned, so
// the test goes on instead of dereferencing null. The result refers into the argument, so callers
// copy what they need within the same statement, before the task's temporary result is gone.
const Imported& imported(const ImportResult& result) {
    static const Imported none;
    const auto* ok = std::get_if<Imported>(&result);
    EXPECT_NE(ok, nullptr);
    return ok ? *ok : none;
}

TEST(HostModelLibrary, AnotherFormOfTheSamePathIsTheSameModelButLetterCaseIsNot) {
    Library lib;
    const QString file = lib.write(QStringLiteral("models/tiny.gguf"));
    lib.write(QStringLiteral("models/Tiny.gguf"));
    // The last path form below goes through "sub/..", which can only be opened on disk if sub
    // exists.
    QDir().mkpath(lib.path(QStringLiteral("models/sub")));
    HostController& host = lib.loaded();

    const Imported first = imported(runTask(host.importModel(file)));
    EXPECT_FALSE(first.already);
    EXPECT_EQ(first.model.path, file);
    EXPECT_EQ(first.model.name, QStringLiteral("tiny"));
    EXPECT_EQ(first.model.source, ModelSource::imported);
    EXPECT_EQ(host.state().settings->selectedModelId, first.model.id);

    // Three spellings of the first file: a "." step, repeated slashes and a ".." step. They must
    // normalise to the same path and so give the same id.
    const QString forms[] = {lib.dir.path() + QStringLiteral("/./models/tiny.gguf"),
                             lib.dir.path() + QStringLiteral("//models///tiny.gguf"),
                             lib.dir.path() + QStringLiteral("/models/sub/../tiny.gguf")};
    for (const QString& form : forms) {
        SCOPED_TRACE(form.toStdString());
        const Imported again = imported(runTask(host.importModel(form)));
        EXPECT_TRUE(again.already);
        EXPECT_EQ(again.model.id, first.model.id);
    }
    EXPECT_EQ(host.state().models.size(), 1u);

    const Imported other = imported(runTask(host.importModel(lib.path(QStringLiteral("models/Tiny.gguf")))));
    EXPECT_FALSE(other.already);
    EXPECT_NE(other.model.id, first.model.id);
    EXPECT_EQ(host.state().models.size(), 2u);
    EXPECT_EQ(host.state().settings->selectedModelId, first.model.id);  // the first import keeps the selection

    // A second store on the same folder and cipher reads the file back, which shows that the
    // imports were saved and not just published.
    HostStore store(lib.dir.path(), lib.cipher);
    EXPECT_EQ(runTask(store.loadModels()), host.state().models);
}

TEST(HostModelLibrary, RejectedFilesSayWhy) {
    Library lib;
    const QString projector = lib.write(
        QStringLiteral("p/mmproj.gguf"),
        GgufWriter().text("general.architecture", "clip").text("general.type", "mmproj").tensor("v.patch_embd.weight"));
    // Its header is the ordinary text model's, so only the numbered name can make it a split part.
    const QString split = lib.write(QStringLiteral("s/big-00001-of-00002.gguf"));
    HostController& host = lib.loaded();
    struct Case {
        const char* name;
        QString path;
        ModelProblem problem;
    };
    const Case cases[] = {{"projector", projector, ModelProblem::projector},
                          {"split", split, ModelProblem::split},
                          {"missing", lib.path(QStringLiteral("none.gguf")), ModelProblem::unreadable}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ImportResult result = runTask(host.importModel(c.path));
        const auto* rejected = std::get_if<ImportRejected>(&result);
        ASSERT_NE(rejected, nullptr);
        EXPECT_EQ(rejected->problem, c.problem);
    }
    // A rejection leaves both the list and the selection as they were.
    EXPECT_TRUE(host.state().models.empty());
    EXPECT_FALSE(host.state().settings->selectedModelId);
}

TEST(HostModelLibrary, AFolderIsRememberedOnceOnlyWhenItYieldsModelsAndUpToThirtyTwo) {
    Library lib;
    lib.write(QStringLiteral("found/a.gguf"));
    lib.write(QStringLiteral("found/b.gguf"));
    lib.write(QStringLiteral("late/c.gguf"));
    QDir().mkpath(lib.path(QStringLiteral("empty")));
    HostController& host = lib.loaded();

    // The folder exists but holds no model, so the scan ends normally and the folder is not
    // remembered.
    EXPECT_EQ(runTask(host.scanChosenFolder(lib.path(QStringLiteral("empty")))).found, 0);
    EXPECT_TRUE(host.state().settings->scanFolders.isEmpty());

    const FolderScanReport report = runTask(host.scanChosenFolder(lib.path(QStringLiteral("found"))));
    EXPECT_EQ(report.found, 2);
    EXPECT_EQ(report.added, 2);
    EXPECT_FALSE(host.state().scanning);
    EXPECT_EQ(host.state().settings->scanFolders, QStringList{lib.path(QStringLiteral("found"))});
    EXPECT_EQ(host.state().settings->selectedModelId, host.state().models.front().id);

    // The same folder spelled with "/./" and a trailing slash. Its two files are counted as found
    // again, but their ids are known, so none is added and the folder is not stored twice.
    const FolderScanReport again = runTask(host.scanChosenFolder(lib.dir.path() + QStringLiteral("/./found/")));
    EXPECT_EQ(again.found, 2);
    EXPECT_EQ(again.added, 0);
    EXPECT_EQ(host.state().settings->scanFolders.size(), 1);

    // Fills the list exactly to its limit, so the next folder that yields a model would be one too
    // many. These folders need not exist, as they are only stored here.
    QStringList full;
    for (int i = 0; i < kMaxScanFolders; ++i) full << QStringLiteral("/elsewhere/%1").arg(i);
    runTask(host.updateSettings([full](const HostSettings& s) { return s.copyWith({.scanFolders = full}); }));
    // The model is added although its folder no longer fits: the limit applies to remembering, not
    // to the scan.
    const FolderScanReport late = runTask(host.scanChosenFolder(lib.path(QStringLiteral("late"))));
    EXPECT_EQ(late.added, 1);
    EXPECT_EQ(host.state().settings->scanFolders, full);

    // Names the entry "/elsewhere/3" with a doubled and a trailing slash, so removal has to
    // compare normalised paths.
    runTask(host.removeScanFolder(QStringLiteral("/elsewhere//3/")));
    EXPECT_EQ(host.state().settings->scanFolders.size(), kMaxScanFolders - 1);
    EXPECT_FALSE(host.state().settings->scanFolders.contains(QStringLiteral("/elsewhere/3")));
    EXPECT_EQ(host.state().models.size(), 3u);  // what was found there stays
}

// An Ollama store: a manifest naming a model blob.
void writeOllamaStore(const Library& lib, const QString& store) {
    const std::string digest(64, 'a');
    // The blob's file name has a dash after sha256 where the manifest below has a colon, so the
    // scan must map one form to the other.
    lib.write(store + QStringLiteral("/blobs/sha256-") + QString::fromStdString(digest));
    const QString manifest = lib.path(store + QStringLiteral("/manifests/registry.ollama.ai/library/tiny/latest"));
    QDir().mkpath(QFileInfo(manifest).path());
    QFile file(manifest);
    // A failed ASSERT returns from this helper only; the calling test is marked failed but goes
    // on.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray::fromStdString(
        R"({"layers":[{"mediaType":"application/vnd.ollama.image.model","digest":"sha256:)" + digest + R"("}]})"));
}

TEST(HostModelLibrary, OtherAppsFoldersAndRememberedOnesAreScannedInOnePass) {
    Library lib;
    lib.write(QStringLiteral("home/.lmstudio/models/maker/repo/studio-q4.gguf"));
    writeOllamaStore(lib, QStringLiteral("ollama"));
    lib.write(QStringLiteral("kept/kept.gguf"));
    // Points both variables into the temporary folder, so programs installed on the machine
    // running the test do not affect the counts.
    Environment environment{{QStringLiteral("HOME"), lib.path(QStringLiteral("home"))},
                            {QStringLiteral("OLLAMA_MODELS"), lib.path(QStringLiteral("ollama"))}};
    lib.scope->overrideWithValue(scanEnvironmentProvider, std::make_shared<std::optional<Environment>>(environment));
    HostController& host = lib.loaded();
    // The folder goes straight into the settings without being scanned, so its model is still
    // unknown when scanOtherApps runs.
    runTask(host.updateSettings([&](const HostSettings& s) {
        return s.copyWith({.scanFolders = QStringList{lib.path(QStringLiteral("kept"))}});
    }));

    const ScanReport report = runTask(host.scanOtherApps());
    EXPECT_TRUE(report.anyFolder);
    // One model from each of the three places: LM Studio, Ollama and the remembered folder. The
    // checks below rely on that order, and the first entry becomes the selection.
    EXPECT_EQ(report.added, 3);
    ASSERT_EQ(host.state().models.size(), 3u);
    EXPECT_EQ(host.state().models[0].source, ModelSource::lmStudio);
    EXPECT_EQ(host.state().models[1].source, ModelSource::ollama);
    EXPECT_EQ(host.state().models[2].name, QStringLiteral("kept"));
    EXPECT_EQ(host.state().settings->selectedModelId, host.state().models[0].id);
    // A second pass finds the same files, whose ids are now in the library.
    EXPECT_EQ(runTask(host.scanOtherApps()).added, 0);
    EXPECT_FALSE(host.state().scanning);
}

// The given home folder is never created and no Ollama variable is given, so there is no existing
// folder to search. As the environment is given, the saved one is not asked either.
TEST(HostModelLibrary, WithoutAnyFolderTheScanSaysSo) {
    Library lib;
    lib.scope->overrideWithValue(
        scanEnvironmentProvider,
        std::make_shared<std::optional<Environment>>(Environment{{QStringLiteral("HOME"), lib.path("nobody")}}));
    HostController& host = lib.loaded();
    const ScanReport report = runTask(host.scanOtherApps());
    EXPECT_FALSE(report.anyFolder);
    EXPECT_EQ(report.added, 0);
}

// Takes the folder as a parameter, so the coroutine holds its own copy and does not depend on the
// lambda that called it.
QCoro::Task<std::optional<QString>> savedOllamaOnly(QString folder, QString name) {
    if (name == QLatin1String("OLLAMA_MODELS")) co_return folder;
    co_return std::nullopt;
}

// No scan environment is given here, so the scan starts from the process environment.
// OLLAMA_MODELS is missing there, which sends it to the saved lookup.
TEST(HostModelLibrary, OllamaModelsSavedInTheUsersEnvironmentIsScanned) {
    Library lib;
    writeOllamaStore(lib, QStringLiteral("saved-store"));
    const QByteArray home = qgetenv("HOME");
    const QByteArray ollama = qgetenv("OLLAMA_MODELS");
    qputenv("HOME", lib.path(QStringLiteral("empty-home")).toUtf8());
    qunsetenv("OLLAMA_MODELS");
    const QString saved = lib.path(QStringLiteral("saved-store"));
    lib.scope->overrideWithValue(savedEnvironmentProvider,
                                 std::make_shared<SavedEnvironmentLookup>(
                                     [saved](QString name) { return savedOllamaOnly(saved, std::move(name)); }));
    HostController& host = lib.loaded();
    const ScanReport report = runTask(host.scanOtherApps());
    // Restored before the checks, because a failed ASSERT leaves the test at once and later tests
    // would run with the changed variables. A null array means the variable was not set before, so
    // it stays unset.
    qputenv("HOME", home);
    if (!ollama.isNull()) qputenv("OLLAMA_MODELS", ollama);
    EXPECT_TRUE(report.anyFolder);
    EXPECT_EQ(report.added, 1);
    ASSERT_EQ(host.state().models.size(), 1u);
    EXPECT_EQ(host.state().models.front().source, ModelSource::ollama);
}

// Follows one endpoint's key through adding, replacing, clearing, a failing write, a failing read
// and removal.
TEST(HostModelLibrary, EndpointKeysLiveInTheSecretStoreWithTheirEntry) {
    Library lib;
    HostController& host = lib.loaded();
    const QString base = QStringLiteral("http://127.0.0.1:9/v1");
    // The spaces around the key must be gone when it is read back below.
    const LocalModel added =
        runTask(host.addExternalModel(base, QStringLiteral("  sk-one  "), QStringLiteral("chat"), true));
    EXPECT_EQ(added.source, ModelSource::external);
    EXPECT_EQ(added.path, base);
    EXPECT_TRUE(added.remoteVision);
    EXPECT_EQ(host.state().settings->selectedModelId, added.id);
    const QString secret = HostController::externalKeyName(added.id);
    EXPECT_EQ(secret, QStringLiteral("vorblen_external_key_") + added.id);
    EXPECT_EQ(runTask(host.externalKey(added.id)), QStringLiteral("sk-one"));

    // Adding again returns the entry and replaces the key; an empty key removes it.
    const LocalModel again =
        runTask(host.addExternalModel(base, QStringLiteral("sk-two"), QStringLiteral("chat"), false));
    // Equal although this call passed false for remoteVision: a repeated add returns the stored
    // entry and changes only the key.
    EXPECT_EQ(again, added);
    EXPECT_EQ(runTask(host.externalKey(added.id)), QStringLiteral("sk-two"));
    runTask(host.addExternalModel(base, QString(), QStringLiteral("chat"), false));
    // Reads the store directly, because externalKey gives an empty string both for a missing key
    // and for a failing store.
    EXPECT_FALSE(runTask(lib.secrets->read(secret)));
    EXPECT_EQ(host.state().models.size(), 1u);

    // A failing write reaches the caller before any entry is added; a failing read is no key.
    lib.secrets->failOn(MemorySecretStore::Operation::Write);
    // Uses a new model name, so the call would add a second entry if the list were changed before
    // the key was written. The count staying at 1 shows the order.
    EXPECT_THROW(runTask(host.addExternalModel(base, QStringLiteral("sk"), QStringLiteral("other"), false)),
                 SecretStoreError);
    EXPECT_EQ(host.state().models.size(), 1u);
    lib.secrets->clearFailure(MemorySecretStore::Operation::Write);
    // Puts a key back after the empty one removed it, so the failing read that follows has a
    // stored key it cannot reach.
    runTask(host.addExternalModel(base, QStringLiteral("sk-three"), QStringLiteral("chat"), false));
    lib.secrets->failOn(MemorySecretStore::Operation::Read);
    EXPECT_EQ(runTask(host.externalKey(added.id)), QString());
    lib.secrets->clearFailure(MemorySecretStore::Operation::Read);

    // Removal takes the key with the entry, also when deleting it fails.
    lib.secrets->failOn(MemorySecretStore::Operation::Remove);
    // Does not throw: removeModel handles the store's failure itself, and by then the entry is
    // already off the list. The selection is cleared because no model is left.
    runTask(host.removeModel(added.id));
    EXPECT_TRUE(host.state().models.empty());
    EXPECT_FALSE(host.state().settings->selectedModelId);
    lib.secrets->clearFailure(MemorySecretStore::Operation::Remove);
}

TEST(HostModelLibrary, RemovingTheSelectedModelSelectsTheFirstLeftAndKeepsTheFile) {
    Library lib;
    const QString a = lib.write(QStringLiteral("a.gguf"));
    const QString b = lib.write(QStringLiteral("b.gguf"));
    const QString c = lib.write(QStringLiteral("c.gguf"));
    HostController& host = lib.loaded();
    // The first import selects a.gguf and the later ones leave that alone, so the second model has
    // to be selected by hand before it is removed.
    for (const QString& file : {a, b, c}) runTask(host.importModel(file));
    const QString second = host.state().models[1].id;
    runTask(host.selectModel(second));
    runTask(host.removeModel(second));
    ASSERT_EQ(host.state().models.size(), 2u);
    EXPECT_EQ(host.state().settings->selectedModelId, host.state().models.front().id);
    EXPECT_TRUE(QFileInfo::exists(b));
    runTask(host.removeModel(host.state().models[1].id));  // not selected: the selection stays
    EXPECT_EQ(host.state().settings->selectedModelId, host.state().models.front().id);
}

TEST(HostModelLibrary, OnlyAProjectorFileCanBeSetAndNoneClearsIt) {
    Library lib;
    const QString model = lib.write(QStringLiteral("m/model.gguf"));
    const QString projector = lib.write(
        QStringLiteral("p/mmproj.gguf"),
        GgufWriter().text("general.architecture", "clip").text("general.type", "mmproj").tensor("v.patch_embd.weight"));
    HostController& host = lib.loaded();
    const QString id = imported(runTask(host.importModel(model))).model.id;
    // A text model offered as a projector is refused, and the entry stays without one.
    EXPECT_FALSE(runTask(host.setProjector(id, model)));
    EXPECT_FALSE(host.state().models.front().projectorPath);
    EXPECT_TRUE(runTask(host.setProjector(id, projector)));
    EXPECT_EQ(host.state().models.front().projectorPath, projector);
    // No path clears the projector from the entry; the file itself must still exist afterwards.
    EXPECT_TRUE(runTask(host.setProjector(id, std::nullopt)));
    EXPECT_FALSE(host.state().models.front().projectorPath);
    EXPECT_TRUE(QFileInfo::exists(projector));
}

TEST(HostModelLibrary, OldMetadataIsReadAgainAfterLoadingAndImageEntriesKeepTheirs) {
    Library lib;
    const QString file = lib.write(QStringLiteral("old.gguf"));
    // Both entries are built by hand and saved before the host loads, because the refreshes run
    // once per load on the list found then.
    LocalModel old;
    old.id = modelIdForPath(file);
    old.name = QStringLiteral("old");
    old.path = file;
    ModelMeta stale;
    stale.v = 1;
    old.meta = stale;
    LocalModel image;
    // The two entries share one file and need different ids, since the refresh matches its results
    // by id.
    image.id = QStringLiteral("m-00000000000000aa");
    image.name = QStringLiteral("picture");
    image.path = file;  // a readable header: only the kind keeps it from being refreshed
    ModelMeta imageMeta;
    imageMeta.kind = ModelKind::image;
    imageMeta.v = 1;
    image.meta = imageMeta;
    {
        // The inner block ends this store before the host loads from the same folder.
        HostStore store(lib.dir.path(), lib.cipher);
        runTask(store.saveModels({old, image}));
    }
    HostController& host = lib.loaded();
    // The refresh runs on after loading, so the test waits for it before looking at the metadata.
    // The text entry must then carry the current version, while the image entry must still equal
    // what was saved, with v at 1.
    runTask(host.refreshesDoneForTesting());
    ASSERT_EQ(host.state().models.size(), 2u);
    ASSERT_TRUE(host.state().models[0].meta);
    EXPECT_EQ(host.state().models[0].meta->v, kModelMetaVersion);
    EXPECT_EQ(host.state().models[1].meta, imageMeta);
    HostStore store(lib.dir.path(), lib.cipher);
    EXPECT_EQ(runTask(store.loadModels()), host.state().models);
}

}  // namespace
}  // namespace vorblen

namespace vorblen {
namespace {

// The unreachable co_return makes this function a coroutine. The exception is therefore kept in
// the returned task and appears where the scan awaits it, not at the call.
QCoro::Task<std::optional<QString>> failingLookup(QString) {
    throw FileSystemError(QStringLiteral("environment unreadable"));
    co_return std::nullopt;
}

TEST(HostModelLibrary, AFailedScanResetsScanningAndReachesTheCaller) {
    Library lib;
    const QByteArray home = qgetenv("HOME");
    const QByteArray ollama = qgetenv("OLLAMA_MODELS");
    // With an empty home and no Ollama variable the scan has to ask the saved lookup, which is
    // where it fails.
    qputenv("HOME", lib.path(QStringLiteral("empty-home")).toUtf8());
    qunsetenv("OLLAMA_MODELS");
    lib.scope->overrideWithValue(savedEnvironmentProvider, std::make_shared<SavedEnvironmentLookup>(&failingLookup));
    HostController& host = lib.loaded();
    bool sawScanning = false;
    // Remembers whether the flag was ever on. By the time runTask returns it is off again, so the
    // end state alone would not show that it had been set.
    QObject::connect(&host, &HostController::changed, [&] { sawScanning = sawScanning || host.state().scanning; });
    EXPECT_THROW(runTask(host.scanOtherApps()), FileSystemError);
    qputenv("HOME", home);
    if (!ollama.isNull()) qputenv("OLLAMA_MODELS", ollama);
    EXPECT_TRUE(sawScanning);
    EXPECT_FALSE(host.state().scanning);
}

TEST(HostModelLibrary, AnOperationThatOutlivesTheControllerEndsWithoutTouchingIt) {
    Library lib;
    lib.write(QStringLiteral("folder/a.gguf"));
    HostController& host = lib.loaded();
    // Every worker of the pool the scan runs on is held until the controller is gone: otherwise a
    // scan that finished before the task first waited would end the operation before the dispose.
    QThreadPool& pool = *QThreadPool::globalInstance();
    QSemaphore held;
    // One blocking job per worker takes up the whole pool, so the scan's own work waits in the
    // queue behind them.
    const int workers = pool.maxThreadCount();
    for (int i = 0; i < workers; ++i) pool.start([&held] { held.acquire(); });
    // The task starts when it is called and runs up to its first wait, so it already holds its
    // token when the scope is disposed.
    auto scanning = host.scanChosenFolder(lib.path(QStringLiteral("folder")));
    lib.scope->dispose();
    // One permit for each blocked job: with 8 workers, 8 jobs wait and 8 permits free them. Only
    // then can the scan run, after the controller is gone.
    held.release(workers);
    // The scan itself finishes, but the liveness check after it turns the operation into a
    // StateError before anything is published. The host reference must not be used from the
    // dispose on.
    EXPECT_THROW(runTask(std::move(scanning)), StateError);
    // The pool's jobs refer to the local semaphore, so they must have ended before it is
    // destroyed.
    pool.waitForDone();
}

}  // namespace
}  // namespace vorblen
