/*
 * Lets withTimeout race against tasks that are too slow, finish in time or are done beforehand. A
 * Completer stands behind each task, so the test decides when and how it ends. The armed count
 * must be back at 0 after every race, and the capture collects the errors that no caller was left
 * to receive.
 */
#include "app/core/async/timeout.h"

#include <gtest/gtest.h>

#include "app/core/async/completer.h"
#include "tests/support/qt_loop.h"
#include "tests/support/qt_print.h"
#include "tests/support/unhandled_error_capture.h"

namespace vorblen {
namespace {

using test::runTask;
using test::spinFor;
using test::spinUntil;
using test::UnhandledErrorCapture;
using namespace std::chrono_literals;

TEST(WithTimeout, FiresWhenTheTaskTakesTooLong) {
    struct Case {
        const char* name;
        bool lateError;
        size_t reported;
    };
    // After the timeout the task runs on: its value is dropped, its error reported.
    const Case cases[] = {{"late value", false, 0}, {"late error", true, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UnhandledErrorCapture capture;
        Completer<int> slow;
        try {
            runTask(withTimeout(slow.future(), 10ms, QStringLiteral("host answer")));
            ADD_FAILURE() << "no timeout";
        } catch (const TimeoutError& error) {
            EXPECT_EQ(error.text(), QStringLiteral("TimeoutException: host answer"));
        }
        EXPECT_EQ(armedTimeoutsForTesting(), 0);
        if (c.lateError) {
            slow.completeError(SocketError(QStringLiteral("reset")));
        } else {
            slow.complete(1);
        }
        // With a late value 0 reports are expected, so this returns at once and the fixed wait
        // below gives a wrong report time to appear. With a late error it waits for the one
        // report.
        spinUntil([&] { return capture.errors().size() >= c.reported; });
        spinFor(20ms);
        // Stops the test on a wrong count, so errors()[0] is not read from an empty list.
        ASSERT_EQ(capture.errors().size(), c.reported);
        if (c.reported) {
            EXPECT_EQ(capture.errors()[0].context, QStringLiteral("host answer"));
            EXPECT_EQ(capture.errors()[0].text, QStringLiteral("SocketException: reset"));
        }
    }
}

TEST(WithTimeout, ATaskDoneInTimeStopsItsTimer) {
    struct Case {
        const char* name;
        bool fails;
    };
    const Case cases[] = {{"value", false}, {"error", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UnhandledErrorCapture capture;
        Completer<int> quick;
        // 60 s is far longer than the test runs, so the task decides the race and not the limit.
        auto task = withTimeout(quick.future(), 60s, QStringLiteral("quick"));
        // withTimeout runs up to its first wait when called, so the timer is armed before the loop
        // turns.
        EXPECT_EQ(armedTimeoutsForTesting(), 1);
        if (c.fails) {
            quick.completeError(FormatError(QStringLiteral("bad")));
            EXPECT_THROW(runTask(std::move(task)), FormatError);  // passed on unchanged
        } else {
            quick.complete(7);
            EXPECT_EQ(runTask(std::move(task)), 7);
        }
        EXPECT_EQ(armedTimeoutsForTesting(), 0);
        EXPECT_TRUE(capture.errors().empty());
    }
}

TEST(WithTimeout, ATaskAlreadyDoneIsAnsweredAtOnce) {
    Completer<void> done;
    done.complete();
    auto task = withTimeout(done.future(), 60s, QStringLiteral("done"));
    // Ready without a turn of the loop: the timer was armed and destroyed again within the call.
    EXPECT_TRUE(task.isReady());
    EXPECT_NO_THROW(runTask(std::move(task)));
    EXPECT_EQ(armedTimeoutsForTesting(), 0);
}

}  // namespace
}  // namespace vorblen
