// libFuzzer harness (scripts/fuzz) for the text that engines and outside servers hand us and we
// parse: device listings, the Vulkan flags, reply timings, stored speeds and model listings.
#include <QByteArray>
#include <QString>

#include <nlohmann/json.hpp>

#include "app/core/api_endpoint.h"
#include "app/engine/engine_speed.h"
#include "app/engine/gpu_device.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const QString text = QString::fromUtf8(bytes);
    (void)vorblen::withVulkanUma(vorblen::parseLlamaDevices(text), vorblen::parseVulkanUma(text));
    (void)vorblen::parseApiModels(text);
    const auto json = nlohmann::ordered_json::parse(bytes.begin(), bytes.end(), nullptr, false);
    (void)vorblen::ReplyTiming::fromBody(json);
    (void)vorblen::ReplyTiming::fromJson(json);
    (void)vorblen::DeviceSpeed::fromJson(json);
    return 0;
}
