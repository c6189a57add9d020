/*
 * Checks the parts of the device choice that need no child process: reading the listing, judging
 * an adapter by its description, writing the backend text and making the plan. Each test builds
 * its input by hand and compares whole values, so a field that changes unnoticed fails too. The
 * plan's rules sit in one table whose rows each make one call to planImageDevices. A last test
 * follows one model through two amounts of free memory down to the final text.
 */
#include "app/engine/image_devices.h"

#include <gtest/gtest.h>

namespace vorblen {
namespace {

// 1024 * 1024 * 1024 bytes, held in 64 bits because a row multiplies it by 64, which gives
// 68,719,476,736.
constexpr qint64 kImageGiB = 1'073'741'824;

// Makes an inference server device with equal total and free memory. Its id is "Vulkan0" whatever
// the name, so a row that expects "Vulkan1" passes only if the two lists are matched by name and
// not by id.
GpuDevice gpu(const char* name, qint64 freeBytes, std::optional<bool> integrated = false) {
    GpuDevice device;
    device.id = QStringLiteral("Vulkan0");
    device.name = QString::fromUtf8(name);
    device.memoryBytes = freeBytes;
    device.freeBytes = freeBytes;
    device.integrated = integrated;
    return device;
}

TEST(ParseSdDevices, TakesTabLinesInOrder) {
    // Two of these lines count. The others fail for one reason each: no tab (the log line and
    // "Vulkan2"), white space before the name, a digit as the first character, or nothing at all.
    // The carriage return and the spaces around a description must be gone from the result.
    const QString output = QStringLiteral(
        "ggml_vulkan: Found 1 Vulkan devices:\n"
        "Vulkan0\tNVIDIA GeForce RTX 4070   \r\n"
        "  Vulkan1\tindented, not a device line\n"
        "CPU\t  AMD Ryzen 7 7840HS w/ Radeon 780M Graphics  \n"
        "Vulkan2 NVIDIA without a tab\n"
        "0Vulkan\tstarts with a digit\n"
        "\n");
    const QList<SdDevice> expected{
        {QStringLiteral("Vulkan0"), QStringLiteral("NVIDIA GeForce RTX 4070")},
        {QStringLiteral("CPU"), QStringLiteral("AMD Ryzen 7 7840HS w/ Radeon 780M Graphics")}};
    EXPECT_EQ(parseSdDevices(output), expected);
}

TEST(LooksFastIntegrated, ArcAndRecentRadeons) {
    struct Case {
        const char* description;
        bool fast;
    };
    // The pairs mark the borders of the rule: 760M is fast while 680M, one series earlier, is not,
    // and "Archer" must not pass for the word "Arc". The "(TM)" between "Radeon" and "890M" must
    // not hide the model number.
    const Case cases[] = {
        {"Intel(R) Arc(TM) Graphics", true},  {"AMD Radeon 780M Graphics", true}, {"AMD Radeon(TM) 890M", true},
        {"AMD Radeon 8060S Graphics", true},  {"AMD Radeon 760M", true},          {"AMD Radeon 680M", false},
        {"Intel(R) UHD Graphics 770", false}, {"Archer Graphics", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        EXPECT_EQ(looksFastIntegrated(QString::fromUtf8(c.description)), c.fast);
    }
}

TEST(ImageDevicePlan, BackendText) {
    EXPECT_EQ(ImageDevicePlan::processor().backend(), QStringLiteral("cpu"));
    // Only the "te" part follows encodersOnDevice; the diffusion model and the VAE stay on the
    // device in both texts.
    ImageDevicePlan plan;
    plan.device = QStringLiteral("Vulkan1");
    plan.encodersOnDevice = true;
    EXPECT_EQ(plan.backend(), QStringLiteral("te=Vulkan1,diffusion=Vulkan1,vae=Vulkan1"));
    plan.encodersOnDevice = false;
    EXPECT_EQ(plan.backend(), QStringLiteral("te=cpu,diffusion=Vulkan1,vae=Vulkan1"));
}

TEST(PlanImageDevices, ChoosesTheDeviceAndWhereTheStagesGo) {
    const SdDevice nvidia{QStringLiteral("Vulkan0"), QStringLiteral("NVIDIA GeForce RTX 4070")};
    const SdDevice big{QStringLiteral("Vulkan1"), QStringLiteral("NVIDIA RTX A5000")};
    const SdDevice cpu{QStringLiteral("CPU"), QStringLiteral("AMD Ryzen 9 7950X")};
    const SdDevice arc{QStringLiteral("Vulkan0"), QStringLiteral("Intel(R) Arc(TM) Graphics")};
    const SdDevice secondArc{QStringLiteral("Vulkan1"), QStringLiteral("Intel(R) Arc(TM) Graphics")};
    const SdDevice radeon{QStringLiteral("Vulkan0"), QStringLiteral("AMD Radeon 780M Graphics")};
    const SdDevice uhd{QStringLiteral("Vulkan0"), QStringLiteral("Intel(R) UHD Graphics 770")};
    // No row gives this adapter an entry in its gpus list, so it stands for a device whose free
    // memory and kind cannot be looked up.
    const SdDevice unknownDiscrete{QStringLiteral("Vulkan3"), QStringLiteral("NVIDIA GeForce RTX 3060")};

    // One call and its expected plan. total and model are the file sizes in bytes, and an empty
    // offloadToCpu leaves the offload choice to the planner. When device is empty, encoders and
    // offload are not read, because the whole plan is compared instead.
    struct Case {
        const char* name;
        QList<SdDevice> devices;
        QList<GpuDevice> gpus;
        qint64 total;
        qint64 model;
        std::optional<bool> offloadToCpu;
        std::optional<QString> setupDevice;
        bool clipOnCpu;
        std::optional<QString> device;  // none: the processor plan
        bool encoders;
        bool offload;
    };
    const std::optional<QString> none;
    // Several rows are built so that a wrong rule gives another answer. In the tie at 8 GiB the
    // two lists have opposite orders, so "Vulkan1" wins only by the image server's order. In the
    // setup row both devices have 12 GiB free and the discrete one comes first, so only the
    // setup's text can pick the integrated Arc. With 2 GiB free, a 1 GiB model still goes to the
    // 780M, but with the encoders on the processor and offload on.
    const Case cases[] = {
        {"12 GiB free, 6 GiB model, 8 GiB in all: everything on the device",
         {nvidia, cpu},
         {gpu("NVIDIA GeForce RTX 4070", 12 * kImageGiB)},
         8 * kImageGiB,
         6 * kImageGiB,
         {},
         none,
         false,
         QStringLiteral("Vulkan0"),
         true,
         false},
        {"10 GiB free: encoders on the processor, offload on",
         {nvidia, cpu},
         {gpu("NVIDIA GeForce RTX 4070", 10 * kImageGiB)},
         8 * kImageGiB,
         6 * kImageGiB,
         {},
         none,
         false,
         QStringLiteral("Vulkan0"),
         false,
         true},
        {"the processor device is never chosen",
         {cpu},
         {gpu("AMD Ryzen 9 7950X", 64 * kImageGiB)},
         kImageGiB,
         kImageGiB,
         {},
         none,
         false,
         none,
         false,
         false},
        {"24 GiB beats 8 GiB",
         {nvidia, big, cpu},
         {gpu("NVIDIA GeForce RTX 4070", 8 * kImageGiB), gpu("NVIDIA RTX A5000", 24 * kImageGiB)},
         kImageGiB,
         kImageGiB,
         {},
         none,
         false,
         QStringLiteral("Vulkan1"),
         true,
         false},
        {"equal free memory: the server's first",
         {big, nvidia},
         {gpu("NVIDIA GeForce RTX 4070", 8 * kImageGiB), gpu("NVIDIA RTX A5000", 8 * kImageGiB)},
         kImageGiB,
         kImageGiB,
         {},
         none,
         false,
         QStringLiteral("Vulkan1"),
         true,
         false},
        {"unknown to the inference server: 0 free, encoders off, offload on",
         {unknownDiscrete},
         {},
         kImageGiB,
         kImageGiB,
         {},
         none,
         false,
         QStringLiteral("Vulkan3"),
         false,
         true},
        {"setup device with (TM) in capitals and other spacing",
         {nvidia, secondArc},
         {gpu("NVIDIA GeForce RTX 4070", 12 * kImageGiB), gpu("Intel(R) Arc(TM) Graphics", 12 * kImageGiB, true)},
         kImageGiB,
         kImageGiB,
         {},
         QStringLiteral("  intel(R)   ARC(TM) graphics "),
         false,
         QStringLiteral("Vulkan1"),
         true,
         false},
        {"setup device \"cpu\"",
         {nvidia},
         {gpu("NVIDIA GeForce RTX 4070", 12 * kImageGiB)},
         kImageGiB,
         kImageGiB,
         {},
         QStringLiteral("cpu"),
         false,
         none,
         false,
         false},
        {"setup device not listed: the usual choice",
         {nvidia},
         {gpu("NVIDIA GeForce RTX 4070", 12 * kImageGiB)},
         kImageGiB,
         kImageGiB,
         {},
         QStringLiteral("Some Other Card"),
         false,
         QStringLiteral("Vulkan0"),
         true,
         false},
        {"Arc without a discrete device",
         {arc, cpu},
         {gpu("Intel(R) Arc(TM) Graphics", 16 * kImageGiB, true)},
         kImageGiB,
         kImageGiB,
         {},
         none,
         false,
         QStringLiteral("Vulkan0"),
         true,
         false},
        {"Radeon 780M without a discrete device",
         {radeon},
         {gpu("AMD Radeon 780M Graphics", 2 * kImageGiB, true)},
         kImageGiB,
         kImageGiB,
         {},
         none,
         false,
         QStringLiteral("Vulkan0"),
         false,
         true},
        {"another integrated part: the processor",
         {uhd, cpu},
         {gpu("Intel(R) UHD Graphics 770", 16 * kImageGiB, true)},
         kImageGiB,
         kImageGiB,
         {},
         none,
         false,
         none,
         false,
         false},
        {"clip on the processor keeps the encoders off the device",
         {nvidia},
         {gpu("NVIDIA GeForce RTX 4070", 24 * kImageGiB)},
         kImageGiB,
         kImageGiB,
         {},
         none,
         true,
         QStringLiteral("Vulkan0"),
         false,
         false},
        {"the setup's offload wins",
         {nvidia},
         {gpu("NVIDIA GeForce RTX 4070", 24 * kImageGiB)},
         kImageGiB,
         kImageGiB,
         true,
         none,
         false,
         QStringLiteral("Vulkan0"),
         true,
         true},
    };
    for (const auto& c : cases) {
        // Names the row in a failure message, as the checks below are shared by the whole table.
        SCOPED_TRACE(c.name);
        const ImageDevicePlan plan =
            planImageDevices(c.total, c.devices, c.model, c.gpus, c.offloadToCpu, c.setupDevice, c.clipOnCpu);
        EXPECT_EQ(plan.device, c.device);
        if (!c.device) {
            // Equality with the default plan also proves that there is no label and that both
            // switches are off.
            EXPECT_EQ(plan, ImageDevicePlan::processor());
            continue;
        }
        // The label must be the image server's own description. In the row with odd spacing that
        // is "Intel(R) Arc(TM) Graphics", not the text from the setup.
        for (const SdDevice& device : c.devices) {
            if (device.name == *c.device) {
                EXPECT_EQ(plan.label, device.description);
            }
        }
        EXPECT_EQ(plan.encodersOnDevice, c.encoders);
        EXPECT_EQ(plan.offload, c.offload);
    }
}

TEST(PlanImageDevices, TheWorkedExampleGivesItsBackendTexts) {
    const QList<SdDevice> devices{{QStringLiteral("Vulkan0"), QStringLiteral("NVIDIA GeForce RTX 4070")}};
    // Only the free memory varies: the model file stays at 6 GiB and all files together at 8 GiB.
    // The step from 12 to 10 GiB moves the encoders to the processor, although 10 is still more
    // than 8, so fitting the files alone is not enough.
    const auto plan = [&](qint64 free) {
        return planImageDevices(8 * kImageGiB, devices, 6 * kImageGiB, {gpu("NVIDIA GeForce RTX 4070", free)}, {}, {},
                                false);
    };
    EXPECT_EQ(plan(12 * kImageGiB).backend(), QStringLiteral("te=Vulkan0,diffusion=Vulkan0,vae=Vulkan0"));
    EXPECT_EQ(plan(10 * kImageGiB).backend(), QStringLiteral("te=cpu,diffusion=Vulkan0,vae=Vulkan0"));
}

}  // namespace
}  // namespace vorblen
