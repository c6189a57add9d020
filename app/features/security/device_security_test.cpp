// The privacy pages and the device lock rows of the compact section over a real key vault and a
// stand-in platform that answers as this build does or, where told, as a phone does; time moved
// by hand.
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QVariantAnimation>

#include <gtest/gtest.h>

#include "app/chat/device_controller.h"
#include "app/chat/host_connection.h"
#include "app/core/content_folders.h"
#include "app/features/security/device_lock_rows.h"
#include "app/features/security/privacy_pages.h"
#include "app/features/security/security_gate.h"
#include "app/features/security/security_pages.h"
#include "app/features/security/security_screens_fixture.h"
#include "app/features/security/security_section.h"
#include "app/store/key_vault.h"
#include "app/ui/motion.h"
#include "app/ui/setting_rows.h"
#include "app/ui/toast.h"
#include "app/ui/touch_look.h"
#include "tests/support/manual_time.h"
#include "tests/support/qt_loop.h"
#include "tests/support/scripted_device_link.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;
using test::englishTexts;
using test::runTask;
using test::spinUntil;

// Adds a clock moved by hand and a folder of its own for the chat data to the base fixture. Qt's
// event loop still runs in real time: spinUntil waits for widgets and coroutines, while waits made
// through the timer factory end when a test advances m_time. So a test can check that something
// has not happened yet.
class DeviceSecurityTest : public test::SecurityScreensTest {
protected:
    DeviceSecurityTest() {
        scope().overrideWithValue(securityTimerFactoryProvider, std::make_shared<TimerFactory>(m_time.timers()));
        scope().overrideWithValue(deviceDirectoryProvider,
                                  std::make_shared<QString>(QString::fromStdString(m_chats.file("device").string())));
    }
    // Waits still running end, so their frames go too.
    ~DeviceSecurityTest() override { m_time.advance(5s); }

    // The compact section, then its privacy-mode row tapped.
    void openPrivacyPage() {
        section(false);
        tap("privacy-mode");
        // A failed ASSERT leaves only this helper, and the test goes on without the page, so a
        // null card later can have its cause here.
        ASSERT_TRUE(spinUntil([&] { return find("privacy-mode-page") != nullptr; }));
        m_time.settle();
    }
    PrivacyLevelCard* card(int level) { return find<PrivacyLevelCard>(QStringLiteral("privacy-level-%1").arg(level)); }
    QString limits() {
        auto* note = find<QLabel>("privacy-limits");
        return note ? note->text() : QString();
    }
    // Hands out the recorded platform calls and empties the record, so each check sees just what
    // came since the last one. Tests also call it for the emptying alone, before the action they
    // measure.
    QStringList firewallCalls() {
        QStringList calls = m_platform->firewall;
        m_platform->firewall.clear();
        return calls;
    }
    void openAppPage() {
        tap("firewall-apps");
        ASSERT_TRUE(spinUntil([&] { return find("firewall-apps-page") != nullptr; }));
        m_time.settle();
    }
    // Reads the packages the open page shows, in the order of its child widgets, so one helper
    // serves the checks of both the sort and the search. The visibility test leaves out rows the
    // page hides. The prefix firewall-app- has 13 characters, so firewall-app-com.example.maps
    // gives com.example.maps.
    QStringList appRows() {
        QStringList keys;
        for (SwitchRow* row : find("firewall-apps-page")->findChildren<SwitchRow*>()) {
            if (row->isVisible() && row->objectName().startsWith(QLatin1String("firewall-app-")))
                keys << row->objectName().mid(13);
        }
        return keys;
    }

    test::ManualTime m_time;
    test::TempDir m_chats;
};

TEST(LooksLikeMonitor, IgnoresCaseAndSpacesAndMatchesItsMarks) {
    // The table puts the label first, but the call below takes the package first. "Device  Manage"
    // with the package x is searched as devicemanagex, so a match needs no final r; Device and
    // manager.app become devicemanager.app; com.xmdm holds mdm but not .mdm.
    const struct {
        const char* label;
        const char* package;
        bool monitor;
    } cases[] = {
        {"Device Manager", "com.example.tool", true},
        {"DEVICE manager", "x", true},
        {"Device  Manage", "x", true},
        {"System Helper", "com.vendor.app", true},
        {"Tools", "com.corp.mdm.agent", true},
        {"Tools", "com.corp.omadm", true},
        {"Tools", "org.dmclient", true},
        {"Kid Monitor", "x", true},
        {"Weather", "com.example.weather", false},
        {"Device", "manager.app", true},  // label and package are joined before the spaces go
        {"Device", "com.xmdm", false},    // ".mdm" needs its dot
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(looksLikeMonitor({QString::fromLatin1(c.package), QString::fromLatin1(c.label), false}), c.monitor);
    }
}

