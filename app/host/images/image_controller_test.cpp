// The image controller against the fake image server, run as a real child, and a stand-in host.
#include "app/host/images/image_controller.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <memory>

#include <gtest/gtest.h>

#include "tests/support/fake_image_host.h"
#include "tests/support/fake_llama_server.h"
#include "tests/support/fake_sd_server.h"
#include "tests/support/qt_loop.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::FakeImageHost;
using test::FakeSdServer;
using test::processGone;
using test::runTask;
using test::spinFor;
using test::spinUntil;

// Used both in the fake's device list and as the host's GPU name, and expected back in device and
// failedDevice.
const char* const kNvidia = "NVIDIA GeForce RTX 4070";
// The backend text for a plan that puts all three parts on Vulkan0. One test expects it on the
// command line, another tells the fake to fail on exactly this text.
const QString kDeviceBackend = QStringLiteral("te=Vulkan0,diffusion=Vulkan0,vae=Vulkan0");
constexpr qint64 kControllerGiB = 1'073'741'824;

class ImageControllerTest : public ::testing::Test {
protected:
    ImageControllerTest() {
        // Tests rely on this order: index 0 is the model that a plain start runs, index 1 is the
        // target of the switches.
        m_host->modelList = {imageModel("a"), imageModel("b")};
        m_host->selectedImage = m_host->modelList[0].id;
    }

    // Writes a real 4096-byte file, because startNow refuses a model whose path is not a file. The
    // metadata kind is needed as well, since without it the selection would be ignored.
    LocalModel imageModel(const QString& name, const std::optional<QString>& architecture = std::nullopt) {
        const QString path = QDir(m_models.path()).filePath(name + QStringLiteral(".gguf"));
        QFile file(path);
        if (file.open(QIODevice::WriteOnly)) file.write(QByteArray(4096, 'x'));
        LocalModel model;
        model.id = modelIdForPath(path);
        model.name = name;
        model.path = path;
        model.architecture = architecture;
        ModelMeta meta;
        meta.kind = ModelKind::image;
        model.meta = meta;
        return model;
    }

    // A graphics device the fake lists and the host reports with plenty of free memory.
    void withDevice() {
        // Each entry is an id, a tab and a name. The first entry's two halves are repeated in the
        // GpuDevice below, so that the listed device and the host's device agree.
        m_config["devices"] = {std::string("Vulkan0\t") + kNvidia, "CPU\tAMD Ryzen 9 7950X"};
        GpuDevice gpu;
        gpu.id = QStringLiteral("Vulkan0");
        gpu.name = QString::fromUtf8(kNvidia);
        // 24 GiB is 25,769,803,776 bytes against a model of 4096, so memory gives the plan no
        // reason to offload.
        gpu.memoryBytes = gpu.freeBytes = 24 * kControllerGiB;
        gpu.integrated = false;
        m_host->gpus = {gpu};
    }

    // The first call writes the configuration and sets the overrides, and only then reads the
    // provider, because the controller fetches its host and bundled engine while it is
    // constructed. Changes to m_config after that call have no effect here, whereas changes to
    // m_host are seen at once through the shared pointer.
    ImageController& controller() {
        if (!m_scope.isBuilt(imageControllerProvider)) {
            m_fake.setConfig(m_config);
            m_scope.overrideWithValue(imageHostProvider, std::static_pointer_cast<ImageHost>(m_host));
            m_scope.overrideWithValue(bundledImageEngineProvider, std::make_shared<std::optional<QString>>(
                                                                      m_bundled.value_or(m_fake.executable())));
            if (m_noBundled) {
                m_scope.overrideWithValue(bundledImageEngineProvider, std::make_shared<std::optional<QString>>());
            }
        }
        return m_scope.read(imageControllerProvider);
    }

    void TearDown() override {
        // Asked first because controller() would otherwise build a controller just to stop it.
        if (m_scope.isBuilt(imageControllerProvider)) runTask(controller().stop());
        QFile::remove(QDir(m_fake.folder()).filePath(QStringLiteral("hold")));
    }

