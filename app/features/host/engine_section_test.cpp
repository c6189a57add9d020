// The engine section offscreen: rendered from given engine and host states, and over the real
// controllers for the custom engine folder (the engine that setup builds, and a folder without one).

#include "app/features/host/engine_section.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>
#include <filesystem>

#include <gtest/gtest.h>

#include "app/host/engine_controller.h"
#include "app/host/host_controller.h"
#include "app/ui/setting_rows.h"
#include "app/ui/spinner.h"
#include "app/ui/toast.h"
#include "tests/support/engine_release_site.h"
#include "tests/support/host_screens.h"
#include "tests/support/qt_loop.h"
#include "tests/support/real_engine.h"
#include "tests/support/tar_writer.h"

namespace vorblen {
namespace {

using test::runTask;

// Widgets given to deleteLater remain children until their DeferredDelete event is delivered, and
// findChild would still return them. processEvents does not deliver those events, hence the
// explicit call between the two passes. Use it after a render and before looking anything up.
void settleSection() {
    QApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QApplication::processEvents();
}

// The folder is made from the back end alone, so two builds of one back end share it. A test that
// cares about the path sets dir afterwards, as the custom build does.
InstalledEngine engineBuild(EngineBackend backend, int number, bool shipped = false, QString version = {}) {
    InstalledEngine engine;
    engine.backend = backend;
    engine.build = number;
    engine.version = std::move(version);
    engine.shipped = shipped;
    engine.dir = QStringLiteral("/srv/engines/") + enumName(backend);
    return engine;
}

// A package of one part, whose size is therefore the whole package's: 208 times 1024 * 1024 reads
// "208 MB" in the row.
EnginePackage offered(EngineBackend backend, int number, qint64 size, QString version = {}) {
    EnginePackage package{backend, number, std::move(version), {}};
    package.parts.append(
        EnginePart{QStringLiteral("a.tar.gz"), QUrl(QStringLiteral("https://127.0.0.2/a")), size, QString(64, u'0')});
    return package;
}

// Builds a section over the scope's real controllers. Tests then either pass made-up states to
// render() or click and wait for the controllers to change.
class EngineSectionTest : public test::HostScreensTest {
protected:
    // The engine controller has finished loading before the section is built, so a late first
    // state cannot redraw over the states a test renders. The root widget owns the returned
    // section.
    EngineSection* section() {
        host();
        runTask(harness.scope->read(engineControllerProvider).loadedForTesting());
        QWidget* parent = root({900, 1400});
        auto* layout = new QVBoxLayout(parent);
        auto* built = new EngineSection(*harness.scope, parent);
        layout->addWidget(built);
        layout->addStretch(1);
        parent->show();
        settleSection();
        return built;
    }
    // A host state that counts as loaded, with default settings unless given others. The status
    // keeps its default, so an engine counts as in use only where a test sets running.
    static HostState hostState(HostSettings settings = {}) {
        HostState state;
        state.loaded = true;
        state.settings = std::move(settings);
        return state;
    }
    static QString description(QWidget* section, const QString& key) {
        auto* row = section->findChild<SettingRow*>(key);
        return row && row->spec().description ? *row->spec().description : QStringLiteral("<none>");
    }
    // The pill's text is read from its accessible name; a missing pill gives an empty string. The
    // shipped build's id is "bundled" and the custom folder's "custom", while downloads use the
    // form cuda13-b13000.
    static QString pillText(QWidget* section, const QString& id) {
        auto* pill = section->findChild<QWidget*>(QStringLiteral("engine-pill-") + id);
        return pill ? pill->accessibleName() : QString();
    }
};

// The host's settings and the engine list are each held back in turn; the rows come only when both
// are in.
TEST_F(EngineSectionTest, EmptyUntilSettingsAndTheEngineListAreIn) {
    EngineSection* built = section();
    EngineState engines;
    engines.loaded = false;
    built->render(hostState(), engines);
    settleSection();
    EXPECT_EQ(built->findChild<QWidget*>(QStringLiteral("engine-use")), nullptr);
    // An empty section must take no height, or the page would show a gap while the states load.
    EXPECT_EQ(built->sizeHint().height(), 0);
    engines.loaded = true;
    // A default HostState is neither loaded nor given settings, while the engine list is in by
    // now.
    HostState unloaded;
    built->render(unloaded, engines);
    settleSection();
    EXPECT_EQ(built->findChild<QWidget*>(QStringLiteral("engine-use")), nullptr);
    built->render(hostState(), engines);
    settleSection();
    EXPECT_NE(built->findChild<QWidget*>(QStringLiteral("engine-use")), nullptr);
}

TEST_F(EngineSectionTest, InstalledBuildsShowTheirPillAndOnlyIdleDownloadsCanBeRemoved) {
    EngineSection* built = section();
    EngineState engines;
    engines.loaded = true;
    InstalledEngine custom = engineBuild(EngineBackend::Custom, 0);
    // The trailing slash is deliberate: the description checked below must still be the last
    // folder's name, "build-cpu", and not an empty text.
    custom.dir = QStringLiteral("/opt/llama/build-cpu/");
    const InstalledEngine shipped = engineBuild(EngineBackend::Vulkan, 12977, true, QStringLiteral("1.1.1"));
    const InstalledEngine cuda = engineBuild(EngineBackend::Cuda13, 13000);
    engines.installed = {shipped, cuda, custom};
    HostSettings settings;
    settings.engine = QStringLiteral("rocm");  // no build of it is installed
    HostState state = hostState(settings);

    struct Case {
        const char* name;
        EngineStatus status;
        std::optional<InstalledEngine> serving;
        QString cudaPill;
        bool cudaRemovable;
        QString vulkanPill;
    };
    // Each case names the serving build and what the CUDA and Vulkan pills then read. A build that
    // is not in use falls back to "Installed", or to "Built-in" for the shipped one.
    const std::vector<Case> cases = {
        {"stopped", EngineStatus::stopped, std::nullopt, "Installed", true, "Built-in"},
        {"the download serves", EngineStatus::running, cuda, "In use", false, "Built-in"},
        {"the built-in build serves", EngineStatus::running, shipped, "Installed", true, "In use"},
        // Only while running counts.
        {"starting", EngineStatus::starting, cuda, "Installed", true, "Built-in"},
    };
    // The same section is drawn again for each case, so a pill or button left over from the case
    // before would fail the next one.
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        state.status = each.status;
        state.engine = each.serving;
        built->render(state, engines);
        settleSection();
        EXPECT_EQ(pillText(built, QStringLiteral("cuda13-b13000")), each.cudaPill);
        EXPECT_EQ(pillText(built, QStringLiteral("bundled")), each.vulkanPill);
        // The custom build serves in none of the cases, so its pill stays the same throughout.
        EXPECT_EQ(pillText(built, QStringLiteral("custom")), QStringLiteral("Installed"));
        // The remove button must be missing exactly while the download serves.
        EXPECT_EQ(built->findChild<QToolButton*>(QStringLiteral("engine-remove-cuda13-b13000")) != nullptr,
                  each.cudaRemovable);
        // Neither the shipped build nor the custom folder's offers removal, whether in use or not.
        EXPECT_EQ(built->findChild<QToolButton*>(QStringLiteral("engine-remove-bundled")), nullptr);
        EXPECT_EQ(built->findChild<QToolButton*>(QStringLiteral("engine-remove-custom")), nullptr);
    }
    // With a version text the label holds both version and number, and without one just the
    // number, as engineBuildLabel composes them. The custom build shows its folder name instead.
    EXPECT_EQ(description(built, QStringLiteral("engine-bundled")), QStringLiteral("llama.cpp 1.1.1 \u00b7 b12977"));
    EXPECT_EQ(description(built, QStringLiteral("engine-cuda13-b13000")), QStringLiteral("llama.cpp b13000"));
    EXPECT_EQ(description(built, QStringLiteral("engine-custom-build")), QStringLiteral("build-cpu"));
    // Auto, then each back end once in list order; a stored back end without a build reads Auto.
    auto* use = built->findChild<OptionRow*>(QStringLiteral("engine-use"));
    ASSERT_NE(use, nullptr);
    EXPECT_EQ(use->currentLabel(), QStringLiteral("Auto"));
    // A build of this back end is installed, so the stored choice is now shown by its display
    // name.
    settings.engine = QStringLiteral("cuda13");
    built->render(hostState(settings), engines);
    settleSection();
    // The row is looked up again because render builds the rows anew, and the pointer taken above
    // belongs to the earlier drawing.
    EXPECT_EQ(built->findChild<OptionRow*>(QStringLiteral("engine-use"))->currentLabel(),
              QStringLiteral("CUDA 13 (NVIDIA)"));
}

// Puts four offers into four different states in a single drawing, so a download or problem
// applied to the wrong row would show.
TEST_F(EngineSectionTest, PackageRowsFollowTheirDownload) {
    EngineSection* built = section();
    EngineState engines;
    engines.loaded = true;
    engines.installed = {engineBuild(EngineBackend::Vulkan, 12977, true)};
    const qint64 mb = 1024 * 1024;
    engines.catalog = {offered(EngineBackend::Cuda13, 12977, 208 * mb, QStringLiteral("1.1.1")),
                       offered(EngineBackend::Rocm, 12977, 208 * mb), offered(EngineBackend::Sycl, 12977, 90 * mb),
                       offered(EngineBackend::Openvino, 12977, 90 * mb)};
    // 52 of 208 is 25 percent, expected as the text "25%" and as 250 on a bar that runs to 1000.
    engines.downloads[QStringLiteral("rocm-b12977")] = EngineDownload{52 * mb, 208 * mb, false};
    // A total of 0 means the size is not known. The text then stays at 0% and the bar's maximum is
    // 0, which makes a QProgressBar show a busy indicator.
    engines.downloads[QStringLiteral("sycl-b12977")] = EngineDownload{5 * mb, 0, false};
    // With the last field true the row shows a spinner and "Installing…", and has neither a bar
    // nor a cancel button.
    engines.downloads[QStringLiteral("openvino-b12977")] = EngineDownload{90 * mb, 90 * mb, true};
    // A failed package can be tried again, so its row keeps the offer's description and the
    // download button.
    engines.problem = EngineProblem::verify;
    engines.problemId = QStringLiteral("cuda13-b12977");
    built->render(hostState(), engines);
    settleSection();

    struct Case {
        QString id;
        QString description;
        bool download, cancel, spinner;
        std::optional<int> barMaximum;  // none: no bar; 0: indeterminate
        int barValue = 0;
    };
    const std::vector<Case> cases = {
        {"cuda13-b12977", QString::fromUtf8("llama.cpp 1.1.1 \u00b7 b12977 \u00b7 208 MB"), true, false, false,
         std::nullopt},
        {"rocm-b12977", "Downloading 25%", false, true, false, 1000, 250},
        {"sycl-b12977", "Downloading 0%", false, true, false, 0},
        {"openvino-b12977", QString::fromUtf8("Installing\u2026"), false, false, true, std::nullopt},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.id.toStdString());
        auto* row = built->findChild<QWidget*>(QStringLiteral("engine-package-") + each.id);
        ASSERT_NE(row, nullptr);
        // The lookup starts from the package's own widget, so another package's row cannot satisfy
        // it.
        EXPECT_EQ(description(row, QStringLiteral("engine-package-row-") + each.id), each.description);
        EXPECT_EQ(row->findChild<QPushButton*>(QStringLiteral("engine-download-") + each.id) != nullptr, each.download);
        EXPECT_EQ(row->findChild<QPushButton*>(QStringLiteral("engine-cancel-") + each.id) != nullptr, each.cancel);
        EXPECT_EQ(row->findChild<Spinner*>() != nullptr, each.spinner);
        auto* bar = row->findChild<QProgressBar*>();
        // Asserted, not just expected, because the block below reads barMaximum whenever there is
        // a bar.
        ASSERT_EQ(bar != nullptr, each.barMaximum.has_value());
        if (bar) {
            EXPECT_EQ(bar->maximum(), *each.barMaximum);
            // A QProgressBar whose value was never set reports -1. Negative values are read as 0
            // so that the indeterminate bar matches its case.
            EXPECT_EQ(bar->value() > 0 ? bar->value() : 0, each.barValue);
        }
    }
    // Experimental back ends say so; the problem shows under its own row only.
    engines.downloads.clear();
    // Without downloads all four rows are back to their offers. The ROCm description now ends in
    // "Experimental", a word the CUDA one must not contain.
    built->render(hostState(), engines);
    settleSection();
    EXPECT_TRUE(
        description(built, QStringLiteral("engine-package-row-rocm-b12977")).endsWith(QStringLiteral("Experimental")));
    EXPECT_FALSE(description(built, QStringLiteral("engine-package-row-cuda13-b12977"))
                     .contains(QStringLiteral("Experimental")));
    auto* problem = built->findChild<QLabel*>(QStringLiteral("engine-problem-cuda13-b12977"));
    ASSERT_NE(problem, nullptr);
    EXPECT_EQ(problem->text(), QStringLiteral("The file failed verification and was deleted."));
    // The pattern takes in the problem label of every package, so a count of 1 shows that the
    // other three rows have none.
    EXPECT_EQ(built->findChildren<QLabel*>(QRegularExpression(QStringLiteral("^engine-problem-"))).size(), 1);
}

