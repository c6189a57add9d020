/*
 * Feeds whenAll from Completers that the tests finish in an order of their own, and checks that
 * the answer follows the order of the tasks and comes only when the last one has ended.
 */
#include "app/core/async/when_all.h"

#include <gtest/gtest.h>

#include "app/core/async/completer.h"
#include "tests/support/qt_loop.h"
#include "tests/support/qt_print.h"
#include "tests/support/unhandled_error_capture.h"

namespace vorblen {
namespace {

using test::runTask;
using test::spinFor;
using test::UnhandledErrorCapture;
using namespace std::chrono_literals;

TEST(WhenAll, GivesValuesInTaskOrder) {
    Completer<int> first, second, third;
    std::vector<QCoro::Task<int>> tasks;
    tasks.push_back(first.future());
    tasks.push_back(second.future());
    tasks.push_back(third.future());
    auto all = whenAll(std::move(tasks));
    // Completed as 3, 2, 1, so values gathered by time of completion would differ from the
    // expected {1, 2, 3}.
    third.complete(3);
    second.complete(2);
    first.complete(1);
    EXPECT_EQ(runTask(std::move(all)), (std::vector<int>{1, 2, 3}));
    // With no tasks there is nothing to wait for and the result is an empty list.
    EXPECT_TRUE(runTask(whenAll(std::vector<QCoro::Task<int>>{})).empty());
}

TEST(WhenAll, WaitsForAllThenThrowsTheFirstErrorAndReportsTheRest) {
    UnhandledErrorCapture capture;
    Completer<void> ok, failsFirst, failsLater, slow;
    std::vector<QCoro::Task<>> tasks;
    tasks.push_back(ok.future());
    tasks.push_back(failsFirst.future());
    tasks.push_back(failsLater.future());
    tasks.push_back(slow.future());
    auto all = whenAll(std::move(tasks));
    // Fails first in time but stands third in the list. whenAll awaits in list order, so it meets
    // the error of the second task first, throws that one and reports this one.
    failsLater.completeError(RangeError(QStringLiteral("later")));
    failsFirst.completeError(FormatError(QStringLiteral("first")));
    ok.complete();
    // Three of the four tasks have ended; the wait gives whenAll the chance to finish too early.
    spinFor(20ms);
    EXPECT_FALSE(all.isReady()) << "gave up before every task ended";
    slow.complete();
    try {
        runTask(std::move(all));
        ADD_FAILURE() << "no error";
    } catch (const FormatError& error) {
        EXPECT_EQ(error.text(), QStringLiteral("FormatException: first"));
    }
    ASSERT_EQ(capture.errors().size(), 1u);
    EXPECT_EQ(capture.errors()[0].text, QStringLiteral("RangeError: later"));
}

}  // namespace
}  // namespace vorblen