// The level is set on the vault itself, not by a click, so the cards are shown to follow stored
// changes. The page starts at 0, and the order 1, 2, 0 makes every step a real change. The note is
// the shield's text at level 1, that text and the firewall's joined by a line break at level 2,
// and empty at level 0.
TEST_F(DeviceSecurityTest, TheCardsFollowTheSavedLevelWithTheirNoteAndTheBlockedAppsCardOnlyAtTwo) {
    openPrivacyPage();
    const QString shield = englishTexts().shieldLimit();
    const QString strict = shield + QLatin1Char('\n') + englishTexts().firewallLimits();
    const struct {
        int level;
        QString note;
    } cases[] = {{1, shield}, {2, strict}, {0, QString()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        runTask(vault().setPrivacyLevel(c.level));
        ASSERT_TRUE(spinUntil([&] { return card(c.level) && card(c.level)->isChecked(); }));
        for (int other = 0; other < 3; ++other) {
            if (other != c.level) {
                EXPECT_FALSE(card(other)->isChecked());
            }
        }
        EXPECT_EQ(find("firewall") != nullptr, c.level == 2);
        EXPECT_EQ(limits(), c.note);
    }
    // Announced by its title, as a checked button.
    EXPECT_EQ(card(0)->accessibleName(), englishTexts().privacyModeOff());
    EXPECT_TRUE(card(0)->isCheckable());
}

TEST_F(DeviceSecurityTest, AMovedSelectionCrossFadesTheMarksOfTheSameCardsAndNotUnderReducedMotion) {
    openPrivacyPage();
    PrivacyLevelCard* off = card(0);
    PrivacyLevelCard* strict = card(2);
    ASSERT_TRUE(off && strict);
    EXPECT_EQ(off->markShown(), 1);
    EXPECT_EQ(off->discForTesting(), nullptr);  // the desktop look draws the bare icon
    setMotionScope(&m_root, false);
    tap("privacy-level-2");
    ASSERT_TRUE(spinUntil([&] { return vault().state().config.level == 2; }));
    // The page keeps its cards, so the marks can fade rather than jump.
    ASSERT_EQ(card(2), strict);
    QVariantAnimation* coming = strict->markAnimationForTesting();
    QVariantAnimation* going = off->markAnimationForTesting();
    ASSERT_TRUE(coming && going);
    EXPECT_EQ(coming->duration(), 200);
    // Half way, each card shows both its marks.
    for (QVariantAnimation* fade : {coming, going}) {
        // The fade runs on Qt's own animation clock, which m_time does not move. Pausing first
        // keeps it from running on between the setting and the checks; 100 of 200 ms is the
        // middle, where each mark must lie strictly between 0 and 1.
        fade->pause();
        fade->setCurrentTime(100);
    }
    EXPECT_GT(strict->markShown(), 0);
    EXPECT_LT(strict->markShown(), 1);
    EXPECT_GT(off->markShown(), 0);
    EXPECT_LT(off->markShown(), 1);
    for (QVariantAnimation* fade : {coming, going}) fade->setCurrentTime(fade->duration());
    EXPECT_EQ(strict->markShown(), 1);
    EXPECT_EQ(off->markShown(), 0);
    EXPECT_TRUE(strict->isChecked());
    EXPECT_FALSE(off->isChecked());

    setMotionScope(&m_root, true);
    tap("privacy-level-0");
    ASSERT_TRUE(spinUntil([&] { return vault().state().config.level == 0; }));
    // Checked right after the save with no wait for a fade: the marks must already be at their
    // ends. The animation object from the first change is still there, so its state is asked and
    // not its absence.
    EXPECT_EQ(off->markShown(), 1);
    EXPECT_EQ(strict->markShown(), 0);
    EXPECT_NE(strict->markAnimationForTesting()->state(), QAbstractAnimation::Running);
}

TEST_F(DeviceSecurityTest, InTheTouchLookThePageIsASubPageWhoseSelectedCardHasItsDiscLit) {
    setThemeScope(&m_root, buildAppTheme(Brightness::light, true));
    runTask(vault().setPrivacyLevel(1));
    openPrivacyPage();
    auto* sub = find("privacy-mode-page")->findChild<SeaSubPage*>();
    ASSERT_NE(sub, nullptr);
    EXPECT_TRUE(sub->touchForm());
    auto* header = sub->findChild<QWidget*>(QStringLiteral("sub-page-header"));
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(header->accessibleName(), englishTexts().privacyModeTitle());
    // Reads the three discs from level 0 to 2. They exist in the touch look set above; the cards
    // of the desktop look have none, so this would meet a null there.
    const auto lit = [&] {
        QList<bool> on;
        for (int level = 0; level < 3; ++level) on << card(level)->discForTesting()->isOn();
        return on;
    };
    EXPECT_EQ(lit(), (QList<bool>{false, true, false}));
    tap("privacy-level-2");
    ASSERT_TRUE(spinUntil([&] { return lit() == QList<bool>{false, false, true}; }));
    EXPECT_NE(find("firewall"), nullptr);
    // Its round back button, found by the page's key, leaves it.
    tap("privacy-mode-back");
    EXPECT_TRUE(spinUntil([&] { return find("privacy-mode-page") == nullptr; }));
}

// Each choice must bring the platform to what the level asks for: levels 0 and 1 stop the
// blocking, level 2 asks for permission and then starts with the stored list. The list is stored
// first, at level 0, so that level 2 has something to block.
TEST_F(DeviceSecurityTest, EachChosenLevelBringsTheBlockingInLine) {
    m_platform->prepared = true;
    runTask(vault().setBlockedApps({QStringLiteral("com.example.tracker")}));
    openPrivacyPage();
    const struct {
        int level;
        QStringList calls;
    } cases[] = {
        {1, {QStringLiteral("stop")}},
        {2, {QStringLiteral("prepare"), QStringLiteral("start com.example.tracker")}},
        {0, {QStringLiteral("stop")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        firewallCalls();
        QTest::mouseClick(card(c.level), Qt::LeftButton);
        // The wait ends once enough calls are recorded; settling afterwards gives a surplus call
        // the chance to appear and fail the exact comparison.
        ASSERT_TRUE(spinUntil([&] { return m_platform->firewall.size() >= c.calls.size(); }));
        m_time.settle();
        EXPECT_EQ(firewallCalls(), c.calls);
        EXPECT_EQ(vault().state().config.level, c.level);
    }
    // Level 2 with an empty list blocks nothing; a refused permission starts nothing.
    runTask(vault().setBlockedApps({}));
    // The loop ended at level 0, so choosing 2 is a change again. With the list now empty it takes
    // the stop path and does not ask for permission.
    QTest::mouseClick(card(2), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return !m_platform->firewall.isEmpty(); }));
    EXPECT_EQ(firewallCalls(), QStringList{QStringLiteral("stop")});
    m_platform->prepared = false;
    runTask(vault().setBlockedApps({QStringLiteral("a")}));
    // Level 2 is already chosen, so the test goes to 1 and back to reach the start path again,
    // this time by the Space key. The stop belongs to level 1 and the prepare to level 2; its
    // refusal means no start follows.
    QTest::keyClick(card(1), Qt::Key_Space);
    ASSERT_TRUE(spinUntil([&] { return vault().state().config.level == 1; }));
    QTest::keyClick(card(2), Qt::Key_Space);
    ASSERT_TRUE(spinUntil([&] { return m_platform->firewall.contains(QStringLiteral("prepare")); }));
    m_time.settle();
    EXPECT_EQ(firewallCalls(), (QStringList{QStringLiteral("stop"), QStringLiteral("prepare")}));
}

TEST_F(DeviceSecurityTest, TheAppPageSortsFiltersAndSavesOnlyOnSave) {
    m_platform->prepared = true;
    // The alphabet would put Maps before Weather, yet the check below expects Weather first:
    // behind the suspected monitor the platform's order is kept. Settings is marked as a system
    // app and sits between the two, so it must be missing without moving the others.
    m_platform->apps = {{QStringLiteral("com.example.weather"), QStringLiteral("Weather"), false},
                        {QStringLiteral("com.vendor.settings"), QStringLiteral("Settings"), true},
                        {QStringLiteral("com.corp.agent"), QStringLiteral("Device Manager"), false},
                        {QStringLiteral("com.example.maps"), QStringLiteral("Maps"), false}};
    runTask(vault().setPrivacyLevel(2));
    openPrivacyPage();
    EXPECT_EQ(find<SettingRow>("firewall-apps")->spec().value, englishTexts().firewallAppsNone());
    openAppPage();
    ASSERT_NE(find("firewall-show-system"), nullptr);
    // The suspected monitor first; the system app hidden.
    EXPECT_EQ(appRows(), (QStringList{QStringLiteral("com.corp.agent"), QStringLiteral("com.example.weather"),
                                      QStringLiteral("com.example.maps")}));
    QTest::mouseClick(find("firewall-show-system"), Qt::LeftButton);
    EXPECT_EQ(appRows().size(), 4);
    // The search trims its input and ignores case, so this finds Maps. It looks at the package
    // too, as example.w, which is in no label, shows next.
    QTest::keyClicks(find("firewall-search"), QStringLiteral("  MAPS "));
    EXPECT_EQ(appRows(), QStringList{QStringLiteral("com.example.maps")});
    find<QLineEdit>("firewall-search")->setText(QStringLiteral("example.w"));
    EXPECT_EQ(appRows(), QStringList{QStringLiteral("com.example.weather")});
    QTest::mouseClick(find("firewall-app-com.example.weather"), Qt::LeftButton);

    // Back: nothing stored, nothing applied.
    firewallCalls();
    tap("firewall-back");
    ASSERT_TRUE(spinUntil([&] { return find("firewall-apps-page") == nullptr; }));
    m_time.settle();
    EXPECT_TRUE(vault().state().config.blockedApps.empty());
    EXPECT_TRUE(firewallCalls().isEmpty());

    openAppPage();
    QTest::mouseClick(find("firewall-app-com.corp.agent"), Qt::LeftButton);
    QTest::mouseClick(find("firewall-app-com.example.maps"), Qt::LeftButton);
    tap("firewall-save");
    ASSERT_TRUE(spinUntil([&] { return vault().state().config.blockedApps.size() == 2; }));
    // Saving at level 2 applies the list at once, in two calls: permission first, then the start
    // with both packages joined by a comma.
    ASSERT_TRUE(spinUntil([&] { return m_platform->firewall.size() >= 2; }));
    EXPECT_EQ(firewallCalls(),
              (QStringList{QStringLiteral("prepare"), QStringLiteral("start com.corp.agent,com.example.maps")}));
    ASSERT_TRUE(spinUntil([&] { return find<SettingRow>("firewall-apps") != nullptr; }));
    EXPECT_EQ(find<SettingRow>("firewall-apps")->spec().value, QStringLiteral("2 apps"));

    // A system app already chosen stays in the list with the system apps hidden.
    m_platform->apps[1].systemApp = true;
    runTask(vault().setBlockedApps({QStringLiteral("com.vendor.settings")}));
    ASSERT_TRUE(spinUntil([&] { return find<SettingRow>("firewall-apps")->spec().value == QStringLiteral("1 app"); }));
    openAppPage();
    EXPECT_TRUE(appRows().contains(QStringLiteral("com.vendor.settings")));
    QTest::mouseClick(find("firewall-app-com.vendor.settings"), Qt::LeftButton);
    firewallCalls();
    tap("firewall-save");
    ASSERT_TRUE(spinUntil([&] { return vault().state().config.blockedApps.empty(); }));
    ASSERT_TRUE(spinUntil([&] { return !m_platform->firewall.isEmpty(); }));
    EXPECT_EQ(firewallCalls(), QStringList{QStringLiteral("stop")});
}

TEST_F(DeviceSecurityTest, TheStatusLineWaitsThenReportsTheBlockingOrOffersToTurnItOnAgain) {
    m_platform->prepared = false;
    runTask(vault().setPrivacyLevel(2));
    runTask(vault().setBlockedApps({QStringLiteral("a"), QStringLiteral("b")}));
    openPrivacyPage();
    // Nothing before the platform's first answer, which comes after the wait.
    EXPECT_EQ(find("firewall-status"), nullptr);
    // The platform records the status question as blocked?. Its absence here shows that the page
    // does not ask as it opens but waits for the 700 ms to pass.
    EXPECT_FALSE(m_platform->firewall.contains(QStringLiteral("blocked?")));
    m_time.advance(700ms);
    ASSERT_TRUE(spinUntil([&] { return find("firewall-status") != nullptr; }));
    EXPECT_EQ(find<QLabel>("firewall-status")->text(), englishTexts().firewallInactive());
    ASSERT_NE(find("firewall-retry"), nullptr);

    // Turned on again: the blocking starts and the line looks again after its wait.
    m_platform->prepared = true;
    firewallCalls();
    find<QPushButton>("firewall-retry")->click();
    // Time is moved only after the start is recorded: the line's new wait begins after the
    // blocking was turned on, and a wait not yet begun would miss the advance.
    ASSERT_TRUE(spinUntil([&] { return m_platform->firewall.size() >= 2; }));
    m_time.advance(700ms);
    ASSERT_TRUE(spinUntil([&] { return find("firewall-retry") == nullptr; }));
    EXPECT_EQ(find<QLabel>("firewall-status")->text(), QStringLiteral("Blocking network access for 2 apps"));
    EXPECT_EQ(firewallCalls(),
              (QStringList{QStringLiteral("prepare"), QStringLiteral("start a,b"), QStringLiteral("blocked?")}));
}

// The platform's defaults are left as they are here, with no apps and no readers. The app page
// must then open empty without staying at its loading mark, and saving nothing must close it like
// any other save.
TEST_F(DeviceSecurityTest, WithThisBuildsAnswersThePagesWorkAndShowNoAppsNoStatusAndNoReaders) {
    runTask(vault().setPrivacyLevel(2));
    openPrivacyPage();
    ASSERT_TRUE(spinUntil([&] { return find("screen-readers-none") != nullptr; }));
    EXPECT_EQ(find<QLabel>("screen-readers-none")->text(), englishTexts().screenReadersNone());
    openAppPage();
    EXPECT_TRUE(appRows().isEmpty());
    EXPECT_EQ(find("firewall-loading"), nullptr);
    tap("firewall-save");
    ASSERT_TRUE(spinUntil([&] { return find("firewall-apps-page") == nullptr; }));
    m_time.advance(1s);
    EXPECT_TRUE(vault().state().config.blockedApps.empty());
    EXPECT_EQ(find("firewall-status-line"), nullptr);
    // This is the whole record since the start of the test: opening the pages added nothing, the
    // save sent one stop, and the second that passed brought no status question, as there is no
    // list to report on.
    EXPECT_EQ(m_platform->firewall, QStringList{QStringLiteral("stop")});
}

TEST_F(DeviceSecurityTest, RunningScreenReadersAreListedWithTheHint) {
    m_platform->readers = {{QStringLiteral("com.reader.talk"), QStringLiteral("Talk Back"), true}};
    openPrivacyPage();
    ASSERT_TRUE(spinUntil([&] { return find("screen-reader-0") != nullptr; }));
    EXPECT_EQ(find<QLabel>("screen-reader-0")->text(), QStringLiteral("· Talk Back"));
    EXPECT_NE(find("screen-readers-hint"), nullptr);
    // The page's back returns to the section.
    tap("privacy-mode-back");
    ASSERT_TRUE(spinUntil([&] { return find("privacy-mode-page") == nullptr; }));
    EXPECT_NE(find("privacy-mode"), nullptr);
}

// The default platform has no screen lock. The first round cancels the confirmation and the second
// accepts it, so the two ways back to off are told apart: the first is silent, the second brings a
// toast.
TEST_F(DeviceSecurityTest, TheDeviceLockWithoutAScreenLockIsRefusedAndStaysOff) {
    section(false);
    ASSERT_NE(switchRow("lock-enabled"), nullptr);
    EXPECT_EQ(switchRow("lock-enabled")->spec().title, englishTexts().lockTitle());
    // Cancelled: off, no toast.
    QTest::mouseClick(switchRow("lock-enabled"), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return find("lock-enable-cancel") != nullptr; }));
    find<QPushButton>("lock-enable-cancel")->click();
    ASSERT_TRUE(spinUntil([&] { return find("lock-enable-cancel") == nullptr; }));
    EXPECT_FALSE(switchRow("lock-enabled")->appSwitch()->value());
    EXPECT_EQ(toast(), QString());

    QTest::mouseClick(switchRow("lock-enabled"), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return find("lock-enable-confirm") != nullptr; }));
    find<QPushButton>("lock-enable-confirm")->click();
    // Confirming runs addSlot, which throws with the message for a missing screen lock, so
    // toggle() picks this text and not the general one. The lock is set after the key, hence
    // neither is stored.
    EXPECT_TRUE(waitForToast(englishTexts().lockNoScreenLock()));
    EXPECT_FALSE(vault().state().config.lockEnabled);
    EXPECT_TRUE(vault().state().config.otherSlots().empty());
    EXPECT_FALSE(switchRow("lock-enabled")->appSwitch()->value());
}

