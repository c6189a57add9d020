// The performance monitor hearing the real llama-server's reply timings through the bus, as the
// local API hands them on, while the real host controller serves the tiny model.
#include <QDir>

#include <gtest/gtest.h>

#include "app/core/http_client.h"
#include "app/host/perf_monitor.h"
#include "app/host/reply_timing_bus.h"
#include "tests/support/engine_test_helpers.h"
#include "tests/support/host_harness.h"
#include "tests/support/real_engine.h"
#include "tests/support/serving_engines.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using test::runTask;

TEST(PerfMonitorRealEngine, TheEnginesTimingsThroughTheBusFillRecent) {
    VORBLEN_NEED_REAL_ENGINE(engine);
    test::HostHarness harness;
    test::serveRealEngine(harness, engine);
    HostController& host = harness.loaded();
    const std::optional<LocalModel> model =
        test::importOnOneThread(host, engine.model, QDir(harness.dir.path()).filePath(QStringLiteral("tiny.gguf")));
    ASSERT_TRUE(model);
    // The scope builds the monitor on this read, which puts it on the bus. Read any later than the
    // first add, it would miss that timing, because a timing with no listener is dropped.
    PerfMonitor& perf = harness.scope->read(perfMonitorProvider);
    ReplyTimingBus& bus = harness.scope->read(replyTimingBusProvider);

    runTask(host.selectModel(model->id));
    runTask(host.startServing(), 120s);
    ASSERT_TRUE(host.session()) << "the host controller did not serve the tiny model";
    const EngineSession session = *host.session();
    HttpClient client;
    std::vector<double> heard;
    // Two replies are the fewest that show both the unsmoothed first speed and one smoothing step.
    for (int i = 0; i < 2; ++i) {
        const HttpReply reply = runTask(
            client.fetch(test::engineRequest(session, QStringLiteral("/chat/completions"),
                                             R"({"messages":[{"role":"user","content":"count"}],"max_tokens":24})"),
                         test::kReplyLimit));
        ASSERT_EQ(reply.head.status, 200);
        const auto timing = ReplyTiming::fromBody(Json::parse(reply.body.toStdString()));
        ASSERT_TRUE(timing) << reply.body.toStdString();
        heard.push_back(timing->predictedPerSecond);
        // The test does the local API's part here: it parses the reply body and hands the timing
        // to the bus itself.
        bus.add(session.model, *timing);
    }
    // Exact equality of doubles holds because the speeds pass through the bus without any
    // arithmetic.
    EXPECT_EQ(perf.state().recent, heard);
    EXPECT_EQ(perf.state().replies, 2);
    // The first speed is taken whole and the next weighs 0.2: speeds of 50 and 40 would give 50 *
    // 0.8 + 40 * 0.2 = 48.
    EXPECT_DOUBLE_EQ(perf.state().modelSpeeds.at(session.model), heard[0] * 0.8 + heard[1] * 0.2);
    // Lets the pending save end while the harness and its directory still exist.
    runTask(perf.savedForTesting());
    runTask(host.stopServing());
}

}  // namespace
}  // namespace vorblen
