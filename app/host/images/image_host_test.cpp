// The image controller over the real host controller (its default host): the fake image server and
// the fake text engine as real children, the host's settings, devices, gate and keep-awake guard.
#include <QDir>
#include <QFile>
#include <QImage>
#include <memory>

#include <gtest/gtest.h>

#include "app/core/async/detach.h"
#include "app/host/engine_controller.h"
#include "app/host/host_controller.h"
#include "app/host/host_store.h"
#include "app/host/images/image_controller.h"
#include "tests/support/fake_llama_server.h"
#include "tests/support/fake_sd_server.h"
#include "tests/support/host_harness.h"
#include "tests/support/placeholder_model.h"
#include "tests/support/qt_loop.h"
#include "tests/support/qt_print.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::FakeLlamaServer;
using test::FakeSdServer;
using test::HostHarness;
using test::runTask;
using test::spinFor;
using test::spinUntil;

const char* const kHostNvidia = "NVIDIA GeForce RTX 4070";

// A start counts once however often the flag occurs in its arguments, and starts without it add
// nothing, so the figure separates device listings from launches that serve.
int llamaListings(const FakeLlamaServer& fake) {
    int count = 0;
    for (const json& start : fake.events("start")) {
        const std::vector<std::string> argv = start.at("argv");
        if (std::find(argv.begin(), argv.end(), "--list-devices") != argv.end()) ++count;
    }
    return count;
}

TEST(ImageHostOverHostController, TheImageControllerRunsOnTheHostsSettingsDevicesGateAndGuard) {
    HostHarness harness;
    FakeLlamaServer text(
        json{{"listDevices", {std::string("  Vulkan0: ") + kHostNvidia + " (24576 MiB, 24000 MiB free)"}},
             {"uma", {{"0", 0}}}});
    // Both fakes report the same adapter name under Vulkan0. The later steps depend on that: the
    // image job has to wait only because text and images land on one device.
    FakeSdServer images(json{{"devices", {std::string("Vulkan0\t") + kHostNvidia, "CPU\tAMD Ryzen 9 7950X"}}});
    AppScope& scope = *harness.scope;
    scope.overrideWithValue(engineExecutableProvider, std::make_shared<std::optional<QString>>(text.executable()));
    // The real listing code runs against the fake executable, but with an empty adapter list in
    // place of the machine's own, so the result does not depend on the hardware the test runs on.
    scope.overrideWithValue(gpuListerProvider, std::make_shared<GpuLister>([](QString executable) {
                                return listLlamaDevices(std::move(executable), 20s,
                                                        [] { return QList<DxgiAdapter>(); });
                            }));
    scope.overrideWithValue(gpuVendorsProvider, std::make_shared<GpuVendors>());
    // No bundled image server: the host's "image_engine" setting names the fake.
    scope.overrideWithValue(bundledImageEngineProvider, std::make_shared<std::optional<QString>>());

    const LocalModel chat = test::placeholderModel(harness.dir.path(), QStringLiteral("chat"), ModelKind::text);
    const LocalModel first = test::placeholderModel(harness.dir.path(), QStringLiteral("first"), ModelKind::image);
    const LocalModel second = test::placeholderModel(harness.dir.path(), QStringLiteral("second"), ModelKind::image);
    HostSettings settings;
    settings.selectedModelId = chat.id;
    settings.selectedImageModelId = first.id;
    settings.imageEnginePath = images.executable();
    // Settings and models must be on disk before harness.loaded() below, because the host
    // controller takes its selected ids and its model list from there.
    harness.storeSettings(settings);
    HostStore store(harness.dir.path(), harness.cipher);
    runTask(store.saveModels({chat, first, second}));
    HostController& host = harness.loaded();

    ImageController& controller = scope.read(imageControllerProvider);
    EXPECT_EQ(controller.engine(), images.executable());
    runTask(controller.start());
    ASSERT_EQ(controller.state().status, ImageServiceStatus::running);
    EXPECT_EQ(controller.state().runningModelId, first.id);
    EXPECT_EQ(controller.state().device, QString::fromUtf8(kHostNvidia));
    EXPECT_EQ(llamaListings(text), 1);  // the host listed the devices afresh
    // The text engine has not been started yet, so it is the image server alone that holds the
    // guard here.
    EXPECT_EQ(host.state().sleep, SleepGuardState::preventing);

    // With the text engine on the same device, a job waits for the host's gate to go idle.
    runTask(host.startServing());
    ASSERT_EQ(host.state().deviceLabel, QString::fromUtf8(kHostNvidia));
    Completer<void> release;
    GenerationGate& gate = scope.read(generationGateProvider);
    // The body keeps its own copy of the completer, and the test relies on copies sharing one
    // state: release.complete() further down ends this wait and with it the held request.
    GenerationGate::Body<int> held = [release](std::shared_ptr<GenerationGate::Ticket>) -> QCoro::Task<int> {
        auto waiting = Completer<void>(release).future();
        co_await std::move(waiting);
        co_return 0;
    };
    detach(gate.run<int>(0, 10, held), QStringLiteral("held request"));
    // The image job may start only once the gate counts the held request. Without this wait the
    // job could find the gate idle and the checks below would prove nothing.
    ASSERT_TRUE(spinUntil([&] { return gate.activeCount() == 1; }));
    std::optional<ImageResult> result;
    // A coroutine lambda reads its captures through the closure object, so the closure has to be a
    // named local that outlives the job; a temporary would be gone after the first suspension.
    auto generating = [&]() -> QCoro::Task<> {
        ImageRequest request;
        request.prompt = QStringLiteral("a lighthouse");
        request.width = 256;
        request.height = 256;
        result = co_await controller.generate(request);
    };
    detach(generating(), QStringLiteral("image job"));
    // The loop turns for 300 ms so that a job that ignored the gate would have time to reach the
    // server. Checking at once would pass even then.
    spinFor(300ms);
    EXPECT_FALSE(result);
    EXPECT_TRUE(images.requests("/sdcpp/v1/img_gen").empty());
    release.complete();
    ASSERT_TRUE(spinUntil([&] { return result.has_value(); }));
    // Decoding the reply shows that it carries a real image of the requested size, not merely some
    // text.
    EXPECT_EQ(QImage::fromData(QByteArray::fromBase64(result->images.at(0).toLatin1())).size(), QSize(256, 256));

    // A switch goes through the host's setting.
    runTask(controller.switchTo(second.id));
    // The new id has to show in the live state and also in a fresh read of the stored settings, so
    // a switch that changed only memory would fail.
    EXPECT_EQ(host.state().settings->selectedImageModelId, second.id);
    EXPECT_EQ(runTask(store.loadSettings()).selectedImageModelId, second.id);
    // Both conditions are needed: the status alone could still be that of the first model's
    // server, and the id alone says nothing about whether the second one is up.
    ASSERT_TRUE(spinUntil([&] {
        return controller.state().status == ImageServiceStatus::running &&
               controller.state().runningModelId == second.id;
    }));

    // The host's own stop of images (the window's quit) reaches the image server.
    runTask(host.stopServing());
    EXPECT_EQ(host.state().sleep, SleepGuardState::preventing);  // images still serve
    runTask(host.stopImages());
    EXPECT_EQ(controller.state().status, ImageServiceStatus::stopped);
    // The guard lets go only now, after both the text engine and the image server have stopped.
    EXPECT_EQ(host.state().sleep, SleepGuardState::idle);
}

}  // namespace
}  // namespace vorblen