TEST_F(DeviceSecurityTest, WithAScreenLockTheDeviceLockEnrolsOnceAndOffTakesEverySystemKey) {
    m_platform->secure = true;
    section(false);
    QTest::mouseClick(switchRow("lock-enabled"), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return find("lock-enable-confirm") != nullptr; }));
    find<QPushButton>("lock-enable-confirm")->click();
    ASSERT_TRUE(spinUntil([&] { return vault().state().config.lockEnabled; }));
    ASSERT_EQ(vault().state().config.otherSlots().size(), 1u);
    EXPECT_EQ(vault().state().config.otherSlots()[0].name, englishTexts().keyNameSystem());
    EXPECT_EQ(m_platform->prompts.front(), englishTexts().appTitle() + " / " + englishTexts().enrollPromptMessage());
    ASSERT_TRUE(spinUntil([&] { return find("idle-lock") != nullptr; }));
    EXPECT_EQ(find<OptionRow>("idle-lock")->spec().description, englishTexts().idleLockDescPhone());

    // On again with a system key already there: only the lock, no second key.
    runTask(vault().setLockEnabled(false));
    ASSERT_TRUE(spinUntil([&] { return !switchRow("lock-enabled")->appSwitch()->value(); }));
    QTest::mouseClick(switchRow("lock-enabled"), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return find("lock-enable-confirm") != nullptr; }));
    find<QPushButton>("lock-enable-confirm")->click();
    ASSERT_TRUE(spinUntil([&] { return vault().state().config.lockEnabled; }));
    EXPECT_EQ(vault().state().config.otherSlots().size(), 1u);

    // A second one, as the biometric row adds it beside a password: off removes both.
    runTask(vault().setPassword(QStringLiteral("correct horse")));
    runTask(vault().addSlot(slot_kind::kSystem, QStringLiteral("second"), {}, std::nullopt));
    ASSERT_TRUE(spinUntil([&] { return switchRow("lock-enabled") && switchRow("lock-enabled")->isVisible(); }));
    QTest::mouseClick(switchRow("lock-enabled"), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return !vault().state().config.lockEnabled; }));
    // toggle() turns the lock off first and then removes the keys one by one, each behind its own
    // wait, so the empty list is awaited apart from the lock.
    ASSERT_TRUE(spinUntil([&] { return vault().state().config.otherSlots().empty(); }));
    EXPECT_TRUE(m_platform->systemKeys.isEmpty());
}

