/*
 * Checks the admission rules of the gate without an engine. Each request runs as a coroutine whose
 * body waits on a completer, so the test decides when an answer ends, and the clock moves only
 * when the test moves it. The harness queues chats and exclusive bodies, records what each was
 * told and how it ended, and ends whatever is left when it goes. Places are given during the call
 * while bodies start later from the event loop, so counts are checked at once and starts through
 * spinUntil. The last test covers the token estimate alone.
 */
#include "app/host/generation_gate.h"

#include <cmath>
#include <list>
#include <stdexcept>

#include <gtest/gtest.h>

#include "tests/support/qt_loop.h"
#include "tests/support/unhandled_error_capture.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;
using test::spinUntil;
using Ticket = GenerationGate::Ticket;

// One request through the gate; the test decides when its body ends.
struct Chat {
    int slot = 0;
    int tokens = 1;
    bool started = false;
    bool done = false;
    bool fail = false;
    std::vector<int> positions;
    Completer<void> release;
    std::shared_ptr<Ticket> ticket;
    std::exception_ptr error;
    int activeWhenStarted = -1;
    int activeWhenDone = -1;
};

// One exclusive body, ended by the test the same way.
struct Switch {
    bool started = false;
    bool done = false;
    bool fail = false;
    Completer<void> release;
    std::exception_ptr error;
    int activeWhenStarted = -1;
};

// Puts its ticket in the chat, where the test can report speeds while the body hangs on `release`.
// Returning the slot lets runChat check that each caller gets its own body's result.
QCoro::Task<int> chatBody(Chat* chat, GenerationGate* gate, std::shared_ptr<Ticket> ticket) {
    chat->started = true;
    chat->activeWhenStarted = gate->activeCount();
    chat->ticket = std::move(ticket);
    auto released = chat->release.future();
    co_await std::move(released);
    if (chat->fail) throw std::runtime_error("engine:failed");
    co_return chat->slot;
}

QCoro::Task<> runChat(GenerationGate* gate, Chat* chat) {
    try {
        auto running = gate->run<int>(
            chat->slot, chat->tokens,
            [chat, gate](std::shared_ptr<Ticket> ticket) { return chatBody(chat, gate, std::move(ticket)); },
            [chat](int position) { chat->positions.push_back(position); });
        const int slot = co_await std::move(running);
        EXPECT_EQ(slot, chat->slot);
    } catch (...) {
        chat->error = std::current_exception();
    }
    // Taken when the caller has the result, so it shows what the gate had already done by then,
    // such as admitting the next in line.
    chat->activeWhenDone = gate->activeCount();
    // Last, since the tests and ~Harness take it as the sign that this coroutine no longer touches
    // the chat or the gate.
    chat->done = true;
}

QCoro::Task<> switchBody(Switch* change, GenerationGate* gate) {
    change->started = true;
    change->activeWhenStarted = gate->activeCount();
    auto released = change->release.future();
    co_await std::move(released);
    if (change->fail) throw std::runtime_error("engine:exited");
}

QCoro::Task<> runSwitch(GenerationGate* gate, Switch* change) {
    try {
        auto running = gate->runExclusive<void>([change, gate] { return switchBody(change, gate); });
        co_await std::move(running);
    } catch (...) {
        change->error = std::current_exception();
    }
    change->done = true;
}

// The gate reads limit and clock through callbacks that see this object's current values, so
// setLimit and `now` work on a living gate. The object must stay where it is, as those callbacks
// hold `this`.
class Harness {
public:
    explicit Harness(std::optional<int> limit = std::nullopt)
        : m_limit(limit), gate([this] { return m_limit; }, [this] { return now; }) {}

    // Releases what still runs or waits, then turns the event loop until each coroutine has ended.
    // Without the wait they would go on with pointers to chats and a gate that are gone.
    ~Harness() {
        for (Chat& chat : m_chats) chat.release.complete();
        for (Switch& change : m_switches) change.release.complete();
        EXPECT_TRUE(spinUntil([this] { return allDone(); }));
    }

