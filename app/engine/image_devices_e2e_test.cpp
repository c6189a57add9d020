// The image server's device listing, run as a real child.
#include <gtest/gtest.h>

#include "app/engine/image_devices.h"
#include "tests/support/fake_llama_server.h"
#include "tests/support/fake_sd_server.h"
#include "tests/support/qt_loop.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::FakeSdServer;
using test::runTask;

// The fake is given its device lines in two lists, one of them for the error stream. The two from
// "devices" must come first in the result and the one from "devicesStderr" last. "ggml_vulkan: 2
// devices" has no tab, so it must not become a device.
TEST(ListSdDevices, ReadsBothStreamsInTheProgramsFolder) {
    FakeSdServer fake(json{{"devices", {"Vulkan0\tNVIDIA GeForce RTX 4070", "CPU\tAMD Ryzen 9 7950X"}},
                           {"devicesStderr", {"Vulkan1\tAMD Radeon 780M Graphics", "ggml_vulkan: 2 devices"}}});
    const QList<SdDevice> devices = runTask(listSdDevices(fake.executable()));
    const QList<SdDevice> expected{{QStringLiteral("Vulkan0"), QStringLiteral("NVIDIA GeForce RTX 4070")},
                                   {QStringLiteral("CPU"), QStringLiteral("AMD Ryzen 9 7950X")},
                                   {QStringLiteral("Vulkan1"), QStringLiteral("AMD Radeon 780M Graphics")}};
    EXPECT_EQ(devices, expected);
    // One start event shows that one listing costs one run, with that single argument.
    const auto starts = fake.events("start");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0]["argv"], json::array({"--list-devices"}));
    EXPECT_EQ(starts[0]["cwd"], fake.folder().toStdString());
}

// Both failures must look the same to the caller, an empty list, even though the fake has a device
// to report.
TEST(ListSdDevices, AListerThatCannotRunOrHangsGivesNothing) {
    FakeSdServer fake(json{{"devices", {"Vulkan0\tNVIDIA GeForce RTX 4070"}}, {"devicesHang", true}});
    EXPECT_TRUE(runTask(listSdDevices(fake.folder() + QStringLiteral("/absent"))).isEmpty());
    // The 3 s limit replaces the default of 30 s and keeps the test short.
    EXPECT_TRUE(runTask(listSdDevices(fake.executable(), 3s)).isEmpty());
    // On a busy machine the listing may be killed before it wrote its start.
    for (const auto& start : fake.events("start")) {
        const qint64 pid = start["pid"].get<qint64>();
        // The process may vanish shortly after the list is returned, so its end is polled for up
        // to 2 s.
        EXPECT_TRUE(test::spinUntil([&] { return test::processGone(pid); }, 2s));
    }
}

}  // namespace
}  // namespace vorblen
