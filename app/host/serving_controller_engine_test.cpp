// Serving with the real llama-server and tiny model that scripts/engine builds, behind the real
// gate, store, engine builds controller and engine process owner: the start on the processor, a
// chat through the gate, the engine killed while it serves, a stop that leaves no process, and an
// external endpoint served by a second real engine.
#include <QDir>
#include <csignal>
#include <memory>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/core/http_client.h"
#include "app/host/host_controller.h"
#include "tests/support/engine_test_helpers.h"
#include "tests/support/fake_llama_server.h"
#include "tests/support/host_harness.h"
#include "tests/support/qt_loop.h"
#include "tests/support/qt_print.h"
#include "tests/support/real_engine.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using test::HostHarness;
using test::runTask;
using test::spinFor;
using test::spinUntil;

// The processes whose process group is that one.
std::vector<qint64> groupMembers(qint64 group) {
    // Walks the numeric entries of /proc. A process can end between the listing and the read, so
    // one whose stat file no longer opens is skipped, not reported as an error.
    std::vector<qint64> members;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        if (!numeric || test::processGone(pid)) continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly)) continue;
        const QByteArray text = stat.readAll();
        // The process name stands in parentheses and may itself hold spaces or parentheses, so
        // splitting starts after the last one. "12 (a b) S 1 12 ..." leaves "S", "1", "12", and
        // index 2 is the process group.
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 2 && fields[2].toLongLong() == group) members.push_back(pid);
    }
    return members;
}

// The defaults stay in place when the reply lacks a part, so a malformed answer shows up as a
// failed expectation on an empty field.
struct ChatOutcome {
    int status = 0;
    std::string model;
    std::string content;
};

// A chat on slot 0 through the gate, as the host's own chat sends it.
QCoro::Task<ChatOutcome> chatThroughGate(GenerationGate* gate, EngineSession session) {
    // Built once and used twice: the gate gets a token estimate from it, and the sender copies it
    // for the request.
    const Json body{{"messages", Json::array({Json{{"role", "user"}, {"content", "Say hi."}}})}, {"max_tokens", 8}};
    GenerationGate::Body<ChatOutcome> send =
        [session, body](std::shared_ptr<GenerationGate::Ticket> ticket) -> QCoro::Task<ChatOutcome> {
        // The slot is known only once the gate hands over a ticket, so it is added to a copy here
        // and not to the shared body.
        Json sent = body;
        sent["id_slot"] = ticket->slot();
        HttpClient client;
        auto fetching = client.fetch(
            test::engineRequest(session, QStringLiteral("/chat/completions"), QByteArray::fromStdString(sent.dump())),
            test::kReplyLimit);
        const HttpReply reply = co_await std::move(fetching);
        ChatOutcome outcome;
        outcome.status = reply.head.status;
        // With exceptions turned off, text that is not JSON gives a discarded value. That is no
        // object, so the outcome keeps its status and empty strings.
        const Json answer = Json::parse(reply.body.toStdString(), nullptr, false);
        if (answer.is_object()) {
            outcome.model = answer.value("model", "");
            if (answer.contains("choices") && !answer["choices"].empty()) {
                const Json& message = answer["choices"][0]["message"];
                // The content can be null instead of text, and converting that to a string would
                // throw.
                if (message.contains("content") && message["content"].is_string()) outcome.content = message["content"];
            }
        }
        co_return outcome;
    };
    // The sender keeps its captures in this coroutine's frame, which lives until the awaited run
    // has ended.
    auto running = gate->run<ChatOutcome>(0, estimateRequestTokens(body), send);
    co_return co_await std::move(running);
}