    // The task is dropped here: it starts at once and runs on alone, with `done` as its end mark.
    // When this returns, the chat already holds a place or stands in the queue.
    Chat& chat(int slot, int tokens = 1) {
        Chat& chat = m_chats.emplace_back();
        chat.slot = slot;
        chat.tokens = tokens;
        runChat(&gate, &chat);
        return chat;
    }

    Switch& exclusive() {
        Switch& change = m_switches.emplace_back();
        runSwitch(&gate, &change);
        return change;
    }

    // Ends the body and waits until its caller has the result.
    void finish(Chat& chat, bool fail = false) {
        chat.fail = fail;
        chat.release.complete();
        EXPECT_TRUE(spinUntil([&] { return chat.done; }));
    }
    void finish(Switch& change, bool fail = false) {
        change.fail = fail;
        change.release.complete();
        EXPECT_TRUE(spinUntil([&] { return change.done; }));
    }

    bool allDone() const {
        for (const Chat& chat : m_chats) {
            if (!chat.done) return false;
        }
        for (const Switch& change : m_switches) {
            if (!change.done) return false;
        }
        return true;
    }

    // A finished reply of `tokens` at `speed`, from a ticket that ran alone.
    void sample(double speed, int tokens = 100) {
        Chat& one = chat(0);
        EXPECT_TRUE(spinUntil([&] { return one.started; }));
        // Gives the ticket a stretch of running time to average over, here with one answer all
        // through, so the speed goes in unchanged.
        now += 1000;
        one.ticket->reportSpeed(tokens, speed);
        finish(one);
    }

    void setLimit(std::optional<int> limit) { m_limit = limit; }

private:
    // Declared ahead of the gate like `now`, so both exist before it and outlive it. The lists
    // come after it, so the chats and their tickets go while the gate still lives.
    std::optional<int> m_limit;

public:
    int64_t now = 1'000'000;
    GenerationGate gate;

private:
    std::list<Chat> m_chats;
    std::list<Switch> m_switches;
};