    // The server starts (not the device listings), in order.
    std::vector<json> serverStarts() const {
        std::vector<json> starts;
        for (auto& start : m_fake.events("start")) {
            // A device listing is recorded as a start too, but with no more than one argv entry,
            // so the length tells the two apart.
            if (start["argv"].size() > 1) starts.push_back(start);
        }
        return starts;
    }

    // While the file "hold" exists in the fake's folder, image jobs do not finish; removing it
    // lets them go on. A failed ASSERT_TRUE leaves just this helper, and the calling test
    // continues.
    void hold(bool on) const {
        const QString path = QDir(m_fake.folder()).filePath(QStringLiteral("hold"));
        if (on) {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        } else {
            QFile::remove(path);
        }
    }

    static ImageRequest prompt(const char* text) {
        ImageRequest request;
        request.prompt = QString::fromUtf8(text);
        // The size is small to keep jobs quick to decode, and RunsOnTheDeviceThenStops expects an
        // image of exactly 256 by 256 back.
        request.width = 256;
        request.height = 256;
        return request;
    }

    QTemporaryDir m_models;
    FakeSdServer m_fake;
    json m_config = json::object();
    std::shared_ptr<FakeImageHost> m_host = std::make_shared<FakeImageHost>();
    std::optional<QString> m_bundled;
    bool m_noBundled = false;
    // Declared last and therefore destroyed first: the controller and its server go while the
    // fake's folder, the model files and the host still exist.
    AppScope m_scope;
};

// Gives a short text for failure messages: the kind for an image engine error, and "other: " with
// the error text for other standard exceptions.
std::string kindOf(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const ImageEngineException& image) {
        return image.kind().toStdString();
    } catch (const std::exception& other) {
        return "other: " + errorText(other).toStdString();
    }
}

// A generation run to its end on the loop, its outcome kept.
struct Outcome {
    std::optional<ImageResult> result;
    std::exception_ptr error;
    bool done = false;
};

// The frame owns the task, but the outcome is only pointed to, so it must stay in place until done
// is set. Failures are stored, so awaiting or running this task does not throw them again.
QCoro::Task<> keep(QCoro::Task<ImageResult> task, Outcome* outcome) {
    try {
        outcome->result = co_await std::move(task);
    } catch (...) {
        outcome->error = std::current_exception();
    }
    // Set last on both paths, so whoever waits for it finds the result or the error already
    // stored.
    outcome->done = true;
}

// Each case gets its own host and scope, so no error or selection carries over from the one
// before.
TEST_F(ImageControllerTest, StartProblemsStartNothing) {
    struct Case {
        const char* name;
        ImageError error;
    };
    const Case cases[] = {
        {"a chosen program that is gone and none bundled", ImageError::noEngine},
        {"the model file is gone", ImageError::modelMissing},
        {"flux in diffusion mode with only a VAE", ImageError::missingComponents},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto host = std::make_shared<FakeImageHost>();
        LocalModel model = imageModel(QStringLiteral("m"), QStringLiteral("flux"));
        AppScope scope;
        std::optional<QString> bundled = m_fake.executable();
        if (c.error == ImageError::noEngine) {
            // Both sources have to fail for noEngine: with a bundled program left in place,
            // engine() would fall back to it.
            host->chosenEngine = m_fake.folder() + QStringLiteral("/gone");
            bundled.reset();
        } else if (c.error == ImageError::modelMissing) {
            // Removed only after imageModel has created it and derived the id from its path, so
            // the model stays listed and selected while its file is gone.
            QFile::remove(model.path);
        } else {
            ImageSetup setup;
            setup.mode = ImageLoadMode::diffusion;
            setup.components = {{ImageComponent::vae, QStringLiteral("/m/ae.safetensors")}};
            // The model file exists here and an engine is available, so the start gets past the
            // two earlier checks and fails on the components alone.
            model = model.copyWith({.imageSetup = setup});
        }
        host->modelList = {model};
        host->selectedImage = model.id;
        scope.overrideWithValue(imageHostProvider, std::static_pointer_cast<ImageHost>(host));
        scope.overrideWithValue(bundledImageEngineProvider, std::make_shared<std::optional<QString>>(bundled));
        ImageController& images = scope.read(imageControllerProvider);
        runTask(images.start());
        EXPECT_EQ(images.state().error, c.error);
        EXPECT_EQ(images.state().status, ImageServiceStatus::stopped);
        EXPECT_EQ(images.state().runningModelId, std::nullopt);
        // An empty list shows that the checks came before stopNow, which would have reported
        // false.
        EXPECT_TRUE(host->servingCalls.empty());
        // Device listings count as starts in this raw list, so not even a listing was run.
        EXPECT_TRUE(m_fake.events("start").empty());
        images.dismissError();
        EXPECT_EQ(images.state().error, std::nullopt);
    }
}

