/*
 * Drives a SleepGuard by hand and checks which sleep requests, state reports and warnings come out
 * as serving, power source and battery permission change. FakePower sits behind the guard: a test
 * sets its source, calls a setter or refreshForTesting to make the guard look again, then compares
 * the recorded calls, m_states and m_warnings. The last two tests need no guard: they check
 * readPowerSource against directory trees built by PowerSupplies, and the wording sleepReasonText
 * gives for a locale.
 */
#include "app/core/sleep_guard.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <vector>

#include <gtest/gtest.h>

namespace vorblen {
namespace {

class FakePower : public PowerApi {
public:
    // Recording the calls in order, not just the last value, lets a test prove that a request
    // already held is not made twice and that a true is later matched by a false.
    void setSystemRequired(bool required) override { calls.push_back(required); }
    PowerSource readSource() override { return source; }

    PowerSource source = PowerSource::ac;
    std::vector<bool> calls;
};

class SleepGuardTest : public ::testing::Test {
protected:
    SleepGuardTest()
        : m_power(std::make_shared<FakePower>()),
          m_guard(
              m_power, [this] { ++m_warnings; }, [this](SleepGuardState s) { m_states.push_back(s); }) {}

    std::shared_ptr<FakePower> m_power;
    int m_warnings = 0;
    std::vector<SleepGuardState> m_states;
    // Declared last, so that the counter and list its callbacks write to exist before it is built
    // and outlive it.
    SleepGuard m_guard;
};

using S = SleepGuardState;

// An unknown source counts like mains: the request is held and no warning is given.
TEST_F(SleepGuardTest, HoldsTheRequestOnMainsAndUnknownPower) {
    m_power->source = PowerSource::unknown;
    m_guard.setServing(true);
    EXPECT_EQ(m_guard.state(), S::preventing);
    EXPECT_EQ(m_power->calls, std::vector<bool>{true});
    EXPECT_TRUE(m_guard.timerActiveForTesting());

    m_power->source = PowerSource::ac;
    m_guard.refreshForTesting();
    EXPECT_EQ(m_power->calls, std::vector<bool>{true});  // already held: no second call
    // Going from unknown to ac leaves the state at preventing, so the state callback ran once for
    // both.
    EXPECT_EQ(m_states, std::vector<S>{S::preventing});
    EXPECT_EQ(m_warnings, 0);
}

// A stretch runs from entering battery until the source leaves it. Re-checks inside it stay quiet,
// and returning to battery after mains starts a new one, hence the second warning.
TEST_F(SleepGuardTest, WarnsOncePerStretchOnBatteryWithoutPermission) {
    m_power->source = PowerSource::battery;
    m_guard.setServing(true);
    EXPECT_EQ(m_guard.state(), S::onBattery);
    EXPECT_TRUE(m_power->calls.empty());
    EXPECT_EQ(m_warnings, 1);

    m_guard.refreshForTesting();  // the 30-second re-check, still on battery
    EXPECT_EQ(m_warnings, 1);

    m_power->source = PowerSource::ac;
    m_guard.refreshForTesting();
    EXPECT_EQ(m_guard.state(), S::preventing);
    EXPECT_EQ(m_power->calls, std::vector<bool>{true});

    m_power->source = PowerSource::battery;
    m_guard.refreshForTesting();
    EXPECT_EQ(m_warnings, 2);
    // The false releases the request taken on mains. The first stretch added no call, as nothing
    // was held then.
    EXPECT_EQ(m_power->calls, (std::vector<bool>{true, false}));
    EXPECT_EQ(m_states, (std::vector<S>{S::onBattery, S::preventing, S::onBattery}));
}

TEST_F(SleepGuardTest, ThePermissionTakesEffectAtOnce) {
    m_power->source = PowerSource::battery;
    m_guard.setServing(true);
    // No refresh follows the setter, so the setter itself must re-evaluate the state and take or
    // drop the request.
    m_guard.setAlsoOnBattery(true);
    EXPECT_EQ(m_guard.state(), S::preventingOnBattery);
    EXPECT_EQ(m_power->calls, std::vector<bool>{true});
    m_guard.setAlsoOnBattery(false);
    EXPECT_EQ(m_guard.state(), S::onBattery);
    EXPECT_EQ(m_power->calls, (std::vector<bool>{true, false}));
    EXPECT_EQ(m_warnings, 1);  // the stretch on battery began before the permission; one warning
}

TEST_F(SleepGuardTest, TheSameServingValueChangesNothing) {
    m_guard.setServing(true);
    const auto states = m_states;
    m_guard.setServing(true);
    // A count of 2 would mean that the repeated value restarted the timer and so pushed back the
    // next re-check.
    EXPECT_EQ(m_guard.timerStartsForTesting(), 1);
    EXPECT_EQ(m_states, states);
    EXPECT_EQ(m_power->calls, std::vector<bool>{true});
}

TEST_F(SleepGuardTest, StoppingReportsIdleAndDisposeReportsNothing) {
    m_guard.setServing(true);
    m_guard.setServing(false);
    EXPECT_EQ(m_guard.state(), S::idle);
    EXPECT_FALSE(m_guard.timerActiveForTesting());
    EXPECT_EQ(m_power->calls, (std::vector<bool>{true, false}));
    EXPECT_EQ(m_states, (std::vector<S>{S::preventing, S::idle}));

    m_guard.setServing(true);
    // Disposing releases the held request and stops the timer as setServing(false) does, but
    // without a final idle report, so m_states ends at preventing.
    m_guard.dispose();
    EXPECT_EQ(m_power->calls, (std::vector<bool>{true, false, true, false}));
    EXPECT_EQ(m_states, (std::vector<S>{S::preventing, S::idle, S::preventing}));
    EXPECT_FALSE(m_guard.timerActiveForTesting());
}

// Builds a temporary directory in the layout of Linux's power_supply class: one subdirectory per
// supply, with small text files as attributes. QTemporaryDir removes the tree when the object
// goes.
class PowerSupplies {
public:
    // An attribute left as nullopt gets no file at all, which is a different input from a file
    // holding 0. Values end in a newline, so the reader has to cope with one.
    void supply(const QString& name, const QByteArray& type, std::optional<QByteArray> online = std::nullopt,
                std::optional<QByteArray> scope = std::nullopt) {
        const QString dir = m_dir.filePath(name);
        QDir().mkpath(dir);
        write(dir + QStringLiteral("/type"), type + '\n');
        if (online) write(dir + QStringLiteral("/online"), *online + '\n');
        if (scope) write(dir + QStringLiteral("/scope"), *scope + '\n');
    }
    QString path() const { return m_dir.path(); }

private:
    // A failed ASSERT returns from this helper alone, and the case goes on without the file.
    static void write(const QString& path, const QByteArray& text) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
    }
    QTemporaryDir m_dir;
};

TEST(PowerSource, ReadsTheSuppliesOfTheMachine) {
    struct Case {
        const char* name;
        std::function<void(PowerSupplies&)> build;
        PowerSource expected;
    };
    // An offline mains entry means battery power just when the machine has a battery of its own.
    // The mouse battery has the scope Device, so it does not count as one.
    const Case cases[] = {
        {"desktop without supplies", [](PowerSupplies&) {}, PowerSource::ac},
        {"desktop with an offline mains entry", [](PowerSupplies& p) { p.supply("AC", "Mains", "0"); },
         PowerSource::ac},
        {"unplugged laptop",
         [](PowerSupplies& p) {
             p.supply("BAT0", "Battery", std::nullopt, "System");
             p.supply("AC", "Mains", "0");
         },
         PowerSource::battery},
        {"plugged laptop",
         [](PowerSupplies& p) {
             p.supply("BAT0", "Battery");
             p.supply("AC", "Mains", "1");
         },
         PowerSource::ac},
        {"laptop on USB-C power",
         [](PowerSupplies& p) {
             p.supply("BAT0", "Battery");
             p.supply("ucsi-source-psy-USBC000:001", "USB", "1");
         },
         PowerSource::ac},
        {"only a mouse battery", [](PowerSupplies& p) { p.supply("hidpp_battery_0", "Battery", "1", "Device"); },
         PowerSource::ac},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new tree per case keeps the supplies of one case out of the next reading.
        PowerSupplies supplies;
        c.build(supplies);
        EXPECT_EQ(readPowerSource(supplies.path()), c.expected);
    }
    // A missing directory is not the same as an empty one: empty gives ac, missing gives unknown.
    EXPECT_EQ(readPowerSource(QStringLiteral("/nonexistent/power_supply")), PowerSource::unknown);
}

TEST(SleepReason, FollowsTheSystemLocale) {
    EXPECT_EQ(sleepReasonText(QStringLiteral("zh_CN")),
              QStringLiteral("沃布伦 Vorblen 正在为已配对设备提供本地模型服务"));
    // The language is matched without regard to case, and the region does not select another
    // Chinese text.
    EXPECT_EQ(sleepReasonText(QStringLiteral("ZH_tw")),
              QStringLiteral("沃布伦 Vorblen 正在为已配对设备提供本地模型服务"));
    EXPECT_EQ(sleepReasonText(QStringLiteral("de_DE")),
              QStringLiteral("Vorblen is serving local models to paired devices"));
}

}  // namespace
}  // namespace vorblen
