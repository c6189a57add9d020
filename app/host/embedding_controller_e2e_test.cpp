// The embeddings engine over the real llama-server and the tiny embedding model of scripts/setup,
// with the real host controller, its library and its engine builds: one server for uses at once,
// a switch after the running use, the idle stop, starts that fail, and the chat engine beside it.
#include <QDir>
#include <QFile>
#include <csignal>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "app/core/async/when_all.h"
#include "app/core/http_client.h"
#include "app/host/embedding_controller.h"
#include "tests/support/engine_test_helpers.h"
#include "tests/support/fake_llama_server.h"
#include "tests/support/host_harness.h"
#include "tests/support/real_engine.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using test::runTask;
using test::spinFor;
using test::spinUntil;

// What one use saw: the reply, plus the controller's use count and idle timer as they stood inside
// the body.
struct Embedded {
    int status = 0;
    Json body;
    int inUseDuring = 0;
    bool timerDuring = false;
};

// The body that the tests run on a session. The controller's values are read before the first
// co_await, so they show the moment the body was entered. With a completer in hold, the body then
// stays in use until the test completes it, which lets a test keep the server occupied for as long
// as it needs.
QCoro::Task<Embedded> embed(EngineSession session, QString input, EmbeddingController* controller,
                            std::shared_ptr<Completer<void>> hold) {
    Embedded result;
    result.inUseDuring = controller->inUseForTesting();
    result.timerDuring = controller->idleTimerActiveForTesting();
    if (hold) {
        auto holding = hold->future();
        co_await std::move(holding);
    }
    Json request{{"input", input.toStdString()}};
    HttpClient client;
    auto fetching = client.fetch(
        test::engineRequest(session, QStringLiteral("/embeddings"), QByteArray::fromStdString(request.dump())),
        test::kReplyLimit);
    const HttpReply reply = co_await std::move(fetching);
    result.status = reply.head.status;
    // With exceptions turned off, a reply that is not JSON becomes a discarded value, and the test
    // fails in hasVector with the status still at hand instead of throwing here.
    result.body = Json::parse(reply.body.toStdString(), nullptr, false);
    co_return result;
}

// The status and the object check come first, because indexing a discarded body by key would
// throw.
bool hasVector(const Embedded& embedded) {
    return embedded.status == 200 && embedded.body.is_object() && embedded.body["data"].is_array() &&
           !embedded.body["data"].empty() && !embedded.body["data"][0]["embedding"].empty();
}