TEST_F(DeviceSecurityTest, TheBiometricRowShowsBesideAPasswordWithTheLockOnAndRefusesWithoutAScreenLock) {
    section(false);
    EXPECT_EQ(find("biometric-unlock"), nullptr);
    runTask(vault().setPassword(QStringLiteral("correct horse")));
    ASSERT_TRUE(spinUntil([&] { return find("lock-enabled") != nullptr; }));
    EXPECT_EQ(find("biometric-unlock"), nullptr);
    runTask(vault().setLockEnabled(true));
    ASSERT_TRUE(spinUntil([&] { return switchRow("biometric-unlock") != nullptr; }));
    EXPECT_FALSE(switchRow("biometric-unlock")->appSwitch()->value());
    QTest::mouseClick(switchRow("biometric-unlock"), Qt::LeftButton);
    // The refusal is the same missing screen lock as for the device lock, but change() does not
    // look at the message and shows the general text.
    EXPECT_TRUE(waitForToast(englishTexts().keyAddFailed()));
    EXPECT_EQ(vault().state().config.otherSlots().size(), 0u);
    EXPECT_FALSE(switchRow("biometric-unlock")->appSwitch()->value());

    // With a screen lock it adds the key, and takes it away again.
    m_platform->secure = true;
    QTest::mouseClick(switchRow("biometric-unlock"), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return vault().state().config.otherSlots().size() == 1; }));
    ASSERT_TRUE(spinUntil([&] { return switchRow("biometric-unlock")->appSwitch()->value(); }));
    QTest::mouseClick(switchRow("biometric-unlock"), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return vault().state().config.otherSlots().empty(); }));
}

