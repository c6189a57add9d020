/*
 * Decides how an image model is loaded and run: starting values per architecture, storage as JSON,
 * limits, companion files and the server's command line. A setup begins in defaultsFor or
 * fromJson, is changed through copyWith, which returns a new one, and ends in serverArguments.
 * Neither copyWith nor serverArguments checks limits or companion files, so valid and missing have
 * to be asked separately. Architecture names are compared in lower case throughout, and an unknown
 * one gets general answers instead of an error.
 */
#include "app/models/image_setup.h"

#include <QRegularExpression>
#include <cmath>

#include "app/models/image_request.h"

namespace vorblen {
namespace {

// fromJson walks this list, so it fixes the order of the components read back, whatever their
// order in the JSON. A component not listed here would be written by toJson but not read again.
constexpr ImageComponent kAllComponents[] = {
    ImageComponent::vae, ImageComponent::clipL, ImageComponent::clipG, ImageComponent::t5xxl, ImageComponent::llm,
};

// These bounds are shared by fromJson and valid. A cfg of 0 is refused, while a flow shift of 0 is
// allowed.
constexpr double kMaxCfg = 30.0;
constexpr double kMaxFlowShift = 20.0;
constexpr qsizetype kMaxComponentPath = 4095;
constexpr qsizetype kMaxDevice = 256;

// An absent text becomes an empty one, which equals none of the architecture names and so takes
// the same path as an unknown name.
QString lowered(const std::optional<QString>& text) {
    return text ? text->toLower() : QString();
}

bool isOneOf(const QString& value, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        if (value == QLatin1String(name)) return true;
    }
    return false;
}

// The switch has no default, so a compiler can warn when a new component lacks a flag. The same
// holds for imageComponentName.
const char* componentFlag(ImageComponent component) {
    switch (component) {
        case ImageComponent::vae:
            return "--vae";
        case ImageComponent::clipL:
            return "--clip_l";
        case ImageComponent::clipG:
            return "--clip_g";
        case ImageComponent::t5xxl:
            return "--t5xxl";
        case ImageComponent::llm:
            return "--llm";
    }
    return "";
}

bool isLlmEncoded(const QString& a) {
    return isOneOf(a, {"qwen_image", "qwen_image21", "flux2", "flux2_klein", "flux3"});
}

}  // namespace

QString imageLoadModeName(ImageLoadMode mode) {
    return mode == ImageLoadMode::full ? QStringLiteral("full") : QStringLiteral("diffusion");
}

// These names are the keys under "components" in the stored JSON, for writing and for reading.
// Renaming one makes fromJson pass over paths saved under the old name.
QString imageComponentName(ImageComponent component) {
    switch (component) {
        case ImageComponent::vae:
            return QStringLiteral("vae");
        case ImageComponent::clipL:
            return QStringLiteral("clipL");
        case ImageComponent::clipG:
            return QStringLiteral("clipG");
        case ImageComponent::t5xxl:
            return QStringLiteral("t5xxl");
        case ImageComponent::llm:
            return QStringLiteral("llm");
    }
    return {};
}

// Fields that a branch does not set keep the defaults of ImageSetup. The name matters to
// flux2_klein and flux3 alone, where "base" anywhere in it, in any case, selects more steps and a
// higher cfg.
ImageSetup ImageSetup::defaultsFor(const std::optional<QString>& architecture, const std::optional<QString>& name) {
    const QString a = lowered(architecture);
    const bool base = lowered(name).contains(QLatin1String("base"));
    ImageSetup s;
    // It turns stepCache on, so a branch that wants another value has to set it after this call.
    const auto diffusionDefaults = [&s](int steps, double cfg) {
        s.mode = ImageLoadMode::diffusion;
        s.width = s.height = 1024;
        s.steps = steps;
        s.cfgScale = cfg;
        s.sampler = QStringLiteral("euler");
        s.clipOnCpu = true;
        s.stepCache = true;
    };
    // Without "base" this gives 4 steps at cfg 1.0 and no step cache; with it, 20 steps at 4.0 and
    // the cache on.
    if (a == QLatin1String("flux2_klein")) {
        diffusionDefaults(base ? 20 : 4, base ? 4.0 : 1.0);
        s.stepCache = base;
    } else if (a == QLatin1String("flux3")) {
        diffusionDefaults(base ? 20 : 16, base ? 3.5 : 1.0);
        s.stepCache = base;
    } else if (a == QLatin1String("flux2")) {
        diffusionDefaults(28, 4.0);
    } else if (isOneOf(a, {"flux", "chroma"})) {
        diffusionDefaults(20, 1.0);
    } else if (a == QLatin1String("sd3")) {
        diffusionDefaults(28, 4.5);
    } else if (a == QLatin1String("qwen_image")) {
        diffusionDefaults(20, 2.5);
        s.flowShift = 3.0;
    } else if (a == QLatin1String("qwen_image21")) {
        diffusionDefaults(40, 6.0);
    } else if (a == QLatin1String("sdxl")) {
        s.width = s.height = 1024;
        s.steps = 30;
        s.sampler = QStringLiteral("euler_a");
    } else if (isOneOf(a, {"sd1", "sd2"})) {
        s.sampler = QStringLiteral("euler_a");
    } else if (architecture) {
        // A named but unknown architecture is loaded as a diffusion model, while no architecture
        // at all leaves the defaults untouched.
        s.mode = ImageLoadMode::diffusion;
        s.stepCache = true;
    }
    return s;
}

