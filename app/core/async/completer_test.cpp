/*
 * Exercises a completer as a one-shot result: it is settled with a value or an error, and the task
 * from future() carries that outcome to one awaiter. Each test builds its own completer and
 * collects the outcome through runTask or spinUntil. The cases cover repeated completion, resume
 * timing, completion before the await, a second awaiter and a completer dropped while pending.
 */
#include "app/core/async/completer.h"

#include <gtest/gtest.h>

#include "tests/support/qt_loop.h"

namespace vorblen {
namespace {

using test::runTask;
using test::spinUntil;

QCoro::Task<> awaitInto(QCoro::Task<int> task, int* value) {
    *value = co_await std::move(task);
}

TEST(Completer, FirstCompletionWins) {
    struct Case {
        const char* name;
        bool firstIsError;
    };
    const Case cases[] = {{"value first", false}, {"error first", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Completer<int> completer;
        auto future = completer.future();
        if (c.firstIsError) {
            EXPECT_TRUE(completer.completeError(FormatError(QStringLiteral("first"))));
        } else {
            EXPECT_TRUE(completer.complete(1));
        }
        EXPECT_TRUE(completer.isCompleted());
        EXPECT_FALSE(completer.complete(2));
        EXPECT_FALSE(completer.completeError(RangeError(QStringLiteral("second"))));
        if (c.firstIsError) {
            EXPECT_THROW(runTask(std::move(future)), FormatError);
        } else {
            EXPECT_EQ(runTask(std::move(future)), 1);
        }
    }
}

TEST(Completer, ResumesItsAwaiterOnALaterTurnOfTheLoop) {
    Completer<int> completer;
    int value = 0;
    auto waiting = awaitInto(completer.future(), &value);
    completer.complete(7);
    // The completer is already settled here, but the awaiter has yet to write: value stays 0 until
    // the loop turns, then becomes 7.
    EXPECT_EQ(value, 0) << "the awaiter ran inside complete()";
    EXPECT_TRUE(spinUntil([&] { return value == 7; }));
}

TEST(Completer, ACompletionBeforeTheAwaitIsKept) {
    Completer<void> completer;
    EXPECT_TRUE(completer.complete());
    EXPECT_NO_THROW(runTask(completer.future()));
}

TEST(Completer, HasOneAwaiter) {
    Completer<int> completer;
    auto first = completer.future();
    // The first future holds the claim although nobody has read it, so this one fails; the first
    // still yields 3 below.
    EXPECT_THROW(runTask(completer.future()), StateError);
    Completer<int> copy = completer;  // copies share the one completion
    copy.complete(3);
    EXPECT_EQ(runTask(std::move(first)), 3);
}

TEST(Completer, DroppedUncompletedFailsItsAwaiter) {
    QCoro::Task<int> future;
    {
        Completer<int> completer;
        Completer<int> copy = completer;
        // Both completers die at the closing brace, which leaves nobody to settle this future.
        future = completer.future();
    }
    EXPECT_THROW(runTask(std::move(future)), StateError);
}

}  // namespace
}  // namespace vorblen