TEST_F(DeviceSecurityTest, TheBiometricRowDoesNothingInTheDecoyView) {
    runTask(vault().setPassword(QStringLiteral("correct horse")));
    runTask(vault().setSpecialPassword(QStringLiteral("holiday photos"), true, QStringLiteral("en")));
    runTask(vault().setLockEnabled(true));
    // With a screen lock in place a key could be added, so the empty key and prompt lists below
    // show that the row itself stopped.
    m_platform->secure = true;
    vault().lock();
    runTask(vault().unlockWithPassword(QStringLiteral("holiday photos")));
    ASSERT_TRUE(vault().state().decoyView());
    // Made directly rather than through section(), to put the row in the decoy view whatever the
    // section would show there. It is given shown(), the configuration of that view, which the
    // switch also falls back to after the click.
    auto* row = new BiometricRow(scope(), vault().state().shown(), m_home);
    m_home->layout()->addWidget(row);
    QApplication::processEvents();
    ASSERT_NE(switchRow("biometric-unlock"), nullptr);
    QTest::mouseClick(switchRow("biometric-unlock"), Qt::LeftButton);
    m_time.settle();
    EXPECT_FALSE(switchRow("biometric-unlock")->appSwitch()->value());
    EXPECT_TRUE(m_platform->systemKeys.isEmpty());
    EXPECT_TRUE(m_platform->prompts.empty());
    EXPECT_EQ(toast(), QString());
}

