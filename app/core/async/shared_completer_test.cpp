/*
 * Checks that one outcome reaches several awaiters. Awaiter coroutines record what they receive in
 * a Seen, and the tests spin the loop until the expected number have finished. The cases cover a
 * value or error given directly, a completer dropped while pending, and a task run through
 * share().
 */
#include "app/core/async/shared_completer.h"

#include <QString>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "app/core/async/completer.h"
#include "tests/support/qt_loop.h"

namespace vorblen {
namespace {

using test::runTask;
using test::spinUntil;

struct Seen {
    std::vector<QString> values;
    std::vector<QString> errors;
    std::vector<int> order;
};

// Catching the error here lets the order be recorded for failures too, so the length of order
// counts finished awaiters whatever the outcome. The pointed-to Seen must outlive the coroutine.
QCoro::Task<> awaitSeen(QCoro::Task<QString> task, Seen* seen, int who) {
    try {
        seen->values.push_back(co_await std::move(task));
    } catch (const AppError& error) {
        seen->errors.push_back(error.message());
    }
    seen->order.push_back(who);
}

TEST(SharedCompleter, EveryAwaiterGetsTheOutcomeInTheOrderTheyWaited) {
    struct Case {
        const char* name;
        bool fails;
    };
    const Case cases[] = {{"value", false}, {"error", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SharedCompleter<QString> completer;
        Seen seen;
        std::vector<QCoro::Task<>> waiting;
        // Each call runs up to its co_await before returning, so the awaiters queue as 0, 1, 2,
        // the order expected below.
        for (int who = 0; who < 3; ++who) waiting.push_back(awaitSeen(completer.future(), &seen, who));
        if (c.fails) {
            EXPECT_TRUE(completer.completeError(FormatError(QStringLiteral("broken"))));
        } else {
            EXPECT_TRUE(completer.complete(QStringLiteral("answer")));
        }
        EXPECT_FALSE(completer.complete(QStringLiteral("second")));
        EXPECT_TRUE(seen.order.empty()) << "an awaiter ran inside complete()";
        ASSERT_TRUE(spinUntil([&] { return seen.order.size() == 3; }));
        EXPECT_EQ(seen.order, (std::vector<int>{0, 1, 2}));
        if (c.fails) {
            EXPECT_EQ(seen.errors, (std::vector<QString>(3, QStringLiteral("broken"))));
        } else {
            EXPECT_EQ(seen.values, (std::vector<QString>(3, QStringLiteral("answer"))));
        }
        // Late awaiters get the same outcome at once.
        if (c.fails) {
            EXPECT_THROW(runTask(completer.future()), FormatError);
        } else {
            EXPECT_EQ(runTask(completer.future()), QStringLiteral("answer"));
        }
    }
}

TEST(SharedCompleter, DroppedUncompletedFailsItsAwaiters) {
    Seen seen;
    QCoro::Task<QString> late;
    QCoro::Task<> waiting;
    {
        SharedCompleter<QString> completer;
        waiting = awaitSeen(completer.future(), &seen, 0);
        // This future joins the queue now, but its result is read only after the drop; the error
        // must stay in the task until then.
        late = completer.future();
        // The copy shares the completion, so the failure comes only when both completers are gone.
        auto copy = completer;
    }
    ASSERT_TRUE(spinUntil([&] { return seen.order.size() == 1; }));
    EXPECT_EQ(seen.errors, std::vector<QString>{QStringLiteral("Completer dropped before completing")});
    EXPECT_THROW(runTask(std::move(late)), StateError);
}

// The gate is taken by value, so the coroutine frame keeps a completer alive while it waits. The
// counter rises before the wait, which lets the test see a start with the gate still closed.
QCoro::Task<QString> answerLater(Completer<void> gate, std::shared_ptr<int> runs, bool fail) {
    ++*runs;
    co_await gate.future();
    if (fail) throw RangeError(QStringLiteral("job failed"));
    co_return QStringLiteral("done");
}

TEST(SharedCompleter, ShareRunsTheTaskOnceForEveryAwaiter) {
    for (const bool fail : {false, true}) {
        SCOPED_TRACE(fail ? "failing task" : "task");
        Completer<void> gate;
        auto runs = std::make_shared<int>(0);
        // The job runs as far as its gate inside this call, before anyone awaits the result.
        const SharedCompleter<QString> shared = share(answerLater(gate, runs, fail));
        EXPECT_EQ(*runs, 1) << "the task starts at once";
        Seen seen;
        auto first = awaitSeen(shared.future(), &seen, 0);
        auto second = awaitSeen(shared.future(), &seen, 1);
        gate.complete();
        ASSERT_TRUE(spinUntil([&] { return seen.order.size() == 2; }));
        // Two awaiters have their results, yet the count is still 1: each future() reads the
        // stored outcome and does not start the job again.
        EXPECT_EQ(*runs, 1);
        EXPECT_EQ(fail ? seen.errors : seen.values,
                  std::vector<QString>(2, fail ? QStringLiteral("job failed") : QStringLiteral("done")));
    }
}

}  // namespace
}  // namespace vorblen
