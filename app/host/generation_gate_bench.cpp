// Figures of the gate and the host store, each against a baseline of the same run. Prints; asserts
// nothing about time.
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <cstdio>

#include <gtest/gtest.h>

#include "app/core/async/when_all.h"
#include "app/core/durable_file.h"
#include "app/engine/llama_server_process.h"
#include "app/host/generation_gate.h"
#include "app/host/host_store.h"
#include "tests/support/engine_test_helpers.h"
#include "tests/support/qt_loop.h"
#include "tests/support/real_engine.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;
using test::runTask;
using Ticket = GenerationGate::Ticket;

QCoro::Task<int> bareBody() {
    co_return 1;
}

QCoro::Task<int> gatedBody(std::shared_ptr<Ticket>) {
    co_return 1;
}

QCoro::Task<> bareCalls(int count) {
    for (int i = 0; i < count; ++i) {
        auto body = bareBody();
        co_await std::move(body);
    }
}

// Starts the next run only after the last one has returned, so a single caller never queues behind
// itself on its slot.
QCoro::Task<> gatedCalls(GenerationGate* gate, int count, int slot) {
    for (int i = 0; i < count; ++i) {
        auto running = gate->run<int>(slot, 10, gatedBody);
        co_await std::move(running);
    }
}

double microsPerCall(QElapsedTimer& timer, int calls) {
    return static_cast<double>(timer.nsecsElapsed()) / 1000.0 / calls;
}

// With no configured limit and no speed sample the limit is 6, and no engine start has set a
// context size, so six callers on six slots are admitted without queueing. What is timed is the
// gate's own path: enqueue, step, the turn of the main loop and the release.
TEST(GateBench, OverheadPerGeneration) {
    constexpr int kCalls = 20'000;
    GenerationGate gate([] { return std::nullopt; });
    QElapsedTimer timer;

    timer.start();
    runTask(bareCalls(kCalls), 600s);
    const double bare = microsPerCall(timer, kCalls);

    timer.start();
    runTask(gatedCalls(&gate, kCalls, 0), 600s);
    const double alone = microsPerCall(timer, kCalls) - bare;

    timer.start();
    std::vector<QCoro::Task<>> six;
    for (int slot = 0; slot < 6; ++slot) six.push_back(gatedCalls(&gate, kCalls / 6, slot));
    runTask(whenAll(std::move(six)), 600s);
    // kCalls / 6 is 3333 in whole numbers, so 19998 calls are made and the divisor must match
    // that, not 20000.
    const double together = microsPerCall(timer, kCalls / 6 * 6) - bare;

    std::printf(
        "gate overhead per generation: %.2f us (one at a time), %.2f us (six at once on six slots); "
        "bare body %.3f us\n",
        alone, together, bare);
}

// Keeps its run active until release is completed, which blocks the slot and, with a limit of 1,
// the whole gate. The completer must outlive it.
QCoro::Task<int> heldBody(Completer<void>* release, std::shared_ptr<Ticket>) {
    auto released = release->future();
    co_await std::move(released);
    co_return 0;
}

QCoro::Task<> holdSlot(GenerationGate* gate, Completer<void>* release) {
    auto running =
        gate->run<int>(0, 10, [release](std::shared_ptr<Ticket> t) { return heldBody(release, std::move(t)); });
    co_await std::move(running);
}

QCoro::Task<> waitFor(GenerationGate* gate, int slot) {
    auto running = gate->run<int>(slot, 10, gatedBody);
    co_await std::move(running);
}

// Times one step with the gate full. The limit of 1 ends the admission loop at the first waiter,
// so what grows with the queue is the pass that counts positions; these waiters have no listener
// and their positions stay the same.
TEST(GateBench, AdmissionStepWithAThousandWaiters) {
    constexpr int kSteps = 2000;
    GenerationGate gate([] { return 1; });
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < kSteps; ++i) gate.recheck();
    const double empty = microsPerCall(timer, kSteps);

    Completer<void> release;
    // A QCoro task starts running when it is called, so the holder is admitted before the waiters
    // are created, without a turn of the event loop.
    auto holder = holdSlot(&gate, &release);
    std::vector<QCoro::Task<>> waiters;
    // Slots 1 to 5 in turn, 200 waiters each. Each arrival runs a step over the queue so far, so
    // the timer starts only afterwards.
    for (int i = 0; i < 1000; ++i) waiters.push_back(waitFor(&gate, 1 + i % 5));
    timer.start();
    for (int i = 0; i < kSteps; ++i) gate.recheck();
    const double full = microsPerCall(timer, kSteps);
    std::printf("admission step: %.2f us with 1000 waiters, %.3f us with none (ratio %.0f)\n", full, empty,
                full / empty);

    // The queue is drained before the test ends, because the tasks point at the gate and the
    // completer, which are locals here.
    release.complete();
    runTask(std::move(holder), 60s);
    runTask(whenAll(std::move(waiters)), 60s);
}

