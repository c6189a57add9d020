// The gate in front of the real llama-server that scripts/engine builds, run by the engine's own
// process owner: chats on all six slots at once, a model switch restarting the engine under
// another alias, and a switch whose start fails.
#include <QFileInfo>
#include <array>
#include <list>

#include <gtest/gtest.h>

#include "app/core/async/when_all.h"
#include "app/engine/llama_server_process.h"
#include "app/host/generation_gate.h"
#include "tests/support/engine_test_helpers.h"
#include "tests/support/qt_loop.h"
#include "tests/support/real_engine.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;
using test::runTask;
using Ticket = GenerationGate::Ticket;

// One chat here is estimated at 11 tokens, so six at once need 66 of these 4096 and the context
// never holds a chat back; only the limit, the slots and the switch do.
constexpr int kContext = 4096;
constexpr int kSlots = 6;
const QString kFirstAlias = QStringLiteral("m-00000000000000a1");
const QString kSecondAlias = QStringLiteral("m-00000000000000b2");

// What the bodies saw, in the order things happened.
struct Trace {
    int clock = 0;  // counts starts and ends
    int running = 0;
    int maxRunning = 0;
    std::array<bool, kSlots> busy{};
    bool slotShared = false;
    bool exclusiveRunning = false;
    bool chatDuringExclusive = false;
    int exclusiveStarted = 0;
    int exclusiveEnded = 0;
    int runningWhenExclusiveStarted = -1;
    std::array<std::vector<int>, kSlots> startsBySlot;
};

// One request and what came of it. `started` is a reading of Trace::clock, whose first tick is 1,
// so 0 means the body never ran; `status` stays 0 and `error` is set when the gate or the body
// threw.
struct Chat {
    int index = 0;
    int slot = 0;
    int started = 0;
    int status = 0;
    std::string model;
    std::vector<int> positions;
    std::exception_ptr error;
};

// Owns what the coroutines below reach through plain pointers, so it must outlive their tasks; the
// tests wait for them with whenAll before they check anything at the end.
class Host {
public:
    explicit Host(std::optional<int> limit) : gate([limit] { return limit; }) {}

    // The gate hears of the engine only after the process has started: when the start throws,
    // engineStarted is skipped and the error goes to the caller.
    QCoro::Task<> startEngine(QString alias, QString modelPath) {
        auto starting = process.start(kContext, executable, alias, modelPath, test::oneThread());
        session = co_await std::move(starting);
        gate.engineStarted(kContext, alias);
    }

    QString executable;
    QString model;
    LlamaServerProcess process;
    EngineSession session;
    HttpClient client;
    GenerationGate gate;
    Trace trace;
    // A list, because runChat keeps the address of its chat while later ones are added.
    std::list<Chat> chats;
};

// Marks a body's start and its end on every way out.
class Running {
public:
    Running(Trace& trace, Chat& chat) : m_trace(trace), m_slot(chat.slot) {
        chat.started = ++trace.clock;
        trace.running += 1;
        trace.maxRunning = std::max(trace.maxRunning, trace.running);
        // Read before the flag is set for this body, or each body would count as sharing with
        // itself.
        if (trace.busy[m_slot]) trace.slotShared = true;
        trace.busy[m_slot] = true;
        if (trace.exclusiveRunning) trace.chatDuringExclusive = true;
        trace.startsBySlot[m_slot].push_back(chat.index);
    }
    // As a local of the coroutine it is destroyed before the awaiting gate gets the result, so the
    // end is on record before that result can lead to another start.
    ~Running() {
        ++m_trace.clock;
        m_trace.running -= 1;
        m_trace.busy[m_slot] = false;
    }

private:
    Trace& m_trace;
    int m_slot;
};

QCoro::Task<int> postChat(Host* host, Chat* chat, std::shared_ptr<Ticket>) {
    const Running running(host->trace, *chat);
    const Json body{{"messages", Json::array({Json{{"role", "user"}, {"content", "hi"}}})},
                    {"max_tokens", 4},
                    {"id_slot", chat->slot}};
    auto fetching = host->client.fetch(
        test::engineRequest(host->session, QStringLiteral("/chat/completions"), QByteArray::fromStdString(body.dump())),
        test::kReplyLimit);
    const HttpReply reply = co_await std::move(fetching);
    // Parsing without exceptions: a broken reply is no object, so `model` stays empty and the
    // status alone is returned.
    const Json answer = Json::parse(reply.body.toStdString(), nullptr, false);
    if (answer.is_object() && answer.contains("model") && answer["model"].is_string()) chat->model = answer["model"];
    co_return reply.head.status;
}