// Walks the check row through its outcomes; the installed build stays at 12977 while the release
// found changes.
TEST_F(EngineSectionTest, TheCheckRowShowsItsSpinnerThenItsResult) {
    EngineSection* built = section();
    EngineState engines;
    engines.loaded = true;
    engines.installed = {engineBuild(EngineBackend::Vulkan, 12977, true)};
    struct Case {
        const char* name;
        // Changes a fresh copy of the base state, so a case sets just the fields it is about.
        std::function<void(EngineState&)> arrange;
        bool spinner;
        QString result;  // empty: no line
    };
    const std::vector<Case> cases = {
        {"nothing yet", [](EngineState&) {}, false, {}},
        {"checking", [](EngineState& s) { s.checking = true; }, true, {}},
        {"newer",
         [](EngineState& s) {
             // upToDate keeps its default here, so a known release is reported as available:
             // version 1.2 and build 13100 give "llama.cpp 1.2 · b13100".
             s.latest = EngineRelease{QStringLiteral("1.2"), 13100, {}};
         },
         false, QString::fromUtf8("Version llama.cpp 1.2 \u00b7 b13100 is available. Download it above.")},
        {"plain tag",
         [](EngineState& s) {
             // Without a version text the message names the build number alone.
             s.latest = EngineRelease{QString(), 13100, {}};
         },
         false, "Version llama.cpp b13100 is available. Download it above."},
        {"up to date",
         [](EngineState& s) {
             // The release has the installed build's number and upToDate is set, so the line says
             // so and names no version.
             s.latest = EngineRelease{QString(), 12977, {}};
             s.upToDate = true;
         },
         false, "Up to date."},
        {"failed", [](EngineState& s) { s.problem = EngineProblem::latest; }, false,
         "Could not get the latest version."},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        EngineState state = engines;
        each.arrange(state);
        built->render(hostState(), state);
        settleSection();
        // The spinner and the button take turns: while a check runs there is no button to start
        // another.
        EXPECT_EQ(built->findChild<QWidget*>(QStringLiteral("engine-checking")) != nullptr, each.spinner);
        EXPECT_EQ(built->findChild<QPushButton*>(QStringLiteral("engine-check")) != nullptr, !each.spinner);
        auto* line = built->findChild<QLabel*>(QStringLiteral("engine-check-result"));
        // A missing line reads as an empty string, which is what the cases without a result
        // expect.
        EXPECT_EQ(line ? line->text() : QString(), each.result);
    }
}