TEST(GenerationGate, LimitsFollowTheMedianSpeedOrTheSetting) {
    struct Case {
        const char* name;
        std::vector<double> speeds;
        std::optional<double> median;
        int autoLimit;
    };
    // The median is the element at half the count once sorted: 2, 4, 10, 50 gives 10. With nine
    // samples 4 would win by five to four; dropping the oldest 4 leaves four of each, and the
    // upper middle is 100.
    const Case cases[] = {
        {"no samples", {}, std::nullopt, 6},
        {"median 10", {10}, 10, 5},
        {"median 4", {4}, 4, 1},
        {"median 50", {50}, 50, 6},
        {"even count takes the upper middle", {4, 50, 2, 10}, 10, 5},
        {"a ninth sample drops the oldest", {4, 100, 100, 100, 100, 4, 4, 4, 4}, 100, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness harness;
        for (const double speed : c.speeds) harness.sample(speed);
        EXPECT_EQ(harness.gate.speed(), c.median);
        EXPECT_EQ(harness.gate.autoLimit(), c.autoLimit);
        EXPECT_EQ(harness.gate.limit(), c.autoLimit);
    }

    struct Setting {
        std::optional<int> configured;
        int limit;
    };
    // A setting is held between 1 and 6: 7 gives 6 and 0 gives 1. Without a setting the automatic
    // limit counts, which is 6 before any sample.
    for (const Setting s : {Setting{2, 2}, Setting{6, 6}, Setting{7, 6}, Setting{0, 1}, Setting{std::nullopt, 6}}) {
        Harness harness(s.configured);
        EXPECT_EQ(harness.gate.limit(), s.limit);
    }
}

TEST(GenerationGate, AdmitsUpToTheLimitAndTellsTheRestTheirPositions) {
    Harness harness(2);
    Chat& one = harness.chat(1);
    Chat& two = harness.chat(2);
    Chat& three = harness.chat(3);
    EXPECT_EQ(harness.gate.activeCount(), 2);
    EXPECT_EQ(harness.gate.waitingCount(), 1);
    ASSERT_TRUE(spinUntil([&] { return one.started && two.started; }));
    EXPECT_FALSE(three.started);
    // Position 1 is the head of the queue, 0 the word that the wait is over. Those admitted at
    // once hear nothing.
    EXPECT_EQ(three.positions, std::vector<int>{1});
    EXPECT_TRUE(one.positions.empty());

    harness.finish(one);
    ASSERT_TRUE(spinUntil([&] { return three.started; }));
    EXPECT_EQ(three.positions, (std::vector<int>{1, 0}));
    EXPECT_EQ(three.activeWhenStarted, 2);
}

// Chats for one slot run one after another, while a free place goes to whoever can use it, here
// the third to arrive. Positions count waiters only, so `behind` is 2 although three came before
// it.
TEST(GenerationGate, ASlotHoldsOneAnswerWhileLaterSlotsPass) {
    Harness harness;
    Chat& first = harness.chat(1);
    Chat& sameSlot = harness.chat(1);
    Chat& otherSlot = harness.chat(2);
    Chat& behind = harness.chat(1);
    ASSERT_TRUE(spinUntil([&] { return first.started && otherSlot.started; }));
    EXPECT_FALSE(sameSlot.started);
    EXPECT_EQ(sameSlot.positions, std::vector<int>{1});
    EXPECT_EQ(behind.positions, std::vector<int>{2});

    harness.finish(first);
    ASSERT_TRUE(spinUntil([&] { return sameSlot.started; }));
    EXPECT_FALSE(behind.started);
    EXPECT_EQ(behind.positions, (std::vector<int>{2, 1}));
    harness.finish(sameSlot);
    ASSERT_TRUE(spinUntil([&] { return behind.started; }));
    EXPECT_EQ(behind.positions, (std::vector<int>{2, 1, 0}));
}

TEST(GenerationGate, TheContextStopsTheQueueWhileOthersRun) {
    Harness harness;
    harness.gate.engineStarted(8192, QStringLiteral("m-1"));
    // 5000 + 4000 is more than 8192, so the second waits. The third would fit with 5010 but must
    // stay behind it, or a stream of small requests could hold a large one back for good.
    Chat& large = harness.chat(1, 5000);
    Chat& tooMuch = harness.chat(2, 4000);
    Chat& small = harness.chat(3, 10);
    ASSERT_TRUE(spinUntil([&] { return large.started; }));
    EXPECT_FALSE(tooMuch.started);
    EXPECT_FALSE(small.started);  // no one passes a waiter held back by the context
    EXPECT_EQ(harness.gate.waitingCount(), 2);

    harness.finish(large);
    ASSERT_TRUE(spinUntil([&] { return tooMuch.started && small.started; }));
    harness.finish(tooMuch);
    harness.finish(small);

    // Alone, any size is admitted.
    Chat& huge = harness.chat(4, 100'000);
    EXPECT_EQ(harness.gate.activeCount(), 1);
    harness.finish(huge);
    EXPECT_EQ(huge.error, nullptr);
}

TEST(GenerationGate, AnExclusiveBodyRunsAloneAndTheQueueMovesOnAlsoWhenItFails) {
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "failing switch" : "switch");
        Harness harness;
        Chat& one = harness.chat(1);
        Chat& two = harness.chat(2);
        Switch& change = harness.exclusive();
        Chat& behind = harness.chat(3);  // its slot is free, yet it waits
        ASSERT_TRUE(spinUntil([&] { return one.started && two.started; }));
        EXPECT_FALSE(change.started);
        EXPECT_FALSE(behind.started);
        // The switch counts as a waiter too: it is 1, this chat 2.
        EXPECT_EQ(behind.positions, std::vector<int>{2});

        harness.finish(one);
        EXPECT_FALSE(change.started);
        harness.finish(two);
        ASSERT_TRUE(spinUntil([&] { return change.started; }));
        EXPECT_EQ(change.activeWhenStarted, 0);
        EXPECT_TRUE(harness.gate.isExclusive());
        EXPECT_FALSE(behind.started);
        EXPECT_EQ(behind.positions, (std::vector<int>{2, 1}));

        harness.finish(change, fails);
        EXPECT_EQ(change.error != nullptr, fails);
        EXPECT_FALSE(harness.gate.isExclusive());
        ASSERT_TRUE(spinUntil([&] { return behind.started; }));
        EXPECT_EQ(behind.positions, (std::vector<int>{2, 1, 0}));
    }
}