TEST_F(DeviceSecurityTest, TheComputerKeyRowIsAbsentWithoutAPairing) {
    section(false);
    ASSERT_NE(find("privacy-mode"), nullptr);
    EXPECT_EQ(find("host-key"), nullptr);
    // The row widget stays in the section without a pairing but has no children, because render()
    // returns before it creates its content.
    EXPECT_TRUE(find("host-key-row")->findChildren<QWidget*>().isEmpty());
}

// The section is the chat's first reader here: starting the chat makes the content key, and the
// vault's change arrives while the section is still being built.
TEST_F(DeviceSecurityTest, TheChatStartedByTheSectionReadsItsConversations) {
    runTask(vault().setPrivacyLevel(1));
    // The test means something only if the section is what first reads the controller; had the
    // fixture built it already, this stops the test.
    ASSERT_FALSE(scope().isBuilt(deviceControllerProvider));
    section(false);
    ASSERT_TRUE(scope().isBuilt(deviceControllerProvider));
    DeviceController& chat = scope().read(deviceControllerProvider);
    ASSERT_TRUE(spinUntil([&] { return chat.state().loaded; }));
    EXPECT_FALSE(chat.state().storageError);
    EXPECT_NE(find("privacy-mode"), nullptr);
    EXPECT_NE(find("host-key-row"), nullptr);
}

