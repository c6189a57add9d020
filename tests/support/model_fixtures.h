// The real model files the engine build leaves in its cache (scripts/engine): the engine source's
// vocabulary-only GGUF files and its gguf-py package, and the two tiny models. CMake hands their
// paths to tests in the environment. A test that needs them starts with
// VORBLEN_NEED_MODEL_FIXTURES(name): it skips with one clear message where they are missing, and
// fails instead when VORBLEN_REQUIRE_ENGINE=1 (as scripts/test and CI run).
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace vorblen::test {

struct ModelFixtures {
    std::string source;          // models/ggml-vocab-*.gguf and gguf-py/
    std::string model;           // tiny chat model
    std::string embeddingModel;  // tiny embedding model
};

inline std::string fixtureVariable(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

inline std::optional<ModelFixtures> modelFixtures() {
    ModelFixtures found{fixtureVariable("VORBLEN_LLAMA_SOURCE"), fixtureVariable("VORBLEN_TINY_MODEL"),
                        fixtureVariable("VORBLEN_TINY_EMBEDDING_MODEL")};
    if (found.source.empty() || found.model.empty() || found.embeddingModel.empty()) return std::nullopt;
    return found;
}

inline bool modelFixturesRequired() {
    return fixtureVariable("VORBLEN_REQUIRE_ENGINE") == "1";
}

}  // namespace vorblen::test

#define VORBLEN_NEED_MODEL_FIXTURES(name)                                             \
    const auto name##Found = ::vorblen::test::modelFixtures();                        \
    if (!name##Found) {                                                               \
        if (::vorblen::test::modelFixturesRequired()) {                               \
            FAIL() << "engine source and tiny models not built: run scripts/setup";   \
        }                                                                             \
        GTEST_SKIP() << "engine source and tiny models not built: run scripts/setup"; \
    }                                                                                 \
    const ::vorblen::test::ModelFixtures& name = *name##Found
