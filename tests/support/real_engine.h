// Where the tests find the real inference engine that scripts/engine builds, and the tiny models
// it serves. A test that needs it starts with VORBLEN_NEED_REAL_ENGINE(engine): it skips with one
// clear message where none is configured, and fails instead when VORBLEN_REQUIRE_ENGINE=1 (as
// scripts/test and so CI run), so a machine that lost its engine cannot pass by skipping.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace vorblen::test {

struct RealEngine {
    std::string server;          // llama-server
    std::string model;           // tiny chat model
    std::string embeddingModel;  // tiny embedding model
    std::string source;          // the engine's source: models/ggml-vocab-*.gguf, gguf-py/
};

inline std::string environmentValue(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

inline std::optional<RealEngine> realEngine() {
    RealEngine engine{environmentValue("VORBLEN_LLAMA_SERVER"), environmentValue("VORBLEN_TINY_MODEL"),
                      environmentValue("VORBLEN_TINY_EMBEDDING_MODEL"), environmentValue("VORBLEN_LLAMA_SOURCE")};
    if (engine.server.empty() || engine.model.empty() || engine.embeddingModel.empty()) return std::nullopt;
    return engine;
}

inline bool realEngineRequired() {
    return environmentValue("VORBLEN_REQUIRE_ENGINE") == "1";
}

}  // namespace vorblen::test

#define VORBLEN_NEED_REAL_ENGINE(name)                               \
    const auto name##Found = ::vorblen::test::realEngine();          \
    if (!name##Found) {                                              \
        if (::vorblen::test::realEngineRequired()) {                 \
            FAIL() << "llama-server not built: run scripts/setup";   \
        }                                                            \
        GTEST_SKIP() << "llama-server not built: run scripts/setup"; \
    }                                                                \
    const ::vorblen::test::RealEngine& name = *name##Found