// Runs the controller with its real process owner. The providers are overridden before the
// controller is first read, since its constructor reads the idle time once and keeps it.
class EmbeddingEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto found = test::realEngine();
        if (!found) {
            // Where the real engine is required a missing build is a failure; elsewhere the test
            // is skipped. GoogleTest runs TearDown in both cases.
            if (test::realEngineRequired()) FAIL() << "llama-server not built: run scripts/setup";
            GTEST_SKIP() << "llama-server not built: run scripts/setup";
        }
        engine = *found;
        useEngine(true);
        // Long enough that the idle stop does not fire in the middle of a test that is not about
        // it.
        setIdle(10min);
    }
    void TearDown() override {
        // Reading the provider would build a controller, so one is stopped only if the test, which
        // may have been skipped, has built it.
        if (harness.scope->isBuilt(embeddingControllerProvider)) runTask(controller().stop());
    }

    void useEngine(bool on) {
        harness.scope->overrideWithValue(engineExecutableProvider,
                                         std::make_shared<std::optional<QString>>(
                                             on ? std::optional(QString::fromStdString(engine.server)) : std::nullopt));
    }
    void setIdle(std::chrono::milliseconds idle) {
        harness.scope->overrideWithValue(embeddingIdleTimeProvider, std::make_shared<std::chrono::milliseconds>(idle));
    }
    // A copy of the tiny embedding model under that name, imported.
    LocalModel imported(const QString& name, const std::string& source = {}) {
        const QString path = models.filePath(name + QStringLiteral(".gguf"));
        // QFile::copy does not overwrite, so each name can be imported once per test. Copies under
        // different names give the tests separate library entries with the same content.
        EXPECT_TRUE(QFile::copy(QString::fromStdString(source.empty() ? engine.embeddingModel : source), path));
        HostController& host = harness.loaded();
        const ImportResult result = runTask(host.importModel(path));
        const auto* done = std::get_if<Imported>(&result);
        EXPECT_NE(done, nullptr);
        return done ? done->model : LocalModel{};
    }
    EmbeddingController& controller() {
        EmbeddingController& embeddings = harness.scope->read(embeddingControllerProvider);
        // The scope hands back the same controller on each read, so the connection is made once; a
        // second one would record each state twice and double startsSeen. Tests reach the
        // controller through this method, so recording begins before their first use.
        if (!m_watching) {
            m_watching = true;
            QObject::connect(&embeddings, &EmbeddingController::changed, &embeddings,
                             [this, &embeddings] { states.push_back(embeddings.state()); });
        }
        return embeddings;
    }
    QCoro::Task<Embedded> use(std::optional<QString> id, QString input = QStringLiteral("a small test"),
                              std::shared_ptr<Completer<void>> hold = {}) {
        EmbeddingController* embeddings = &controller();
        // This lambda is no coroutine itself: it passes its captures on as arguments, so embed's
        // own frame holds the input and the completer while it is suspended.
        std::function<QCoro::Task<Embedded>(EngineSession)> body = [embeddings, input, hold](EngineSession session) {
            return embed(std::move(session), input, embeddings, hold);
        };
        return embeddings->use<Embedded>(std::move(id), std::move(body));
    }
    // Counts the published states with the starting flag. ensure sets it once per attempt, after
    // its checks and just before the start, so a start that fails counts and a refusal does not.
    int startsSeen() const {
        int starts = 0;
        for (const EmbeddingState& state : states) starts += state.starting ? 1 : 0;
        return starts;
    }
    // The cast holds because this fixture leaves embeddingServerProvider as it is, and that
    // provider builds a LlamaServerProcess.
    qint64 pid() { return static_cast<LlamaServerProcess&>(*controller().serverForTesting()).processIdForTesting(); }
    // Gives the status and type of an ApiFailure, or 0 with an empty type when the use succeeds.
    // Any other exception passes through and fails the test.
    std::pair<int, QString> failure(std::optional<QString> id) {
        try {
            runTask(use(std::move(id)));
        } catch (const ApiFailure& failure) {
            return {failure.status(), failure.type()};
        }
        return {0, {}};
    }

    test::RealEngine engine;
    // Declared before the harness and so destroyed after it: the model files outlast the harness
    // that refers to them.
    QTemporaryDir models;
    test::HostHarness harness;
    std::vector<EmbeddingState> states;
    bool m_watching = false;
};

TEST_F(EmbeddingEngineTest, TwoUsesAtOnceShareOneServerBesideTheChatEngine) {
    const LocalModel model = imported(QStringLiteral("embed"));
    ASSERT_TRUE(model.meta && model.meta->kind == ModelKind::embedding);

    LlamaServerProcess chat;
    const EngineSession chatSession =
        runTask(chat.start(2048, QString::fromStdString(engine.server), QStringLiteral("chat"),
                           QString::fromStdString(engine.model), test::oneThread()));
    std::vector<QCoro::Task<Embedded>> both;
    // One use names no model and the other names the only one, so both choose the same. The first
    // takes the turn and starts the server; the second waits for the turn and then finds the
    // session running, hence a single start.
    both.push_back(use(std::nullopt, QStringLiteral("first")));
    both.push_back(use(model.id, QStringLiteral("second")));
    const std::vector<Embedded> answers = runTask(whenAll(std::move(both)));
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_TRUE(hasVector(answers[0])) << answers[0].body.dump();
    EXPECT_TRUE(hasVector(answers[1])) << answers[1].body.dump();
    EXPECT_EQ(startsSeen(), 1);
    EXPECT_EQ(controller().state(), (EmbeddingState{model.id, false}));

    const QByteArray line = test::commandLineOf(pid());
    // The arguments are separated by NUL bytes. The lookup below gives "absent" both for a missing
    // option and for one with nothing after it, so it never reads past the end.
    const QList<QByteArray> arguments = line.split('\0');
    const auto after = [&](const char* option) -> QByteArray {
        const auto at = std::find(arguments.begin(), arguments.end(), QByteArray(option));
        return at == arguments.end() || at + 1 == arguments.end() ? QByteArray("absent") : *(at + 1);
    };
    EXPECT_TRUE(arguments.contains("--embeddings"));
    EXPECT_EQ(after("-np"), "1");
    // The clamp gives 2048 only for a model that declares 2048 or less, so this also shows the
    // lower bound at work. The two batch sizes equal the context, which lets an input that fills
    // the context go through in one batch.
    EXPECT_EQ(after("-c"), "2048");
    EXPECT_EQ(after("-b"), "2048");
    EXPECT_EQ(after("-ub"), "2048");
    EXPECT_EQ(after("--alias"), model.id.toUtf8());
    EXPECT_FALSE(arguments.contains("--slot-save-path"));
    EXPECT_TRUE(arguments.contains("--api-key-file"));

    // Different process ids show two servers, and the chat request sent after the embeddings shows
    // that starting the second one left the first serving.
    EXPECT_NE(pid(), chat.processIdForTesting());
    HttpClient client;
    const HttpReply chatted =
        runTask(client.fetch(test::engineRequest(chatSession, QStringLiteral("/chat/completions"),
                                                 R"({"messages":[{"role":"user","content":"hi"}],"max_tokens":4})"),
                             test::kReplyLimit));
    EXPECT_EQ(chatted.head.status, 200);
    runTask(chat.stop());
}