// The banner needs both a fallback and a running host; the same state is drawn first without and
// then with the running status.
TEST_F(EngineSectionTest, FallbackBannerWhileRunningOnAnotherEngine) {
    EngineSection* built = section();
    EngineState engines;
    engines.loaded = true;
    engines.installed = {engineBuild(EngineBackend::Vulkan, 12977, true), engineBuild(EngineBackend::Cuda13, 13000)};
    HostState state = hostState();
    // engineFallback is the engine that failed to start and the one the banner names, while engine
    // is the one serving in its place.
    state.engineFallback = engineBuild(EngineBackend::Cuda13, 13000);
    state.engine = engineBuild(EngineBackend::Vulkan, 12977, true);
    built->render(state, engines);
    settleSection();
    EXPECT_EQ(built->findChild<QWidget*>(QStringLiteral("engine-fallback")), nullptr);
    state.status = EngineStatus::running;
    built->render(state, engines);
    settleSection();
    auto* banner = built->findChild<QWidget*>(QStringLiteral("engine-fallback"));
    ASSERT_NE(banner, nullptr);
    QStringList texts;
    // The banner's text may sit in any of its labels, so all are collected, and a failure prints
    // them.
    for (QLabel* label : banner->findChildren<QLabel*>()) texts << label->text();
    EXPECT_TRUE(
        texts.contains(QStringLiteral("The CUDA 13 (NVIDIA) engine failed to start. Another engine is in use.")))
        << texts.join('|').toStdString();
}