TEST_F(ImageControllerTest, TheChosenProgramWinsWhileItExists) {
    FakeSdServer chosen;
    m_host->chosenEngine = chosen.executable();
    EXPECT_EQ(controller().engine(), chosen.executable());
    // The controller is the same as above: engine() checks the chosen file on each call, so the
    // change takes effect without a restart.
    m_host->chosenEngine = chosen.folder() + QStringLiteral("/gone");
    EXPECT_EQ(controller().engine(), m_fake.executable());
}

TEST_F(ImageControllerTest, RunsOnTheDeviceThenStops) {
    withDevice();
    ImageController& images = controller();
    runTask(images.start());
    EXPECT_EQ(images.state().status, ImageServiceStatus::running);
    EXPECT_EQ(images.state().runningModelId, m_host->modelList[0].id);
    EXPECT_EQ(images.state().device, QString::fromUtf8(kNvidia));
    EXPECT_EQ(images.state().failedDevice, std::nullopt);
    EXPECT_EQ(images.runningModel(), m_host->modelList[0]);
    // The false comes from the stopNow that each launch goes through first, the true from the
    // server that is now running.
    EXPECT_EQ(m_host->servingCalls, (std::vector<bool>{false, true}));
    const auto starts = serverStarts();
    ASSERT_EQ(starts.size(), 1u);
    const auto argv = starts[0]["argv"].get<std::vector<std::string>>();
    const auto backend = std::find(argv.begin(), argv.end(), "--backend");
    ASSERT_NE(backend, argv.end());
    // The value follows directly after its flag; the ASSERT_NE above makes it valid to look one
    // entry further.
    EXPECT_EQ(*(backend + 1), kDeviceBackend.toStdString());
    EXPECT_EQ(std::count(argv.begin(), argv.end(), "--offload-to-cpu"), 0);  // 24 GiB free

    const ImageResult result = runTask(images.generate(prompt("a boat")));
    EXPECT_EQ(QImage::fromData(QByteArray::fromBase64(result.images.at(0).toLatin1())).size(), QSize(256, 256));
    // The device has a label, so the 1200-second limit applies, not the 3600 seconds of the
    // processor.
    EXPECT_EQ(images.lastLimitForTesting(), std::chrono::milliseconds(kDeviceImageLimit));
    EXPECT_EQ(images.state().pending, 0);

    // Kept from the start event, as it is needed to check that the process itself is gone and not
    // merely the state changed.
    const qint64 pid = starts[0]["pid"].get<qint64>();
    runTask(images.stop());
    EXPECT_EQ(images.state().status, ImageServiceStatus::stopped);
    EXPECT_EQ(images.state().runningModelId, std::nullopt);
    EXPECT_EQ(m_host->servingCalls.back(), false);
    EXPECT_TRUE(processGone(pid));
    try {
        // The stop cleared the session and no switch is waiting, so the request is refused on
        // entry without being counted.
        runTask(images.generate(prompt("after the stop")));
        ADD_FAILURE() << "no error";
    } catch (const ImageEngineException& error) {
        EXPECT_EQ(error.kind(), QStringLiteral("unavailable"));
    }
}

