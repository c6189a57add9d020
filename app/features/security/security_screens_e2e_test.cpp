// The security section, its waiting dialog and the emergency passwords page on Xvfb, light and
// dark, against the committed references "security-section-…", "key-waiting-…" and
// "emergency-page-…". A security key is enrolled through a stand-in method that answers when told.
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>
#include <memory>

#include <gtest/gtest.h>

#include "app/core/async/completer.h"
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

class SecurityScreens : public ::testing::Test {
protected:
    SecurityScreens() {
        installAppStyle();
        auto methods = std::make_shared<UnlockMethods>();
        (*methods)[slot_kind::kFido] = m_key;
        (*methods)[slot_kind::kPhone] = m_key;
        m_security.scope.overrideWithValue(unlockMethodsProvider, methods);
        m_security.scope.overrideWithValue(platformSecurityProvider,
                                           std::static_pointer_cast<PlatformSecurity>(m_platform));
    }

    // The Privacy tab's section on a page of the program's width, over a navigator as in the window;
    // or the compact one on a narrower settings page of the device screens.
    std::unique_ptr<QWidget> window(Brightness brightness, bool desktop = true) {
        EXPECT_TRUE(spinUntil([&] { return vault().state().loaded; }));
        return test::sectionWindow(m_security.scope, brightness, desktop, desktop ? QSize(760, 860) : QSize(560, 720));
    }
    KeyVault& vault() { return m_security.scope.read(keyVaultProvider); }
    template <typename W = QWidget>
    static W* find(QWidget* root, const QString& key) {
        return test::visibleChild<W>(root, key);
    }

    // Each tone from a fresh vault: the lock off, a security key added behind its waiting dialog,
    // then the lock on with a password, the shield and both emergency passwords.
    void pictures(Brightness brightness) {
        ASSERT_TRUE(kSecurityOnXvfb);
        const QString tone = brightness == Brightness::dark ? QStringLiteral("dark") : QStringLiteral("light");
        const bool light = brightness == Brightness::light;
        {
            auto shown = window(brightness);
            test::spinFor(std::chrono::milliseconds(30));
            test::expectLooksLike(shown.get(), QStringLiteral("security-section-off-") + tone);
            if (light) test::expectAccessible(shown.get());
            QWidget* add = find(shown.get(), QStringLiteral("key-add-security-key"));
            add->setFocus();
            QTest::keyClick(add, Qt::Key_Space);
            ASSERT_TRUE(spinUntil([&] { return find(shown.get(), QStringLiteral("key-waiting")) != nullptr; }));
            ASSERT_TRUE(spinUntil([&] { return !m_key->pending.empty(); }));
            test::spinFor(std::chrono::milliseconds(30));
            test::expectLooksLike(shown.get(), QStringLiteral("key-waiting-") + tone);
            if (light) test::expectAccessible(shown.get());
            m_key->succeed();
            ASSERT_TRUE(spinUntil([&] { return find(shown.get(), QStringLiteral("key-waiting")) == nullptr; }));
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
        auto shown = window(brightness);
        test::spinFor(std::chrono::milliseconds(30));
        test::expectLooksLike(shown.get(), QStringLiteral("security-section-on-") + tone);
        if (light) test::expectAccessible(shown.get());
        QTest::mouseClick(find(shown.get(), QStringLiteral("emergency-row")), Qt::LeftButton);
        ASSERT_TRUE(spinUntil([&] { return find(shown.get(), QStringLiteral("emergency-page")) != nullptr; }));
        test::spinFor(std::chrono::milliseconds(30));
        test::expectLooksLike(shown.get(), QStringLiteral("emergency-page-") + tone);
        if (light) test::expectAccessible(shown.get());
    }

    test::SecurityScope m_security;
    std::shared_ptr<test::HeldKey> m_key = std::make_shared<test::HeldKey>();
    std::shared_ptr<VersionedPlatform> m_platform = std::make_shared<VersionedPlatform>();
};

// The compact section with the device lock on beside a password, and the privacy mode page at
// the strictest level, as this build answers it: no apps to choose, no screen readers.
class DeviceSecurityScreens : public SecurityScreens {
protected:
    void pictures(Brightness brightness) {
        ASSERT_TRUE(kSecurityOnXvfb);
        const QString tone = brightness == Brightness::dark ? QStringLiteral("dark") : QStringLiteral("light");
        const bool light = brightness == Brightness::light;
        runTask(vault().setPassword(QStringLiteral("correct horse")));
        runTask(vault().setLockEnabled(true));
        runTask(vault().setIdleMinutes(5));
        runTask(vault().setPrivacyLevel(2));
        auto shown = window(brightness, false);
        ASSERT_TRUE(spinUntil([&] { return find(shown.get(), QStringLiteral("biometric-unlock")) != nullptr; }));
        test::spinFor(std::chrono::milliseconds(30));
        test::expectLooksLike(shown.get(), QStringLiteral("device-lock-") + tone);
        if (light) test::expectAccessible(shown.get());
        QTest::mouseClick(find(shown.get(), QStringLiteral("privacy-mode")), Qt::LeftButton);
        ASSERT_TRUE(spinUntil([&] { return find(shown.get(), QStringLiteral("screen-readers-none")) != nullptr; }));
        test::spinFor(std::chrono::milliseconds(30));
        test::expectLooksLike(shown.get(), QStringLiteral("privacy-mode-") + tone);
        if (light) test::expectAccessible(shown.get());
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