// Plays three picks in a row over the real host controller: a folder that is refused, one that is
// accepted and a cancelled choice. Then it clears the folder.
TEST_F(EngineSectionTest, ACustomFolderNeedsTheEngineProgram) {
    VORBLEN_NEED_REAL_ENGINE(engine);
    EngineSection* built = section();
    // The macro's engine gives the path of the program, whereas the setting and the picker deal in
    // its folder.
    const QString real = QFileInfo(QString::fromStdString(engine.server)).absolutePath();
    // A folder whose "llama-server" is no program, then the setup-built engine's folder.
    QTemporaryDir other;
    // The file has the right name but is created without execute permission, so a check by name
    // alone would wrongly accept the folder.
    QFile fake(QDir(other.path()).filePath(QStringLiteral("llama-server")));
    ASSERT_TRUE(fake.open(QIODevice::WriteOnly));
    fake.write("not a program");
    fake.close();
    // The answers are meant for the three picks in this order; nullopt stands for a picker closed
    // without a choice.
    pickedDirectories = {other.path(), real, std::nullopt};

    // The button is looked up at each pick because an accepted folder redraws the section. A
    // failed assertion in here leaves only the lambda, not the test.
    auto pick = [&] {
        auto* button = built->findChild<QPushButton*>(QStringLiteral("engine-custom-pick"));
        ASSERT_NE(button, nullptr);
        QTest::mouseClick(button, Qt::LeftButton);
    };
    pick();
    // The click only starts the choice, which runs as a coroutine, so the toast has to be waited
    // for.
    ASSERT_TRUE(test::spinUntil([&] { return shownToast(built) != nullptr; }));
    QStringList texts;
    for (QLabel* label : shownToast(built)->findChildren<QLabel*>()) texts << label->text();
    EXPECT_TRUE(texts.contains(QStringLiteral("That folder does not contain llama-server.")));
    // A refused folder must not reach the settings.
    EXPECT_FALSE(host().state().settings->customEngineDir);

    pick();
    ASSERT_TRUE(test::spinUntil([&] {
        // Settled inside the wait, so that each look sees the current rows and none that are about
        // to be deleted.
        settleSection();
        return built->findChild<QWidget*>(QStringLiteral("engine-custom-build")) != nullptr;
    }));
    // The folder is stored as it was picked, and its row shows the same path.
    EXPECT_EQ(host().state().settings->customEngineDir, real);
    EXPECT_EQ(description(built, QStringLiteral("engine-custom")), real);
    EXPECT_EQ(pickerTitles.first(), QStringLiteral("Custom engine folder"));

    // A cancelled choice keeps the folder; clearing drops it and its build.
    pick();
    // A cancelled choice changes nothing on screen. The third recorded title is the sign that the
    // picker was really asked, and so that the unchanged setting below means something.
    ASSERT_TRUE(test::spinUntil([&] { return pickerTitles.size() == 3; }));
    settleSection();
    EXPECT_EQ(host().state().settings->customEngineDir, real);
    QTest::mouseClick(built->findChild<QToolButton*>(QStringLiteral("engine-custom-clear")), Qt::LeftButton);
    // Clearing goes through the controllers, so the build's row disappears some time after the
    // click.
    ASSERT_TRUE(test::spinUntil([&] {
        settleSection();
        return built->findChild<QWidget*>(QStringLiteral("engine-custom-build")) == nullptr;
    }));
    EXPECT_FALSE(host().state().settings->customEngineDir);
}