// Lenient, unlike ImageRequest::fromJson: none is returned just for a value that is no object, and
// an unusable field falls back to a default or stays unset.
std::optional<ImageSetup> ImageSetup::fromJson(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    ImageSetup s;
    if (const auto mode = jsonText(jsonMember(value, "mode")); mode == QLatin1String("diffusion")) {
        s.mode = ImageLoadMode::diffusion;
    }
    if (const Json& components = jsonMember(value, "components"); components.is_object()) {
        for (const ImageComponent component : kAllComponents) {
            const auto path = jsonText(jsonMember(components, utf8(imageComponentName(component)).c_str()));
            // An empty or overlong path is skipped, so that component later counts as missing
            // where it is required.
            if (path && !path->isEmpty() && path->size() <= kMaxComponentPath)
                s.components.emplace_back(component, *path);
        }
    }
    // A value out of range gets the fallback and is not clamped: a width of 4096 becomes 512, and
    // 0 steps become 20.
    s.width = static_cast<int>(jsonIntegerIn(jsonMember(value, "width"), kMinImageSide, kMaxImageSide).value_or(512));
    s.height = static_cast<int>(jsonIntegerIn(jsonMember(value, "height"), kMinImageSide, kMaxImageSide).value_or(512));
    s.steps = static_cast<int>(jsonIntegerIn(jsonMember(value, "steps"), 1, kMaxImageSteps).value_or(20));
    if (const auto cfg = jsonNumber(jsonMember(value, "cfg")); cfg && *cfg > 0 && *cfg <= kMaxCfg) s.cfgScale = *cfg;
    s.sampler = jsonText(jsonMember(value, "sampler")).value_or(QString());
    if (const auto shift = jsonNumber(jsonMember(value, "flow_shift"));
        shift && *shift >= 0 && *shift <= kMaxFlowShift) {
        s.flowShift = *shift;
    }
    // An unset offload differs from false: serverArguments passes the flag for unset and for true.
    if (const Json& offload = jsonMember(value, "offload"); offload.is_boolean()) s.offloadToCpu = offload.get<bool>();
    // A JSON true alone counts here; 1 or "true" reads as false.
    s.clipOnCpu = jsonMember(value, "clip_cpu") == Json(true);
    s.vaeTiling = jsonMember(value, "vae_tiling") == Json(true);
    const Json& stepCache = jsonMember(value, "step_cache");
    // Without a stored boolean the cache follows the mode, so the mode has to be read first.
    s.stepCache = stepCache.is_boolean() ? stepCache.get<bool>() : s.mode == ImageLoadMode::diffusion;
    if (const auto device = jsonText(jsonMember(value, "device"));
        device && !device->isEmpty() && device->size() <= kMaxDevice) {
        s.device = device;
    }
    if (!s.valid()) s.sampler.clear();
    return s;
}

Json ImageSetup::toJson() const {
    Json out = Json::object();
    out["mode"] = utf8(imageLoadModeName(mode));
    Json paths = Json::object();
    for (const auto& [component, path] : components) paths[utf8(imageComponentName(component))] = utf8(path);
    out["components"] = std::move(paths);
    out["width"] = width;
    out["height"] = height;
    out["steps"] = steps;
    out["cfg"] = cfgScale;
    if (!sampler.isEmpty()) out["sampler"] = utf8(sampler);
    if (flowShift) out["flow_shift"] = *flowShift;
    if (offloadToCpu) out["offload"] = *offloadToCpu;
    if (clipOnCpu) out["clip_cpu"] = true;
    if (vaeTiling) out["vae_tiling"] = true;
    // Written even when false, unlike the two flags above, because fromJson would read an absent
    // key as true in diffusion mode.
    out["step_cache"] = stepCache;
    if (device) out["device"] = utf8(*device);
    return out;
}

