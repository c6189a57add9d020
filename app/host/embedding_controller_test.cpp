// The embeddings engine's choices against a recording process owner, over the real host
// controller and its library: which model, which context, which failures start nothing.
#include "app/host/embedding_controller.h"

#include <QDir>
#include <QFile>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "app/host/host_store.h"
#include "tests/support/host_harness.h"

namespace vorblen {
namespace {

using test::runTask;

// The arguments of one start, kept by value so that they can be compared after the call has ended.
struct Start {
    int contextSize;
    QString executable;
    QString alias;
    QString modelPath;
    RuntimeTuning tuning;
};

// Stands in for the process owner without running anything. A start installs an exit record that
// has not ended, which is what serverRuns takes for a live server, so a second use of the same
// model is served without another start.
class RecordingServer : public OwnedModelServer {
public:
    QCoro::Task<EngineSession> start(int contextSize, QString executable, QString alias, QString modelPath,
                                     RuntimeTuning tuning, std::optional<QString>) override {
        starts.push_back({contextSize, executable, alias, modelPath, tuning});
        m_exit = std::make_shared<ProcessExit>();
        EngineSession session;
        session.port = 1;
        // The alias is the model's id, so a body can tell from its session which model was started
        // for it.
        session.model = alias;
        co_return session;
    }
    QCoro::Task<> stop() override {
        // Counts each call, even with nothing running. ensure stops the server before each start,
        // so one successful first use already makes this 1.
        ++stops;
        // Ends the record before dropping it, so anyone still holding it sees the end.
        if (m_exit && !m_exit->hasEnded()) m_exit->end(0);
        m_exit.reset();
        co_return;
    }
    std::shared_ptr<ProcessExit> exited() const override { return m_exit; }
    bool hasProcess() const override { return m_exit != nullptr; }
    bool isStopping() const override { return false; }

    std::vector<Start> starts;
    int stops = 0;

private:
    std::shared_ptr<ProcessExit> m_exit;
};

class EmbeddingChoiceTest : public ::testing::Test {
protected:
    EmbeddingChoiceTest() {
        // The type is named because the pointer is to the derived RecordingServer while the
        // provider holds the base. The override has to be in place before the controller is built,
        // as its constructor keeps the server it gets.
        harness.scope->overrideWithValue<OwnedModelServer>(embeddingServerProvider, server);
        const QString engine = files.filePath(QStringLiteral("llama-server"));
        touch(engine);
        harness.scope->overrideWithValue(engineExecutableProvider, std::make_shared<std::optional<QString>>(engine));
    }

    // Builds a library entry of the given kind, text models included, with a file behind it so
    // that the check in ensure passes. The id comes from the path, so entries in one test need
    // different names.
    LocalModel embeddingModelEntry(const QString& name, ModelKind kind, std::optional<int64_t> context) {
        LocalModel model;
        model.path = files.filePath(name + QStringLiteral(".gguf"));
        touch(model.path);
        model.id = modelIdForPath(model.path);
        model.name = name;
        // Matches the four bytes that touch writes.
        model.size = 4;
        ModelMeta meta;
        meta.kind = kind;
        meta.ctx = context;
        model.meta = meta;
        return model;
    }
    static void touch(const QString& path) {
        QFile file(path);
        if (file.open(QIODevice::WriteOnly)) file.write("GGUF");
    }
    EmbeddingController& controller(std::vector<LocalModel> models) {
        HostStore store(harness.dir.path(), harness.cipher);
        // Saved before the harness loads the host, so the library comes up with these models in
        // the given order, which decides the first one.
        runTask(store.saveModels(std::move(models)));
        harness.loaded();
        return harness.scope->read(embeddingControllerProvider);
    }
    // The session's model, or the failure's type.
    static QString outcome(EmbeddingController& embeddings, std::optional<QString> id) {
        // The lambda is a coroutine but captures nothing, so its frame does not depend on the
        // closure staying alive.
        std::function<QCoro::Task<QString>(EngineSession)> body = [](EngineSession session) -> QCoro::Task<QString> {
            co_return session.model;
        };
        try {
            return runTask(embeddings.use<QString>(std::move(id), std::move(body)));
        } catch (const ApiFailure& failure) {
            // For example "404 no_embedding_model". Other exceptions are not caught and fail the
            // test.
            return QStringLiteral("%1 %2").arg(failure.status()).arg(failure.type());
        }
    }

