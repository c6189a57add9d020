// The security section on the host shell's Privacy tab, its waiting dialog and the emergency
// passwords page on Xvfb, light and dark, against the committed references "security-section-…",
// "key-waiting-…" and "emergency-page-…"; the compact section and the privacy mode page, also in
// the touch look. A security key and a phone are enrolled through a stand-in method that answers
// when told.
#include <QApplication>
#include <QCursor>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTest>
#include <QWidget>
#include <memory>

#include <gtest/gtest.h>

#include "app/core/async/completer.h"
#include "app/features/host/host_shell.h"
#include "app/features/host/settings_page.h"
#include "app/features/security/emergency_page.h"
#include "app/features/security/security_screens_fixture.h"
#include "app/features/security/security_section.h"
#include "app/l10n/app_localizations.h"
#include "app/store/unlock_method.h"
#include "app/ui/app_dialog.h"
#include "app/ui/app_style.h"
#include "app/ui/app_theme.h"
#include "app/ui/motion.h"
#include "tests/support/before_application.h"
#include "tests/support/host_screens.h"
#include "tests/support/screens.h"

namespace vorblen {
namespace {

using test::runTask;
using test::spinUntil;

const bool kSecurityOnXvfb = test::runBeforeApplication(&test::useXvfb);

class VersionedPlatform : public test::RecordingPlatform {
public:
    QCoro::Task<int> keyApiVersion() override { co_return 4; }
};

class SecurityScreens : public test::HostScreensTest {
protected:
    SecurityScreens() {
        vaultMethods[slot_kind::kFido] = m_key;
        vaultMethods[slot_kind::kPhone] = m_key;
        harness.scope->overrideWithValue(platformSecurityProvider,
                                         std::static_pointer_cast<PlatformSecurity>(m_platform));
    }
    void SetUp() override {
        ASSERT_TRUE(kSecurityOnXvfb);
        startLan({}, false);
        ASSERT_TRUE(spinUntil([&] { return vault().state().loaded; }));
    }

    // The host shell on the Privacy tab, as the home of the window's navigator.
    QWidget* privacyTab(Brightness brightness) {
        QWidget* parent = root({1280, 1000}, brightness);
        QStackedWidget* navigator = test::fillWithNavigator(parent);
        auto* shell = new HostShell(*harness.scope, navigator);
        navigator->addWidget(shell);
        parent->move(0, 0);
        parent->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(parent));
        // No pointer over the pictures.
        QCursor::setPos(1990, 1390);
        shell->selectPage(4);
        auto* settings = shell->findChild<SettingsPage*>();
        EXPECT_NE(settings, nullptr);
        if (settings) settings->selectTab(SettingsTab::privacy);
        settle();
        return parent;
    }
    // The compact section on a narrower settings page of the device screens.
    QWidget* compactSection(Brightness brightness) {
        QWidget* parent = root({560, 720}, brightness);
        test::fillWithSection(parent, *harness.scope, false);
        return parent;
    }
    static void settle() {
        QApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        test::spinFor(std::chrono::milliseconds(30));
    }
    KeyVault& vault() { return harness.scope->read(keyVaultProvider); }
    template <typename W = QWidget>
    static W* find(QWidget* root, const QString& key) {
        return test::visibleChild<W>(root, key);
    }

    // Each tone from a fresh vault: the lock off, a security key added behind its waiting dialog,
    // then the lock on with a password, the shield and both emergency passwords.
    // The section's own widgets: the shell around it has tests of its own.
    static QWidget* section(QWidget* root) { return root->findChild<SecuritySection*>(); }

    void pictures(Brightness brightness) {
        const QString tone = brightness == Brightness::dark ? QStringLiteral("dark") : QStringLiteral("light");
        const bool light = brightness == Brightness::light;
        {
            QWidget* shown = privacyTab(brightness);
            ASSERT_TRUE(spinUntil([&] { return find(shown, QStringLiteral("key-add-security-key")) != nullptr; }));
            settle();
            test::expectLooksLike(shown, QStringLiteral("security-section-off-") + tone);
            if (light) test::expectAccessible(section(shown));
            QWidget* add = find(shown, QStringLiteral("key-add-security-key"));
            add->setFocus();
            QTest::keyClick(add, Qt::Key_Space);
            ASSERT_TRUE(spinUntil([&] { return find(shown, QStringLiteral("key-waiting")) != nullptr; }));
            ASSERT_TRUE(spinUntil([&] { return !m_key->pending.empty(); }));
            settle();
            test::expectLooksLike(shown, QStringLiteral("key-waiting-") + tone);
            if (light) test::expectAccessible(find(shown, QStringLiteral("key-waiting")));
            m_key->succeed();
            ASSERT_TRUE(spinUntil([&] { return find(shown, QStringLiteral("key-waiting")) == nullptr; }));
            ASSERT_TRUE(spinUntil([&] { return vault().state().config.otherSlots().size() == 1; }));
        }
        // A paired phone as a key too, as its wait ends when the phone delivers.
        QCoro::Task<KeySlot> phone =
            vault().addSlot(slot_kind::kPhone, QStringLiteral("Kitchen phone"), {}, QString(64, QLatin1Char('a')));
        ASSERT_TRUE(spinUntil([&] { return !m_key->pending.empty(); }));
        m_key->succeed();
        runTask(std::move(phone));
        runTask(vault().setPassword(QStringLiteral("correct horse")));
        runTask(vault().setPrivacyLevel(1));
        runTask(vault().setLockEnabled(true));
        runTask(vault().setSpecialPassword(QStringLiteral("decoy horse"), true, QStringLiteral("en")));
        runTask(vault().setSpecialPassword(QStringLiteral("burn horse"), false, QStringLiteral("en")));
        QWidget* shown = privacyTab(brightness);
        ASSERT_TRUE(spinUntil([&] { return find(shown, QStringLiteral("emergency-row")) != nullptr; }));
        settle();
        test::expectLooksLike(shown, QStringLiteral("security-section-on-") + tone);
        if (light) test::expectAccessible(section(shown));
        QTest::mouseClick(find(shown, QStringLiteral("emergency-row")), Qt::LeftButton);
        ASSERT_TRUE(spinUntil([&] { return find(shown, QStringLiteral("emergency-page")) != nullptr; }));
        settle();
        test::expectLooksLike(shown, QStringLiteral("emergency-page-") + tone);
        if (light) test::expectAccessible(find(shown, QStringLiteral("emergency-page")));
    }

