// The performance monitor hearing the real llama-server's reply timings through the bus, as the
// local API hands them on.
#include <gtest/gtest.h>

#include "app/core/http_client.h"
#include "app/engine/engine_test_helpers.h"
#include "app/host/perf_monitor.h"
#include "app/host/reply_timing_bus.h"
#include "tests/support/host_harness.h"
#include "tests/support/real_engine.h"
#include "tests/support/stand_in_serving_host.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using test::runTask;

TEST(PerfMonitorRealEngine, TheEnginesTimingsThroughTheBusFillRecent) {
    VORBLEN_NEED_REAL_ENGINE(engine);
    test::HostHarness harness;
    harness.scope->overrideWith(servingHostProvider, [](AppScope& scope) -> std::shared_ptr<ServingHost> {
        return std::make_shared<test::StandInServingHost>(scope.read(hostControllerProvider),
                                                          scope.shared(generationGateProvider), std::nullopt);
    });
    harness.loaded();
    PerfMonitor& perf = harness.scope->read(perfMonitorProvider);
    ReplyTimingBus& bus = harness.scope->read(replyTimingBusProvider);

    LlamaServerProcess process;
    const EngineSession session =
        runTask(process.start(2048, QString::fromStdString(engine.server), QStringLiteral("m-00000000000000a1"),
                              QString::fromStdString(engine.model), test::oneThread()),
                120s);
    HttpClient client;
    std::vector<double> heard;
    for (int i = 0; i < 2; ++i) {
        const HttpReply reply = runTask(
            client.fetch(test::engineRequest(session, QStringLiteral("/chat/completions"),
                                             R"({"messages":[{"role":"user","content":"count"}],"max_tokens":24})"),
                         test::kReplyLimit));
        ASSERT_EQ(reply.head.status, 200);
        const auto timing = ReplyTiming::fromBody(Json::parse(reply.body.toStdString()));
        ASSERT_TRUE(timing) << reply.body.toStdString();
        heard.push_back(timing->predictedPerSecond);
        bus.add(session.model, *timing);
    }
    EXPECT_EQ(perf.state().recent, heard);
    EXPECT_EQ(perf.state().replies, 2);
    EXPECT_DOUBLE_EQ(perf.state().modelSpeeds.at(session.model), heard[0] * 0.8 + heard[1] * 0.2);
    runTask(perf.savedForTesting());
    runTask(process.stop());
}

}  // namespace
}  // namespace vorblen