// A host whose engine executable and process owner are the real ones. The constructor places both
// overrides before load() asks the harness for the host, and load() must come before a test uses
// the host. The server is kept here as well, so tests can read the process id of the engine that
// the host started.
class RealServing {
public:
    explicit RealServing(const test::RealEngine& engine) {
        AppScope& scope = *harness.scope;
        scope.overrideWithValue(engineExecutableProvider,
                                std::make_shared<std::optional<QString>>(QString::fromStdString(engine.server)));
        scope.overrideWithValue<OwnedModelServer>(ownedModelServerProvider, server);
    }
    // Stops serving while the harness and the server still exist, also when a failed assertion
    // leaves a test early. Without load() there is no host to stop.
    ~RealServing() {
        if (m_host) runTask(m_host->stopServing());
    }

    HostController& load() {
        m_host = &harness.loaded();
        // Counts each time the error turns into engineExited, not each change signal that carries
        // it. Changes showing no error, engineExited, engineExited count as one exit; the error
        // has to clear before another can count.
        QObject::connect(m_host, &HostController::changed, m_host, [this] {
            if (m_host->state().error == HostError::engineExited && !m_sawExit) ++exits;
            m_sawExit = m_host->state().error == HostError::engineExited;
        });
        return *m_host;
    }
    GenerationGate& gate() { return harness.scope->read(generationGateProvider); }

    HostHarness harness;
    std::shared_ptr<LlamaServerProcess> server = std::make_shared<LlamaServerProcess>();
    int exits = 0;

private:
    HostController* m_host = nullptr;
    bool m_sawExit = false;
};

// Any result other than a fresh import gives an empty id, which the callers assert against before
// they serve.
QString importTiny(HostController& host, const test::RealEngine& engine) {
    const ImportResult result = runTask(host.importModel(QString::fromStdString(engine.model)));
    const auto* imported = std::get_if<Imported>(&result);
    if (!imported) return {};
    return imported->model.id;
}

// Follows one start through its whole life: the published state, the engine's real command line, a
// chat through the gate, and the stop.
TEST(HostServingRealEngine, ServesTheTinyModelOnTheProcessorAndAnswersThroughTheGate) {
    VORBLEN_NEED_REAL_ENGINE(engine);
    RealServing serving(engine);
    HostController& host = serving.load();
    const QString id = importTiny(host, engine);
    ASSERT_FALSE(id.isEmpty());
    runTask(host.startServing());

    const HostState& state = host.state();
    ASSERT_EQ(state.status, EngineStatus::running)
        << (state.error ? hostEnumName(*state.error).toStdString() : std::string());
    EXPECT_EQ(state.runningModelId, id);
    // No device label together with no device note means that the processor serves by plain
    // choice, not after a device was given up.
    EXPECT_FALSE(state.deviceLabel);
    EXPECT_EQ(state.deviceNote, LlmDeviceNote::none);
    ASSERT_TRUE(state.engine);
    EXPECT_TRUE(state.engine->shipped);
    EXPECT_EQ(state.sleep, SleepGuardState::preventing);
    ASSERT_TRUE(host.session());
    const EngineSession session = *host.session();
    EXPECT_EQ(session.model, id);
    // The gate has to work with the context the engine was started with, here the size from the
    // current performance plan.
    EXPECT_EQ(serving.gate().contextTokens(), PerformancePlan::current().contextSize);

    const QByteArray commandLine = test::commandLineOf(serving.server->processIdForTesting());
    const QList<QByteArray> argv = commandLine.split('\0');
    EXPECT_TRUE(argv.contains(id.toUtf8()));
    EXPECT_TRUE(argv.contains("--api-key-file"));
    EXPECT_TRUE(argv.contains("--slot-save-path"));
    // The key travels in the file named by --api-key-file. Command lines can be read by other
    // processes, so the token itself must not appear there.
    EXPECT_FALSE(commandLine.contains(session.token.toUtf8()));

    const ChatOutcome chat = runTask(chatThroughGate(&serving.gate(), session));
    EXPECT_EQ(chat.status, 200);
    EXPECT_EQ(chat.model, id.toStdString());
    EXPECT_FALSE(chat.content.empty());

    // Taken before the stop, while the engine is still there to ask. Its process id serves as the
    // group id, so children of the engine in that group are looked for too.
    const qint64 group = serving.server->processIdForTesting();
    runTask(host.stopServing());
    EXPECT_EQ(host.state().status, EngineStatus::stopped);
    // Polled, because processes may take a moment to leave /proc after the stop has returned.
    EXPECT_TRUE(spinUntil([&] { return groupMembers(group).empty(); }, 15s));
    // A stop that was asked for must not be published as an engine exit.
    EXPECT_EQ(serving.exits, 0);
    EXPECT_EQ(host.state().sleep, SleepGuardState::idle);
}

