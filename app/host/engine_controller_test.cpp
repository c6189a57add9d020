/*
 * Exercises the controller against a scripted release site, with real archives and a temporary
 * host directory. The rules for what is offered are checked on a bare EngineState, without any
 * harness. The other tests use EngineHarness, which starts from an empty catalog and serves
 * archives whose size and digest are taken from the file itself, so a failure case changes just
 * one property. To catch a download midway, a route sends its first piece and withholds the rest
 * while the test spins until progress shows; the route is released at the end.
 */
#include "app/host/engine_controller.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "tests/support/engine_release_site.h"
#include "tests/support/host_harness.h"
#include "tests/support/qt_loop.h"
#include "tests/support/qt_print.h"
#include "tests/support/tar_writer.h"

namespace vorblen {
namespace {

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;
using test::EngineReleaseSite;
using test::runTask;
using test::spinUntil;
using namespace std::chrono_literals;

EnginePackage package(EngineBackend backend, int build, QString version = {}) {
    EnginePackage made{backend, build, std::move(version), {}};
    // The part only makes the package complete. The tests that use this helper compare backend,
    // build and version and download nothing.
    made.parts.append(
        EnginePart{QStringLiteral("a.tar.gz"), QUrl(QStringLiteral("https://127.0.0.2/a")), 10, QString(64, u'0')});
    return made;
}

InstalledEngine installed(EngineBackend backend, int build, bool shipped = false) {
    // `available()` reads only the backend and build of an installed engine, so the paths can stay
    // empty.
    InstalledEngine engine;
    engine.backend = backend;
    engine.build = build;
    engine.shipped = shipped;
    return engine;
}

QStringList ids(const QList<EnginePackage>& packages) {
    QStringList out;
    for (const EnginePackage& p : packages) out << p.id() + (p.version.isEmpty() ? QString() : u'@' + p.version);
    return out;
}

QList<EnginePackage> partCatalog() {
    // The order matters: the expected lists below follow it, since the catalog determines the
    // order of the offers.
    return {package(EngineBackend::Vulkan, 12977), package(EngineBackend::Cuda13, 12977),
            package(EngineBackend::Rocm, 12977), package(EngineBackend::Sycl, 12977),
            package(EngineBackend::Openvino, 12977)};
}

TEST(EngineState, OffersPerBackendTheNewestPackageNoInstalledBuildCovers) {
    const InstalledEngine shipped = installed(EngineBackend::Vulkan, 12977, true);
    // Lists Cuda13 before Vulkan, the reverse of the catalog. The expected lists still start with
    // Vulkan, which shows that a newer package takes the place of the old one.
    const EngineRelease release13000{
        QString(), 13000, {package(EngineBackend::Cuda13, 13000), package(EngineBackend::Vulkan, 13000)}};
    // Has no Vulkan package, so with this release the only Vulkan candidate is the catalog's
    // 12977, which the shipped build covers.
    const EngineRelease release13001{QString(), 13001, {package(EngineBackend::Cuda13, 13001)}};
    const EngineRelease sameBuild{
        QStringLiteral("9.9"), 12977, {package(EngineBackend::Rocm, 12977, QStringLiteral("9.9"))}};
    struct Case {
        const char* name;
        QList<InstalledEngine> installed;
        std::optional<EngineRelease> latest;
        QStringList offered;
    };
    const Case cases[] = {
        {"shipped only, no lookup",
         {shipped},
         std::nullopt,
         {"cuda13-b12977", "rocm-b12977", "sycl-b12977", "openvino-b12977"}},
        {"nothing installed",
         {},
         std::nullopt,
         {"vulkan-b12977", "cuda13-b12977", "rocm-b12977", "sycl-b12977", "openvino-b12977"}},
        {"a newer release replaces what it offers",
         {shipped},
         release13000,
         {"vulkan-b13000", "cuda13-b13000", "rocm-b12977", "sycl-b12977", "openvino-b12977"}},
        {"an installed build hides its build and lower ones",
         {shipped, installed(EngineBackend::Cuda13, 13000)},
         release13000,
         {"vulkan-b13000", "rocm-b12977", "sycl-b12977", "openvino-b12977"}},
        {"a still newer build is offered again",
         {shipped, installed(EngineBackend::Cuda13, 13000)},
         release13001,
         {"cuda13-b13001", "rocm-b12977", "sycl-b12977", "openvino-b12977"}},
        {"on equal builds the catalog stays",
         {shipped},
         sameBuild,
         {"cuda13-b12977", "rocm-b12977", "sycl-b12977", "openvino-b12977"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineState state;
        state.catalog = partCatalog();
        state.installed = c.installed;
        state.latest = c.latest;
        // Compares whole lists, so a wrong order fails as well as a wrong choice.
        EXPECT_EQ(ids(state.available()), c.offered);
    }
}

QString sha256Of(const QString& path) {
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // A file that cannot be opened gives the digest of empty input, so the mistake shows up later
    // as a failed verification and not here.
    if (file.open(QIODevice::ReadOnly)) hash.addData(&file);
    return QString::fromLatin1(hash.result().toHex());
}

QStringList entriesOf(const QString& folder) {
    // Hidden entries are included so that leftovers with a leading dot are seen too. A folder that
    // does not exist gives an empty list, so an emptiness check passes both for a cleaned folder
    // and for one never created.
    return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
}

struct EngineHarness : test::HostHarness {
    EngineReleaseSite site;

    EngineHarness() {
        // Both overrides must be in place before the controller is first read, because its
        // constructor copies the catalog into the state. The empty catalog leaves only what a test
        // serves or looks up to be offered.
        scope->overrideWithValue(engineReleaseSettingsProvider,
                                 std::make_shared<EngineReleaseSettings>(site.settings()));
        scope->overrideWithValue(engineCatalogProvider, std::make_shared<QList<EnginePackage>>());
    }

    QString engines() const { return QDir(dir.path()).filePath(QStringLiteral("engines")); }
    QString downloads() const { return engines() + QStringLiteral("/.downloads"); }

    // A release archive served at its place under the download base.
    EnginePart serve(const std::string& tag, const std::string& name, const std::vector<test::TarEntrySpec>& entries) {
        // The archive lies in the host directory under a name derived from its own, so a test can
        // find it there. Serving the same name again writes to the same file, even under another
        // tag.
        const fs::path archive = fs::path(dir.path().toStdString()) / ("served-" + name);
        test::writeTarGz(archive, entries, 1);
        const QString path = QString::fromStdString(archive.string());
        const std::string route = EngineReleaseSite::assetPath(tag, name);
        site.peer.route({{"path", route}, {"file", archive.string()}});
        // Size and digest are measured from the written file, so the part passes verification
        // unless a test alters it.
        return EnginePart{QString::fromStdString(name), site.url(route), QFileInfo(path).size(), sha256Of(path)};
    }
    EnginePart serveBuild(const std::string& tag, const std::string& name) {
        // The smallest archive these tests install: a program marked executable, a library beside
        // it and a licence. Leaving out the program is enough to make the installation fail.
        return serve(tag, name,
                     {{.name = "llama/llama-server", .data = "#!/bin/sh\n", .mode = 0755},
                      {.name = "llama/libggml.so", .data = "library"},
                      {.name = "llama/LICENSE", .data = "licence"}});
    }

    EngineController& controller() {
        EngineController& engines = scope->read(engineControllerProvider);
        // The constructor only starts the first listing. Waiting here keeps that listing from
        // landing in the middle of a test and changing the state it is checking.
        runTask(engines.loadedForTesting());
        return engines;
    }
};

QStringList installedIds(const EngineController& engines) {
    QStringList out;
    for (const InstalledEngine& engine : engines.state().installed) out << engine.id();
    return out;
}

TEST(EngineController, ListsTheShippedBuildThenTheDownloadedOnesThenTheCustomOne) {
    EngineHarness harness;
    const QString runtime = QDir(harness.dir.path()).filePath(QStringLiteral("runtime"));
    const QString custom = QDir(harness.dir.path()).filePath(QStringLiteral("mine"));
    QDir().mkpath(runtime);
    QDir().mkpath(custom);
    for (const QString& folder : {runtime, custom}) {
        // An empty file is enough, because the test only lists the builds and starts none. The
        // file is closed when the object goes out of scope at the end of each round.
        QFile program(folder + QStringLiteral("/llama-server"));
        ASSERT_TRUE(program.open(QIODevice::WriteOnly));
    }
    harness.scope->overrideWithValue(
        engineExecutableProvider, std::make_shared<std::optional<QString>>(runtime + QStringLiteral("/llama-server")));
    // A separate store on the same folder puts the builds on disk before the controller exists, so
    // its very first listing has to find them.
    EngineStore store(harness.engines());
    for (int build : {13000, 13100}) {
        // Both rounds reuse one archive name, so the second overwrites the first. That works
        // because each archive is installed before the next is written.
        const EnginePart part = harness.serveBuild("b" + std::to_string(build), "build.tar.gz");
        const fs::path archive = fs::path(harness.dir.path().toStdString()) / "served-build.tar.gz";
        runTask(store.install(EnginePackage{EngineBackend::Cuda13, build, QString(), {part}},
                              {QString::fromStdString(archive.string())}));
    }

    // Loaded before the controller is read: a custom build can be listed only once the host
    // controller has been built and has its settings.
    HostController& host = harness.loaded();
    EngineController& engines = harness.controller();
    EXPECT_TRUE(engines.state().loaded);
    // The builds were installed in ascending order, 13000 and then 13100, so the descending order
    // here comes from the listing and not from the order of installation.
    EXPECT_EQ(installedIds(engines), (QStringList{"bundled", "cuda13-b13100", "cuda13-b13000"}));
    // Refers into the published state, so it may be used only until the next refresh replaces the
    // list. The checks on it therefore come before `setEngine`.
    const InstalledEngine& shipped = engines.state().installed.front();
    EXPECT_EQ(shipped.build, kShippedEngineBuild);
    EXPECT_EQ(shipped.version, QString::fromLatin1(kShippedEngineVersion));
    EXPECT_EQ(shipped.dir, runtime);

    // A folder without the program is no build; one with it is listed last.
    runTask(host.setEngine({.customDir = std::optional<QString>(harness.dir.path())}));
    EXPECT_EQ(installedIds(engines), (QStringList{"bundled", "cuda13-b13100", "cuda13-b13000"}));
    // No explicit refresh follows in the test: once `setEngine` has finished, the list must
    // already include the new folder.
    runTask(host.setEngine({.customDir = std::optional<QString>(custom)}));
    EXPECT_EQ(installedIds(engines), (QStringList{"bundled", "cuda13-b13100", "cuda13-b13000", "custom"}));
    EXPECT_EQ(engines.state().installed.back().executable(), custom + QStringLiteral("/llama-server"));
    EXPECT_EQ(host.state().settings->customEngineDir, custom);

    // Removing the shipped or the custom build touches nothing.
    runTask(engines.remove(engines.state().installed.front()));
    // Both calls finish without an error although nothing is removed, and the refresh that follows
    // lists both builds again.
    runTask(engines.remove(engines.state().installed.back()));
    EXPECT_TRUE(QFileInfo::exists(runtime + QStringLiteral("/llama-server")));
    EXPECT_TRUE(QFileInfo::exists(custom + QStringLiteral("/llama-server")));
    // Index 1 is the newest downloaded build, cuda13-b13100, since the shipped one is at 0.
    // `remove` takes its own copy, so the refresh inside it can replace the list the argument came
    // from.
    runTask(engines.remove(engines.state().installed.at(1)));
    EXPECT_EQ(installedIds(engines), (QStringList{"bundled", "cuda13-b13000", "custom"}));
}

TEST(EngineController, AnUnreadableEnginesFolderListsNoDownloadedBuilds) {
    EngineHarness harness;
    // Takes the folder's name, so no engines folder can be read or created there.
    QFile blocker(harness.engines());  // a file where the folder should be
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    EngineController& engines = harness.controller();
    // `loaded` has to become true even so. Otherwise everyone waiting in `listed` would hang, the
    // harness's own `controller()` first of all.
    EXPECT_TRUE(engines.state().loaded);
    EXPECT_TRUE(engines.state().installed.isEmpty());
}

TEST(EngineController, InstallsWithProgressAndDeletesTheArchive) {
    EngineHarness harness;
    const EnginePart part = harness.serveBuild("b13000", "llama-b13000-bin-ubuntu-vulkan-x64.tar.gz");
    const EnginePackage wanted{EngineBackend::Vulkan, 13000, QString(), {part}};
    EngineController& engines = harness.controller();
    std::vector<EngineDownload> seen;
    // Records the package's entry each time a state is published. States without an entry, such as
    // the one that only clears an old problem and the final one, are skipped.
    QObject::connect(&engines, &EngineController::changed, [&] {
        const auto it = engines.state().downloads.find(wanted.id());
        if (it != engines.state().downloads.end()) seen.push_back(it->second);
    });
    runTask(engines.install(wanted), 60s);
    EXPECT_FALSE(engines.state().problem);
    EXPECT_TRUE(engines.state().downloads.empty());
    EXPECT_EQ(installedIds(engines), (QStringList{"vulkan-b13000"}));
    EXPECT_TRUE(entriesOf(harness.downloads()).isEmpty());
    ASSERT_FALSE(seen.empty());
    // Only the first and last records are pinned down, since the number and size of the steps
    // between depend on how the data arrives. With a single part, the package's total is that
    // part's size.
    EXPECT_EQ(seen.front(), (EngineDownload{0, part.size, false}));
    // The last record is the installing phase with all bytes received, because the next state
    // published by `install` no longer has the entry.
    EXPECT_EQ(seen.back(), (EngineDownload{part.size, part.size, true}));
}

TEST(EngineController, EachFailureShowsItsProblemForThePackage) {
    EngineHarness harness;
    const EnginePart good = harness.serveBuild("b13000", "good.tar.gz");
    // Same file and address as the good part with only the expected digest changed, so the
    // download itself succeeds and the verification must refuse it.
    EnginePart wrongDigest = good;
    wrongDigest.sha256 = QString(64, u'a');
    // Its digest and size are right, so it gets through the download and fails only when the store
    // looks for the program. This separates an installation problem from a verification problem.
    const EnginePart noServer = harness.serve("b13000", "empty.tar.gz", {{.name = "llama/LICENSE", .data = "licence"}});
    EnginePart missing = good;
    missing.url = harness.site.url(EngineReleaseSite::assetPath("b13000", "gone.tar.gz"));
    harness.site.peer.route(
        {{"path", EngineReleaseSite::assetPath("b13000", "gone.tar.gz")}, {"status", 404}, {"body", ""}});
    struct Case {
        const char* name;
        EnginePart part;
        EngineProblem problem;
    };
    const Case cases[] = {
        {"digest does not match", wrongDigest, EngineProblem::verify},
        {"no llama-server in the archive", noServer, EngineProblem::install},
        {"not found", missing, EngineProblem::network},
    };
    EngineController& engines = harness.controller();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case uses the same package id, so a case can only run if the one before it removed
        // its progress entry. It also has to replace the problem that case left.
        const EnginePackage wanted{EngineBackend::Rocm, 13000, QString(), {c.part}};
        runTask(engines.install(wanted), 60s);
        EXPECT_EQ(engines.state().problem, c.problem);
        EXPECT_EQ(engines.state().problemId, wanted.id());
        EXPECT_TRUE(engines.state().downloads.empty());
        EXPECT_TRUE(engines.state().installed.isEmpty());
        // Must hold for all three failures: a file refused by verification, an archive refused by
        // the store and a file that never arrived.
        EXPECT_TRUE(entriesOf(harness.downloads()).isEmpty())
            << entriesOf(harness.downloads()).join(u',').toStdString();
        // A refused archive must not leave a build folder behind, or a later listing might pick it
        // up.
        EXPECT_FALSE(QFileInfo::exists(harness.engines() + QStringLiteral("/rocm-b13000")));
    }
    EXPECT_EQ(engineProblemText(EngineProblem::verify),
              QStringLiteral("The file failed verification and was deleted."));
}

TEST(EngineController, ACancelDuringTheSecondPartEndsWithoutAProblemAndKeepsTheFirst) {
    EngineHarness harness;
    const EnginePart first = harness.serveBuild("b13000", "main.tar.gz");
    const std::string second = EngineReleaseSite::assetPath("b13000", "runtime.tar.gz");
    const std::string head(64 * 1024, 'x');
    // The peer sends the 64 KiB and holds back the second piece, so the download stays open for as
    // long as the test needs.
    harness.site.peer.route({{"path", second}, {"parts", {head, "never sent"}}});
    // The declared size is 65536 + 10 = 65546 bytes, the length of both pieces together. After the
    // first piece the download is still ten bytes short and cannot end by itself.
    const EnginePart secondPart{QStringLiteral("runtime.tar.gz"), harness.site.url(second), qint64(head.size()) + 10,
                                QString(64, u'0')};
    const EnginePackage wanted{EngineBackend::Cuda13, 13000, QString(), {first, secondPart}};
    // Replaces the harness's empty catalog and has to precede the first read of the controller.
    // The package then reaches `install` as an offer, the way a user would choose it.
    harness.scope->overrideWithValue(engineCatalogProvider, std::make_shared<QList<EnginePackage>>(QList{wanted}));

    EngineController& engines = harness.controller();
    ASSERT_EQ(engines.state().available().size(), 1);
    auto installing = engines.install(engines.state().available().front());
    ASSERT_TRUE(spinUntil([&] {
        const auto it = engines.state().downloads.find(wanted.id());
        // Progress adds up over the parts, so a count above the first part's size proves that the
        // first part is complete and bytes of the second have arrived.
        return it != engines.state().downloads.end() && it->second.received > first.size;
    }));
    engines.cancel(wanted.id());
    runTask(std::move(installing));
    EXPECT_FALSE(engines.state().problem);
    EXPECT_FALSE(engines.state().problemId);
    EXPECT_TRUE(engines.state().downloads.empty());
    // The finished archive stays because archives are deleted only after an installation attempt,
    // which a cancel never reaches. The unfinished second file must be gone.
    EXPECT_EQ(entriesOf(harness.downloads()), (QStringList{"main.tar.gz"}));
    EXPECT_TRUE(engines.state().installed.isEmpty());
    // Lets the held reply go, so the peer is not left waiting when the harness is taken down.
    harness.site.peer.release(second);
}

TEST(EngineController, TwoQuickInstallsOfAPackageDownloadItOnce) {
    EngineHarness harness;
    const EnginePart part = harness.serveBuild("b13000", "once.tar.gz");
    const EnginePackage wanted{EngineBackend::Sycl, 13000, QString(), {part}};
    EngineController& engines = harness.controller();
    // Runs up to its first wait before returning, so the progress entry exists when the next line
    // asks for the same package.
    auto one = engines.install(wanted);
    auto two = engines.install(wanted);
    // The second task is finished first on purpose: it must return without waiting for the
    // download, which is still running then.
    runTask(std::move(two));
    runTask(std::move(one), 60s);
    // One request at the peer is the real proof. The installed list would look the same after two
    // downloads of the same build.
    EXPECT_EQ(harness.site.peer.hits(EngineReleaseSite::assetPath("b13000", "once.tar.gz")), 1);
    EXPECT_EQ(installedIds(engines), (QStringList{"sycl-b13000"}));
}

TEST(EngineController, TheLatestReleaseSaysWhetherTheNewestBuildIsInstalled) {
    EngineHarness harness;
    const QString runtime = QDir(harness.dir.path()).filePath(QStringLiteral("runtime"));
    QDir().mkpath(runtime);
    // The temporary file object creates an empty program and closes it in the same statement,
    // which is enough for the shipped build to be listed.
    QFile(runtime + QStringLiteral("/llama-server")).open(QIODevice::WriteOnly);
    harness.scope->overrideWithValue(
        engineExecutableProvider, std::make_shared<std::optional<QString>>(runtime + QStringLiteral("/llama-server")));
    const std::string asset = "llama-b13000-bin-ubuntu-vulkan-x64.tar.gz";
    const EnginePart part = harness.serveBuild("b13000", asset);
    EngineController& engines = harness.controller();

    // The release entry carries the archive's real size and digest, so the package found by the
    // lookup can be downloaded and verified further down.
    const ordered_json release =
        harness.site.release("b13000", {harness.site.asset("b13000", asset, part.size, part.sha256.toStdString())});
    harness.site.serveLatest(release);
    harness.site.serveTag(release);
    runTask(engines.checkLatest());
    EXPECT_FALSE(engines.state().problem);
    ASSERT_TRUE(engines.state().latest);
    EXPECT_EQ(engines.state().latest->build, 13000);
    EXPECT_FALSE(engines.state().upToDate);
    // The harness's catalog is empty, so this offer can only have come from the release just
    // found.
    EXPECT_EQ(ids(engines.state().available()), (QStringList{"vulkan-b13000"}));

    runTask(engines.install(engines.state().available().front()), 60s);
    // The second lookup is needed because `upToDate` is worked out in `checkLatest` alone; the
    // refresh after an installation does not touch it.
    runTask(engines.checkLatest());
    EXPECT_EQ(installedIds(engines), (QStringList{"bundled", "vulkan-b13000"}));
    EXPECT_TRUE(engines.state().upToDate);
    EXPECT_TRUE(engines.state().available().isEmpty());

    // A failed lookup keeps the release found before.
    harness.site.peer.route(
        {{"path", std::string(EngineReleaseSite::kReleases) + "/latest"}, {"status", 500}, {"body", ""}});
    runTask(engines.checkLatest());
    EXPECT_EQ(engines.state().problem, EngineProblem::latest);
    // The failure sets the problem but leaves the earlier release in the state. `checking` must be
    // false again as well, or no further lookup could start.
    ASSERT_TRUE(engines.state().latest);
    EXPECT_FALSE(engines.state().checking);
}

}  // namespace
}  // namespace vorblen

namespace vorblen {
namespace {

TEST(EngineController, AnInstallThatOutlivesTheControllerEndsQuietly) {
    EngineHarness harness;
    const std::string held = EngineReleaseSite::assetPath("b13000", "held.tar.gz");
    // 4096 bytes arrive and the rest is held back. The part declares 5000 bytes, so the download
    // is still open when the controller goes away.
    harness.site.peer.route({{"path", held}, {"parts", {std::string(4096, 'x'), "rest"}}});
    const EnginePackage wanted{
        EngineBackend::Vulkan,
        13000,
        QString(),
        {EnginePart{QStringLiteral("held.tar.gz"), harness.site.url(held), 5000, QString(64, u'0')}}};
    EngineController& engines = harness.controller();
    auto installing = engines.install(wanted);
    ASSERT_TRUE(spinUntil([&] {
        const auto it = engines.state().downloads.find(wanted.id());
        // Waiting for the first bytes makes sure that the download is really running, and not
        // still connecting, when the scope is disposed.
        return it != engines.state().downloads.end() && it->second.received > 0;
    }));
    // Destroys the controller, so `engines` must not be used from here on. The running
    // installation finds out through its QPointer, and its cancel test then answers yes.
    harness.scope->dispose();
    runTask(std::move(installing));  // the download sees the controller gone as a cancel
    // The unfinished file is removed although no controller is left to ask for it. This is checked
    // on disk because there is no state to read any more.
    EXPECT_TRUE(entriesOf(harness.downloads()).isEmpty());
    harness.site.peer.release(held);
}

}  // namespace
}  // namespace vorblen
