// The desktop's appearance from a portal of the test's own on a private bus, and from GSettings on
// its memory backend.
#include "app/core/system_appearance.h"

#include <QDBusConnection>

// GLib names a struct member "signals", which Qt defines as a keyword.
#pragma push_macro("signals")
#undef signals
#include <gio/gio.h>
#pragma pop_macro("signals")
#include <gtest/gtest.h>

#include "tests/support/fake_portal.h"
#include "tests/support/private_bus.h"
#include "tests/support/qt_loop.h"

using namespace std::chrono_literals;

namespace vorblen {
namespace {

// The fake portal files its values under group and key joined by a slash.
const QString kScheme = QStringLiteral("org.freedesktop.appearance/color-scheme");
const QString kAnimations = QStringLiteral("org.gnome.desktop.interface/enable-animations");
const QString kScaling = QStringLiteral("org.gnome.desktop.interface/text-scaling-factor");

class SystemAppearancePortal : public ::testing::Test {
protected:
    // The portal is on the bus before a test builds its SystemAppearance, so the first reads find
    // it and do not fail as absent.
    void SetUp() override {
        ASSERT_TRUE(m_bus.started());
        m_portal = std::make_unique<test::FakePortalSettings>(m_bus.connect(QStringLiteral("portal")));
        ASSERT_TRUE(m_portal->registered());
    }

    // GSettings is switched off, so a value seen in these tests can have come from the portal
    // alone. The client gets its own connection, which gives it a unique name apart from the
    // portal's.
    SystemAppearance::Sources sources(std::chrono::milliseconds deadline = 2000ms) {
        return SystemAppearance::Sources{m_bus.connect(QStringLiteral("client")), false, deadline};
    }

    test::PrivateBus m_bus;
    // Declared after the bus, so it is destroyed first, while the bus is still running.
    std::unique_ptr<test::FakePortalSettings> m_portal;
};

TEST_F(SystemAppearancePortal, PortalAnswersAndItsChangesFollow) {
    m_portal->values[kScheme] = QVariant::fromValue(uint(1));
    m_portal->values[kAnimations] = true;
    m_portal->values[kScaling] = 1.25;
    SystemAppearance appearance(sources(), nullptr);
    // Replies are delivered by the event loop, which has not run yet, so the state must still be
    // the default here.
    EXPECT_EQ(appearance.state(), Appearance{});  // the start never waits
    // The wait covers the two fields that move away from their defaults. Animations being on
    // equals the default, so there would be nothing to wait for.
    ASSERT_TRUE(test::spinUntil([&] { return appearance.state().textScale == 1.25 && appearance.state().dark; }));
    EXPECT_FALSE(appearance.state().animationsOff);
    EXPECT_EQ(appearance.source(), QStringLiteral("portal"));

    m_portal->change(QStringLiteral("org.freedesktop.appearance"), QStringLiteral("color-scheme"),
                     QVariant::fromValue(uint(2)));
    // Value 2 asks for light, which turns the dark flag off again. Waiting after each change keeps
    // one update from hiding the next.
    ASSERT_TRUE(test::spinUntil([&] { return !appearance.state().dark; }));
    m_portal->change(QStringLiteral("org.gnome.desktop.interface"), QStringLiteral("enable-animations"), false);
    // The flag is the inverse of the setting: enable-animations false gives animationsOff true.
    ASSERT_TRUE(test::spinUntil([&] { return appearance.state().animationsOff; }));
    m_portal->change(QStringLiteral("org.freedesktop.appearance"), QStringLiteral("color-scheme"),
                     QVariant::fromValue(uint(1)));
    ASSERT_TRUE(test::spinUntil([&] { return appearance.state().dark; }));
}

// Accepting a signal depends on the sender's unique name, not on its path or interface, which
// another peer can copy.
TEST_F(SystemAppearancePortal, OnlyThePortalsOwnerIsBelieved) {
    m_portal->values[kScheme] = QVariant::fromValue(uint(0));
    SystemAppearance appearance(sources(), nullptr);
    // The source turns to portal with the first good reply, which also fixes the owner's name, so
    // the signals below meet a working sender check.
    ASSERT_TRUE(test::spinUntil([&] { return appearance.source() == QStringLiteral("portal"); }));
    // Another peer on the bus sends the portal's signal from the portal's path.
    QDBusConnection other = m_bus.connect(QStringLiteral("other"));
    QDBusMessage forged =
        QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/portal/desktop"),
                                   QStringLiteral("org.freedesktop.portal.Settings"), QStringLiteral("SettingChanged"));
    // The message has the same three arguments as a real one and would switch to dark if taken, so
    // the sender is the one thing that tells it apart.
    forged << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme")
           << QVariant::fromValue(QDBusVariant(QVariant::fromValue(uint(1))));
    ASSERT_TRUE(other.send(forged));
    // The portal's own change comes after it and is taken; the forged one is not.
    m_portal->change(QStringLiteral("org.gnome.desktop.interface"), QStringLiteral("text-scaling-factor"), 1.5);
    ASSERT_TRUE(test::spinUntil([&] { return appearance.state().textScale == 1.5; }));
    // Some more time in the loop, so that a wrongly accepted signal would have shown up before the
    // check.
    test::spinFor(100ms);
    EXPECT_FALSE(appearance.state().dark);

