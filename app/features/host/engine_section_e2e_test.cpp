// The engine section on Xvfb, light and dark, against the committed references: idle with the
// built-in build and the offers, downloads under way and one installing, and a
// download that failed verification beside a failed release check.

#include <QApplication>
#include <QCursor>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "app/features/host/engine_section.h"
#include "app/host/engine_controller.h"
#include "app/host/host_controller.h"
#include "tests/support/before_application.h"
#include "tests/support/host_screens.h"
#include "tests/support/qt_loop.h"
#include "tests/support/screens.h"

namespace vorblen {
namespace {

// A namespace-scope constant is set with the file's other globals, normally before main, so the
// display is arranged before a QApplication picks its platform. The flag is kept for
// RunsOnItsOwnServer to assert.
const bool kEngineSectionOnXvfb = test::runBeforeApplication(&test::useXvfb);

// The single part carries the package's whole size, so the size passed in is the one the package
// stands for on screen.
EnginePackage screenPackage(EngineBackend backend, int number, qint64 size, QString version = {}) {
    EnginePackage package{backend, number, std::move(version), {}};
    package.parts.append(
        EnginePart{QStringLiteral("a.tar.gz"), QUrl(QStringLiteral("https://127.0.0.2/a")), size, QString(64, u'0')});
    return package;
}

// One shipped Vulkan build and three offers share the number 12977. The scenes below key downloads
// and problems by ids such as cuda13-b12977, which must match these offers to reach their rows.
EngineState screenEngines() {
    EngineState engines;
    engines.loaded = true;
    InstalledEngine shipped;
    shipped.backend = EngineBackend::Vulkan;
    shipped.build = 12977;
    shipped.version = QStringLiteral("1.1.1");
    shipped.shipped = true;
    engines.installed = {shipped};
    const qint64 mib = 1024 * 1024;
    engines.catalog = {screenPackage(EngineBackend::Cuda13, 12977, 208 * mib, QStringLiteral("1.1.1")),
                       screenPackage(EngineBackend::Rocm, 12977, 312 * mib, QStringLiteral("1.1.1")),
                       screenPackage(EngineBackend::Sycl, 12977, 96 * mib, QStringLiteral("1.1.1"))};
    return engines;
}

class EngineSectionScreens : public test::HostScreensTest {
protected:
    // Draws the same pair of states once per brightness, each in a fresh root and section, and
    // compares each with its own reference: engine-idle gives engine-idle-light and
    // engine-idle-dark.
    void expectPictures(const QString& name, const EngineState& engines, const HostState& state) {
        host();
        // The controllers' own first states come before the picture's, not over it.
        test::runTask(harness.scope->read(engineControllerProvider).loadedForTesting());
        test::runTask(host().refreshesDoneForTesting());
        QApplication::processEvents();
        for (const Brightness brightness : {Brightness::light, Brightness::dark}) {
            const QString full =
                name + (brightness == Brightness::dark ? QStringLiteral("-dark") : QStringLiteral("-light"));
            SCOPED_TRACE(full.toStdString());
            QWidget* parent = root({760, 860}, brightness);
            // The fixed size keeps the picture's dimensions the same however tall the section
            // gets; the stretch below it takes up the slack.
            parent->setFixedSize(760, 860);
            auto* layout = new QVBoxLayout(parent);
            layout->setContentsMargins(24, 20, 24, 20);
            auto* section = new EngineSection(*harness.scope, parent);
            layout->addWidget(section);
            layout->addStretch(1);
            parent->move(0, 0);
            parent->show();
            // This point lies outside the 760 by 860 window at the origin, so no control is drawn
            // in its hover state.
            QCursor::setPos(1990, 1390);
            // Drawn after show, in place of whatever the section took from the controllers.
            section->render(state, engines);
            QApplication::processEvents();
            // processEvents leaves DeferredDelete events alone, so widgets handed to deleteLater
            // are destroyed here. The passes around it deal with the pending layout and paint
            // events before and after they go.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            QApplication::processEvents();
            test::expectLooksLike(parent, full);
        }
    }
    // Both the loaded flag and the settings are set, since the section stays empty without them.
    // The status keeps its default, and a scene that needs a running engine sets it.
    static HostState screenHost() {
        HostState state;
        state.loaded = true;
        state.settings = HostSettings{};
        return state;
    }
};

TEST(EngineSectionOnXvfb, RunsOnItsOwnServer) {
    ASSERT_TRUE(kEngineSectionOnXvfb);
}

// Each scene starts from a new screenEngines(), so no download or problem leaks from one picture
// into the next.
TEST_F(EngineSectionScreens, IdleDownloadingAndFailed) {
    EngineState idle = screenEngines();
    idle.upToDate = true;
    idle.latest = EngineRelease{QStringLiteral("1.1.1"), 12977, {}};
    HostState running = screenHost();
    running.status = EngineStatus::running;
    // The serving engine is the installed shipped build itself, so the picture shows a build in
    // use.
    running.engine = idle.installed.front();
    expectPictures(QStringLiteral("engine-idle"), idle, running);

    EngineState downloading = screenEngines();
    const qint64 mib = 1024 * 1024;
    // 52 of 208 MiB is a quarter, and the ROCm download below, at 250 of 312 MiB, stands at about
    // 80 percent, so the two bars differ clearly.
    downloading.downloads[QStringLiteral("cuda13-b12977")] = EngineDownload{52 * mib, 208 * mib, false};
    // A bar of unknown size moves: not in a picture (the offscreen tests cover it).
    downloading.downloads[QStringLiteral("rocm-b12977")] = EngineDownload{250 * mib, 312 * mib, false};
    // All bytes are in and the last field is true: the package is being installed, no longer
    // downloaded.
    downloading.downloads[QStringLiteral("sycl-b12977")] = EngineDownload{96 * mib, 96 * mib, true};
    downloading.checking = true;
    expectPictures(QStringLiteral("engine-downloading"), downloading, screenHost());

    EngineState failed = screenEngines();
    failed.problem = EngineProblem::verify;
    // The id ties the problem to the CUDA offer's row.
    failed.problemId = QStringLiteral("cuda13-b12977");
    HostSettings custom;
    // Only the setting names the folder. The installed list still holds just the shipped build, so
    // no custom build appears with it.
    custom.customEngineDir = QStringLiteral("/opt/llama.cpp/build/bin");
    HostState withFolder = screenHost();
    withFolder.settings = custom;
    expectPictures(QStringLiteral("engine-problem"), failed, withFolder);
}

}  // namespace
}  // namespace vorblen