// The place is given back and passed on before the error reaches the caller: with a limit of 1 the
// count is still 1 then, not 0, since `next` has it.
TEST(GenerationGate, ABodysErrorReachesTheCallerAfterTheRelease) {
    Harness harness(1);
    Chat& failing = harness.chat(1);
    Chat& next = harness.chat(2);
    ASSERT_TRUE(spinUntil([&] { return failing.started; }));
    harness.finish(failing, true);
    ASSERT_NE(failing.error, nullptr);
    EXPECT_EQ(failing.activeWhenDone, 1);  // the next one already holds the only place
    EXPECT_THROW(std::rethrow_exception(failing.error), std::runtime_error);
    ASSERT_TRUE(spinUntil([&] { return next.started; }));
}

// The place counts from the call itself, while the body runs only once the loop turns, so a caller
// can finish its own work before any body code runs.
TEST(GenerationGate, ABodyStartsFromTheEventLoopAfterTheStep) {
    Harness harness;
    Chat& chat = harness.chat(0);
    EXPECT_EQ(harness.gate.activeCount(), 1);
    EXPECT_FALSE(chat.started);
    ASSERT_TRUE(spinUntil([&] { return chat.started; }));
}

TEST(GenerationGate, RecheckAdmitsAtOnceUnderAChangedLimit) {
    Harness harness(1);
    Chat& first = harness.chat(1);
    Chat& second = harness.chat(2);
    EXPECT_EQ(harness.gate.waitingCount(), 1);
    harness.setLimit(2);
    harness.gate.recheck();
    EXPECT_EQ(harness.gate.activeCount(), 2);
    EXPECT_EQ(harness.gate.waitingCount(), 0);
    EXPECT_EQ(second.positions, (std::vector<int>{1, 0}));
    ASSERT_TRUE(spinUntil([&] { return first.started && second.started; }));
}

// One step each for a request, recheck, engineStarted, a taken speed report and an end. The start
// of a body is no step, and a remembered speed that is refused tells nobody.
TEST(GenerationGate, TellsItsListenerAfterEveryStep) {
    int steps = 0;
    Harness harness;
    harness.gate.setOnChange([&] { ++steps; });
    Chat& chat = harness.chat(1);
    EXPECT_EQ(steps, 1);
    harness.gate.recheck();
    EXPECT_EQ(steps, 2);
    harness.gate.engineStarted(4096, QStringLiteral("m-1"));
    EXPECT_EQ(steps, 3);
    ASSERT_TRUE(spinUntil([&] { return chat.started; }));
    chat.ticket->reportSpeed(100, 20);
    EXPECT_EQ(steps, 4);
    harness.gate.rememberSpeed(QStringLiteral("m-1"), 10);  // not taken: a sample exists
    EXPECT_EQ(steps, 4);
    harness.finish(chat);
    EXPECT_EQ(steps, 5);
    harness.gate.setOnChange({});
}