    // A portal that goes and comes back under a new connection is followed there.
    m_portal.reset();
    auto again = std::make_unique<test::FakePortalSettings>(m_bus.connect(QStringLiteral("portal-again")));
    ASSERT_TRUE(again->registered());
    // The change is sent again on each round because a signal that arrives before the client has
    // learned of the new owner is dropped. A single send could be lost that way and the test would
    // hang until its limit.
    ASSERT_TRUE(test::spinUntil([&] {
        again->change(QStringLiteral("org.freedesktop.appearance"), QStringLiteral("color-scheme"),
                      QVariant::fromValue(uint(1)));
        test::spinFor(20ms);
        return appearance.state().dark;
    }));
}

TEST_F(SystemAppearancePortal, WrongTypesAndSilenceGiveTheDefaults) {
    m_portal->values[kScheme] = QStringLiteral("dark");  // a string, not the uint32 it must be
    m_portal->values[kScaling] = QStringLiteral("2");
    m_portal->silentKeys = {QStringLiteral("enable-animations")};
    // The deadline of 300 ms is well inside the 700 ms spent in the loop below, so the unanswered
    // call has timed out before the checks.
    SystemAppearance appearance(sources(300ms), nullptr);
    int answered = 0;
    // Connected before the loop first runs, so no announcement made by a reply can be missed.
    QObject::connect(&appearance, &NotifierBase::changed, [&] { ++answered; });
    // Let every call end: two answers and one timeout.
    m_portal->values[kAnimations] = true;
    test::spinFor(700ms);
    EXPECT_EQ(appearance.state(), Appearance{});
    // A rejected value sets its field to the default it already has, and the equality check in
    // usePortalValue then suppresses the announcement.
    EXPECT_EQ(answered, 0);
}

// GSettings' memory backend: chosen before the first GSettings object of the process.
class SystemAppearanceGSettings : public ::testing::Test {
protected:
    // Runs before the first test of this suite. The memory backend also keeps the writes below
    // away from the real settings of whoever runs the tests.
    static void SetUpTestSuite() { qputenv("GSETTINGS_BACKEND", "memory"); }
};

TEST_F(SystemAppearanceGSettings, WithoutPortalTheDesktopSettingsFollow) {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    GSettingsSchema* schema =
        source ? g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE) : nullptr;
    // Skipping here also protects the next step, as g_settings_new aborts the process for a schema
    // that is not installed.
    if (!schema) GTEST_SKIP() << "org.gnome.desktop.interface is not installed (gsettings-desktop-schemas)";
    g_settings_schema_unref(schema);
    // A second GSettings object for the same schema shares the backend, so writes made through it
    // reach the object under test as outside changes would.
    GSettings* desktop = g_settings_new("org.gnome.desktop.interface");
    g_settings_reset(desktop, "color-scheme");
    g_settings_reset(desktop, "enable-animations");

    // No bus at all: the portal is not there to ask.
    SystemAppearance appearance(SystemAppearance::Sources{QDBusConnection(QStringLiteral("none")), true, 2000ms},
                                nullptr);
    // No waiting is needed: this path reads the settings inside the constructor.
    EXPECT_EQ(appearance.source(), QStringLiteral("gsettings"));
    EXPECT_FALSE(appearance.state().dark);
    g_settings_set_string(desktop, "color-scheme", "prefer-dark");
    ASSERT_TRUE(test::spinUntil([&] { return appearance.state().dark; }));
    g_settings_set_boolean(desktop, "enable-animations", FALSE);
    ASSERT_TRUE(test::spinUntil([&] { return appearance.state().animationsOff; }));
    g_settings_set_double(desktop, "text-scaling-factor", 1.25);
    ASSERT_TRUE(test::spinUntil([&] { return appearance.state().textScale == 1.25; }));
    // Just "prefer-dark" counts as dark, so "default" brings light back.
    g_settings_set_string(desktop, "color-scheme", "default");
    ASSERT_TRUE(test::spinUntil([&] { return !appearance.state().dark; }));
    g_object_unref(desktop);
}

// With no bus and the fallback forbidden, useGSettings returns before it opens anything, so the
// source stays empty.
TEST(SystemAppearance, NeitherSourceGivesTheDefaults) {
    SystemAppearance appearance(SystemAppearance::Sources{QDBusConnection(QStringLiteral("none")), false, 2000ms},
                                nullptr);
    EXPECT_EQ(appearance.state(), Appearance{});
    EXPECT_EQ(appearance.source(), QString());
}

}  // namespace
}  // namespace vorblen