TEST_F(DeviceSecurityTest, AShieldThePlatformCannotGiveIsSaidUnderTheSwitch) {
    m_platform->capture = false;
    auto* child = new QWidget;
    new QVBoxLayout(child);
    auto* gate = new SecurityGate(scope(), child, true, m_home);
    m_home->layout()->addWidget(gate);
    child->layout()->addWidget(new SecuritySection(scope(), true, child));
    ASSERT_TRUE(spinUntil([&] { return vault().state().loaded && find("privacy-shield") != nullptr; }));
    EXPECT_EQ(find("shield-capture"), nullptr);
    QTest::mouseClick(switchRow("privacy-shield"), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return find("shield-capture") != nullptr; }));
    EXPECT_EQ(m_platform->shields.back(), true);
    // A platform that keeps the window out of capture has no such line.
    m_platform->capture = true;
    QTest::mouseClick(switchRow("privacy-shield"), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return vault().state().config.level == 0; }));
    const size_t asked = m_platform->shields.size();
    QTest::mouseClick(switchRow("privacy-shield"), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return m_platform->shields.size() == asked + 1; }));
    // An absence proves nothing until the section has caught up, so the line that does belong
    // there is awaited first and shield-capture is looked for after it.
    ASSERT_TRUE(spinUntil([&] { return find("shield-limit") != nullptr; }));
    m_time.settle();
    EXPECT_EQ(find("shield-capture"), nullptr);
}

// The computer-key row over the real device controller, paired with a scripted host whose
// answers each case chooses; the grant's second look waits on the hand-moved time.
class ScriptedHostKeyTest : public DeviceSecurityTest {
protected:
    // m_host is created by its member initialiser before this body runs, although it is declared
    // further down. The name Studio given here is what the enrolment dialog must later show.
    ScriptedHostKeyTest() {
        m_host->calls["host.info"] = ChatAnswer{200, R"({"running":true,"host_name":"Studio"})"};
        scope().overrideWithValue(
            deviceConnectorProvider,
            std::make_shared<DeviceConnector>(test::scriptedDeviceConnector(m_host, std::string(32, '\x5a'))));
    }
    // Pairs before the section is built, so the row finds the link in its constructor and has its
    // content from the start. The steps depend on each other: the chat is loaded before pair() is
    // called, whose nullopt means no error, and the link is up before the row puts its question to
    // the host.
    void pairAndShow() {
        DeviceController& chat = scope().read(deviceControllerProvider);
        ASSERT_TRUE(spinUntil([&] { return chat.state().loaded; }));
        ASSERT_EQ(
            runTask(chat.pair(QStringLiteral("192.168.1.20:18251"), QStringLiteral("123456"), QStringLiteral("Phone"))),
            std::nullopt);
        ASSERT_TRUE(spinUntil([&] { return chat.state().status == LinkStatus::connected; }));
        section(false);
        ASSERT_TRUE(spinUntil([&] { return find("host-key") != nullptr; }));
    }
    void tapHostKey() {
        QTest::mouseClick(find("host-key"), Qt::LeftButton);
        m_time.settle();
    }
    std::shared_ptr<test::ScriptedHostChannel> m_host = std::make_shared<test::ScriptedHostChannel>();
};