bool ImageSetup::valid() const {
    // Anchored, so the whole sampler must fit: "euler_a" passes, "Euler a" fails on the capital
    // and the blank. An empty sampler passes and is left out of the JSON.
    static const QRegularExpression samplerPattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[a-z0-9_+\\-]{0,32}")));
    const auto side = [](int v) { return v >= kMinImageSide && v <= kMaxImageSide && v % 64 == 0; };
    return side(width) && side(height) && steps >= 1 && steps <= kMaxImageSteps && !std::isnan(cfgScale) &&
           cfgScale > 0 && cfgScale <= kMaxCfg && samplerPattern.match(sampler).hasMatch() &&
           (!flowShift || (*flowShift >= 0 && *flowShift <= kMaxFlowShift)) &&
           (!device || (!device->isEmpty() && device->size() <= kMaxDevice));
}

ImageSetup ImageSetup::copyWith(const Changes& c) const {
    // Starting from a copy carries over flowShift, which has no line below.
    ImageSetup s = *this;
    s.mode = keepOr(c.mode, mode);
    s.components = keepOr(c.components, components);
    s.width = keepOr(c.width, width);
    s.height = keepOr(c.height, height);
    s.steps = keepOr(c.steps, steps);
    s.cfgScale = keepOr(c.cfgScale, cfgScale);
    s.sampler = keepOr(c.sampler, sampler);
    s.clipOnCpu = keepOr(c.clipOnCpu, clipOnCpu);
    s.vaeTiling = keepOr(c.vaeTiling, vaeTiling);
    s.stepCache = keepOr(c.stepCache, stepCache);
    // These two are optional in the setup itself, so their changes go through applyTo and not
    // through keepOr.
    s.offloadToCpu = c.offloadToCpu.applyTo(offloadToCpu);
    s.device = c.device.applyTo(device);
    return s;
}

// Lists what an architecture can make use of, so an unknown one gets every component. requiredFor
// answers the stricter question and gives an unknown one nothing.
std::vector<ImageComponent> ImageSetup::usedBy(const std::optional<QString>& architecture) {
    using C = ImageComponent;
    const QString a = lowered(architecture);
    if (a == QLatin1String("flux")) return {C::vae, C::clipL, C::t5xxl};
    if (a == QLatin1String("chroma")) return {C::vae, C::t5xxl};
    if (a == QLatin1String("sd3")) return {C::vae, C::clipL, C::clipG, C::t5xxl};
    if (isLlmEncoded(a)) return {C::vae, C::llm};
    if (a == QLatin1String("sdxl")) return {C::vae, C::clipL, C::clipG};
    if (isOneOf(a, {"sd1", "sd2"})) return {C::vae, C::clipL};
    return {C::vae, C::clipL, C::clipG, C::t5xxl, C::llm};
}

std::vector<ImageComponent> ImageSetup::requiredFor(const std::optional<QString>& architecture) {
    using C = ImageComponent;
    const QString a = lowered(architecture);
    if (a == QLatin1String("flux")) return {C::vae, C::clipL, C::t5xxl};
    if (a == QLatin1String("chroma")) return {C::vae, C::t5xxl};
    // The vae is absent here although usedBy lists it for sd3, so an sd3 setup without one is not
    // reported as incomplete.
    if (a == QLatin1String("sd3")) return {C::clipL, C::clipG, C::t5xxl};
    if (isLlmEncoded(a)) return {C::vae, C::llm};
    if (a == QLatin1String("sdxl")) return {C::vae, C::clipL, C::clipG};
    if (isOneOf(a, {"sd1", "sd2"})) return {C::vae, C::clipL};
    return {};
}

// A full model needs no companions. In diffusion mode, flux with just clipL configured gives vae
// and t5xxl, in the order of requiredFor. An entry in components is enough; whether its file
// exists is not looked at.
std::vector<ImageComponent> ImageSetup::missing(const std::optional<QString>& architecture) const {
    if (mode == ImageLoadMode::full) return {};
    std::vector<ImageComponent> absent;
    for (const ImageComponent component : requiredFor(architecture)) {
        bool configured = false;
        for (const auto& entry : components) configured = configured || entry.first == component;
        if (!configured) absent.push_back(component);
    }
    return absent;
}

// Flags and values are separate list items, so a path with blanks needs no quoting. Size, steps,
// cfg and sampler are not part of the command line built here.
QStringList ImageSetup::serverArguments(const QString& modelPath, const std::optional<QString>& backend) const {
    QStringList args;
    args << (mode == ImageLoadMode::full ? QStringLiteral("-m") : QStringLiteral("--diffusion-model")) << modelPath;
    for (const auto& [component, path] : components) args << QLatin1String(componentFlag(component)) << path;
    if (backend) args << QStringLiteral("--backend") << *backend;
    // Comparing an unset optional with false gives true, so the flag is left out just for an
    // explicit false.
    if (offloadToCpu != false) args << QStringLiteral("--offload-to-cpu");
    // A backend assignment already places the text encoders.
    if (clipOnCpu && !backend) args << QStringLiteral("--clip-on-cpu");
    if (vaeTiling) args << QStringLiteral("--vae-tiling");
    return args;
}

}  // namespace vorblen
