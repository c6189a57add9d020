// The speed measurement against the fake engine: exact timings, both journaled bodies, and the
// faults the real engine does not show.
#include <gtest/gtest.h>

#include "app/engine/engine_speed.h"
#include "app/engine/llama_server_process.h"
#include "tests/support/engine_test_helpers.h"
#include "tests/support/fake_llama_server.h"
#include "tests/support/qt_loop.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::FakeLlamaServer;
using test::runTask;

// The fake engine is started under this alias and the tests expect it back as "model" in the
// request bodies, so both sides have to use this one constant.
const QString kSpeedAlias = QStringLiteral("m-00000000000000cd");

// A running fake engine and its session; the engine stops with the object.
struct RunningFake {
    explicit RunningFake(const json& faults) : fake(faults) {
        session = runTask(process.start(2048, fake.executable(), kSpeedAlias, QStringLiteral("/models/tiny.gguf"),
                                        test::oneThread()));
    }
    // Runs before the members are destroyed, so the engine is stopped while the fake and the
    // process object still exist.
    ~RunningFake() { runTask(process.stop()); }
    // Keeps the order of the fake's journal and leaves out requests to other paths, so index 0 and
    // 1 are the first and the second completion.
    std::vector<json> chats() const {
        std::vector<json> found;
        for (auto& request : fake.events("request")) {
            if (request["path"] == "/v1/chat/completions") found.push_back(request);
        }
        return found;
    }
    FakeLlamaServer fake;
    LlamaServerProcess process;
    EngineSession session;
};

// The test compares whole bodies, so a field that is added, dropped or changed in the request
// fails it. Key order does not count in this JSON type.
json expectedBody(const std::string& prompt, int maxTokens) {
    return {{"model", kSpeedAlias.toStdString()},
            {"temperature", 0},
            {"seed", 1},
            {"max_tokens", maxTokens},
            {"chat_template_kwargs", {{"enable_thinking", false}}},
            {"messages", json::array({{{"role", "user"}, {"content", prompt}}})}};
}

TEST(MeasureEngine, BlendsTheTimingsAndSendsBothBodies) {
    RunningFake engine(json{{"timings", {{"prompt_per_second", 120}, {"predicted_per_second", 40}}},
                            {"reasoningContent", "Thinking. "}});
    const auto sample = runTask(measureEngine(engine.session));
    // Ends the test on an empty result, because the lines below dereference the optional.
    ASSERT_TRUE(sample.has_value());
    // The figures fit three parts of prompt time to one part of generation time: 3/120 + 1/40 =
    // 0.05, and 1/0.05 = 20.
    EXPECT_DOUBLE_EQ(sample->tokensPerSecond, 20.0);
    // The fake's 48 words after the reasoning.
    EXPECT_TRUE(sample->text.startsWith(QStringLiteral("Thinking.  också grab"))) << sample->text.toStdString();

    const auto chats = engine.chats();
    // The count is asserted before the list is indexed. The short request limited to 4 tokens must
    // come first and the one limited to 48 second.
    ASSERT_EQ(chats.size(), 2u);
    EXPECT_EQ(chats[0]["body"], expectedBody("Say OK.", 4));
    EXPECT_EQ(chats[1]["body"],
              expectedBody("Translate into Chinese: The quarterly review covered the migration of the billing service, "
                           "the new on-call rotation, two open security findings and the budget for next year. Most of "
                           "the discussion was about whether the database upgrade should happen before or after the "
                           "holiday freeze, and who would own the rollback plan if the upgrade failed. The team agreed "
                           "to publish a short summary by Friday.",
                           48));
    for (const auto& chat : chats) EXPECT_EQ(chat["authorization"], "Bearer " + engine.session.token.toStdString());
}

TEST(MeasureEngine, NoPromptSpeedUsesTheGenerationSpeed) {
    RunningFake engine(json{{"timings", {{"prompt_per_second", nullptr}, {"predicted_per_second", 40}}}});
    const auto sample = runTask(measureEngine(engine.session));
    ASSERT_TRUE(sample.has_value());
    // With 40 standing in for the null prompt speed, the same sum is 3/40 + 1/40 = 0.1, which
    // gives 10.
    EXPECT_DOUBLE_EQ(sample->tokensPerSecond, 10.0);
}

TEST(MeasureEngine, FaultsGiveNone) {
    struct Case {
        const char* name;
        json faults;
    };
    const Case cases[] = {
        {"status 500", {{"chatStatus", 500}}},
        {"not JSON", {{"chatRawBody", "<html>busy</html>"}}},
        {"no timings", {{"timings", nullptr}}},
        {"timings without a speed", {{"timings", {{"predicted_per_second", 0}}}}},
        {"stalled reply", {{"chatHang", true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The faults are handed over when the fake is built, so each case needs an engine of its
        // own.
        RunningFake engine(c.faults);
        // The explicit 1500 ms matters to the stalled reply, which would otherwise hold the test
        // for the default limit.
        EXPECT_EQ(runTask(measureEngine(engine.session, 1500ms)), std::nullopt);
    }
}

TEST(MeasureEngine, WrongKeyOrNoEngineGivesNone) {
    RunningFake engine(json::object());
    // Only a copy of the session is altered and the engine keeps running, so the empty result can
    // come from nothing but the changed token.
    EngineSession wrong = engine.session;
    wrong.token = QStringLiteral("wrong");
    EXPECT_EQ(runTask(measureEngine(wrong)), std::nullopt);
    EngineSession gone = engine.session;
    // A port that was free a moment ago has no listener, which stands for an engine that has gone
    // away.
    gone.port = pickFreeLoopbackPort();
    EXPECT_EQ(runTask(measureEngine(gone)), std::nullopt);
}

}  // namespace
}  // namespace vorblen
