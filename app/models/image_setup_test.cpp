/*
 * Checks how an ImageSetup is chosen, read, judged, copied and turned into image server arguments.
 * Most tests walk a table of rows, with SCOPED_TRACE naming the row in a failure message. Two
 * kinds of input matter: JSON goes through fromJson, which repairs or drops bad fields, while
 * copyWith and direct assignment can hold values that valid() must then refuse. Expected values
 * are written out in full, so a changed default, key order or flag order in the model shows up
 * here and has to be changed in both places.
 */
#include "app/models/image_setup.h"

#include <gtest/gtest.h>

namespace vorblen {
namespace {

using C = ImageComponent;

// Turns a null pointer into std::nullopt, so a table row can say "no architecture" or "no name",
// which is different from an empty string.
std::optional<QString> text(const char* value) {
    return value ? std::optional<QString>(QString::fromUtf8(value)) : std::nullopt;
}

// Rows come in pairs where the name decides: "Klein BASE 4B" gets 20 steps and cfg 4.0, "klein 4b"
// gets 4 steps and cfg 1.0, so "base" is found whatever its case. The architecture ignores case
// too, as "FLUX" and "SDXL" show.
TEST(ImageSetup, DefaultsByArchitectureAndName) {
    struct Case {
        const char* architecture;
        const char* name;
        ImageLoadMode mode;
        int side, steps;
        double cfg;
        const char* sampler;
        std::optional<double> flowShift;
        bool clipOnCpu, stepCache;
    };
    const auto D = ImageLoadMode::diffusion;
    const auto F = ImageLoadMode::full;
    // The step cache is on in the diffusion rows with 20 steps or more and off elsewhere: flux3
    // with 16 steps has none, and neither has SDXL, which runs 30 steps but loads in full mode.
    // "wan" gets diffusion mode and the step cache but otherwise the struct's own defaults. A name
    // without an architecture changes nothing, even when it is "base".
    const Case cases[] = {
        {"flux2_klein", "Klein BASE 4B", D, 1024, 20, 4.0, "euler", {}, true, true},
        {"flux2_klein", "klein 4b", D, 1024, 4, 1.0, "euler", {}, true, false},
        {"flux3", "flux3-base", D, 1024, 20, 3.5, "euler", {}, true, true},
        {"flux3", "flux3", D, 1024, 16, 1.0, "euler", {}, true, false},
        {"flux2", nullptr, D, 1024, 28, 4.0, "euler", {}, true, true},
        {"FLUX", "base", D, 1024, 20, 1.0, "euler", {}, true, true},
        {"chroma", nullptr, D, 1024, 20, 1.0, "euler", {}, true, true},
        {"sd3", nullptr, D, 1024, 28, 4.5, "euler", {}, true, true},
        {"qwen_image", nullptr, D, 1024, 20, 2.5, "euler", 3.0, true, true},
        {"qwen_image21", nullptr, D, 1024, 40, 6.0, "euler", {}, true, true},
        {"SDXL", nullptr, F, 1024, 30, 7.0, "euler_a", {}, false, false},
        {"sd1", nullptr, F, 512, 20, 7.0, "euler_a", {}, false, false},
        {"sd2", nullptr, F, 512, 20, 7.0, "euler_a", {}, false, false},
        {"wan", nullptr, D, 512, 20, 7.0, "", {}, false, true},
        {nullptr, "base", F, 512, 20, 7.0, "", {}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.architecture ? c.architecture : "none") + " / " + (c.name ? c.name : "none"));
        const ImageSetup s = ImageSetup::defaultsFor(text(c.architecture), text(c.name));
        EXPECT_EQ(s.mode, c.mode);
        EXPECT_EQ(s.width, c.side);
        EXPECT_EQ(s.height, c.side);
        EXPECT_EQ(s.steps, c.steps);
        EXPECT_EQ(s.cfgScale, c.cfg);
        EXPECT_EQ(s.sampler, QLatin1String(c.sampler));
        EXPECT_EQ(s.flowShift, c.flowShift);
        EXPECT_EQ(s.clipOnCpu, c.clipOnCpu);
        EXPECT_EQ(s.stepCache, c.stepCache);
        EXPECT_TRUE(s.components.empty());
        EXPECT_FALSE(s.vaeTiling);
        // Tests that the optional holds no value. A stored false would fail here, because "unset"
        // and "do not offload" are different choices.
        EXPECT_FALSE(s.offloadToCpu);
        EXPECT_FALSE(s.device);
        // Each default must pass valid() as it stands, including the rows whose sampler is empty.
        EXPECT_TRUE(s.valid());
    }
}

// Reading has two stages of repair. A field outside its own range falls back alone: width 4096
// becomes 512, the setup is then valid and "euler" stays. Width 1000 is within range and is kept,
// but it is no multiple of 64 (15 * 64 = 960), so the setup stays invalid and loses its sampler.
TEST(ImageSetup, ReadsStoredFieldsLeniently) {
    struct Case {
        const char* name;
        const char* stored;
        const char* read;
    };
    // These strings must outlive the table, since its rows keep only the c_str() pointers.
    const std::string longDevice = R"({"device":")" + std::string(300, 'd') + R"("})";
    // The overlong vae path must be dropped alone; the llm path beside it is still read.
    const std::string longPath = R"({"components":{"vae":")" + std::string(4096, 'p') + R"(","llm":"/m/llm.gguf"}})";
    // A missing or mistyped step_cache follows the load mode: true for diffusion, false for full,
    // so the "no" in the mixed row reads as false. In that row clip_cpu is the number 1, not a
    // boolean, and is ignored; the unknown clipX and the empty t5xxl path are dropped; and llm
    // before vae comes out as vae before llm.
    const Case cases[] = {
        {"empty", "{}",
         R"({"mode":"full","components":{},"width":512,"height":512,"steps":20,"cfg":7.0,"step_cache":false})"},
        {"width in range but no multiple of 64", R"({"width":1000,"sampler":"euler"})",
         R"({"mode":"full","components":{},"width":1000,"height":512,"steps":20,"cfg":7.0,"step_cache":false})"},
        {"width out of range", R"({"width":4096,"sampler":"euler"})",
         R"({"mode":"full","components":{},"width":512,"height":512,"steps":20,"cfg":7.0,"sampler":"euler","step_cache":false})"},
        {"cfg 0", R"({"cfg":0})",
         R"({"mode":"full","components":{},"width":512,"height":512,"steps":20,"cfg":7.0,"step_cache":false})"},
        {"cfg 31", R"({"cfg":31})",
         R"({"mode":"full","components":{},"width":512,"height":512,"steps":20,"cfg":7.0,"step_cache":false})"},
        {"cfg 30", R"({"cfg":30})",
         R"({"mode":"full","components":{},"width":512,"height":512,"steps":20,"cfg":30.0,"step_cache":false})"},
        {"flow shift 25", R"({"flow_shift":25})",
         R"({"mode":"full","components":{},"width":512,"height":512,"steps":20,"cfg":7.0,"step_cache":false})"},
        {"flow shift 3", R"({"flow_shift":3})",
         R"({"mode":"full","components":{},"width":512,"height":512,"steps":20,"cfg":7.0,"flow_shift":3.0,"step_cache":false})"},
        {"device of 300", longDevice.c_str(),
         R"({"mode":"full","components":{},"width":512,"height":512,"steps":20,"cfg":7.0,"step_cache":false})"},
        {"diffusion without step_cache", R"({"mode":"diffusion"})",
         R"({"mode":"diffusion","components":{},"width":512,"height":512,"steps":20,"cfg":7.0,"step_cache":true})"},
        {"unknown mode", R"({"mode":"Diffusion"})",
         R"({"mode":"full","components":{},"width":512,"height":512,"steps":20,"cfg":7.0,"step_cache":false})"},
        {"component path of 4096", longPath.c_str(),
         R"({"mode":"full","components":{"llm":"/m/llm.gguf"},"width":512,"height":512,"steps":20,"cfg":7.0,"step_cache":false})"},
        {"components in their order",
         R"({"components":{"llm":"/l","vae":"/v","clipX":"/x","t5xxl":""},"steps":150,"offload":false,"clip_cpu":1,"vae_tiling":true,"device":"cpu","step_cache":"no"})",
         R"({"mode":"full","components":{"vae":"/v","llm":"/l"},"width":512,"height":512,"steps":150,"cfg":7.0,"offload":false,"vae_tiling":true,"step_cache":false,"device":"cpu"})"},
        {"steps 151", R"({"steps":151,"height":2048})",
         R"({"mode":"full","components":{},"width":512,"height":2048,"steps":20,"cfg":7.0,"step_cache":false})"},
        {"bad sampler", R"({"sampler":"Euler A"})",
         R"({"mode":"full","components":{},"width":512,"height":512,"steps":20,"cfg":7.0,"step_cache":false})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto setup = ImageSetup::fromJson(Json::parse(c.stored));
        // Stops the test before the next line would dereference an empty optional.
        ASSERT_TRUE(setup);
        // Compares the dumped text, not the parsed values, so key order and the spelling of
        // numbers (7.0, not 7) are checked as well.
        EXPECT_EQ(setup->toJson().dump(), c.read);
    }
    // Only something that is not an object gives no setup at all; the "{}" row above still gives
    // the defaults.
    EXPECT_FALSE(ImageSetup::fromJson(Json::parse("[]")));
    EXPECT_FALSE(ImageSetup::fromJson(Json()));
}

// These setups are built without fromJson, so nothing has repaired them before valid() sees them.
TEST(ImageSetup, Validity) {
    const ImageSetup base;
    struct Case {
        const char* name;
        ImageSetup setup;
        bool valid;
    };
    ImageSetup nanCfg;
    // NaN compares false with everything, so a check that only asks "below the minimum or above
    // the maximum" would let it pass.
    nanCfg.cfgScale = std::nan("");
    ImageSetup flow;
    // Assigned directly because Changes has no flow shift member.
    flow.flowShift = 20.5;
    ImageSetup emptyDevice;
    // A device that is present but empty, which is not the same as no device.
    emptyDevice.device = QString();
    // 192 is a multiple of 64, so that row can fail only for being too small, while 1000 fails
    // only for its multiple. The sampler ending in a line feed guards the pattern's end: a plain $
    // would also match just before a final line feed.
    const Case cases[] = {
        {"default", base, true},
        {"width 960", base.copyWith({.width = 960}), true},
        {"width 1000", base.copyWith({.width = 1000}), false},
        {"height 192", base.copyWith({.height = 192}), false},
        {"steps 0", base.copyWith({.steps = 0}), false},
        {"cfg NaN", nanCfg, false},
        {"sampler dpm++2m", base.copyWith({.sampler = QStringLiteral("dpm++2m")}), true},
        {"sampler with a line feed", base.copyWith({.sampler = QStringLiteral("euler\n")}), false},
        {"sampler of 33", base.copyWith({.sampler = QString(33, u'a')}), false},
        {"flow shift 20.5", flow, false},
        {"empty device", emptyDevice, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.setup.valid(), c.valid);
    }
}

// Used and required slots can differ: SD3 can use a vae but does not require one. An unknown or
// absent architecture offers all the slots and requires none, so it never blocks a start.
TEST(ImageSetup, ComponentsUsedRequiredAndMissing) {
    struct Case {
        const char* architecture;
        std::vector<C> used, required;
    };
    const std::vector<C> all = {C::vae, C::clipL, C::clipG, C::t5xxl, C::llm};
    const Case cases[] = {
        {"flux", {C::vae, C::clipL, C::t5xxl}, {C::vae, C::clipL, C::t5xxl}},
        {"chroma", {C::vae, C::t5xxl}, {C::vae, C::t5xxl}},
        {"SD3", {C::vae, C::clipL, C::clipG, C::t5xxl}, {C::clipL, C::clipG, C::t5xxl}},
        {"qwen_image", {C::vae, C::llm}, {C::vae, C::llm}},
        {"flux3", {C::vae, C::llm}, {C::vae, C::llm}},
        {"sdxl", {C::vae, C::clipL, C::clipG}, {C::vae, C::clipL, C::clipG}},
        {"sd2", {C::vae, C::clipL}, {C::vae, C::clipL}},
        {"wan", all, {}},
        {nullptr, all, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.architecture ? c.architecture : "none");
        EXPECT_EQ(ImageSetup::usedBy(text(c.architecture)), c.used);
        EXPECT_EQ(ImageSetup::requiredFor(text(c.architecture)), c.required);
    }
    // Only the vae is set, which sd3 does not require, so the three text encoders are still
    // missing.
    const ImageSetup sd3 =
        ImageSetup().copyWith({.mode = ImageLoadMode::diffusion,
                               .components = std::vector<std::pair<C, QString>>{{C::vae, QStringLiteral("/v")}}});
    EXPECT_EQ(sd3.missing(text("sd3")), (std::vector<C>{C::clipL, C::clipG, C::t5xxl}));
    // The same components in full mode lack nothing, since missing() asks for separate files only
    // in diffusion mode.
    EXPECT_TRUE(sd3.copyWith({.mode = ImageLoadMode::full}).missing(text("sd3")).empty());
}

// Component flags follow insertion order (t5xxl, vae, clip_l here), unlike the fixed order in the
// JSON. The flux defaults also set a sampler, a size and the step cache, yet none of these appears
// among the arguments.
TEST(ImageSetup, ServerArguments) {
    ImageSetup s =
        ImageSetup::defaultsFor(text("flux"), std::nullopt)
            .copyWith({.components = std::vector<std::pair<C, QString>>{{C::t5xxl, QStringLiteral("/t5.gguf")},
                                                                        {C::vae, QStringLiteral("/ae.sft")},
                                                                        {C::clipL, QStringLiteral("/clip_l.sft")}},
                       .vaeTiling = true});
    // offloadToCpu is unset here and --offload-to-cpu is still expected; the explicit false in the
    // next check removes it. --clip-on-cpu comes from the flux defaults.
    EXPECT_EQ(s.serverArguments(QStringLiteral("/flux.gguf"), std::nullopt),
              (QStringList{"--diffusion-model", "/flux.gguf", "--t5xxl", "/t5.gguf", "--vae", "/ae.sft", "--clip_l",
                           "/clip_l.sft", "--offload-to-cpu", "--clip-on-cpu", "--vae-tiling"}));
    // A backend assignment places the text encoders itself.
    EXPECT_EQ(
        s.copyWith({.offloadToCpu = false}).serverArguments(QStringLiteral("/flux.gguf"), QStringLiteral("clip=cpu")),
        (QStringList{"--diffusion-model", "/flux.gguf", "--t5xxl", "/t5.gguf", "--vae", "/ae.sft", "--clip_l",
                     "/clip_l.sft", "--backend", "clip=cpu", "--vae-tiling"}));
    // Full mode passes the model with -m instead of --diffusion-model.
    const ImageSetup full = ImageSetup::defaultsFor(text("sdxl"), std::nullopt).copyWith({.offloadToCpu = true});
    EXPECT_EQ(full.serverArguments(QStringLiteral("/x.safetensors"), std::nullopt),
              (QStringList{"-m", "/x.safetensors", "--offload-to-cpu"}));
}

TEST(ImageSetup, CopyKeepsFlowShiftAndClearsOptionalFields) {
    const ImageSetup qwen = ImageSetup::defaultsFor(text("qwen_image"), std::nullopt)
                                .copyWith({.offloadToCpu = true, .device = QStringLiteral("Vulkan0")});
    EXPECT_EQ(qwen.offloadToCpu, true);
    EXPECT_EQ(qwen.device, QStringLiteral("Vulkan0"));
    // Giving std::nullopt clears a field, while leaving it out, as with sampler here, keeps it.
    // The initializers must follow the order in which Changes declares its members.
    const ImageSetup cleared = qwen.copyWith({.steps = 8, .offloadToCpu = std::nullopt, .device = std::nullopt});
    EXPECT_FALSE(cleared.offloadToCpu);
    EXPECT_FALSE(cleared.device);
    EXPECT_EQ(cleared.flowShift, 3.0);
    EXPECT_EQ(cleared.steps, 8);
    // The whole setup must survive writing and reading. An empty result from fromJson would
    // compare unequal and fail too.
    EXPECT_EQ(ImageSetup::fromJson(cleared.toJson()), cleared);
}

}  // namespace
}  // namespace vorblen