TEST_F(ImageControllerTest, AFailingDeviceFallsBackToTheProcessor) {
    withDevice();
    // The fake fails for this backend text alone, so the first launch fails and the second, on the
    // processor, succeeds.
    m_config["failBackend"] = kDeviceBackend.toStdString();
    ImageController& images = controller();
    runTask(images.start());
    EXPECT_EQ(images.state().status, ImageServiceStatus::running);
    // Empty but present: a plan was made and it ended on the processor. The device that failed is
    // named separately below.
    EXPECT_EQ(images.state().device, QString());
    EXPECT_EQ(images.state().failedDevice, QString::fromUtf8(kNvidia));
    EXPECT_EQ(images.state().error, std::nullopt);
    const auto starts = serverStarts();
    // One start for the graphics device that failed and one for the processor; the second is the
    // one whose arguments are checked.
    ASSERT_EQ(starts.size(), 2u);
    const auto argv = starts[1]["argv"].get<std::vector<std::string>>();
    EXPECT_NE(std::find(argv.begin(), argv.end(), "cpu"), argv.end());
    EXPECT_EQ(std::count(argv.begin(), argv.end(), "--offload-to-cpu"), 0);  // the processor plan's
    EXPECT_TRUE(processGone(starts[0]["pid"].get<qint64>()));

    runTask(images.generate(prompt("slow but sure")));
    EXPECT_EQ(images.lastLimitForTesting(), std::chrono::milliseconds(kProcessorImageLimit));
}

// The configuration names no devices, so the listing comes back empty and planFor is skipped.
TEST_F(ImageControllerTest, WithoutADeviceListNoPlanIsMade) {
    ImageController& images = controller();
    runTask(images.start());
    EXPECT_EQ(images.state().status, ImageServiceStatus::running);
    EXPECT_EQ(images.state().device, std::nullopt);
    const auto argv = serverStarts().at(0)["argv"].get<std::vector<std::string>>();
    EXPECT_EQ(std::count(argv.begin(), argv.end(), "--backend"), 0);
    // Without a plan the offload choice comes from the model's default setup. In the tests with a
    // plan the same flag is absent, because the plan's choice replaces it.
    EXPECT_EQ(std::count(argv.begin(), argv.end(), "--offload-to-cpu"), 1);
}

TEST_F(ImageControllerTest, AServerThatNeverStartsLeavesStartFailed) {
    // The program exits at once on each launch. As there is no plan, no second try on the
    // processor follows, and the failure goes straight to startFailed.
    m_config["exitCode"] = 1;
    ImageController& images = controller();
    runTask(images.start());  // never throws
    EXPECT_EQ(images.state().status, ImageServiceStatus::stopped);
    EXPECT_EQ(images.state().runningModelId, std::nullopt);
    EXPECT_EQ(images.state().error, ImageError::startFailed);
    // Just the false from the stopNow before the launch; serving is not reported as true for a
    // server that did not come up.
    EXPECT_EQ(m_host->servingCalls, (std::vector<bool>{false}));
}