// Over the real engine controller and the loopback release site.
class EngineSectionReleases : public EngineSectionTest {
protected:
    // The override is in place before section() reads the engine controller, so the controller
    // works against the loopback site. As a member, site is already built when this body runs.
    EngineSectionReleases() {
        harness.scope->overrideWithValue(engineReleaseSettingsProvider,
                                         std::make_shared<EngineReleaseSettings>(site.settings()));
    }
    // A build archive at its place under the download base; a wrong digest when tampered.
    EnginePackage serveBuild(EngineBackend backend, int number, bool tampered) {
        const std::string tag = "b" + std::to_string(number);
        const std::string name = "llama-" + tag + "-" + enumName(backend).toStdString() + ".tar.gz";
        const std::filesystem::path archive = std::filesystem::path(harness.dir.path().toStdString()) / name;
        // The archive has a single top folder with an executable llama-server and a licence file
        // beside it.
        test::writeTarGz(archive,
                         {{.name = "llama/llama-server", .data = "#!/bin/sh\n", .mode = 0755},
                          {.name = "llama/LICENSE", .data = "licence"}},
                         1);
        const QString path = QString::fromStdString(archive.string());
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        // The digest is taken from the written file, so an honest package matches the bytes the
        // site sends.
        QString digest =
            QString::fromLatin1(QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex());
        if (tampered) digest = QString(64, u'0');
        const std::string route = test::EngineReleaseSite::assetPath(tag, name);
        // The site answers the asset's path with the archive from disk, and the package's part
        // points at the same route.
        site.peer.route({{"path", route}, {"file", archive.string()}});
        EnginePackage package{backend, number, QString(), {}};
        package.parts.append(EnginePart{QString::fromStdString(name), site.url(route), QFileInfo(path).size(), digest});
        return package;
    }
    // Replaces the catalog with the given packages. Call it before section(), which makes the
    // engine controller load.
    void offer(QList<EnginePackage> packages) {
        harness.scope->overrideWithValue(engineCatalogProvider, std::make_shared<QList<EnginePackage>>(packages));
    }
    // A missing button fails the test with its key, but the assertion returns from this helper
    // only, so the caller goes on to its next line.
    void click(EngineSection* built, const QString& key) {
        auto* button = built->findChild<QPushButton*>(key);
        ASSERT_NE(button, nullptr) << key.toStdString();
        QTest::mouseClick(button, Qt::LeftButton);
    }