// A body that only records that it was admitted.
QCoro::Task<int> recordOnly(Host* host, Chat* chat, std::shared_ptr<Ticket>) {
    const Running running(host->trace, *chat);
    // Used after a failed switch, when no engine is left to answer; 200 lets those chats share the
    // status check.
    co_return 200;
}

// Takes one chat through the gate and puts the outcome in the chat. Errors end up there too, so
// each chat is judged by its own fields.
QCoro::Task<> runChat(Host* host, Chat* chat, bool post) {
    try {
        // Two latin letters give 6 + 2 / 3.5 = 6.57, rounded to 7, plus max_tokens 4: 11 tokens.
        const int tokens = estimateRequestTokens(Json::parse(R"({"messages":[{"content":"hi"}],"max_tokens":4})"));
        auto running = host->gate.run<int>(
            chat->slot, tokens,
            [host, chat, post](std::shared_ptr<Ticket> ticket) {
                return post ? postChat(host, chat, std::move(ticket)) : recordOnly(host, chat, std::move(ticket));
            },
            [chat](int position) { chat->positions.push_back(position); });
        chat->status = co_await std::move(running);
    } catch (...) {
        chat->error = std::current_exception();
    }
}

// Each chat enters the gate during this call, in index order. Indexes go on from the chats already
// there: a second call for 6 after 18 makes 18 to 23, on slots 0 to 5.
std::vector<QCoro::Task<>> startChats(Host& host, int count, bool post = true) {
    std::vector<QCoro::Task<>> tasks;
    for (int i = 0; i < count; ++i) {
        Chat& chat = host.chats.emplace_back();
        chat.index = static_cast<int>(host.chats.size()) - 1;
        chat.slot = chat.index % kSlots;
        tasks.push_back(runChat(&host, &chat, post));
    }
    return tasks;
}

QCoro::Task<> switchBody(Host* host, QString alias, QString modelPath) {
    Trace& trace = host->trace;
    trace.exclusiveStarted = ++trace.clock;
    trace.runningWhenExclusiveStarted = trace.running;
    trace.exclusiveRunning = true;
    // A guard object, so the end is recorded also when startEngine throws.
    struct End {
        Trace& trace;
        ~End() {
            trace.exclusiveRunning = false;
            trace.exclusiveEnded = ++trace.clock;
        }
    } end{trace};
    auto stopping = host->process.stop();
    co_await std::move(stopping);
    auto starting = host->startEngine(alias, modelPath);
    co_await std::move(starting);
}

QCoro::Task<> runSwitch(Host* host, QString alias, QString modelPath, std::exception_ptr* error) {
    try {
        auto running =
            host->gate.runExclusive<void>([host, alias, modelPath] { return switchBody(host, alias, modelPath); });
        co_await std::move(running);
    } catch (...) {
        *error = std::current_exception();
    }
}

// Each report must be lower than the one before, and 0, which means admitted, must come last: 2,
// 1, 0 passes. A chat admitted at once got no report and passes too.
void expectPositionsOnlyFallToZero(const Chat& chat) {
    SCOPED_TRACE(chat.index);
    for (size_t i = 1; i < chat.positions.size(); ++i) EXPECT_LT(chat.positions[i], chat.positions[i - 1]);
    if (!chat.positions.empty()) {
        EXPECT_EQ(chat.positions.back(), 0);
    }
}

#define START_HOST(host, limit)                              \
    VORBLEN_NEED_REAL_ENGINE(engine);                        \
    Host host(limit);                                        \
    host.executable = QString::fromStdString(engine.server); \
    host.model = QString::fromStdString(engine.model);       \
    runTask(host.startEngine(kFirstAlias, host.model), 120s)

