// The logind inhibitor over a real D-Bus daemon of the test's own, with a stand-in manager.
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "app/core/sleep_guard.h"
#include "tests/support/fake_login1.h"
#include "tests/support/private_bus.h"
#include "tests/support/qt_loop.h"

namespace vorblen {
namespace {

// Runs the guard and the real D-Bus client together through two rounds of serving, the first ended
// by setServing(false) and the second by dispose.
TEST(LogindPowerApi, HoldsTheInhibitorWhilePreventingAndClosesItAtIdleAndDispose) {
    test::PrivateBus bus;
    ASSERT_TRUE(bus.started()) << "dbus-daemon did not start";
    test::FakeLogin1Manager logind(bus.connect(QStringLiteral("logind")));
    ASSERT_TRUE(logind.registered());
    QTemporaryDir desktop;  // a power_supply folder without supplies: a desktop on mains

    // The locale is given so that the expected reason does not depend on the machine's language.
    auto power =
        std::make_shared<LogindPowerApi>(bus.connect(QStringLiteral("app")), desktop.path(), QStringLiteral("en_US"));
    std::vector<SleepGuardState> states;
    SleepGuard guard(
        power, [] {}, [&](SleepGuardState s) { states.push_back(s); });

    guard.setServing(true);
    // Known at once: the state follows from the power source and does not wait for logind.
    EXPECT_EQ(guard.state(), SleepGuardState::preventing);
    // Both ends are awaited, since the manager can count the inhibitor before its answer has
    // reached the client.
    ASSERT_TRUE(test::spinUntil([&] { return logind.heldInhibitors() == 1 && power->holdsInhibitorForTesting(); }));
    EXPECT_EQ(logind.lastCall(), (QStringList{QStringLiteral("sleep"), QStringLiteral("Vorblen"),
                                              QStringLiteral("Vorblen is serving local models to paired devices"),
                                              QStringLiteral("block")}));

    guard.setServing(false);
    EXPECT_EQ(guard.state(), SleepGuardState::idle);
    EXPECT_TRUE(test::spinUntil([&] { return logind.heldInhibitors() == 0; }));

    guard.setServing(true);
    ASSERT_TRUE(test::spinUntil([&] { return logind.heldInhibitors() == 1; }));
    guard.dispose();
    EXPECT_TRUE(test::spinUntil([&] { return logind.heldInhibitors() == 0; }));
    // One call for each start of serving; ending it makes no call and only closes the descriptor.
    EXPECT_EQ(logind.inhibitCalls(), 2);
    // dispose reports no state, so the list ends with preventing and has no second idle.
    EXPECT_EQ(states, (std::vector<SleepGuardState>{SleepGuardState::preventing, SleepGuardState::idle,
                                                    SleepGuardState::preventing}));
}

TEST(LogindPowerApi, AnAnswerThatArrivesAfterTheRequestEndedIsClosedAtOnce) {
    test::PrivateBus bus;
    ASSERT_TRUE(bus.started());
    test::FakeLogin1Manager logind(bus.connect(QStringLiteral("logind")));
    ASSERT_TRUE(logind.registered());
    LogindPowerApi power(bus.connect(QStringLiteral("app")), QString(), QStringLiteral("zh_CN"));

    power.setSystemRequired(true);
    // No event loop runs between the two calls, so the answer can only be handled after the
    // request has ended.
    power.setSystemRequired(false);  // before logind answered
    // Ending the request does not cancel the call already sent, so the manager still sees it.
    ASSERT_TRUE(test::spinUntil([&] { return logind.inhibitCalls() == 1; }));
    test::spinFor(std::chrono::milliseconds(200));  // let the answer arrive
    EXPECT_FALSE(power.holdsInhibitorForTesting());
    EXPECT_EQ(logind.heldInhibitors(), 0);
    // Index 2 is the reason, in Chinese because of the "zh_CN" locale.
    EXPECT_EQ(logind.lastCall().value(2), QStringLiteral("沃布伦 Vorblen 正在为已配对设备提供本地模型服务"));
}

// The guard's state tells what is wanted, not what logind granted: the error answer is only
// logged, and the state stays preventing.
TEST(LogindPowerApi, WithoutLogindThereIsNoInhibitorAndTheGuardStillWorks) {
    test::PrivateBus bus;
    ASSERT_TRUE(bus.started());
    QTemporaryDir desktop;
    auto power = std::make_shared<LogindPowerApi>(bus.connect(QStringLiteral("app")), desktop.path());
    SleepGuard guard(
        power, [] {}, [](SleepGuardState) {});
    guard.setServing(true);
    // The empty folder shows no battery, which counts as mains power.
    EXPECT_EQ(guard.state(), SleepGuardState::preventing);
    test::spinFor(std::chrono::milliseconds(200));  // the bus answers "no such service"
    EXPECT_FALSE(power->holdsInhibitorForTesting());
    // Release must also work when no inhibitor was ever received.
    guard.setServing(false);
    EXPECT_EQ(guard.state(), SleepGuardState::idle);
}

}  // namespace
}  // namespace vorblen