    QTemporaryDir files;
    test::HostHarness harness;
    std::shared_ptr<RecordingServer> server = std::make_shared<RecordingServer>();
};

TEST_F(EmbeddingChoiceTest, TheContextIsTheModelsWithin2048And8192) {
    struct Case {
        const char* name;
        std::optional<int64_t> context;
        int started;
    };
    // Below the range, above it, without a value and inside it.
    const Case cases[] = {
        {"512", 512, 2048}, {"32768", 32768, 8192}, {"none", std::nullopt, 8192}, {"4096", 4096, 4096}};
    std::vector<LocalModel> models;
    for (const auto& c : cases)
        models.push_back(embeddingModelEntry(QString::fromLatin1(c.name), ModelKind::embedding, c.context));
    EmbeddingController& embeddings = controller(models);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(outcome(embeddings, models[i].id), models[i].id);
        // Each case has its own id and the use before it has finished, so each one restarts the
        // server: after the third case there are three starts.
        ASSERT_EQ(server->starts.size(), i + 1);
        const Start& start = server->starts.back();
        EXPECT_EQ(start.contextSize, cases[i].started);
        EXPECT_EQ(start.alias, models[i].id);
        EXPECT_EQ(start.modelPath, models[i].path);
        EXPECT_EQ(start.executable, files.filePath(QStringLiteral("llama-server")));
        RuntimeTuning expected;
        expected.embeddings = true;
        EXPECT_EQ(start.tuning, expected);
    }
    runTask(embeddings.stop());
}

TEST_F(EmbeddingChoiceTest, WithoutAModelIdTheRunningOneElseTheFirst) {
    // Placed first in the library, so taking the first model without looking at its kind would
    // show up here.
    const LocalModel text = embeddingModelEntry(QStringLiteral("chat"), ModelKind::text, 4096);
    const LocalModel first = embeddingModelEntry(QStringLiteral("first"), ModelKind::embedding, 2048);
    const LocalModel second = embeddingModelEntry(QStringLiteral("second"), ModelKind::embedding, 2048);
    EmbeddingController& embeddings = controller({text, first, second});
    EXPECT_EQ(outcome(embeddings, std::nullopt), first.id);
    EXPECT_EQ(outcome(embeddings, second.id), second.id);
    EXPECT_EQ(outcome(embeddings, std::nullopt), second.id);  // the running one
    // One start each for first and second; the third use found second still running.
    EXPECT_EQ(server->starts.size(), 2u);
    EXPECT_EQ(outcome(embeddings, text.id), QStringLiteral("404 no_embedding_model"));
    EXPECT_EQ(embeddings.state().modelId, second.id);  // a refusal leaves the server as it was
    runTask(embeddings.stop());
    EXPECT_EQ(embeddings.state(), EmbeddingState{});
}

TEST_F(EmbeddingChoiceTest, RefusalsStartNothingAndHoldNothing) {
    EmbeddingController& embeddings = controller({embeddingModelEntry(QStringLiteral("chat"), ModelKind::text, 4096)});
    EXPECT_EQ(outcome(embeddings, std::nullopt), QStringLiteral("404 no_embedding_model"));
    EXPECT_TRUE(server->starts.empty());
    // Zero stops shows that the refusal came before ensure touched the server, since a start would
    // have been preceded by a stop.
    EXPECT_EQ(server->stops, 0);
    EXPECT_EQ(embeddings.inUseForTesting(), 0);
    EXPECT_FALSE(embeddings.idleTimerActiveForTesting());
    EXPECT_EQ(embeddings.state(), EmbeddingState{});
}

TEST_F(EmbeddingChoiceTest, ABodysErrorPassesOnAfterTheRelease) {
    const LocalModel embedding = embeddingModelEntry(QStringLiteral("e"), ModelKind::embedding, 2048);
    EmbeddingController& embeddings = controller({embedding});
    std::function<QCoro::Task<int>(EngineSession)> body = [](EngineSession) -> QCoro::Task<int> {
        throw ArgumentError(QStringLiteral("bad input"));
        // Never reached, but the keyword makes the lambda a coroutine, so the error is carried by
        // the task and not thrown by the call that creates it.
        co_return 0;
    };
    EXPECT_THROW(runTask(embeddings.use<int>(std::nullopt, std::move(body))), ArgumentError);
    // Unwinding destroyed the Release object, which took the count from 1 to 0 and started the
    // idle timer. The error ends the use only; the server stays up for the next one.
    EXPECT_EQ(embeddings.inUseForTesting(), 0);
    EXPECT_TRUE(embeddings.idleTimerActiveForTesting());
    EXPECT_EQ(embeddings.state().modelId, embedding.id);
    runTask(embeddings.stop());
    EXPECT_FALSE(embeddings.idleTimerActiveForTesting());
}

}  // namespace
}  // namespace vorblen