TEST(GenerationGate, ARequestStartedByAListenerWaitsForTheNextStep) {
    test::UnhandledErrorCapture errors;
    Chat* fromListener = nullptr;
    Harness harness(1);
    Chat& first = harness.chat(1);
    harness.gate.setOnChange([&] {
        // Runs inside the step of the request for slot 2. The pointer check keeps it to one chat:
        // once `first` ends, one is waiting again and the count alone would start another.
        if (!fromListener && harness.gate.waitingCount() == 1) fromListener = &harness.chat(3);
        throw std::runtime_error("listener failed");
    });
    Chat& second = harness.chat(2);
    ASSERT_NE(fromListener, nullptr);
    EXPECT_EQ(harness.gate.waitingCount(), 2);
    EXPECT_EQ(fromListener->positions, std::vector<int>{2});
    EXPECT_FALSE(errors.errors().empty());
    harness.finish(first);
    ASSERT_TRUE(spinUntil([&] { return second.started; }));
    harness.gate.setOnChange({});
}

TEST(GenerationGate, IdleCompletesWhenTheLastAnswerEndsOrAtItsLimit) {
    Harness harness;
    bool idleAtOnce = false;
    auto waitIdle = [](GenerationGate* gate, bool* done, std::chrono::milliseconds limit) -> QCoro::Task<> {
        auto idle = gate->idle(limit);
        co_await std::move(idle);
        *done = true;
    };
    waitIdle(&harness.gate, &idleAtOnce, 120s);
    // No event loop turn was needed: an idle gate does not hold the caller up.
    EXPECT_TRUE(idleAtOnce);

    Chat& chat = harness.chat(1);
    bool idleByEnd = false;
    bool idleByLimit = false;
    waitIdle(&harness.gate, &idleByEnd, 120s);
    waitIdle(&harness.gate, &idleByLimit, 20ms);
    ASSERT_TRUE(spinUntil([&] { return idleByLimit; }));
    // The limit ends the wait, not the answer: the chat still runs and the longer wait goes on.
    EXPECT_FALSE(idleByEnd);
    EXPECT_TRUE(harness.gate.activeCount() == 1);
    harness.finish(chat);
    ASSERT_TRUE(spinUntil([&] { return idleByEnd; }));
}

