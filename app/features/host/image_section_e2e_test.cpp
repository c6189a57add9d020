// The image section and the image setup dialog on Xvfb, light and dark, against the committed
// references: the section without an engine and running with its timing line; the dialog for a
// full checkpoint and for a diffusion-only model that lacks its components.
#include <QApplication>
#include <QCursor>
#include <QScrollArea>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "app/core/async/detach.h"
#include "app/features/host/image_section.h"
#include "app/features/host/image_setup_dialog.h"
#include "app/host/host_store.h"
#include "tests/support/before_application.h"
#include "tests/support/host_screens.h"
#include "tests/support/qt_loop.h"
#include "tests/support/screens.h"

namespace vorblen {
namespace {

// Draws the image section and the image setup dialog from fixed data and compares a light and a
// dark picture of both with stored references, then checks their accessibility. This initialiser
// runs during static initialisation, ahead of the QApplication, and its result is kept for a test
// to check. The fixture's two helpers do the drawing. The section is handed its states directly,
// so no server has to run, while the dialog finds its model by id through the scope, so the models
// must be saved before the host controller is built.
const bool kImageSectionOnXvfb = test::runBeforeApplication(&test::useXvfb);

// Fills in the metadata by hand, so no model file is read and the path, such as
// /models/flux1-dev-Q4_0.gguf, need not exist. The setup is the default for the architecture and
// name.
LocalModel imageModel(const QString& id, const QString& name, qint64 size, const QString& architecture) {
    LocalModel model;
    model.id = id;
    model.name = name;
    model.path = QStringLiteral("/models/") + name + QStringLiteral(".gguf");
    model.size = size;
    model.architecture = architecture;
    model.meta = ModelMeta{};
    model.meta->kind = ModelKind::image;
    model.imageSetup = ImageSetup::defaultsFor(architecture, name);
    return model;
}

const LocalModel kJuggernaut =
    imageModel(QStringLiteral("juggernaut"), QStringLiteral("juggernautXL_v9_RunDiffusionPhoto"), 6'938'000'000LL,
               QStringLiteral("sdxl"));
// With no component files set, the flux defaults give the dialog its missing parts.
const LocalModel kFlux =
    imageModel(QStringLiteral("flux"), QStringLiteral("flux1-dev-Q4_0"), 6'790'000'000LL, QStringLiteral("flux"));

class ImageSectionScreens : public test::HostScreensTest {
protected:
    void sectionPictures(const QString& name, const HostState& host, const ImageState& image, const PerfState& perf,
                         const std::optional<QString>& engine) {
        // Called for its effect. The parameter named host hides the fixture's method, hence the
        // explicit this.
        this->host();
        for (const Brightness brightness : {Brightness::light, Brightness::dark}) {
            const QString full =
                name + (brightness == Brightness::dark ? QStringLiteral("-dark") : QStringLiteral("-light"));
            SCOPED_TRACE(full.toStdString());
            QWidget* parent = root({760, 440}, brightness);
            // A fixed size keeps the layout from growing the window, so the picture keeps the
            // reference's dimensions whatever the section holds.
            parent->setFixedSize(760, 440);
            auto* layout = new QVBoxLayout(parent);
            layout->setContentsMargins(24, 8, 24, 20);
            auto* section = new ImageSection(*harness.scope, parent);
            layout->addWidget(section);
            layout->addStretch(1);
            // The states come from the caller and not from the controllers, which is how a running
            // service can be drawn without one.
            section->render(host, image, perf, engine);
            parent->move(0, 0);
            parent->show();
            // The pointer goes well outside the window at the origin, so no control is drawn
            // hovered.
            QCursor::setPos(1990, 1390);
            // The condition is never true, so this is a plain wait of 200 ms with the event loop
            // running.
            test::spinUntil([] { return false; }, std::chrono::milliseconds(200));
            // processEvents leaves deferred deletions pending here, so they are sent explicitly.
            // Otherwise widgets already replaced could still be in the picture.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            QApplication::processEvents();
            test::expectLooksLike(parent, full);
            test::expectAccessible(section);
        }
    }

    void dialogPictures(const QString& name, const LocalModel& model) {
        // A controller that is already built would not be given this list. The first call in a
        // test therefore saves both models, and a second call for the other model skips the write.
        if (!harness.scope->isBuilt(hostControllerProvider))
            test::runTask(HostStore(harness.dir.path(), harness.cipher).saveModels({kJuggernaut, kFlux}));
        host();
        for (const Brightness brightness : {Brightness::light, Brightness::dark}) {
            const QString full =
                name + (brightness == Brightness::dark ? QStringLiteral("-dark") : QStringLiteral("-light"));
            SCOPED_TRACE(full.toStdString());
            QWidget* parent = root({800, 800}, brightness);
            parent->setFixedSize(800, 800);
            parent->move(0, 0);
            parent->show();
            QCursor::setPos(1990, 1390);
            QApplication::processEvents();
            // Detached and not awaited, because the picture has to be taken while the dialog is
            // open.
            detach(showImageSetup(parent, *harness.scope, model.id), QStringLiteral("test image setup"));
            // The search starts at this round's parent, so a dialog left from the light round
            // cannot be taken for the dark one.
            ASSERT_TRUE(test::spinUntil([&] {
                auto* dialog = parent->findChild<ImageSetupDialog*>();
                return dialog && dialog->isVisible();
            }));
            // The dialog's entrance and the device listing settle before the picture.
            test::spinUntil([] { return false; }, std::chrono::milliseconds(600));
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            QApplication::processEvents();
            test::expectLooksLike(parent, full);
            // In parts: the scrolled sections reach below the footer.
            auto* dialog = parent->findChild<ImageSetupDialog*>();
            test::expectAccessible(dialog->findChild<QWidget*>(QStringLiteral("image-setup-header")));
            test::expectAccessible(dialog->content()->widget());
        }
    }
};

// Needs no fixture: it fails when the initialiser above reported that the display could not be set
// up.
TEST(ImageSectionOnXvfb, RunsOnItsOwnServer) {
    ASSERT_TRUE(kImageSectionOnXvfb);
}

TEST_F(ImageSectionScreens, WithoutEngineAndRunning) {
    HostState empty;
    empty.loaded = true;
    empty.settings = HostSettings{};
    sectionPictures(QStringLiteral("image-section-no-engine"), empty, {}, {}, std::nullopt);

    HostState listed = empty;
    listed.models = {kJuggernaut, kFlux};
    listed.settings->selectedImageModelId = kJuggernaut.id;
    ImageState running;
    running.status = ImageServiceStatus::running;
    running.runningModelId = kJuggernaut.id;
    running.device = QStringLiteral("NVIDIA GeForce RTX 4070");
    PerfState perf;
    // 7345 ms is shown in seconds with one decimal, so the timing line reads 7.3.
    perf.lastImage = ImageTiming{1024, 1024, std::chrono::milliseconds(7345)};
    sectionPictures(QStringLiteral("image-section-running"), listed, running, perf,
                    QStringLiteral("/opt/stable-diffusion/sd-server"));
}

TEST_F(ImageSectionScreens, SetupDialogForACheckpointAndForMissingParts) {
    dialogPictures(QStringLiteral("image-setup-checkpoint"), kJuggernaut);
    dialogPictures(QStringLiteral("image-setup-missing"), kFlux);
}

}  // namespace
}  // namespace vorblen
