// The image server's process owner and job client against the fake image server.
#include "app/engine/sd_server_process.h"

#include <QImage>

#include <gtest/gtest.h>

#include "app/engine/image_devices.h"
#include "tests/support/fake_llama_server.h"
#include "tests/support/fake_sd_server.h"
#include "tests/support/qt_loop.h"
#include "tests/support/task_failure.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::FakeSdServer;
using test::processGone;
using test::runTask;
using test::spinUntil;

const QString kModel = QStringLiteral("/models/image.gguf");

// The pid from the newest start event, so a fake that was started several times gives the latest
// run; 0 if none was logged.
qint64 startedPid(const FakeSdServer& fake) {
    const auto starts = fake.events("start");
    return starts.empty() ? 0 : starts.back()["pid"].get<qint64>();
}

std::vector<std::string> argvOf(const FakeSdServer& fake) {
    const auto starts = fake.events("start");
    return starts.empty() ? std::vector<std::string>{} : starts.back()["argv"].get<std::vector<std::string>>();
}

TEST(SdServerProcess, FullSetupArgumentsThenStopEndsTheGroup) {
    // The grandchild option gives the test a second process, one that the server under test did
    // not start itself, to show that a stop reaches the whole group.
    FakeSdServer fake(json{{"grandchild", true}});
    SdServerProcess server;
    ImageSetup setup;  // full mode, no components, offload decided per start
    const ImageSession session = runTask(server.start(std::nullopt, fake.executable(), kModel, setup, 8));
    const std::string port = std::to_string(session.port);
    // The whole vector is compared, so order counts and nothing extra may slip in: without a
    // backend there is no "--backend", and an offload left unset comes out as "--offload-to-cpu".
    EXPECT_EQ(argvOf(fake), (std::vector<std::string>{"--listen-ip", "127.0.0.1", "--listen-port", port, "-m",
                                                      kModel.toStdString(), "--offload-to-cpu", "-t", "8"}));
    EXPECT_EQ(fake.events("start").back()["cwd"], fake.folder().toStdString());
    EXPECT_FALSE(fake.requests("/sdcpp/v1/capabilities").empty());

    // Both pids are read while the server runs, because processIdForTesting falls back to 0 once
    // the child is released.
    const qint64 pid = startedPid(fake);
    const qint64 grandchild = fake.events("grandchild").at(0)["pid"].get<qint64>();
    EXPECT_EQ(server.processIdForTesting(), pid);
    runTask(server.stop());
    EXPECT_TRUE(processGone(pid));
    // The child must be gone as soon as stop returns, but the grandchild gets up to two seconds,
    // since it is not the process that stop waits for.
    EXPECT_TRUE(spinUntil([&] { return processGone(grandchild); }, 2s));  // the whole group went
    EXPECT_EQ(server.processIdForTesting(), 0);
}

TEST(SdServerProcess, DiffusionSetupWithComponentsAndABackend) {
    FakeSdServer fake;
    SdServerProcess server;
    ImageSetup setup;
    setup.mode = ImageLoadMode::diffusion;
    setup.components = {{ImageComponent::vae, QStringLiteral("/m/ae.safetensors")},
                        {ImageComponent::clipL, QStringLiteral("/m/clip_l.safetensors")},
                        {ImageComponent::t5xxl, QStringLiteral("/m/t5xxl.gguf")}};
    // An explicit false, unlike the unset value in the test above, keeps "--offload-to-cpu" out of
    // the arguments.
    setup.offloadToCpu = false;
    setup.clipOnCpu = true;  // the backend text places the encoders instead
    setup.vaeTiling = true;
    const std::optional<QString> backend = QStringLiteral("te=cpu,diffusion=Vulkan0,vae=Vulkan0");
    const ImageSession session = runTask(server.start(backend, fake.executable(), kModel, setup, 2));
    // The components follow the model in the order of the setup's list, each under its own flag.
    // Although clipOnCpu is set, no flag for it appears beside "--backend".
    EXPECT_EQ(argvOf(fake),
              (std::vector<std::string>{"--listen-ip", "127.0.0.1", "--listen-port", std::to_string(session.port),
                                        "--diffusion-model", kModel.toStdString(), "--vae", "/m/ae.safetensors",
                                        "--clip_l", "/m/clip_l.safetensors", "--t5xxl", "/m/t5xxl.gguf", "--backend",
                                        "te=cpu,diffusion=Vulkan0,vae=Vulkan0", "--vae-tiling", "-t", "2"}));
    runTask(server.stop());
}

