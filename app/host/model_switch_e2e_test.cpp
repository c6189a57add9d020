// Model switching for callers. Text models over the real llama-server, the real gate, host
// controller and store, the controller serving; answers go through the gate to the engine. Image
// models through the image controller and the fake image server (the real one cannot run here).
#include <QDir>
#include <QFile>
#include <list>
#include <memory>

#include <gtest/gtest.h>

#include "app/core/async/shared_completer.h"
#include "app/core/http_client.h"
#include "app/host/images/image_controller.h"
#include "app/host/model_switch.h"
#include "app/host/serving_host.h"
#include "tests/support/engine_test_helpers.h"
#include "tests/support/fake_image_host.h"
#include "tests/support/fake_sd_server.h"
#include "tests/support/host_harness.h"
#include "tests/support/real_engine.h"
#include "tests/support/serving_engines.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using test::runTask;
using test::spinFor;
using test::spinUntil;

// What one chat request went through, written by chatThroughServing through a pointer so that a
// test can look at it while the task is suspended. The status stays 0 when no session exists.
struct Answer {
    bool admitted = false;
    bool done = false;
    int status = 0;
    std::string model;
};

// The session is read once admitted: after a switch it is the new model's.
QCoro::Task<Answer> chatThroughServing(ServingHost* serving, Answer* answer,
                                       std::shared_ptr<SharedCompleter<void>> hold) {
    // Set as soon as the gate runs the body and before the hold, so a held answer counts as
    // admitted.
    answer->admitted = true;
    if (hold) {
        auto holding = hold->future();
        co_await std::move(holding);
    }
    HttpClient client;
    const std::optional<EngineSession> session = serving->session();
    if (!session) co_return *answer;  // nothing serves: no status
    auto fetching = client.fetch(test::engineRequest(*session, QStringLiteral("/chat/completions"),
                                                     R"({"messages":[{"role":"user","content":"hi"}],"max_tokens":4})"),
                                 test::kReplyLimit);
    const HttpReply reply = co_await std::move(fetching);
    answer->status = reply.head.status;
    // Parsing without exceptions gives a discarded value for text that is no JSON; it is not an
    // object, so the model stays empty instead of the test throwing.
    const Json body = Json::parse(reply.body.toStdString(), nullptr, false);
    if (body.is_object() && body.contains("model") && body["model"].is_string()) answer->model = body["model"];
    answer->done = true;
    co_return *answer;
}

// Gives the error object as text. The ordered JSON type keeps the keys in the order they were
// sent, so the tests compare message before type literally. A body without an error comes back
// with a prefix that makes the failed comparison readable.
std::string errorOf(const SwitchResult& result) {
    const Json body = Json::parse(result.body.toStdString(), nullptr, false);
    return body.is_object() && body.contains("error") ? body["error"].dump() : "no error: " + result.body.toStdString();
}

// Starts every test with alpha serving and beta imported but idle. The tests drive switchModel
// against held or later answers and read the outcome from the host state, the gate's counts and
// the model named in each reply.
class TextSwitchTest : public ::testing::Test {
protected:
    // The engine is installed before the imports, and the change listener is connected before the
    // first start, so that this start is counted: starts is 1 when a test begins.
    void SetUp() override {
        const auto found = test::realEngine();
        if (!found) {
            // A missing engine fails the test only where the environment demands it; elsewhere the
            // test is skipped.
            if (test::realEngineRequired()) FAIL() << "llama-server not built: run scripts/setup";
            GTEST_SKIP() << "llama-server not built: run scripts/setup";
        }
        engine = *found;
        test::serveRealEngine(harness, engine);
        a = imported(QStringLiteral("alpha"));
        b = imported(QStringLiteral("beta"));
        // Counts the serving starts: each passes through starting once.
        QObject::connect(&host(), &HostController::changed, &host(), [this] {
            const bool startingNow = host().state().status == EngineStatus::starting;
            // The host can report changes several times while starting; only the step into
            // starting adds to the count.
            if (startingNow && !m_sawStarting) ++starts;
            m_sawStarting = startingNow;
        });
        runTask(serving().selectModel(a.id));
        runTask(serving().startServing(), 120s);
        ASSERT_EQ(serving().hostState().status, EngineStatus::running);
    }
    void TearDown() override {
        // GoogleTest runs TearDown after a skipped or failed SetUp too, so the controller is
        // stopped only if something built it.
        if (harness.scope->isBuilt(hostControllerProvider)) runTask(host().stopServing());
    }

