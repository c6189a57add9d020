/*
 * Checks where the error of a task without an awaiter ends up. Small coroutines fail or succeed,
 * either at once or after a Completer gate opens, and are handed to detach() with a context.
 * UnhandledErrorCapture collects the reports, except in the last test, which reads the Qt warning
 * log instead.
 */
#include "app/core/async/detach.h"

#include <QtGlobal>

#include <gtest/gtest.h>

#include "app/core/async/completer.h"
#include "tests/support/qt_loop.h"
#include "tests/support/qt_print.h"
#include "tests/support/unhandled_error_capture.h"

namespace vorblen {
namespace {

using test::spinUntil;
using test::UnhandledErrorCapture;

QCoro::Task<int> failAfter(QCoro::Task<int> wait, QString message) {
    co_await std::move(wait);
    throw FormatError(message);
}

QCoro::Task<> succeedAfter(QCoro::Task<int> wait, bool* done) {
    co_await std::move(wait);
    *done = true;
}

// The unreachable co_return makes this a coroutine, so the exception is stored in the task.
// Without it the throw would leave the call itself, before detach() had a task to watch.
QCoro::Task<> failAtOnce() {
    throw RangeError(QStringLiteral("index 4"));
    co_return;
}

TEST(Detach, AFailureAfterAnAwaitReachesTheSink) {
    UnhandledErrorCapture capture;
    Completer<int> gate;
    detach(failAfter(gate.future(), QStringLiteral("late")), QStringLiteral("reading notices"));
    // The task is suspended at the closed gate, so there is nothing to report yet.
    EXPECT_TRUE(capture.errors().empty());
    gate.complete(1);
    ASSERT_TRUE(spinUntil([&] { return !capture.errors().empty(); }));
    ASSERT_EQ(capture.errors().size(), 1u);
    EXPECT_EQ(capture.errors()[0].context, QStringLiteral("reading notices"));
    EXPECT_EQ(capture.errors()[0].text, QStringLiteral("FormatException: late"));
}

TEST(Detach, AFailureBeforeAnyAwaitReachesTheSink) {
    UnhandledErrorCapture capture;
    detach(failAtOnce(), QStringLiteral("start"));
    // No spinning is needed: the task fails as soon as it is called, and detach() reports that
    // before returning.
    ASSERT_EQ(capture.errors().size(), 1u);
    EXPECT_EQ(capture.errors()[0].text, QStringLiteral("RangeError: index 4"));
}

TEST(Detach, ASuccessReportsNothing) {
    UnhandledErrorCapture capture;
    Completer<int> gate;
    bool done = false;
    detach(succeedAfter(gate.future(), &done), QStringLiteral("quiet"));
    gate.complete(1);
    ASSERT_TRUE(spinUntil([&] { return done; }));
    EXPECT_TRUE(capture.errors().empty());
}

// A Qt message handler is a plain function pointer and cannot capture, so the messages go to a
// global.
QStringList g_logged;

void keepMessage(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type == QtWarningMsg) g_logged << message;
}

TEST(Detach, WithoutASinkTheErrorIsLogged) {
    const QtMessageHandler previous = qInstallMessageHandler(keepMessage);
    detach(failAtOnce(), QStringLiteral("start"));
    // The report was made inside detach(), so the previous handler can return before the
    // assertions run.
    qInstallMessageHandler(previous);
    ASSERT_EQ(g_logged.size(), 1);
    EXPECT_TRUE(g_logged[0].contains(QStringLiteral("start"))) << g_logged[0].toStdString();
    EXPECT_TRUE(g_logged[0].contains(QStringLiteral("RangeError: index 4"))) << g_logged[0].toStdString();
}

}  // namespace
}  // namespace vorblen