TEST(SdServerProcess, StartsThatNeverBecomeReadyTimeOutAndAreKilled) {
    struct Case {
        const char* name;
        json config;
    };
    // Two ways of not being ready: no usable answer at all, and an answer that is valid JSON but a
    // list, where the readiness check wants an object.
    const Case cases[] = {
        {"silent", json{{"neverReady", true}}},
        {"a JSON list", json{{"capabilitiesBody", "[\"img_gen\"]"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSdServer fake(c.config);
        // Long enough for node to come up on a busy machine and be asked at least once.
        SdServerProcess server(SdServerLimits{.ready = 5s, .stop = 10s, .readyPoll = 300ms});
        auto start = server.start(std::nullopt, fake.executable(), kModel, ImageSetup{}, 1);
        EXPECT_EQ(test::failureText(std::move(start)), "TimeoutException: Image engine was not ready in time");
        // Shows that the fake came up and was polled, so the time-out came from its answers and
        // not from a program that never ran.
        EXPECT_FALSE(fake.requests("/sdcpp/v1/capabilities").empty());
        EXPECT_TRUE(processGone(startedPid(fake)));  // killed before the error came back
        EXPECT_EQ(server.processIdForTesting(), 0);
    }
}

TEST(SdServerProcess, ExitAtOnceIsNoticedLongBeforeTheLimit) {
    FakeSdServer fake(json{{"exitCode", 2}});
    SdServerProcess server;  // the full readiness limit: only the exit can end this start before the deadline
    auto start = server.start(std::nullopt, fake.executable(), kModel, ImageSetup{}, 1);
    // The default readiness limit is 300 seconds, so this text, rather than the time-out one,
    // shows that the poll watches the child as well as the port.
    EXPECT_EQ(test::failureText(std::move(start)), "Bad state: Image engine exited before ready");
    EXPECT_EQ(server.processIdForTesting(), 0);
}

TEST(SdServerProcess, BackendTheServerRejectsFailsTheStart) {
    FakeSdServer fake(json{{"failBackend", "te=Vulkan0,diffusion=Vulkan0,vae=Vulkan0"}});
    SdServerProcess server;
    const std::optional<QString> backend = QStringLiteral("te=Vulkan0,diffusion=Vulkan0,vae=Vulkan0");
    // A rejected backend is seen only as an early exit, so the error text is the same as for any
    // other child that ends before it is ready.
    EXPECT_EQ(test::failureText(server.start(backend, fake.executable(), kModel, ImageSetup{}, 1)),
              "Bad state: Image engine exited before ready");
    // The processor plan starts on the same server.
    const std::optional<QString> processor = QStringLiteral("cpu");
    // No stop comes between the two starts: a failed start must release its child by itself, or
    // this one would be refused with "Previous engine must stop first".
    runTask(server.start(processor, fake.executable(), kModel, ImageSetup{}, 1));
    runTask(server.stop());
}

TEST(SdServerProcess, SecondStartWhileHeldAndAMissingProgram) {
    FakeSdServer fake;
    SdServerProcess server;
    runTask(server.start(std::nullopt, fake.executable(), kModel, ImageSetup{}, 1));
    EXPECT_EQ(test::failureText(server.start(std::nullopt, fake.executable(), kModel, ImageSetup{}, 1)),
              "Bad state: Previous engine must stop first");
    // Still one start event, so the second call was refused before it launched anything, and the
    // first child is left running for the stop below.
    EXPECT_EQ(fake.events("start").size(), 1u);
    runTask(server.stop());
    runTask(server.stop());  // nothing left to stop

    // Only the prefix is compared below; the rest of the text goes into the test's output when the
    // check fails. The same owner is used again, so the refused start and the double stop above
    // must not have left it unusable.
    const std::string missing = test::failureText(
        server.start(std::nullopt, fake.folder() + QStringLiteral("/absent"), kModel, ImageSetup{}, 1));
    EXPECT_TRUE(missing.starts_with("ProcessException: ")) << missing;
    EXPECT_EQ(server.processIdForTesting(), 0);
}

TEST(SdServerProcess, DestroyingTheOwnerEndsTheServer) {
    FakeSdServer fake(json{{"grandchild", true}});
    // Declared outside the inner block because the pid has to outlive the server; the closing
    // brace runs the destructor with no stop before it.
    qint64 pid = 0;
    {
        SdServerProcess server;
        runTask(server.start(std::nullopt, fake.executable(), kModel, ImageSetup{}, 1));
        pid = server.processIdForTesting();
    }
    EXPECT_TRUE(processGone(pid));
    const qint64 grandchild = fake.events("grandchild").at(0)["pid"].get<qint64>();
    EXPECT_TRUE(spinUntil([&] { return processGone(grandchild); }, 2s));
}

// A running fake image server for the job client's tests.
class GenerateImage : public ::testing::Test {
protected:
    // Sets the config before the start, so that the new child runs with it. It can be called again
    // within one test, but only after a stop, since start refuses while a child is held.
    void serve(const json& config) {
        m_fake.setConfig(config);
        m_session = runTask(m_server.start(std::nullopt, m_fake.executable(), kModel, ImageSetup{}, 1));
    }
    // Also runs when an assertion ended the test early. A test that has already stopped the
    // server, or never started it, is fine too, because stopping with no child does nothing.
    void TearDown() override { runTask(m_server.stop()); }

    // Gives the failure as text: an ImageEngineException as it stands, anything else behind
    // "other: ", and an empty string when the generation succeeded. The 50 ms poll replaces the
    // default of 500 ms to keep the tests short.
    std::string failureOfGenerate(ImageRequest request, std::chrono::milliseconds limit = 20s, ImageSetup setup = {}) {
        try {
            runTask(generateImage(m_session, std::move(setup), std::move(request), limit, 50ms));
        } catch (const ImageEngineException& error) {
            return errorText(error).toStdString();
        } catch (const std::exception& error) {
            return "other: " + errorText(error).toStdString();
        }
        return {};
    }

    // The order matters: members are destroyed in reverse, so the server owner goes, and kills a
    // child still running, before the fake that supplied its program.
    FakeSdServer m_fake;
    SdServerProcess m_server;
    ImageSession m_session;
};

ImageRequest prompt(const char* text) {
    ImageRequest request;
    request.prompt = QString::fromUtf8(text);
    return request;
}

TEST_F(GenerateImage, SubmitsTheBodyAndPollsToRealPngs) {
    // Two steps before the job is done give three polls: queued, running, completed. The count is
    // checked below.
    serve(json{{"jobSteps", 2}});
    ImageSetup setup;
    setup.steps = 12;
    setup.stepCache = true;
    setup.cfgScale = 4.5;
    setup.sampler = QStringLiteral("euler");
    setup.flowShift = 3.0;
    ImageRequest request = prompt("a lighthouse at dusk");
    request.width = 320;
    request.height = 192;
    request.seed = 42;
    const ImageResult result = runTask(generateImage(m_session, setup, request, 20s, 50ms));

    const auto submits = m_fake.requests("/sdcpp/v1/img_gen");
    ASSERT_EQ(submits.size(), 1u);
    EXPECT_EQ(submits[0]["method"], "POST");
    // The full body is compared, so absent keys count as well: the empty negative prompt sends no
    // "negative_prompt". "cache_mode" is there because stepCache is on and 12 steps are just
    // enough for it.
    EXPECT_EQ(submits[0]["body"], json::parse(R"({"prompt":"a lighthouse at dusk","width":320,"height":192,"seed":42,
        "batch_count":1,"output_format":"png","preview":"none","cache_mode":"spectrum",
        "sample_params":{"sample_steps":12,"sample_method":"euler","flow_shift":3.0,"guidance":{"txt_cfg":4.5}}})"));

    // The fake's ids hold a "/": it must travel as one encoded segment.
    const std::string jobPath = "/sdcpp/v1/jobs/job-1%2F" + std::to_string(startedPid(m_fake));
    EXPECT_EQ(m_fake.requests(jobPath).size(), 3u);  // queued, running, completed

    ASSERT_EQ(result.images.size(), 1);
    // Decoding the image proves that the base64 text arrived whole, and its size shows that the
    // requested width and height reached the server.
    const QImage image = QImage::fromData(QByteArray::fromBase64(result.images[0].toLatin1()), "PNG");
    EXPECT_EQ(image.size(), QSize(320, 192));
    EXPECT_EQ(result.width, 320);
    EXPECT_EQ(result.height, 192);
    EXPECT_GT(result.elapsed.count(), 0);
}

TEST_F(GenerateImage, FailuresByKind) {
    struct Case {
        const char* name;
        json config;
        std::chrono::milliseconds limit;
        std::string error;
    };
    // Each row is a fake configuration and the exact text it must lead to. A cancelled job gives
    // "failed" with an empty detail, while a completed job without images gives "failed" with the
    // detail "empty". Only the row past the limit uses a short limit, 400 ms or eight polls; the
    // others would need 20 seconds to time out.
    const Case cases[] = {
        {"refused while busy", json{{"busy", true}}, 20s, "ImageEngineException(busy: queue full)"},
        {"a failed job gives its code", json{{"jobOutcome", "failed"}, {"errorCode", "out_of_memory"}}, 20s,
         "ImageEngineException(failed: out_of_memory)"},
        {"a cancelled job", json{{"jobOutcome", "cancelled"}}, 20s, "ImageEngineException(failed: )"},
        {"no images", json{{"jobOutcome", "empty"}}, 20s, "ImageEngineException(failed: empty)"},
        {"past the limit", json{{"jobOutcome", "never"}}, 400ms,
         "ImageEngineException(timeout: job ran past its limit)"},
        {"not UTF-8 passes unchanged", json{{"submitRawBase64", "eyJpZCI6Ir8ifQ=="}}, 20s,
         "other: FormatException: Invalid UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serve(c.config);
        const std::string error = failureOfGenerate(prompt("a cat"), c.limit);
        // For an error that is passed on unchanged only the type is compared, not the message
        // after it.
        if (c.error.starts_with("other: ")) {
            EXPECT_TRUE(error.starts_with("other: FormatException")) << error;
        } else {
            EXPECT_EQ(error, c.error);
        }
        // Needed before the next row: serve starts the same owner again, and that start would fail
        // while this child is held.
        runTask(m_server.stop());
    }
}

TEST_F(GenerateImage, PastTheLimitTheServerGetsTheCancel) {
    serve(json{{"jobOutcome", "never"}});
    EXPECT_EQ(failureOfGenerate(prompt("a slow one"), 300ms), "ImageEngineException(timeout: job ran past its limit)");
    const std::string cancelPath = "/sdcpp/v1/jobs/job-1%2F" + std::to_string(startedPid(m_fake)) + "/cancel";
    const auto cancels = m_fake.requests(cancelPath);
    // The cancel is already in the log when the failure reaches the test, so the request went out
    // before the caller was told. Exactly one is expected, and the assertion also guards the index
    // below.
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(cancels[0]["method"], "POST");
}

TEST_F(GenerateImage, ARefusedPortIsUnavailable) {
    // A port that was just found free has nobody listening, so the connection is refused. The
    // fixture's own server is not started in this test.
    const ImageSession nobody{pickFreeLoopbackPort()};
    try {
        runTask(generateImage(nobody, ImageSetup{}, prompt("a cat"), 20s));
        // Reached only when generateImage returns normally; without it a missing exception would
        // let the test pass.
        ADD_FAILURE() << "no error";
    } catch (const ImageEngineException& error) {
        EXPECT_EQ(error.kind(), QStringLiteral("unavailable"));
    }
}

TEST(ImageRequestBody, OptionalFields) {
    struct Case {
        const char* name;
        int setupSteps;
        std::optional<int> requestSteps;
        bool stepCache;
        const char* negative;
        bool cacheMode;
        int steps;
    };
    // The rows pin two rules. The request's steps win over the setup's (20 against 12 gives 12),
    // and the setup's 30 are used when the request has none. The cache mode is sent only with
    // stepCache on and at least 12 steps: 12 has it, 11 does not, and 30 with the cache off does
    // not.
    const Case cases[] = {
        {"12 steps with the cache", 20, 12, true, "", true, 12},
        {"11 steps with the cache", 20, 11, true, "", false, 11},
        {"the setup's steps", 30, std::nullopt, true, "blurry", true, 30},
        {"no cache", 30, std::nullopt, false, "", false, 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ImageSetup setup;
        setup.steps = c.setupSteps;
        setup.stepCache = c.stepCache;
        ImageRequest request = prompt("x");
        request.steps = c.requestSteps;
        request.negativePrompt = QString::fromUtf8(c.negative);
        const Json body = imageRequestBody(setup, request);
        EXPECT_EQ(body.contains("cache_mode"), c.cacheMode);
        // An empty negative prompt must leave the key out altogether, not send an empty string.
        EXPECT_EQ(body.contains("negative_prompt"), *c.negative != '\0');
        EXPECT_EQ(body["sample_params"]["sample_steps"], c.steps);
        EXPECT_FALSE(body["sample_params"].contains("sample_method"));  // empty sampler: the server's
        EXPECT_FALSE(body["sample_params"].contains("flow_shift"));
        // The size, seed and guidance below were not set by this test, so these checks pin the
        // defaults of ImageRequest and ImageSetup as they reach the server.
        EXPECT_EQ(body["width"], 512);
        EXPECT_EQ(body["seed"], -1);
        EXPECT_EQ(body["sample_params"]["guidance"]["txt_cfg"], 7.0);
    }
}

}  // namespace
}  // namespace vorblen
