// How one image model is loaded into the image server and with which defaults it generates: the
// load mode, the component files, size, steps, guidance, sampler, flow shift and the placement
// switches. An immutable value; the model list stores it under "image". Reading is lenient: a bad
// field falls back to its default, and a setup that is still not valid loses only its sampler.
#pragma once

#include <QString>
#include <QStringList>
#include <optional>
#include <utility>
#include <vector>

#include "app/core/field_change.h"
#include "app/core/json_value.h"

namespace vorblen {

enum class ImageLoadMode { full, diffusion };
enum class ImageComponent { vae, clipL, clipG, t5xxl, llm };

QString imageLoadModeName(ImageLoadMode mode);
QString imageComponentName(ImageComponent component);

struct ImageSetup {
    ImageLoadMode mode = ImageLoadMode::full;
    std::vector<std::pair<ImageComponent, QString>> components;  // insertion order
    int width = 512;
    int height = 512;
    int steps = 20;
    double cfgScale = 7.0;
    QString sampler;  // empty: the server's default
    std::optional<double> flowShift;
    std::optional<bool> offloadToCpu;  // unset: decided per start
    bool clipOnCpu = false;
    bool vaeTiling = false;
    bool stepCache = false;
    std::optional<QString> device;  // the image server's device description, or "cpu"

    static ImageSetup defaultsFor(const std::optional<QString>& architecture, const std::optional<QString>& name);
    static std::optional<ImageSetup> fromJson(const Json& value);
    Json toJson() const;
    bool valid() const;

    struct Changes {
        std::optional<ImageLoadMode> mode{};
        std::optional<std::vector<std::pair<ImageComponent, QString>>> components{};
        std::optional<int> width{};
        std::optional<int> height{};
        std::optional<int> steps{};
        std::optional<double> cfgScale{};
        std::optional<QString> sampler{};
        std::optional<bool> clipOnCpu{};
        std::optional<bool> vaeTiling{};
        std::optional<bool> stepCache{};
        Change<bool> offloadToCpu{};
        Change<QString> device{};
    };
    // flowShift is always kept.
    ImageSetup copyWith(const Changes& changes) const;

    // The component slots a setup for the architecture can use, in order.
    static std::vector<ImageComponent> usedBy(const std::optional<QString>& architecture);
    // The components without which a diffusion-mode setup cannot start.
    static std::vector<ImageComponent> requiredFor(const std::optional<QString>& architecture);
    std::vector<ImageComponent> missing(const std::optional<QString>& architecture) const;

    // `backend`: the device assignment for the image server, when one is made.
    QStringList serverArguments(const QString& modelPath, const std::optional<QString>& backend) const;

    bool operator==(const ImageSetup&) const = default;
};

}  // namespace vorblen
