// libFuzzer harness (scripts/fuzz) for the bodies Ollama clients send and the answers the engine
// gives back: every conversion takes any JSON without failing, and what it makes can be written.
#include <chrono>

#include <nlohmann/json.hpp>

#include "app/gateway/ollama_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto json = nlohmann::ordered_json::parse(data, data + size, nullptr, false);
    if (json.is_discarded()) return 0;
    for (const bool generate : {false, true}) {
        if (const auto body = vorblen::ollamaToOpenAi(json, generate)) (void)body->dump();
        (void)vorblen::ollamaFinal(QStringLiteral("m:latest"), json, std::chrono::microseconds(1), generate, true)
            .dump();
    }
    (void)vorblen::ollama::arguments(json).dump();
    for (const auto& item : json.is_array() ? json : nlohmann::ordered_json::array()) {
        (void)vorblen::ollama::message(item).dump();
    }
    return 0;
}