    LocalModel imported(const QString& name) {
        // The check is non-fatal because a fatal one cannot be used in a function that returns a
        // value. A failed import therefore goes on with an empty model.
        const std::optional<LocalModel> model =
            test::importOnOneThread(harness.loaded(), engine.model, models.filePath(name + QStringLiteral(".gguf")));
        EXPECT_TRUE(model);
        return model.value_or(LocalModel{});
    }
    HostController& host() { return harness.controller(); }
    ServingHost& serving() { return harness.scope->read(servingHostProvider); }
    GenerationGate& gate() { return harness.scope->read(generationGateProvider); }

    // An answer through the gate, held before it reaches the engine while `hold` is open.
    QCoro::Task<Answer> answer(std::shared_ptr<SharedCompleter<void>> hold = {}, int slot = 0) {
        // A list keeps its elements in place when it grows, so the record pointers of answers
        // still running stay valid as more are added.
        answers.emplace_back();
        Answer* record = &answers.back();
        ServingHost* serving = &this->serving();
        GenerationGate::Body<Answer> body = [serving, record, hold](std::shared_ptr<GenerationGate::Ticket>) {
            return chatThroughServing(serving, record, hold);
        };
        return gate().run<Answer>(slot, 64, std::move(body));
    }
    static std::string modelBody(const LocalModel& model) { return Json{{"model", model.name.toStdString()}}.dump(); }

    test::RealEngine engine;
    QTemporaryDir models;
    test::HostHarness harness;
    LocalModel a;
    LocalModel b;
    std::list<Answer> answers;
    int starts = 0;  // serving starts seen in the host state

private:
    bool m_sawStarting = false;
};

// The held answer is released only after the switch has returned. Had the switch entered the gate,
// it would have waited for that answer and runTask could not have finished with 200.
TEST_F(TextSwitchTest, TheServingModelIs200AtOnceAlsoDuringAnswers) {
    auto hold = std::make_shared<SharedCompleter<void>>();
    auto first = answer(hold);
    ASSERT_TRUE(spinUntil([&] { return gate().activeCount() == 1; }));
    const SwitchResult result = runTask(switchModel(*harness.scope, a));
    EXPECT_EQ(result, (SwitchResult{200, QString::fromStdString(modelBody(a))}));
    EXPECT_EQ(gate().activeCount(), 1);  // it did not wait for the answer
    EXPECT_EQ(starts, 1);                // the set-up's only
    hold->complete();
    EXPECT_EQ(runTask(std::move(first)).status, 200);
}

TEST_F(TextSwitchTest, AnotherModelWaitsForTheAnswersAndThoseArrivingWaitBehindIt) {
    auto hold = std::make_shared<SharedCompleter<void>>();
    std::vector<QCoro::Task<Answer>> running;
    // Each answer gets a slot of its own, so all three can be active together.
    for (int slot = 0; slot < 3; ++slot) running.push_back(answer(hold, slot));
    ASSERT_TRUE(spinUntil([&] { return gate().activeCount() == 3; }));

    std::optional<SwitchResult> switched;
    // The coroutine lambda takes everything as parameters, which live in its frame. Captures would
    // belong to the closure, which is gone at the end of this statement while the coroutine is
    // still waiting.
    auto switching = [](AppScope* scope, LocalModel model, std::optional<SwitchResult>* out) -> QCoro::Task<> {
        auto result = switchModel(*scope, std::move(model));
        *out = co_await std::move(result);
    }(harness.scope.get(), b, &switched);
    // The one waiting entry is the switch. Only once it is queued does the next answer count as
    // arriving behind it.
    ASSERT_TRUE(spinUntil([&] { return gate().waitingCount() == 1; }));
    auto later = answer({}, 3);  // arrives while the switch waits, on a free slot
    // Gives a gate that admits too early the time to show it. The last record belongs to the later
    // answer, which must still be outside although slot 3 is free.
    spinFor(200ms);
    EXPECT_FALSE(switched);
    EXPECT_FALSE(answers.back().admitted);
    EXPECT_EQ(serving().hostState().runningModelId, a.id);

    hold->complete();
    for (auto& task : running) {
        const Answer done = runTask(std::move(task));
        EXPECT_EQ(done.status, 200);
        // The session is read after the hold opens, so alpha's id here shows that the switch had
        // not begun while these answers ran.
        EXPECT_EQ(done.model, a.id.toStdString());
    }
    runTask(std::move(switching), 180s);
    ASSERT_TRUE(switched);
    EXPECT_EQ(*switched, (SwitchResult{200, QString::fromStdString(modelBody(b))}));
    const Answer behind = runTask(std::move(later));
    EXPECT_EQ(behind.status, 200);
    // The later answer was queued while alpha served, yet beta answers it: it was admitted only
    // after the changeover.
    EXPECT_EQ(behind.model, b.id.toStdString());
    EXPECT_EQ(harness.controller().state().settings->selectedModelId, b.id);
    EXPECT_FALSE(gate().isExclusive());
}