TEST_F(ScriptedHostKeyTest, AHostWithoutTheFeatureIsTooOld) {
    pairAndShow();
    // An unknown method, a body that is not JSON and JSON that is not an object all count as a
    // host that answered but lacks the feature, which run() keeps apart from a host that gave no
    // status.
    const ChatAnswer answers[] = {{404, R"({"error":{"message":"Unknown method"}})"}, {200, "not json"}, {200, "[1]"}};
    for (const ChatAnswer& answer : answers) {
        SCOPED_TRACE(answer.text);
        // The three rounds expect the same toast, so another text is shown first; otherwise the
        // toast of the last round could already satisfy the wait.
        showToast(&m_root, QStringLiteral("before"));
        m_host->calls["unlock.status"] = answer;
        tapHostKey();
        EXPECT_TRUE(waitForToast(englishTexts().hostKeyUnsupported()));
    }
}

TEST_F(ScriptedHostKeyTest, AGrantTheHostTookButThatHasNotUnlockedItYetIsSent) {
    pairAndShow();
    // The secret an earlier enrolment left; the host answers the grant but stays locked.
    m_host->calls["unlock.status"] = ChatAnswer{200, R"({"waiting":"enroll","locked":true})"};
    m_host->calls["unlock.enroll"] = ChatAnswer{200, R"({"ok":true})"};
    tapHostKey();
    ASSERT_TRUE(spinUntil([&] { return find("host-key-enroll") != nullptr; }));
    bool named = false;
    // host.info answered with Studio, and run() must put that name and not the default into the
    // dialog's text, so the visible labels are searched for the exact body.
    for (QLabel* label : m_root.findChildren<QLabel*>()) {
        if (label->isVisible() && label->text() == englishTexts().hostKeyEnrollBody(QStringLiteral("Studio")))
            named = true;
    }
    EXPECT_TRUE(named);
    find<QPushButton>("host-key-enroll")->click();
    EXPECT_TRUE(waitForToast(englishTexts().hostKeyEnrollDone()));

    m_host->calls["unlock.status"] = ChatAnswer{200, R"({"waiting":"unlock","locked":true})"};
    m_host->calls["unlock.grant"] = ChatAnswer{200, R"({"ok":true})"};
    tapHostKey();
    ASSERT_TRUE(spinUntil(
        [&] { return std::count(m_host->askedMethods.begin(), m_host->askedMethods.end(), "unlock.grant") == 1; }));
    // The second look comes only after the wait.
    const auto looks = [&] {
        return std::count(m_host->askedMethods.begin(), m_host->askedMethods.end(), "unlock.status");
    };
    // Counted once the grant has gone out, when run() comes to its pause. Settling must not add a
    // look, and 800 ms bring exactly one more, from n to n + 1. That answer still says locked, so
    // the toast says sent and not done.
    const auto before = looks();
    m_time.settle();
    EXPECT_EQ(looks(), before);
    m_time.advance(800ms);
    EXPECT_TRUE(waitForToast(englishTexts().hostKeySent()));
    EXPECT_EQ(looks(), before + 1);
}

TEST_F(ScriptedHostKeyTest, ARefusedEnrolmentOrGrantIsSaidAndTheCancelledDialogDoesNothing) {
    pairAndShow();
    m_host->calls["unlock.status"] = ChatAnswer{200, R"({"waiting":"enroll","locked":false})"};
    m_host->calls["unlock.enroll"] = ChatAnswer{409, R"({"error":{"message":"not waiting"}})"};
    tapHostKey();
    ASSERT_TRUE(spinUntil([&] { return find("host-key-cancel") != nullptr; }));
    find<QPushButton>("host-key-cancel")->click();
    ASSERT_TRUE(spinUntil([&] { return find("host-key-cancel") == nullptr; }));
    m_time.settle();
    // Counting the host's calls shows that cancelling ended run() before enrollAsHostKey(); the
    // missing toast shows that it was not treated as a failure.
    EXPECT_EQ(std::count(m_host->askedMethods.begin(), m_host->askedMethods.end(), "unlock.enroll"), 0);
    EXPECT_EQ(toast(), QString());

    tapHostKey();
    ASSERT_TRUE(spinUntil([&] { return find("host-key-enroll") != nullptr; }));
    find<QPushButton>("host-key-enroll")->click();
    EXPECT_TRUE(waitForToast(englishTexts().keyAddFailed()));

    // Without a stored secret there is nothing to grant with.
    m_host->calls["unlock.status"] = ChatAnswer{200, R"({"waiting":"unlock","locked":true})"};
    tapHostKey();
    EXPECT_TRUE(waitForToast(englishTexts().unlockFailed()));
    // grantHostUnlock() gives false here without asking the host, so the toast comes from this
    // device alone. The enrolment refused above is why no secret is stored.
    EXPECT_EQ(std::count(m_host->askedMethods.begin(), m_host->askedMethods.end(), "unlock.grant"), 0);
}

}  // namespace
}  // namespace vorblen