    test::EngineReleaseSite site;
};

// Follows a good package from offer to installed build and back to offer, with a package whose
// digest does not match in between.
TEST_F(EngineSectionReleases, AnInstallAddsItsBuildAndATamperedOneSaysWhy) {
    offer({serveBuild(EngineBackend::Cuda13, 13000, false), serveBuild(EngineBackend::Rocm, 13000, true)});
    EngineSection* built = section();
    ASSERT_NE(built->findChild<QWidget*>(QStringLiteral("engine-package-cuda13-b13000")), nullptr);
    click(built, QStringLiteral("engine-download-cuda13-b13000"));
    // The installed build's row is the sign of success; it comes only after the download, the
    // check and the unpacking.
    ASSERT_TRUE(test::spinUntil([&] {
        settleSection();
        return built->findChild<QWidget*>(QStringLiteral("engine-cuda13-b13000")) != nullptr;
    }));
    // A package that is installed is no longer offered, and as a download it can be removed.
    EXPECT_EQ(built->findChild<QWidget*>(QStringLiteral("engine-package-cuda13-b13000")), nullptr);
    EXPECT_NE(built->findChild<QToolButton*>(QStringLiteral("engine-remove-cuda13-b13000")), nullptr);

    click(built, QStringLiteral("engine-download-rocm-b13000"));
    ASSERT_TRUE(test::spinUntil([&] {
        settleSection();
        return built->findChild<QLabel*>(QStringLiteral("engine-problem-rocm-b13000")) != nullptr;
    }));
    EXPECT_EQ(built->findChild<QLabel*>(QStringLiteral("engine-problem-rocm-b13000"))->text(),
              QStringLiteral("The file failed verification and was deleted."));
    // The package stays on offer after the failure, so the user can try again.
    EXPECT_NE(built->findChild<QPushButton*>(QStringLiteral("engine-download-rocm-b13000")), nullptr);

    // A downloaded build not in use goes without a question.
    QTest::mouseClick(built->findChild<QToolButton*>(QStringLiteral("engine-remove-cuda13-b13000")), Qt::LeftButton);
    ASSERT_TRUE(test::spinUntil([&] {
        settleSection();
        return built->findChild<QWidget*>(QStringLiteral("engine-cuda13-b13000")) == nullptr;
    }));
    // With its build gone the package is offered again.
    EXPECT_NE(built->findChild<QWidget*>(QStringLiteral("engine-package-cuda13-b13000")), nullptr);
}