TEST_F(TextSwitchTest, WhileStartingItIsBusy) {
    // Selecting beta first makes its start a real changeover, and gives the check below a
    // selection that a wrongly continued switch to alpha would alter.
    runTask(serving().selectModel(b.id));
    auto starting = serving().startServing();
    // The start of b stops a's engine, lists the devices and loads b: long enough to be seen, and
    // the switch decides before its first wait.
    ASSERT_TRUE(spinUntil([&] { return host().state().status == EngineStatus::starting; }));
    const SwitchResult result = runTask(switchModel(*harness.scope, a));
    EXPECT_EQ(result.status, 409);
    EXPECT_EQ(errorOf(result), R"({"message":"Busy","type":"busy"})");
    EXPECT_EQ(host().state().settings->selectedModelId, b.id);  // the switch selected nothing
    // The start's own end, so that the stop in TearDown ends the engine it started.
    runTask(std::move(starting), 120s);
    EXPECT_EQ(host().state().runningModelId, b.id);
}

// The library still holds the entry, but its file is removed before the switch, so the start
// cannot succeed.
TEST_F(TextSwitchTest, AModelWhoseFileIsGoneFailsToStart) {
    const LocalModel gone = imported(QStringLiteral("gone"));
    ASSERT_TRUE(QFile::remove(gone.path));
    const SwitchResult result = runTask(switchModel(*harness.scope, gone));
    EXPECT_EQ(result.status, 500);
    EXPECT_EQ(errorOf(result), R"({"message":"Failed to start","type":"start_failed"})");
    // A failed start must leave the gate open as well, not only one that throws.
    EXPECT_FALSE(gate().isExclusive());
    // A 200 needs a session, so this also shows that some engine serves after the failed switch.
    EXPECT_EQ(runTask(answer()).status, 200);
}

// With the key failing, the selection throws before startServing is reached, so alpha goes on
// serving. The error has to pass through selectAndStart, the gate and switchText to arrive here.
TEST_F(TextSwitchTest, AFailedSelectionReachesTheCallerAndTheGateAdmitsAgain) {
    harness.cipher->setKeyFailing(true);
    try {
        runTask(switchModel(*harness.scope, b));
        // Reached only when the switch returned normally, which would otherwise pass unnoticed.
        ADD_FAILURE() << "no error";
    } catch (const StateError& error) {
        EXPECT_EQ(error.message(), QStringLiteral("configuration key unavailable"));
    }
    harness.cipher->setKeyFailing(false);
    EXPECT_FALSE(gate().isExclusive());
    const Answer after = runTask(answer());
    EXPECT_EQ(after.status, 200);
    EXPECT_EQ(after.model, a.id.toStdString());
}