TEST_F(EmbeddingEngineTest, UsesOneAfterAnotherAllReachTheRunningServerWithItsKey) {
    imported(QStringLiteral("embed"));
    // The first use gets its session from the start, the later ones from the stored member. If a
    // use moved the member out instead of copying it, the second would still work and the third
    // would be the first to lack the key, so two uses would not be enough.
    for (int i = 0; i < 4; ++i) {
        const Embedded answer = runTask(use(std::nullopt));
        EXPECT_TRUE(hasVector(answer)) << "use " << i << ": " << answer.body.dump();
    }
    EXPECT_EQ(startsSeen(), 1);
}

TEST_F(EmbeddingEngineTest, AnotherModelWaitsForTheRunningUseThenRestartsOnce) {
    const LocalModel a = imported(QStringLiteral("a"));
    const LocalModel b = imported(QStringLiteral("b"));
    auto hold = std::make_shared<Completer<void>>();
    auto first = use(a.id, QStringLiteral("from a"), hold);
    // The count rises only after the acquisition, so from here on the first use holds the server
    // and is parked on the completer.
    ASSERT_TRUE(spinUntil([&] { return controller().inUseForTesting() == 1; }));
    bool secondDone = false;
    Embedded second;
    // The task and the result pointers are parameters, so the coroutine's frame keeps them.
    // Wrapping the task this way lets the test look at secondDone without blocking on it.
    auto waiting = [](QCoro::Task<Embedded> task, Embedded* out, bool* done) -> QCoro::Task<> {
        *out = co_await std::move(task);
        *done = true;
    };
    auto secondTask = waiting(use(b.id, QStringLiteral("from b")), &second, &secondDone);
    spinFor(300ms);  // B must not take the server from under A
    EXPECT_FALSE(secondDone);
    EXPECT_EQ(controller().state(), (EmbeddingState{a.id, false}));
    EXPECT_EQ(startsSeen(), 1);

    // Ends the first body: its release takes the count from 1 to 0 and completes the drain that
    // the second acquisition waits for, and only then is the server restarted for b.
    hold->complete();
    EXPECT_TRUE(hasVector(runTask(std::move(first))));
    runTask(std::move(secondTask));
    EXPECT_TRUE(hasVector(second)) << second.body.dump();
    EXPECT_EQ(startsSeen(), 2);
    EXPECT_EQ(controller().state(), (EmbeddingState{b.id, false}));
}

TEST_F(EmbeddingEngineTest, TheIdleStopComesAfterTheDelayAndAUseCancelsIt) {
    // Has to come before the first call of controller(), which builds the controller with this
    // delay. Importing goes through the host controller and does not build it.
    setIdle(400ms);
    imported(QStringLiteral("embed"));
    const Embedded first = runTask(use(std::nullopt));
    EXPECT_TRUE(hasVector(first));
    EXPECT_FALSE(first.timerDuring);
    EXPECT_TRUE(controller().idleTimerActiveForTesting());
    const Embedded second = runTask(use(std::nullopt));
    EXPECT_FALSE(second.timerDuring);  // the use cancelled the waiting stop
    EXPECT_EQ(startsSeen(), 1);
    // Read while the process still runs, so that after the idle stop the test can check that this
    // very process is gone.
    const qint64 running = pid();
    ASSERT_TRUE(spinUntil([&] { return !controller().serverForTesting()->hasProcess(); }, 30s));
    EXPECT_EQ(controller().state(), EmbeddingState{});
    EXPECT_TRUE(test::processGone(running));
}