// A limit of 2 tokens keeps generation short, so that the gate's cost is not lost in it. The same
// slot number goes into id_slot on the direct and the gated side, so both make the same requests.
QCoro::Task<int> postChat(HttpClient* client, EngineSession session, int slot) {
    const QByteArray body = QByteArray(R"({"messages":[{"role":"user","content":"hi"}],"max_tokens":2,"id_slot":)") +
                            QByteArray::number(slot) + "}";
    auto fetching =
        client->fetch(test::engineRequest(session, QStringLiteral("/chat/completions"), body), test::kReplyLimit);
    const HttpReply reply = co_await std::move(fetching);
    co_return reply.head.status;
}

QCoro::Task<> directChats(HttpClient* client, EngineSession session, int count, int slot) {
    for (int i = 0; i < count; ++i) {
        auto sending = postChat(client, session, slot);
        co_await std::move(sending);
    }
}

QCoro::Task<> gatedChats(GenerationGate* gate, HttpClient* client, EngineSession session, int count, int slot) {
    for (int i = 0; i < count; ++i) {
        auto running = gate->run<int>(
            slot, 10, [client, session, slot](std::shared_ptr<Ticket>) { return postChat(client, session, slot); });
        co_await std::move(running);
    }
}

// Each round sends kChats / 4 = 50 chats on each of two slots, once directly and once through the
// gate; two rounds make 200 a side, so the totals compare without scaling. The gate is told of no
// engine start, so its context check stays off.
TEST(GateBench, ChatsToTheEngineThroughTheGate) {
    VORBLEN_NEED_REAL_ENGINE(engine);
    constexpr int kChats = 200;
    LlamaServerProcess process;
    const EngineSession session =
        runTask(process.start(4096, QString::fromStdString(engine.server), QStringLiteral("m-00000000000000be"),
                              QString::fromStdString(engine.model), test::oneThread()),
                120s);
    HttpClient client;
    GenerationGate gate([] { return std::nullopt; });
    runTask(directChats(&client, session, 10, 0), 120s);  // warm

    // Alternated twice, so that neither side has the warmer engine.
    qint64 directNs = 0;
    qint64 gatedNs = 0;
    QElapsedTimer timer;
    for (int round = 0; round < 2; ++round) {
        timer.start();
        std::vector<QCoro::Task<>> direct;
        for (int slot = 0; slot < 2; ++slot) direct.push_back(directChats(&client, session, kChats / 4, slot));
        runTask(whenAll(std::move(direct)), 600s);
        directNs += timer.nsecsElapsed();

        timer.start();
        std::vector<QCoro::Task<>> gated;
        for (int slot = 0; slot < 2; ++slot) gated.push_back(gatedChats(&gate, &client, session, kChats / 4, slot));
        runTask(whenAll(std::move(gated)), 600s);
        gatedNs += timer.nsecsElapsed();
    }
    std::printf("200 chats on two slots: through the gate %.1f ms, direct %.1f ms (ratio %.3f)\n", gatedNs / 1e6,
                directNs / 1e6, static_cast<double>(gatedNs) / static_cast<double>(directNs));
    runTask(process.stop(), 30s);
}

// The port alternates between 20000 and 20001, so no save repeats the one before it. This holds
// across the two runs as well: 200 saves end on 20001 and the next run begins on 20000.
QCoro::Task<> saves(HostStore* store, HostSettings settings, int count) {
    for (int i = 0; i < count; ++i) {
        settings.lanPort = 20000 + i % 2;
        auto saving = store->saveSettings(settings);
        co_await std::move(saving);
    }
}

TEST(StoreBench, SettingsSaveWithAndWithoutSyncs) {
    constexpr int kSaves = 200;
    QTemporaryDir dir;
    HostStore store(dir.path(), nullptr);
    const HostSettings settings;
    QElapsedTimer timer;

    setSyncEnabledForTesting(false);
    timer.start();
    runTask(saves(&store, settings, kSaves), 600s);
    const double unsynced = microsPerCall(timer, kSaves);
    // Needed for the second run, and it also leaves the syncs on when the test is over.
    setSyncEnabledForTesting(true);
    timer.start();
    runTask(saves(&store, settings, kSaves), 600s);
    const double synced = microsPerCall(timer, kSaves);
    std::printf("settings save: %.0f us with the syncs, %.0f us without (ratio %.1f)\n", synced, unsynced,
                synced / unsynced);
}

}  // namespace
}  // namespace vorblen