TEST_F(ImageControllerTest, AFifthGenerationIsBusy) {
    ImageController& images = controller();
    runTask(images.start());
    // Turned on after the start, so that it holds back image jobs and not the server's own launch.
    hold(true);
    // Sized in advance, because each task keeps a pointer to its element and growing the vector
    // would move them.
    std::vector<Outcome> outcomes(4);
    std::vector<QCoro::Task<>> running;
    for (auto& outcome : outcomes) running.push_back(keep(images.generate(prompt("one of four")), &outcome));
    // A QCoro task runs up to its first real wait as soon as it is called, so all four are counted
    // before the loop turns.
    EXPECT_EQ(images.state().pending, 4);
    try {
        runTask(images.generate(prompt("the fifth")));
        ADD_FAILURE() << "no error";
    } catch (const ImageEngineException& error) {
        EXPECT_EQ(error.kind(), QStringLiteral("busy"));
    }
    // The refusal comes before the count is raised, so it must not have changed it.
    EXPECT_EQ(images.state().pending, 4);
    EXPECT_TRUE(spinUntil([&] { return !m_fake.requests("/sdcpp/v1/img_gen").empty(); }));
    // The first job is held in the server while the other three wait for their turn in the
    // controller.
    EXPECT_EQ(m_fake.requests("/sdcpp/v1/img_gen").size(), 1u);  // one at a time
    hold(false);
    EXPECT_TRUE(
        spinUntil([&] { return std::all_of(outcomes.begin(), outcomes.end(), [](auto& o) { return o.done; }); }));
    for (const auto& outcome : outcomes) EXPECT_TRUE(outcome.result.has_value());
    EXPECT_EQ(images.state().pending, 0);
    // Four and not five: the refused request did not reach the server.
    EXPECT_EQ(m_fake.requests("/sdcpp/v1/img_gen").size(), 4u);
}

TEST_F(ImageControllerTest, PendingReturnsAfterAFailedGeneration) {
    // The server accepts the job and then reports it as failed, so the error arises after the
    // request was counted. The count has to go from 1 back to 0 before the error reaches the
    // caller.
    m_config["jobOutcome"] = "failed";
    m_config["errorCode"] = "oom";
    ImageController& images = controller();
    runTask(images.start());
    try {
        runTask(images.generate(prompt("too big")));
        ADD_FAILURE() << "no error";
    } catch (const ImageEngineException& error) {
        EXPECT_EQ(errorText(error), QStringLiteral("ImageEngineException(failed: oom)"));
    }
    EXPECT_EQ(images.state().pending, 0);
}

TEST_F(ImageControllerTest, AGenerationDuringAQueuedSwitchRunsAfterIt) {
    ImageController& images = controller();
    const QString target = m_host->modelList[1].id;
    Outcome generated;
    bool switched = false;
    // The lambda captures nothing and takes what it needs as parameters. These are kept in the
    // coroutine's frame, while captures would live in the lambda object.
    auto switching = [](ImageController& c, QString id, bool* done) -> QCoro::Task<> {
        co_await c.switchTo(std::move(id));
        *done = true;
    };
    auto switchTask = switching(images, target, &switched);
    // Nothing runs at this point, so the request is accepted only because the switch called just
    // before is already counted. It then waits behind the switch in the same queue.
    auto generateTask = keep(images.generate(prompt("after the switch")), &generated);
    EXPECT_TRUE(spinUntil([&] { return switched && generated.done; }));
    EXPECT_TRUE(generated.result.has_value()) << (generated.error ? kindOf(generated.error) : "");
    EXPECT_EQ(m_host->selections, (std::vector<std::optional<QString>>{target}));
    EXPECT_EQ(images.state().runningModelId, target);
    // A single start shows that the model selected at first was not launched on the way.
    ASSERT_EQ(serverStarts().size(), 1u);
    EXPECT_EQ(serverStarts()[0]["argv"][5], m_host->modelList[1].path.toStdString());
}

TEST_F(ImageControllerTest, NothingRunningAndNoSwitchIsUnavailable) {
    try {
        runTask(controller().generate(prompt("nobody there")));
        ADD_FAILURE() << "no error";
    } catch (const ImageEngineException& error) {
        EXPECT_EQ(error.kind(), QStringLiteral("unavailable"));
    }
    // A request refused as unavailable is not counted either.
    EXPECT_EQ(controller().state().pending, 0);
}

TEST_F(ImageControllerTest, ASwitchFailsOnlyWhenSelectingFails) {
    // The failure happens before start is called, so it reaches the caller and no server is
    // launched.
    m_host->selectFailure = QStringLiteral("Settings not loaded");
    try {
        runTask(controller().switchTo(m_host->modelList[1].id));
        ADD_FAILURE() << "no error";
    } catch (const StateError& error) {
        EXPECT_EQ(error.message(), QStringLiteral("Settings not loaded"));
    }
    EXPECT_TRUE(serverStarts().empty());

    m_host->selectFailure.reset();
    // The id stays the same and just the path changes, so selecting works and the start then fails
    // on the missing file. switchTo returns normally in that case.
    m_host->modelList[1].path = m_models.path() + QStringLiteral("/gone.gguf");
    runTask(controller().switchTo(m_host->modelList[1].id));  // the failed start shows in the state
    EXPECT_EQ(controller().state().error, ImageError::modelMissing);
}