    std::shared_ptr<test::HeldKey> m_key = std::make_shared<test::HeldKey>();
    std::shared_ptr<VersionedPlatform> m_platform = std::make_shared<VersionedPlatform>();
};

// The compact section with the device lock on beside a password, and the privacy mode page at
// the strictest level, as this build answers it: no apps to choose, no screen readers; in the
// desktop look and in the touch look.
class DeviceSecurityScreens : public SecurityScreens {
protected:
    void pictures(Brightness brightness) {
        const QString tone = brightness == Brightness::dark ? QStringLiteral("dark") : QStringLiteral("light");
        const bool light = brightness == Brightness::light;
        runTask(vault().setPassword(QStringLiteral("correct horse")));
        runTask(vault().setLockEnabled(true));
        runTask(vault().setIdleMinutes(5));
        runTask(vault().setPrivacyLevel(2));
        QWidget* shown = compactSection(brightness);
        ASSERT_TRUE(spinUntil([&] { return find(shown, QStringLiteral("biometric-unlock")) != nullptr; }));
        settle();
        test::expectLooksLike(shown, QStringLiteral("device-lock-") + tone);
        if (light) test::expectAccessible(shown);
        QTest::mouseClick(find(shown, QStringLiteral("privacy-mode")), Qt::LeftButton);
        ASSERT_TRUE(spinUntil([&] { return find(shown, QStringLiteral("screen-readers-none")) != nullptr; }));
        settle();
        test::expectLooksLike(shown, QStringLiteral("privacy-mode-") + tone);
        if (light) test::expectAccessible(shown);

        // The touch look: the same page as a sub page over the touch backdrop.
        shown = root({420, 900}, brightness);
        setThemeScope(shown, buildAppTheme(brightness, true));
        test::fillWithSection(shown, *harness.scope, false);
        ASSERT_TRUE(spinUntil([&] { return find(shown, QStringLiteral("privacy-mode")) != nullptr; }));
        QTest::mouseClick(find(shown, QStringLiteral("privacy-mode")), Qt::LeftButton);
        ASSERT_TRUE(spinUntil([&] { return find(shown, QStringLiteral("screen-readers-none")) != nullptr; }));
        settle();
        test::expectLooksLike(shown, QStringLiteral("privacy-mode-touch-") + tone);
        if (light) test::expectAccessible(shown);

        // And the emergency passwords page as its sub page, the decoy one set.
        runTask(vault().setSpecialPassword(QStringLiteral("decoy horse"), true, QStringLiteral("en")));
        QTest::mouseClick(find(shown, QStringLiteral("privacy-mode-back")), Qt::LeftButton);
        ASSERT_TRUE(spinUntil([&] { return find(shown, QStringLiteral("emergency-row")) != nullptr; }));
        QTest::mouseClick(find(shown, QStringLiteral("emergency-row")), Qt::LeftButton);
        ASSERT_TRUE(spinUntil([&] { return find(shown, QStringLiteral("emergency-page")) != nullptr; }));
        settle();
        test::expectLooksLike(shown, QStringLiteral("emergency-page-touch-") + tone);
        if (light) test::expectAccessible(find(shown, QStringLiteral("emergency-page")));
    }
};

TEST_F(DeviceSecurityScreens, Light) {
    pictures(Brightness::light);
}

TEST_F(DeviceSecurityScreens, Dark) {
    pictures(Brightness::dark);
}

TEST_F(SecurityScreens, Light) {
    pictures(Brightness::light);
}

TEST_F(SecurityScreens, Dark) {
    pictures(Brightness::dark);
}

}  // namespace
}  // namespace vorblen