TEST(GenerationGate, SpeedReportsAreWeightedByTheConcurrencyTheyRanUnder) {
    struct Case {
        const char* name;
        int tokens;
        double speed;
        int sharedMicros;  // of 1000, with a second answer running
        std::optional<double> sample;
    };
    // The reported speed is multiplied by the average number of running answers to the power 0.4.
    // Half the time shared means (500 x 1 + 500 x 2) / 1000 = 1.5, so 20 becomes about 23.5. Below
    // 16 tokens, or with a speed that is zero or not finite, no sample is taken.
    const Case cases[] = {
        {"15 tokens are ignored", 15, 20, 0, std::nullopt},
        {"16 tokens are taken", 16, 20, 0, 20},
        {"not finite", 100, INFINITY, 0, std::nullopt},
        {"zero speed", 100, 0, 0, std::nullopt},
        {"alone", 100, 20, 0, 20},
        {"shared the whole time", 100, 20, 1000, 20 * std::pow(2.0, 0.4)},
        {"shared half the time", 100, 20, 500, 20 * std::pow(1.5, 0.4)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness harness;
        Chat& measured = harness.chat(1);
        if (c.sharedMicros == 1000) {
            Chat& other = harness.chat(2);
            ASSERT_TRUE(spinUntil([&] { return measured.started && other.started; }));
            harness.now += 1000;
        } else if (c.sharedMicros > 0) {
            ASSERT_TRUE(spinUntil([&] { return measured.started; }));
            harness.now += 1000 - c.sharedMicros;
            Chat& other = harness.chat(2);
            ASSERT_TRUE(spinUntil([&] { return other.started; }));
            harness.now += c.sharedMicros;
        } else {
            ASSERT_TRUE(spinUntil([&] { return measured.started; }));
            harness.now += 1000;
        }
        measured.ticket->reportSpeed(c.tokens, c.speed);
        if (c.sample) {
            ASSERT_TRUE(harness.gate.speed().has_value());
            EXPECT_NEAR(*harness.gate.speed(), *c.sample, 1e-9);
        } else {
            EXPECT_EQ(harness.gate.speed(), std::nullopt);
        }
    }
    EXPECT_NEAR(20 * std::pow(2.0, 0.4), 26.39, 0.01);
}

// A remembered speed is taken only when its alias is that of the running engine, the value is
// finite and there is no sample yet. Once taken it counts as one, so 50 does not replace 10.
// Starting another model clears it.
TEST(GenerationGate, ARememberedSpeedCountsOnlyForTheRunningModelWithoutSamples) {
    Harness harness;
    harness.gate.rememberSpeed(QStringLiteral("m-1"), 10);
    EXPECT_EQ(harness.gate.speed(), std::nullopt);  // no engine started yet

    harness.gate.engineStarted(4096, QStringLiteral("m-1"));
    EXPECT_EQ(harness.gate.contextTokens(), 4096);
    harness.gate.rememberSpeed(QStringLiteral("m-2"), 10);
    EXPECT_EQ(harness.gate.speed(), std::nullopt);
    harness.gate.rememberSpeed(QStringLiteral("m-1"), NAN);
    EXPECT_EQ(harness.gate.speed(), std::nullopt);
    harness.gate.rememberSpeed(QStringLiteral("m-1"), 10);
    EXPECT_EQ(harness.gate.speed(), 10);
    harness.gate.rememberSpeed(QStringLiteral("m-1"), 50);
    EXPECT_EQ(harness.gate.speed(), 10);

    harness.gate.engineStarted(2048, QStringLiteral("m-1"));  // a restart keeps the samples
    EXPECT_EQ(harness.gate.speed(), 10);
    harness.gate.engineStarted(2048, QStringLiteral("m-2"));
    EXPECT_EQ(harness.gate.speed(), std::nullopt);
}

TEST(EstimateRequestTokens, CountsMessagesPartsPromptAndTheReplyAllowance) {
    struct Case {
        const char* name;
        const char* body;
        int tokens;
    };
    // Each message counts 6, latin text one token per 3.5 characters, CJK one per character, an
    // image 1024. Two texts of 7 letters give 6 + 2 + 2 = 10. The sum is rounded to the nearest
    // whole number and the reply allowance is added: max_tokens if it is a positive integer up to
    // 2048, else 2048, so 16.0 counts as missing.
    const Case cases[] = {
        {"not an object", R"([1, 2])", 2048},
        {"empty object", R"({})", 2048},
        {"five latin letters", R"({"messages":[{"role":"user","content":"hello"}]})", 2055},
        {"one image part", R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":{}}]}]})",
         2048 + 1030},
        {"text part and reasoning",
         R"({"messages":[{"content":[{"type":"text","text":"abcdefg"}],"reasoning_content":"abcdefg"}]})", 2048 + 10},
        {"parts that are not objects add nothing", R"({"messages":[{"content":[1,"x",null]}]})", 2048 + 6},
        {"messages that are not objects count 6", R"({"messages":[1,2]})", 2048 + 12},
        {"CJK counts one each", R"({"messages":[{"content":"\u4f60\u597d\uac00"}]})", 2048 + 9},
        {"a pair beyond the plane counts one", R"({"prompt":"\ud840\udc00"})", 2048 + 1},
        {"prompt", R"({"prompt":"abcdefg"})", 2048 + 2},
        {"max_tokens taken", R"({"prompt":"","max_tokens":16})", 16},
        {"max_tokens above 2048", R"({"max_tokens":4096})", 2048},
        {"max_tokens zero", R"({"max_tokens":0})", 2048},
        {"max_tokens not an integer", R"({"max_tokens":16.0})", 2048},
        {"6.57 rounds up", R"({"messages":[{"content":"ab"}],"max_tokens":1})", 1 + 7},
        {"6.29 rounds down", R"({"messages":[{"content":"a"}],"max_tokens":1})", 1 + 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(estimateRequestTokens(Json::parse(c.body)), c.tokens);
    }
}

}  // namespace
}  // namespace vorblen
