// The device listing against the fake engine: what the real one (CPU only here) cannot print.
#include <QFileInfo>
#include <atomic>

#include <gtest/gtest.h>

#include "app/engine/gpu_device.h"
#include "tests/support/fake_llama_server.h"
#include "tests/support/qt_loop.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::FakeLlamaServer;
using test::processGone;
using test::runTask;

constexpr qint64 kMiB = 1'048'576;

// Passed explicitly because an empty reader would be replaced by the one for the real machine, and
// the results would then depend on its hardware.
QList<DxgiAdapter> noAdapters() {
    return {};
}

// Gives 0 when no start was recorded; the caller must rule that out before asking whether the
// process is gone.
qint64 startedPid(const FakeLlamaServer& fake) {
    const auto starts = fake.events("start");
    return starts.empty() ? 0 : starts.front()["pid"].get<qint64>();
}

// The same two cards as seen on each stream. The names differ between the streams (the flag lines
// add driver details), so only the index can join them.
const json kTwoDevices = {
    {"listDevices",
     {"  Vulkan0: AMD Radeon RX 7800 XT (16368 MiB, 15500 MiB free)",
      "  Vulkan1: AMD Radeon(TM) Graphics (4096 MiB, 4000 MiB free)"}},
    {"listDevicesStderr",
     {"ggml_vulkan: Found 2 Vulkan devices:",
      "ggml_vulkan: 0 = AMD Radeon RX 7800 XT (RADV NAVI32) (radv) | uma: 0 | fp16: 1 | warp size: 64",
      "ggml_vulkan: 1 = AMD Radeon(TM) Graphics (RADV RAPHAEL_MENDOCINO) (radv) | uma: 1 | fp16: 1"}},
};

TEST(ListLlamaDevices, DevicesFromStandardOutputWithFlagsFromStandardError) {
    FakeLlamaServer fake(kTwoDevices);
    // Atomic because the reader that counts runs on a worker thread, not on the test's own.
    std::atomic<int> reads = 0;
    GpuAdapterReader adapters = [&reads] {
        ++reads;
        // Matches the first card only: its listed name is contained in this longer one. The second
        // card is left without dedicated memory.
        return QList<DxgiAdapter>{{QStringLiteral("AMD Radeon RX 7800 XT (RADV NAVI32)"), 0x1002, 16ull << 30, {}, {}}};
    };
    const QList<GpuDevice> devices = runTask(listLlamaDevices(fake.executable(), 20s, adapters));
    // Must stop the test on failure, as the lines below index into the list.
    ASSERT_EQ(devices.size(), 2);
    EXPECT_EQ(devices[0].text(), QStringLiteral("Vulkan0: AMD Radeon RX 7800 XT"));
    EXPECT_EQ(devices[0].memoryBytes, 16368 * kMiB);
    EXPECT_EQ(devices[0].freeBytes, 15500 * kMiB);
    EXPECT_EQ(devices[0].integrated, false);
    EXPECT_EQ(devices[0].dedicatedBytes, 16LL << 30);
    EXPECT_EQ(devices[1].integrated, true);
    EXPECT_EQ(devices[1].dedicatedBytes, std::nullopt);
    EXPECT_EQ(reads, 1);  // once per listing

    // Checks how the engine was launched: the exact arguments, and its own folder as working
    // directory. Canonical paths are compared so that a symbolic link in the temporary path does
    // not matter.
    const auto start = fake.events("start").front();
    EXPECT_EQ(start["argv"], json({"-v", "--list-devices"}));
    EXPECT_EQ(QFileInfo(QString::fromStdString(start["cwd"].get<std::string>())).canonicalFilePath(),
              QFileInfo(fake.folder()).canonicalFilePath());
}

TEST(ListLlamaDevices, FailuresGiveAnEmptyList) {
    struct Case {
        const char* name;
        json faults;
    };
    // Two of the cases carry valid device lines, so their empty result can only come from the exit
    // code or from the undecodable standard error.
    const Case cases[] = {
        {"no devices", json::object()},
        {"non-zero exit with device lines", {{"listDevices", kTwoDevices["listDevices"]}, {"listDevicesExitCode", 1}}},
        // "  Vulkan0: caf\xe9 (1024 MiB, 1000 MiB free)": Latin-1, not UTF-8.
        {"invalid UTF-8", {{"listDevicesBase64", "ICBWdWxrYW4wOiBjYWbpICgxMDI0IE1pQiwgMTAwMCBNaUIgZnJlZSkK"}}},
        // "ggml_vulkan: \xff\n" beside valid device lines.
        {"invalid UTF-8 on standard error",
         {{"listDevices", kTwoDevices["listDevices"]}, {"listDevicesStderrBase64", "Z2dtbF92dWxrYW46IP8K"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLlamaServer fake(c.faults);
        EXPECT_TRUE(runTask(listLlamaDevices(fake.executable(), 20s, noAdapters)).isEmpty());
        // Proves that the process did start, so the empty list comes from judging its output and
        // not from a failed launch.
        EXPECT_EQ(fake.events("start").size(), 1u);
    }
    // Here the process cannot start at all, and the result is the same empty list instead of an
    // exception.
    EXPECT_TRUE(runTask(listLlamaDevices(QStringLiteral("/nonexistent/llama-server"), 20s, noAdapters)).isEmpty());
}

TEST(ListLlamaDevices, HangingListingIsKilledAfterTheLimit) {
    // Valid device lines are set together with the hang, so the empty result cannot be explained
    // by a listing that had nothing to show.
    FakeLlamaServer fake({{"listDevices", kTwoDevices["listDevices"]}, {"listDevicesHang", true}});
    // Long enough for the fake to start and record itself on a loaded machine, or there is no pid to check.
    EXPECT_TRUE(runTask(listLlamaDevices(fake.executable(), 6s, noAdapters)).isEmpty());
    const qint64 pid = startedPid(fake);
    // Without a recorded pid the check below would look at process 0 and say nothing about the
    // fake.
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(processGone(pid));
}

}  // namespace
}  // namespace vorblen