TEST_F(ImageControllerTest, OnTwoGraphicsDevicesAJobWaitsForTheGate) {
    withDevice();
    // Gives the text engine a graphics device, one half of the condition for waiting; the image
    // server's own device, checked below, is the other.
    m_host->textDevice = QString::fromUtf8(kNvidia);
    ImageController& images = controller();
    runTask(images.start());
    ASSERT_EQ(images.state().device, QString::fromUtf8(kNvidia));

    Completer<void> textAnswer;
    // Plays a text answer that is still being written: it occupies the gate until textAnswer is
    // completed.
    GenerationGate::Body<int> body = [textAnswer](std::shared_ptr<GenerationGate::Ticket>) -> QCoro::Task<int> {
        auto finished = textAnswer.future();
        co_await std::move(finished);
        co_return 0;
    };
    auto answering = m_host->generationGate.run<int>(0, 100, body);
    Outcome generated;
    auto generating = keep(images.generate(prompt("waits its turn")), &generated);
    // That nothing is sent can only be seen by letting the loop run for a while; a job that
    // ignored the gate would reach the server in this time.
    spinFor(500ms);
    EXPECT_TRUE(m_fake.requests("/sdcpp/v1/img_gen").empty());
    textAnswer.complete();
    EXPECT_TRUE(spinUntil([&] { return generated.done; }));
    EXPECT_TRUE(generated.result.has_value());
    // Run to its end so that the gate's task does not outlive the locals it works with.
    runTask(std::move(answering));
}

TEST_F(ImageControllerTest, TwoStartsAtOnceEndWithOneServerRunning) {
    ImageController& images = controller();
    auto first = images.start();
    // Called before the loop runs again. It raises the epoch to 2, so the first start, holding 1,
    // gives up at its next check and ends a server it may have launched.
    auto second = images.start();
    runTask(std::move(first));
    runTask(std::move(second));
    EXPECT_EQ(images.state().status, ImageServiceStatus::running);
    EXPECT_EQ(images.state().error, std::nullopt);
    int alive = 0;
    // Counts living processes and not start events, as the overtaken start may have launched a
    // server that was ended again.
    for (const auto& start : serverStarts()) alive += processGone(start["pid"].get<qint64>()) ? 0 : 1;
    EXPECT_EQ(alive, 1);
    runTask(images.generate(prompt("still served")));
}

TEST_F(ImageControllerTest, AStopAskedDuringAStartWins) {
    ImageController& images = controller();
    auto starting = images.start();
    // The stop holds the newer epoch, so the start leaves at its next check and the stop settles
    // the state.
    auto stopping = images.stop();
    runTask(std::move(starting));
    runTask(std::move(stopping));
    EXPECT_EQ(images.state().status, ImageServiceStatus::stopped);
    // Passes as well when no server was launched at all; what matters is that none is left alive.
    for (const auto& start : serverStarts()) EXPECT_TRUE(processGone(start["pid"].get<qint64>()));
}

TEST_F(ImageControllerTest, DisposingTheProviderEndsTheServer) {
    ImageController& images = controller();
    runTask(images.start());
    const qint64 pid = serverStarts().at(0)["pid"].get<qint64>();
    // No stop is called: the server has to end because the scope lets go of its owner.
    m_scope.dispose();
    // The process ends outside this thread, so its end is waited for, up to five seconds, instead
    // of being checked once.
    EXPECT_TRUE(spinUntil([&] { return processGone(pid); }, 5s));
}

}  // namespace
}  // namespace vorblen
