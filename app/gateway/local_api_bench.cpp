// Streamed answers through the local API against the same engine asked directly, turn about, with
// the npm `openai` client: first-token time and generation speed as ratios, then 64 streamed
// clients at once with the program's resident memory at idle and at its peak. The engine runs on
// one thread and every answer stops at its token cap, so the rounds end on a busy machine too.
// Prints figures only.
#include <QFile>
#include <cstdio>

#include <gtest/gtest.h>

#include "app/host/host_controller.h"
#include "tests/support/async_process.h"
#include "tests/support/real_engine.h"
#include "tests/support/served_engine.h"
#include "tests/support/serving_engines.h"

namespace vorblen {
namespace {

using json = nlohmann::json;

// VmRSS or VmHWM of this process, in KiB.
long memoryKiB(const char* field) {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(field)) return line.mid(qstrlen(field)).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

TEST(LocalApiBench, RelayAgainstTheEngineDirectly) {
    VORBLEN_NEED_REAL_ENGINE(engine);
    test::ServedEngine served(engine);
    served.serve({.load = test::loadOnOneThread, .localApiKey = QStringLiteral("vb-local-api-bench-key")});
    ASSERT_TRUE(served.failure.isEmpty()) << served.failure.toStdString();
    HostController& host = served.host();
    ASSERT_TRUE(host.session());
    const EngineSession session = *host.session();

    ASSERT_TRUE(host.state().settings);
    const std::string key = host.state().settings->localApiKey.toStdString();
    const long idle = memoryKiB("VmRSS:");
    const json input{
        {"api", {{"baseUrl", "http://127.0.0.1:" + std::to_string(served.harness.apiPort) + "/v1"}, {"apiKey", key}}},
        {"engine",
         {{"baseUrl", session.baseUrl().toStdString()},
          {"apiKey", session.token.toStdString()},
          {"model", session.model.toStdString()}}},
        {"rounds", 10},
        {"maxTokens", 256},
        {"crowd", 64},
    };
    // The rounds take minutes with a sanitized build or a crowded machine; the deadline is a hang guard.
    const auto result = test::runPeerWhileServing(QStringLiteral("local_api_bench_peer.mjs"),
                                                  QByteArray::fromStdString(input.dump()), std::chrono::minutes(25));
    ASSERT_EQ(result.exitCode, 0) << result.err.toStdString();
    const json figures = json::parse(result.out.toStdString());
    const double tps = figures["api"]["tps"].get<double>() / figures["engine"]["tps"].get<double>();
    // Below 1 means the relay's first token came later.
    const double first = figures["engine"]["ttft"].get<double>() / figures["api"]["ttft"].get<double>();
    std::printf("local-api tokens/s ratio %.3f first-token ratio %.3f\n", tps, first);
    std::printf("figure local_api_tps_ratio %.3f\nfigure local_api_first_token_ratio %.3f\n", tps, first);
    std::printf("local-api crowd of 64: %d completed, %d failed; resident KiB idle %ld peak %ld\n",
                figures["crowd"]["completed"].get<int>(), figures["crowd"]["failed"].get<int>(), idle,
                memoryKiB("VmHWM:"));
    std::fflush(stdout);
}

}  // namespace
}  // namespace vorblen
