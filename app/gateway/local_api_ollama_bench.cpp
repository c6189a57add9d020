// Streamed chats through "/api/chat" with the npm `ollama` client against the same engine asked
// directly with the npm `openai` client, turn about: first-token time and generation speed as
// ratios. The engine runs on one thread and every answer stops at its token cap, so the rounds end
// on a busy machine too. Prints figures only.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "app/host/host_controller.h"
#include "tests/support/async_process.h"
#include "tests/support/real_engine.h"
#include "tests/support/served_engine.h"
#include "tests/support/serving_engines.h"

namespace vorblen {
namespace {

using json = nlohmann::json;

TEST(OllamaApiBench, ChatAgainstTheEngineDirectly) {
    VORBLEN_NEED_REAL_ENGINE(engine);
    test::ServedEngine served(engine);
    served.serve({.load = test::loadOnOneThread, .localApiKey = QStringLiteral("vb-ollama-local-api-bench-key")});
    ASSERT_TRUE(served.failure.isEmpty()) << served.failure.toStdString();
    HostController& host = served.host();
    ASSERT_TRUE(host.session());
    ASSERT_TRUE(host.state().settings);
    const EngineSession session = *host.session();
    const json input{
        {"api",
         {{"host", "http://127.0.0.1:" + std::to_string(served.harness.apiPort)},
          {"apiKey", host.state().settings->localApiKey.toStdString()}}},
        {"engine",
         {{"baseUrl", session.baseUrl().toStdString()},
          {"apiKey", session.token.toStdString()},
          {"model", session.model.toStdString()}}},
        {"rounds", qEnvironmentVariableIntValue("VORBLEN_BENCH_ROUNDS") > 0
                       ? qEnvironmentVariableIntValue("VORBLEN_BENCH_ROUNDS")
                       : 10},
        {"maxTokens", qEnvironmentVariableIntValue("VORBLEN_BENCH_TOKENS") > 0
                          ? qEnvironmentVariableIntValue("VORBLEN_BENCH_TOKENS")
                          : 256},
    };
    // The peer runs 20 answers of 256 tokens: longer than the usual peer deadline.
    const char* peers = std::getenv("VORBLEN_PEERS_DIR");
    const QString script = QString::fromUtf8(peers ? peers : "tests/peers") + QStringLiteral("/ollama_bench_peer.mjs");
    const char* node = std::getenv("VORBLEN_NODE");
    const auto result =
        test::runWhileServing(node && *node ? QString::fromUtf8(node) : QStringLiteral("node"), {script},
                              QByteArray::fromStdString(input.dump()), std::chrono::minutes(20));
    ASSERT_EQ(result.exitCode, 0) << result.err.toStdString();
    const json figures = json::parse(result.out.toStdString());
    const double tps = figures["api"]["tps"].get<double>() / figures["engine"]["tps"].get<double>();
    // Below 1 means the first piece came later through the routes.
    const double first = figures["engine"]["ttft"].get<double>() / figures["api"]["ttft"].get<double>();
    std::printf("ollama-api figures %s\n", figures.dump().c_str());
    std::printf("ollama-api tokens/s ratio %.3f first-token ratio %.3f\n", tps, first);
    std::printf("figure ollama_api_tps_ratio %.3f\nfigure ollama_api_first_token_ratio %.3f\n", tps, first);
    std::fflush(stdout);
}

}  // namespace
}  // namespace vorblen