TEST_F(EmbeddingEngineTest, AKilledEngineStartsAgainOnTheNextUse) {
    imported(QStringLiteral("embed"));
    EXPECT_TRUE(hasVector(runTask(use(std::nullopt))));
    const qint64 first = pid();
    ASSERT_EQ(::kill(static_cast<pid_t>(first), SIGKILL), 0);
    // The next use must not begin before the owner has noticed the death: until then serverRuns is
    // true, and the use would be given the dead server's session.
    ASSERT_TRUE(spinUntil([&] { return controller().serverForTesting()->exited()->hasEnded(); }, 30s));
    EXPECT_TRUE(hasVector(runTask(use(std::nullopt))));
    EXPECT_NE(pid(), first);
    EXPECT_EQ(startsSeen(), 2);
}

TEST_F(EmbeddingEngineTest, TurningTheLocalApiOffEndsTheEngine) {
    HostSettings settings;
    // Stored before the import loads the host, so the API is on from the beginning and turning it
    // off below is a real change.
    settings.localApiEnabled = true;
    harness.storeSettings(settings);
    imported(QStringLiteral("embed"));
    EXPECT_TRUE(hasVector(runTask(use(std::nullopt))));
    const qint64 running = pid();
    runTask(harness.controller().setLocalApiEnabled(false));
    // Checked without spinning: switching the API off has to wait for the controller's stop, not
    // merely trigger it.
    EXPECT_FALSE(controller().serverForTesting()->hasProcess());
    EXPECT_TRUE(test::processGone(running));
    EXPECT_EQ(controller().state(), EmbeddingState{});
}

TEST_F(EmbeddingEngineTest, StartsThatCannotHappen) {
    // A file whose tensors were cut after the import: the engine exits while loading.
    const LocalModel cut = imported(QStringLiteral("cut"));
    {
        QFile file(cut.path);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        // The file still exists, so the check in ensure passes and the failure comes from the
        // start itself: 500 instead of 404, with one start seen.
        ASSERT_TRUE(file.resize(file.size() / 2));
    }
    EXPECT_EQ(failure(cut.id), (std::pair<int, QString>{500, QStringLiteral("start_failed")}));
    EXPECT_EQ(controller().state(), EmbeddingState{});
    EXPECT_EQ(startsSeen(), 1);
    EXPECT_EQ(controller().inUseForTesting(), 0);
    EXPECT_FALSE(controller().idleTimerActiveForTesting());

    const LocalModel gone = imported(QStringLiteral("gone"));
    // The library still lists the model, so it is chosen and then refused for its missing file.
    // The unknown id below is refused earlier, at the choice, although the library has other
    // embedding models.
    ASSERT_TRUE(QFile::remove(gone.path));
    EXPECT_EQ(failure(gone.id), (std::pair<int, QString>{404, QStringLiteral("model_missing")}));
    EXPECT_EQ(failure(QStringLiteral("m-0000000000000000")),
              (std::pair<int, QString>{404, QStringLiteral("no_embedding_model")}));
    // Still the one start of the cut model: both refusals came before the starting state was
    // published.
    EXPECT_EQ(startsSeen(), 1);
    EXPECT_FALSE(controller().serverForTesting()->hasProcess());
}

TEST_F(EmbeddingEngineTest, WithoutAnEngineBuildIsNoRuntime) {
    useEngine(false);
    const LocalModel model = imported(QStringLiteral("embed"));
    // The model and its file are both there, which leaves the missing engine as the only reason to
    // refuse.
    EXPECT_EQ(failure(model.id), (std::pair<int, QString>{503, QStringLiteral("no_runtime")}));
    EXPECT_EQ(startsSeen(), 0);
    EXPECT_FALSE(controller().serverForTesting()->hasProcess());
}

TEST_F(EmbeddingEngineTest, WithoutAnEmbeddingModelNothingStarts) {
    // The library is not empty, but its one model is of another kind, so there is no first
    // embedding model to fall back on.
    imported(QStringLiteral("chat"), engine.model);
    EXPECT_EQ(failure(std::nullopt), (std::pair<int, QString>{404, QStringLiteral("no_embedding_model")}));
    EXPECT_EQ(startsSeen(), 0);
    EXPECT_FALSE(controller().serverForTesting()->hasProcess());
}

}  // namespace
}  // namespace vorblen