TEST(HostServingRealEngine, AnEngineKilledWhileServingEndsInEngineExitedOnce) {
    VORBLEN_NEED_REAL_ENGINE(engine);
    RealServing serving(engine);
    HostController& host = serving.load();
    ASSERT_FALSE(importTiny(host, engine).isEmpty());
    runTask(host.startServing());
    // Has to end the test when nothing runs: the signal below goes to the engine's process id, and
    // kill with 0 would hit the test's own process group.
    ASSERT_EQ(host.state().status, EngineStatus::running);

    ::kill(static_cast<pid_t>(serving.server->processIdForTesting()), SIGKILL);
    // SIGKILL cannot be caught, so the host learns of the end only by watching the process. No
    // call is awaited here; the event loop has to turn until the state changes.
    ASSERT_TRUE(spinUntil([&] { return host.state().status == EngineStatus::stopped; }, 15s));
    // Leaves time for a second exit to be published, which the count below would then show.
    spinFor(200ms);
    EXPECT_EQ(serving.exits, 1);
    EXPECT_EQ(host.state().error, HostError::engineExited);
    EXPECT_FALSE(host.state().runningModelId);
    EXPECT_FALSE(host.session());
    EXPECT_EQ(host.state().sleep, SleepGuardState::idle);
}

TEST(HostServingRealEngine, AnExternalEndpointServesUnderItsOwnNameOnly) {
    VORBLEN_NEED_REAL_ENGINE(engine);
    // The second engine stands for a server elsewhere on the machine.
    LlamaServerProcess other;
    // Started outside the host's own process owner, with 2048 tokens of context and a model name
    // of its own. The host knows it only by address, key and name.
    const EngineSession outside =
        runTask(other.start(2048, QString::fromStdString(engine.server), QStringLiteral("outside-model"),
                            QString::fromStdString(engine.model), test::oneThread()));
    RealServing serving(engine);
    HostController& host = serving.load();
    // The name equals the one the second engine was started under, which lets this first start
    // succeed.
    const LocalModel listed =
        runTask(host.addExternalModel(outside.baseUrl(), outside.token, QStringLiteral("outside-model"), false));
    runTask(host.selectModel(listed.id));
    runTask(host.startServing());
    ASSERT_EQ(host.state().status, EngineStatus::running)
        << (host.state().error ? hostEnumName(*host.state().error).toStdString() : std::string());
    ASSERT_TRUE(host.session());
    // An external session has no local port, so its address must come from the base URL. No engine
    // build is published for it either.
    EXPECT_EQ(host.session()->port, 0);
    EXPECT_EQ(host.session()->baseUrl(), outside.baseUrl());
    EXPECT_FALSE(host.state().engine);
    const ChatOutcome chat = runTask(chatThroughGate(&serving.gate(), *host.session()));
    EXPECT_EQ(chat.status, 200);

    // Same address and key, but a name the server does not offer. The endpoint still answers, so
    // the failure below comes from the name alone.
    const LocalModel renamed =
        runTask(host.addExternalModel(outside.baseUrl(), outside.token, QStringLiteral("elsewhere"), false));
    runTask(host.selectModel(renamed.id));
    runTask(host.startServing());
    // The failed start also leaves nothing of the earlier session: the status is stopped and
    // session() is empty, though the first endpoint was serving just before.
    EXPECT_EQ(host.state().status, EngineStatus::stopped);
    EXPECT_EQ(host.state().error, HostError::externalUnavailable);
    EXPECT_FALSE(host.session());
    runTask(other.stop());
}

}  // namespace
}  // namespace vorblen