TEST(GenerationGateOnTheEngine, SixtyChatsOnSixSlotsKeepTheLimitTheSlotsAndTheOrder) {
    START_HOST(host, 2);
    runTask(whenAll(startChats(host, 60)), 300s);

    EXPECT_EQ(host.trace.maxRunning, 2);
    EXPECT_FALSE(host.trace.slotShared);
    // Ten chats share each slot and must start in the order they came: slot 1 expects 1, 7, 13 and
    // so on to 55.
    for (int slot = 0; slot < kSlots; ++slot) {
        std::vector<int> arrival;
        for (int index = slot; index < 60; index += kSlots) arrival.push_back(index);
        EXPECT_EQ(host.trace.startsBySlot[slot], arrival) << "slot " << slot;
    }
    int waited = 0;
    for (const Chat& chat : host.chats) {
        EXPECT_EQ(chat.error, nullptr) << chat.index;
        EXPECT_EQ(chat.status, 200) << chat.index;
        expectPositionsOnlyFallToZero(chat);
        if (!chat.positions.empty()) ++waited;
    }
    // Chats 0 and 1 found two free places on different slots; the other 58 of 60 were told a
    // position.
    EXPECT_EQ(waited, 58);
    EXPECT_EQ(host.gate.activeCount(), 0);
    EXPECT_EQ(host.gate.waitingCount(), 0);
    runTask(host.process.stop(), 30s);
}

TEST(GenerationGateOnTheEngine, ASwitchRunsAloneAndThoseBehindItWaitForTheNewAlias) {
    START_HOST(host, std::nullopt);
    std::vector<QCoro::Task<>> tasks = startChats(host, 18);  // 6 run, 12 wait for their slots
    EXPECT_EQ(host.gate.activeCount(), 6);
    EXPECT_EQ(host.gate.waitingCount(), 12);
    std::exception_ptr switchError;
    tasks.push_back(runSwitch(&host, kSecondAlias, host.model, &switchError));
    for (auto& task : startChats(host, 6)) tasks.push_back(std::move(task));
    runTask(whenAll(std::move(tasks)), 300s);

    EXPECT_EQ(switchError, nullptr);
    EXPECT_EQ(host.trace.runningWhenExclusiveStarted, 0);
    EXPECT_FALSE(host.trace.chatDuringExclusive);
    EXPECT_FALSE(host.trace.slotShared);
    for (const Chat& chat : host.chats) {
        SCOPED_TRACE(chat.index);
        EXPECT_EQ(chat.status, 200);
        // Chats 0 to 17 entered before the switch, so they must start first and be answered under
        // the old alias, which the engine gives back as `model`.
        if (chat.index < 18) {
            EXPECT_LT(chat.started, host.trace.exclusiveStarted);
            EXPECT_EQ(chat.model, kFirstAlias.toStdString());
        } else {
            // Their slots were free long before the switch ended.
            EXPECT_GT(chat.started, host.trace.exclusiveEnded);
            EXPECT_EQ(chat.model, kSecondAlias.toStdString());
        }
    }
    runTask(host.process.stop(), 30s);
}

TEST(GenerationGateOnTheEngine, ASwitchWhoseStartFailsGivesItsCallerTheErrorAndFreesTheQueue) {
    START_HOST(host, std::nullopt);
    std::vector<QCoro::Task<>> tasks = startChats(host, 2);
    std::exception_ptr switchError;
    const QString missing = QFileInfo(host.model).absolutePath() + QStringLiteral("/no-such-model.gguf");
    tasks.push_back(runSwitch(&host, kSecondAlias, missing, &switchError));
    for (auto& task : startChats(host, 6, false)) tasks.push_back(std::move(task));
    runTask(whenAll(std::move(tasks)), 300s);

    // Must stop the test here: rethrowing a null exception_ptr is undefined.
    ASSERT_NE(switchError, nullptr);
    EXPECT_THROW(std::rethrow_exception(switchError), StateError);
    EXPECT_FALSE(host.trace.chatDuringExclusive);
    for (const Chat& chat : host.chats) {
        SCOPED_TRACE(chat.index);
        EXPECT_EQ(chat.status, 200);
        if (chat.index >= 2) {
            EXPECT_GT(chat.started, host.trace.exclusiveEnded);
        }
    }
    // The gate is open again with nothing left in it, though the body threw. The process is gone
    // too, so this test needs no stop at its end.
    EXPECT_EQ(host.gate.activeCount(), 0);
    EXPECT_FALSE(host.gate.isExclusive());
    EXPECT_FALSE(host.process.hasProcess());
}

}  // namespace
}  // namespace vorblen
