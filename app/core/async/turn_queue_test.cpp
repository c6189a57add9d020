/*
 * Checks the order in which coroutines get a queue's turn and pass it on. holdTurn() logs its id
 * when its turn starts and the negative id when it ends, so a log like 2, -2, 3, -3 shows turns
 * that did not overlap. The Completer given to a holder decides when it lets go; one completed
 * beforehand lets the holder run through as soon as it has the turn.
 */
#include "app/core/async/turn_queue.h"

#include <QCoroTask>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "app/core/async/completer.h"
#include "tests/support/qt_loop.h"

namespace vorblen {
namespace {

using test::runTask;
using test::spinUntil;

// Takes a turn, notes its start, holds it until `release` completes, notes its end.
QCoro::Task<> holdTurn(TurnQueue* queue, int id, std::vector<int>* log, Completer<void> release) {
    auto taking = queue->take();
    TurnQueue::Turn turn = co_await std::move(taking);
    log->push_back(id);
    auto released = release.future();
    co_await std::move(released);
    // Logged while the turn is still held; `turn` goes when the coroutine ends, so the next
    // holder's id cannot come before this entry.
    log->push_back(-id);
}

TEST(TurnQueue, TurnsGoOneAtATimeInTheOrderAsked) {
    TurnQueue queue;
    std::vector<int> log;
    std::vector<Completer<void>> releases(3);
    std::vector<QCoro::Task<>> holders;
    for (int id = 1; id <= 3; ++id) holders.push_back(holdTurn(&queue, id, &log, releases[id - 1]));
    EXPECT_EQ(log, (std::vector<int>{1})) << "the first takes its turn at once, the others wait";
    EXPECT_TRUE(queue.busy());

    // The last asked is let go first: it still waits behind the second.
    releases[2].complete();
    releases[0].complete();
    ASSERT_TRUE(spinUntil([&] { return log.size() == 3; }));
    // Holder 2 has started but not ended, because releases[1] is still open; holder 3 may let go
    // already but has no turn yet.
    EXPECT_EQ(log, (std::vector<int>{1, -1, 2}));
    releases[1].complete();
    ASSERT_TRUE(spinUntil([&] { return log.size() == 6; }));
    EXPECT_EQ(log, (std::vector<int>{1, -1, 2, -2, 3, -3}));
    EXPECT_TRUE(queue.idle());
}

TEST(TurnQueue, NobodyOvertakesATurnThatIsPassingOn) {
    TurnQueue queue;
    TurnQueue::Turn first = runTask(queue.take());
    std::vector<int> log;
    Completer<void> second;
    Completer<void> third;
    second.complete();
    third.complete();
    auto b = holdTurn(&queue, 2, &log, second);
    // Holder 2 is next in line, so the queue stays busy, and its coroutine has not run yet when
    // release() returns.
    first.release();
    // The second is resumed on a later turn of the loop; a newcomer meanwhile waits behind it.
    EXPECT_TRUE(queue.busy());
    EXPECT_TRUE(log.empty());
    auto c = holdTurn(&queue, 3, &log, third);
    ASSERT_TRUE(spinUntil([&] { return log.size() == 4; }));
    EXPECT_EQ(log, (std::vector<int>{2, -2, 3, -3}));
    EXPECT_TRUE(queue.idle());
}

TEST(TurnQueue, AnEarlyReleaseAndAMoveHandTheTurnOnOnce) {
    TurnQueue queue;
    TurnQueue::Turn first = runTask(queue.take());
    EXPECT_TRUE(first.held());
    TurnQueue::Turn moved = std::move(first);
    EXPECT_FALSE(first.held());
    EXPECT_TRUE(moved.held());
    moved.release();
    // The first release emptied `moved`, so this one finds nothing to pass on.
    moved.release();
    EXPECT_TRUE(queue.idle());
    // Would never complete if the releases above had left the queue busy.
    TurnQueue::Turn again = runTask(queue.take());
    EXPECT_TRUE(queue.busy());
}

TEST(TurnQueue, ATurnMayOutliveItsQueueAndWaitersStillGetTheirs) {
    auto queue = std::make_unique<TurnQueue>();
    TurnQueue::Turn held = runTask(queue->take());
    std::vector<int> log;
    Completer<void> release;
    release.complete();
    auto waiting = holdTurn(queue.get(), 2, &log, release);
    // The shared state lives on in `held` and in the frame of the waiting take(). holdTurn() does
    // not use its queue pointer again after calling take(), so the dangling pointer is not
    // followed.
    queue.reset();
    held.release();
    EXPECT_TRUE(spinUntil([&] { return log == std::vector<int>{2, -2}; }));
}

}  // namespace
}  // namespace vorblen
