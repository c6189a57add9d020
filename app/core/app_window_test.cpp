// The application's end of the window channel against a scripted program end in a real registry.
#include "app/core/app_window.h"

#include <QCoroTimer>
#include <stdexcept>

#include <gtest/gtest.h>

#include "tests/support/qt_loop.h"

namespace vorblen {
namespace {

using test::runTask;

// Plays the program's end of the channel: it notes each call in m_heard, then answers with m_reply
// or throws if m_throw is set. Tests change these fields between calls to script the next answer.
class AppWindowTest : public ::testing::Test {
protected:
    AppWindowTest() {
        m_registry.setHandler(ChannelSide::program, QString::fromLatin1(kWindowChannel),
                              [this](QString method, QVariant argument) -> QCoro::Task<MethodReply> {
                                  m_heard.emplace_back(method, argument);
                                  if (m_throw) throw std::runtime_error("program fault");
                                  co_return MethodReply(m_reply);  // a copy: QCoro moves from a returned lvalue
                              });
    }

    // The side names the end that answers, so ChannelSide::app leads to the window's own handler.
    QCoro::Task<MethodReply> programSends(QString method, QVariant argument = {}) {
        return m_registry.call(ChannelSide::app, QString::fromLatin1(kWindowChannel), std::move(method),
                               std::move(argument));
    }

    // Must stand before m_window, which is built on it and whose destructor still clears a handler
    // on its channel.
    MethodChannels m_registry;
    AppWindow m_window{m_registry};
    std::vector<std::pair<QString, QVariant>> m_heard;
    MethodReply m_reply = MethodReply::success();
    bool m_throw = false;
};

TEST_F(AppWindowTest, SendsEachOperationWithItsArgument) {
    runTask(m_window.hideToTray("tip", "open", "quit", "balloon"));
    runTask(m_window.setTitle("Vorblen"));
    runTask(m_window.startDrag());
    runTask(m_window.minimize());
    runTask(m_window.toggleMaximize());
    runTask(m_window.close());
    runTask(m_window.quit());
    const QVariantMap tray{{"tooltip", "tip"}, {"open", "open"}, {"quit", "quit"}, {"balloon", "balloon"}};
    const std::vector<std::pair<QString, QVariant>> expected = {
        {"hideToTray", tray},   {"setTitle", QStringLiteral("Vorblen")},
        {"startDrag", {}},      {"minimize", {}},
        {"toggleMaximize", {}}, {"close", {}},
        {"quit", {}},
    };
    // Compares the order too. Operations without an argument arrive with an invalid QVariant,
    // which is what {} stands for in the list.
    EXPECT_EQ(m_heard, expected);
}

TEST_F(AppWindowTest, ProgramErrorsAndMissingHandlersHaveNoEffectButFaultsPropagate) {
    m_reply = MethodReply::failure(QStringLiteral("failed"), QStringLiteral("no"));
    EXPECT_NO_THROW(runTask(m_window.minimize()));
    m_reply = MethodReply::notImplemented();
    EXPECT_NO_THROW(runTask(m_window.close()));
    m_throw = true;
    // An exception is not a reply, so send does not swallow it: it passes through the co_await to
    // the caller.
    EXPECT_THROW(runTask(m_window.close()), std::runtime_error);
    // An empty handler removes the program's end. m_throw is still set, so the calls below would
    // throw if the old handler ran.
    m_registry.setHandler(ChannelSide::program, QString::fromLatin1(kWindowChannel), {});
    EXPECT_NO_THROW(runTask(m_window.quit()));
    EXPECT_NO_THROW(runTask(m_window.refreshMaximized()));
}

TEST_F(AppWindowTest, MaximizedFollowsEventsAndRefreshes) {
    struct Case {
        const char* name;
        bool event;  // sent as an event, else answered to isMaximized
        QVariant value;
        MethodReply::Kind kind;
        bool before;
        bool after;
    };
    // "answer none" and "no answer" differ: the first is a value reply holding an invalid QVariant
    // and reads as false, the second is not a value and leaves the state alone. Where a change to
    // false is expected, the state starts as true, so a reply that was ignored would show.
    const Case cases[] = {
        {"event true", true, true, MethodReply::Kind::value, false, true},
        {"event with a text", true, QStringLiteral("true"), MethodReply::Kind::value, true, false},
        {"event without argument", true, {}, MethodReply::Kind::value, true, false},
        {"answer true", false, true, MethodReply::Kind::value, false, true},
        {"answer none", false, {}, MethodReply::Kind::value, true, false},
        {"answer 1", false, 1, MethodReply::Kind::value, true, false},
        {"no answer keeps it", false, {}, MethodReply::Kind::notImplemented, true, true},
        {"error keeps it", false, {}, MethodReply::Kind::error, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Bring the state to `before` first.
        runTask(programSends(QStringLiteral("maximizedChanged"), c.before));
        // Stops the test if the setup event failed, since the checks below would then prove
        // nothing.
        ASSERT_EQ(m_window.maximized(), c.before);
        if (c.event) {
            // The event is answered with success even when its argument is not a bool; only the
            // resulting state differs.
            EXPECT_TRUE(runTask(programSends(QStringLiteral("maximizedChanged"), c.value)).isValue());
        } else {
            m_reply = {c.kind, c.value, QStringLiteral("failed"), {}};
            runTask(m_window.refreshMaximized());
        }
        EXPECT_EQ(m_window.maximized(), c.after);
    }
}

TEST_F(AppWindowTest, CloseAndQuitRequestsRunTheirCallbacksAndWait) {
    int closes = 0, quits = 0;
    // A coroutine lambda reads its captures from the closure object, which must therefore outlive
    // the run. The window stores the closures, and its handler runs a copy kept in its own frame.
    runTask(m_window.intercept(
        [&closes]() -> QCoro::Task<> {
            // Makes the callback really suspend. A handler that answered without waiting would
            // leave closes at 0 when it is checked.
            co_await QCoro::sleepFor(std::chrono::milliseconds(10));
            ++closes;
        },
        [&quits]() -> QCoro::Task<> {
            ++quits;
            co_return;
        }));
    // Calling back() on an empty vector is undefined, so this has to stop the test rather than
    // just report.
    ASSERT_FALSE(m_heard.empty());
    EXPECT_EQ(m_heard.back(), (std::pair<QString, QVariant>{"setIntercept", true}));
    EXPECT_TRUE(runTask(programSends(QStringLiteral("closeRequested"))).isValue());
    EXPECT_EQ(closes, 1);  // the answer came after the callback
    runTask(programSends(QStringLiteral("quitRequested")));
    EXPECT_EQ(quits, 1);
}

TEST_F(AppWindowTest, OpenSettingsCountsAndUnknownEventsAreNotImplemented) {
    int changed = 0;
    const auto connection =
        QObject::connect(&settingsMenuRequests(), &SettingsMenuRequests::changed, [&changed] { ++changed; });
    // The counter is shared by the whole process and never reset, so the test compares with its
    // starting value instead of 0.
    const int before = settingsMenuRequests().value();
    runTask(programSends(QStringLiteral("openSettings")));
    runTask(programSends(QStringLiteral("openSettings")));
    EXPECT_EQ(settingsMenuRequests().value(), before + 2);
    EXPECT_EQ(changed, 2);
    // The counter object outlives this test and the lambda refers to a local, so a later event
    // would write to a dead variable.
    QObject::disconnect(connection);
    EXPECT_EQ(runTask(programSends(QStringLiteral("somethingElse"))).kind, MethodReply::Kind::notImplemented);
}

}  // namespace
}  // namespace vorblen