TEST_F(EngineSectionReleases, CancelEndsTheDownloadWithoutAProblem) {
    const std::string route = test::EngineReleaseSite::assetPath("b13000", "held.tar.gz");
    // The reply is cut into two parts of 1000 bytes, 2000 in all as the package states, so that
    // the download can be caught while under way. The release call further down lets the reply go
    // on.
    site.peer.route({{"path", route}, {"parts", {std::string(1000, 'x'), std::string(1000, 'y')}}});
    EnginePackage package{EngineBackend::Cuda13, 13000, QString(), {}};
    package.parts.append(EnginePart{QStringLiteral("held.tar.gz"), site.url(route), 2000, QString(64, u'0')});
    offer({package});
    EngineSection* built = section();
    click(built, QStringLiteral("engine-download-cuda13-b13000"));
    // Cancelling makes sense only once the download is known to the section, which the cancel
    // button shows.
    ASSERT_TRUE(test::spinUntil([&] {
        settleSection();
        return built->findChild<QPushButton*>(QStringLiteral("engine-cancel-cuda13-b13000")) != nullptr;
    }));
    // A second download of the package while it runs does nothing.
    EngineController& engines = harness.scope->read(engineControllerProvider);
    // A QCoro task starts running when it is called, so this second install meets the first one
    // still in progress. It is kept and awaited at the end of the test.
    auto again = engines.install(package);
    click(built, QStringLiteral("engine-cancel-cuda13-b13000"));
    // Released after the cancel, so that the site is not left holding the reply.
    site.peer.release(route);
    ASSERT_TRUE(test::spinUntil([&] {
        settleSection();
        return built->findChild<QPushButton*>(QStringLiteral("engine-download-cuda13-b13000")) != nullptr;
    }));
    runTask(std::move(again));
    // A cancel by the user is not a failure, so the controller records no problem and the row
    // shows none.
    EXPECT_FALSE(engines.state().problem);
    EXPECT_EQ(built->findChild<QLabel*>(QStringLiteral("engine-problem-cuda13-b13000")), nullptr);
    // A single request shows that the second install did not fetch the package again.
    EXPECT_EQ(site.peer.hits(route), 1);
}

TEST_F(EngineSectionReleases, CheckForUpdatesShowsTheResult) {
    // With an empty catalog, a package row seen at the end can come only from the release check.
    offer({});
    const EnginePackage vulkan = serveBuild(EngineBackend::Vulkan, 13100, false);
    // The release lists the archive under this asset name, which differs from the one serveBuild
    // gave the file, so the same file gets a second route.
    const std::string asset = "llama-b13100-bin-ubuntu-vulkan-x64.tar.gz";
    site.peer.route({{"path", test::EngineReleaseSite::assetPath("b13100", asset)},
                     {"file", QDir(harness.dir.path()).filePath(vulkan.parts.front().name).toStdString()}});
    // Size and digest are those of the real archive, so the release describes exactly what the
    // site would send.
    const auto release = test::EngineReleaseSite::release(
        "b13100", {site.asset("b13100", asset, vulkan.size(), vulkan.parts.front().sha256.toStdString())});
    // The same release answers both the request for the latest one and the request for its tag.
    site.serveLatest(release);
    site.serveTag(release);
    EngineSection* built = section();
    click(built, QStringLiteral("engine-check"));
    ASSERT_TRUE(test::spinUntil([&] {
        settleSection();
        return built->findChild<QLabel*>(QStringLiteral("engine-check-result")) != nullptr;
    }));
    // The release gives no version text here, so the message names the build by its number alone.
    EXPECT_EQ(built->findChild<QLabel*>(QStringLiteral("engine-check-result"))->text(),
              QStringLiteral("Version llama.cpp b13100 is available. Download it above."));
    // The button has taken the spinner's place again once the check is over.
    EXPECT_NE(built->findChild<QPushButton*>(QStringLiteral("engine-check")), nullptr);
    // The release's build is now offered.
    EXPECT_NE(built->findChild<QWidget*>(QStringLiteral("engine-package-vulkan-b13100")), nullptr);
}

}  // namespace
}  // namespace vorblen