// Runs the image path with two small model files and a fake server. A test sets config first and
// then calls images(), which hands it over when it builds the controller; later changes to config
// do not reach the fake server. The scope is declared last and so destroyed first, while the host
// and the server it was given still exist.
class ImageSwitchTest : public ::testing::Test {
protected:
    ImageSwitchTest() {
        host->modelList = {imageModel(QStringLiteral("a")), imageModel(QStringLiteral("b"))};
        host->selectedImage = host->modelList[0].id;
    }
    void TearDown() override {
        // Stopping through images() in a test that never used it would build the controller just
        // to stop it, hence the check.
        if (scope.isBuilt(imageControllerProvider)) runTask(images().stop());
    }
    LocalModel imageModel(const QString& name) {
        const QString path = QDir(folder.path()).filePath(name + QStringLiteral(".gguf"));
        QFile file(path);
        if (file.open(QIODevice::WriteOnly)) file.write(QByteArray(4096, 'x'));
        LocalModel model;
        model.id = modelIdForPath(path);
        model.name = name;
        model.path = path;
        ModelMeta meta;
        // This kind is what sends switchModel down the image path; the file's content plays no
        // part in that choice.
        meta.kind = ModelKind::image;
        model.meta = meta;
        return model;
    }
    ImageController& images() {
        // The overrides have to be in place before the first read, since that read builds the
        // controller from them. Later calls return the same controller.
        if (!scope.isBuilt(imageControllerProvider)) {
            fake.setConfig(config);
            scope.overrideWithValue(imageHostProvider, std::static_pointer_cast<ImageHost>(host));
            scope.overrideWithValue(bundledImageEngineProvider,
                                    std::make_shared<std::optional<QString>>(fake.executable()));
        }
        return scope.read(imageControllerProvider);
    }
    int serverStarts() const {
        int starts = 0;
        // A start event counts only with more than one argv entry, so a launch without arguments
        // is left out.
        for (auto& start : fake.events("start")) starts += start["argv"].size() > 1 ? 1 : 0;
        return starts;
    }

    QTemporaryDir folder;
    test::FakeSdServer fake;
    nlohmann::json config = nlohmann::json::object();
    std::shared_ptr<test::FakeImageHost> host = std::make_shared<test::FakeImageHost>();
    AppScope scope;
};

// Naming the running model must leave the count of server starts at 1; naming the other raises it
// to 2 and also moves the host's selection.
TEST_F(ImageSwitchTest, TheRunningModelAtOnceAnotherAfterTheSwitch) {
    runTask(images().start());
    ASSERT_EQ(images().state().status, ImageServiceStatus::running);
    const LocalModel& a = host->modelList[0];
    const LocalModel& b = host->modelList[1];
    EXPECT_EQ(runTask(switchModel(scope, a)), (SwitchResult{200, QStringLiteral(R"({"model":"a"})")}));
    EXPECT_EQ(serverStarts(), 1);
    EXPECT_EQ(runTask(switchModel(scope, b)), (SwitchResult{200, QStringLiteral(R"({"model":"b"})")}));
    EXPECT_EQ(images().state().runningModelId, b.id);
    EXPECT_EQ(host->selectedImage, b.id);
    EXPECT_EQ(serverStarts(), 2);
}

TEST_F(ImageSwitchTest, WhileTheImageServerStartsItIsBusy) {
    // Keeps the server from getting ready, so the controller stays in starting for as long as the
    // test needs.
    config["neverReady"] = true;
    ImageController& controller = images();
    auto starting = controller.start();
    ASSERT_TRUE(spinUntil([&] { return controller.state().status == ImageServiceStatus::starting; }));
    const SwitchResult result = runTask(switchModel(scope, host->modelList[1]));
    EXPECT_EQ(result.status, 409);
    EXPECT_EQ(errorOf(result), R"({"message":"Busy","type":"busy"})");
    // Stopping comes before waiting for the start, because a server that never gets ready gives
    // the start no success to end with.
    runTask(controller.stop());
    runTask(std::move(starting));
}

TEST_F(ImageSwitchTest, AFailedStartIs500) {
    config["exitCode"] = 1;
    // Called for its effect: it installs the overrides and the failing configuration before
    // switchModel reads the controller from the scope itself.
    images();
    const SwitchResult result = runTask(switchModel(scope, host->modelList[1]));
    EXPECT_EQ(result.status, 500);
    EXPECT_EQ(errorOf(result), R"({"message":"Failed to start","type":"start_failed"})");
    // After the failure the controller is back at stopped, not left in starting, where the next
    // switch would be answered with 409.
    EXPECT_EQ(images().state().status, ImageServiceStatus::stopped);
}

}  // namespace
}  // namespace vorblen
