// The lock screen and the new-password dialog on Xvfb, light and dark, against the committed
// references "lock-<case>-<light|dark>". A phone key is enrolled through a stand-in method whose
// unlock never answers, which holds the waiting form still for its picture.
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QWidget>
#include <memory>

#include <gtest/gtest.h>

#include "app/core/async/completer.h"
#include "app/core/secret_store.h"
#include "app/features/security/password_rows.h"
#include "app/features/security/security_gate.h"
#include "app/features/security/security_test_fixture.h"
#include "app/l10n/app_localizations.h"
#include "app/store/security_config_file.h"
#include "app/store/unlock_method.h"
#include "app/ui/app_style.h"
#include "app/ui/app_theme.h"
#include "app/ui/motion.h"
#include "tests/support/before_application.h"
#include "tests/support/screens.h"

namespace vorblen {
namespace {

using test::runTask;
using test::spinUntil;

// Set while the program's statics are initialized, before a test body can run: Qt fixes its
// platform when the application object is built, so choosing it inside a test would be too late.
// Each test asserts this value first and stops before it compares pictures.
const bool kLockOnXvfb = test::runBeforeApplication(&test::useXvfb);

// secret parks its caller on a completer kept in m_waiting, and cancel is the one thing here that
// ends such a wait, with UnlockError::canceled. enroll completes at once.
class WaitingPhone : public UnlockMethod {
public:
    QCoro::Task<Enrollment> enroll(QString, UnlockPrompt, std::optional<QString>) override {
        co_return Enrollment{std::string(32, '\x5a'), {}};
    }
    QCoro::Task<std::string> secret(KeySlot, UnlockPrompt) override {
        Completer<std::string> never;
        // The copy goes into m_waiting before the wait starts, so cancel can reach it. This works
        // because completing the stored copy also ends the wait on the local one's future.
        m_waiting.push_back(never);
        co_return co_await never.future();
    }
    QCoro::Task<> cancel() override {
        for (auto& waiting : m_waiting) waiting.completeError(UnlockException(UnlockError::canceled, QString()));
        // Emptied so that a second cancel doesn't complete the same completers again.
        m_waiting.clear();
        co_return;
    }

private:
    std::vector<Completer<std::string>> m_waiting;
};

// One m_security serves a whole test, so the vault's password, slots and lock carry over from one
// lockedWindow call to the next. A new test starts with a new fixture.
class LockScreens : public ::testing::Test {
protected:
    LockScreens() {
        installAppStyle();
        auto methods = std::make_shared<UnlockMethods>();
        (*methods)[slot_kind::kPhone] = std::make_shared<WaitingPhone>();
        // The override has to be in place before lockedWindow builds the gate and reads the vault,
        // or the phone slot would not be served by WaitingPhone.
        m_security.scope.overrideWithValue(unlockMethodsProvider, methods);
    }

    // The gate over an empty page in a window of the program's size, locked.
    std::unique_ptr<QWidget> lockedWindow(Brightness brightness, bool withPhone) {
        auto window = std::make_unique<QWidget>();
        window->resize(900, 640);
        // Theme, language and motion are set on the window before the gate is built as its child,
        // so they are there for whatever the gate looks up while it builds itself.
        setThemeScope(window.get(), brightness);
        setLocalizationScope(window.get(), AppLocale{QStringLiteral("en")});
        setMotionScope(window.get(), true);
        auto* gate = new SecurityGate(m_security.scope, new QWidget, true, window.get());
        gate->resize(window->size());
        KeyVault& vault = m_security.scope.read(keyVaultProvider);
        // The branches below decide from the stored configuration, so it must have been read
        // first. The checks here are EXPECT because ASSERT needs a function that returns void.
        EXPECT_TRUE(spinUntil([&] { return vault.state().loaded; }));
        // The vault is opened before its slots are changed. In PasswordPhoneWaitingErrorAndErase
        // the first call skips this and sets the password; the second unlocks and adds the phone;
        // the third unlocks and removes it; the fourth adds it again.
        if (vault.state().config.lockEnabled && !vault.state().sessionUnlocked)
            runTask(vault.unlockWithPassword(QStringLiteral("correct horse")));  // the last case locked it
        // The password comes before the lock: a lock with no way to open it is the broken state
        // that the next test builds on purpose.
        if (!vault.state().config.hasPassword()) {
            runTask(vault.setPassword(QStringLiteral("correct horse")));
            runTask(vault.setLockEnabled(true));
        }
        if (withPhone && vault.state().config.otherSlots().empty()) {
            runTask(vault.addSlot(slot_kind::kPhone, QStringLiteral("Pixel 8"), {}, QStringLiteral("phone-1")));
        }
        if (!withPhone) {
            // The dark round starts with the phone of the light round still enrolled, and the
            // password-only picture must not show its button.
            for (const KeySlot& slot : vault.state().config.otherSlots()) runTask(vault.removeSlot(slot.id));
        }
        // Locked before the window is shown, so the page is not what the first picture catches.
        vault.lock();
        window->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        return window;
    }

    template <typename W = QWidget>
    static W* find(QWidget* root, const QString& key) {
        // findChild searches the whole tree by object name and also returns hidden widgets. A null
        // result therefore means that the widget does not exist, not merely that it can't be seen.
        return root->findChild<W*>(key);
    }

    test::SecurityScope m_security;
};

TEST_F(LockScreens, PasswordPhoneWaitingErrorAndErase) {
    ASSERT_TRUE(kLockOnXvfb);
    for (const Brightness brightness : {Brightness::light, Brightness::dark}) {
        const QString tone = brightness == Brightness::dark ? QStringLiteral("dark") : QStringLiteral("light");
        SCOPED_TRACE(tone.toStdString());
        {
            auto window = lockedWindow(brightness, false);
            test::expectLooksLike(window.get(), QStringLiteral("lock-password-") + tone);
            if (brightness == Brightness::light) test::expectAccessible(window.get());
            QTest::keyClicks(find(window.get(), QStringLiteral("unlock-password")), QStringLiteral("wrong horse"));
            QTest::keyClick(find(window.get(), QStringLiteral("unlock-password")), Qt::Key_Return);
            // The password is checked asynchronously, so the error line appears only after some
            // turns of the event loop.
            ASSERT_TRUE(spinUntil([&] { return find(window.get(), QStringLiteral("unlock-error")) != nullptr; }));
            test::expectLooksLike(window.get(), QStringLiteral("lock-error-") + tone);
            find<QPushButton>(window.get(), QStringLiteral("lock-reset"))->click();
            ASSERT_TRUE(spinUntil([&] { return find(window.get(), QStringLiteral("confirm-dialog")) != nullptr; }));
            test::expectLooksLike(window.get(), QStringLiteral("lock-erase-") + tone);
            // Cancelled, not confirmed: the next block's lockedWindow unlocks with the password
            // that an erase would have removed.
            find<QPushButton>(window.get(), QStringLiteral("lock-reset-cancel"))->click();
        }
        {
            // The first window went at the end of its block, so two gates never stand over the
            // same vault.
            auto window = lockedWindow(brightness, true);
            test::expectLooksLike(window.get(), QStringLiteral("lock-phone-") + tone);
            // The slot's id is not known in advance, and the button is named after it, so it is
            // read from the configuration.
            const KeySlot phone = m_security.scope.read(keyVaultProvider).state().config.otherSlots().front();
            find<QPushButton>(window.get(), QStringLiteral("unlock-") + phone.id)->click();
            ASSERT_TRUE(spinUntil([&] { return find(window.get(), QStringLiteral("unlock-waiting")) != nullptr; }));
            test::expectLooksLike(window.get(), QStringLiteral("lock-waiting-") + tone);
            if (brightness == Brightness::light) test::expectAccessible(window.get());
            find<QPushButton>(window.get(), QStringLiteral("unlock-cancel"))->click();
            // The password field coming back shows that the waiting form has ended, so the check
            // for a missing error below looks at the rebuilt form.
            ASSERT_TRUE(spinUntil([&] { return find(window.get(), QStringLiteral("unlock-password")) != nullptr; }));
            EXPECT_EQ(find(window.get(), QStringLiteral("unlock-error")), nullptr);  // a cancel is no error
        }
    }
}

// A configuration that says "locked" but holds no way to unlock: only the title, the damage and
// the erase link. Cancelling the erase keeps it so; erasing turns the lock off and shows the page.
TEST_F(LockScreens, ABrokenConfigurationOffersOnlyTheErase) {
    ASSERT_TRUE(kLockOnXvfb);
    for (const Brightness brightness : {Brightness::light, Brightness::dark}) {
        const QString tone = brightness == Brightness::dark ? QStringLiteral("dark") : QStringLiteral("light");
        SCOPED_TRACE(tone.toStdString());
        // Each round needs a scope of its own, since the erase at its end changes the stored
        // configuration and the dark round must start broken too.
        test::SecurityScope security;
        // The plain copy in the store wins when no sealed file is there.
        security.secrets->setText(vault_entry::kConfigKey, encodeSecretText(std::string(32, '\x11')));
        // The lock is on while the slot list is empty, which is what broken() reports below. Both
        // entries are stored before the gate is built and the vault reads them.
        security.secrets->setText(
            vault_entry::kConfigCopy,
            encodeSecretText(std::string(R"({"version":1,"revision":7,"lockEnabled":true,"slots":[]})")));
        // Declared after the scope and so destroyed before it: the gate inside refers to that
        // scope.
        QWidget window;
        window.resize(900, 640);
        setThemeScope(&window, brightness);
        setLocalizationScope(&window, AppLocale{QStringLiteral("en")});
        setMotionScope(&window, true);
        auto* page = new QWidget;
        page->setObjectName(QStringLiteral("the-page"));
        auto* gate = new SecurityGate(security.scope, page, true, &window);
        gate->resize(window.size());
        KeyVault& vault = security.scope.read(keyVaultProvider);
        ASSERT_TRUE(spinUntil([&] { return vault.state().loaded; }));
        ASSERT_TRUE(vault.state().broken());
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        test::expectLooksLike(&window, QStringLiteral("lock-broken-") + tone);
        if (brightness == Brightness::light) test::expectAccessible(&window);
        EXPECT_EQ(find(&window, QStringLiteral("unlock-password")), nullptr);
        EXPECT_EQ(find(&window, QStringLiteral("unlock-password-go")), nullptr);
        EXPECT_NE(find(&window, QStringLiteral("lock-title")), nullptr);
        EXPECT_NE(find(&window, QStringLiteral("lock-body")), nullptr);
        // The window itself is on screen by now, so a false isVisible means that the gate is
        // holding the page back.
        EXPECT_FALSE(page->isVisible());

        find<QPushButton>(&window, QStringLiteral("lock-reset"))->click();
        ASSERT_TRUE(spinUntil([&] { return find(&window, QStringLiteral("lock-reset-cancel")) != nullptr; }));
        find<QPushButton>(&window, QStringLiteral("lock-reset-cancel"))->click();
        // The dialog must be gone before the erase link is clicked again, or the next search could
        // find the buttons of the old dialog.
        ASSERT_TRUE(spinUntil([&] { return find(&window, QStringLiteral("lock-reset-cancel")) == nullptr; }));
        EXPECT_TRUE(vault.state().broken());
        EXPECT_FALSE(page->isVisible());

        find<QPushButton>(&window, QStringLiteral("lock-reset"))->click();
        ASSERT_TRUE(spinUntil([&] { return find(&window, QStringLiteral("lock-reset-confirm")) != nullptr; }));
        find<QPushButton>(&window, QStringLiteral("lock-reset-confirm"))->click();
        // The page appears only when the erase has gone through, so the two checks of the vault's
        // state below wait for it.
        ASSERT_TRUE(spinUntil([&] { return page->isVisible(); }));
        EXPECT_FALSE(vault.state().config.lockEnabled);
        EXPECT_FALSE(vault.state().broken());
    }
}

TEST_F(LockScreens, TheNewPasswordDialogWithItsError) {
    ASSERT_TRUE(kLockOnXvfb);
    for (const Brightness brightness : {Brightness::light, Brightness::dark}) {
        const QString tone = brightness == Brightness::dark ? QStringLiteral("dark") : QStringLiteral("light");
        QWidget window;
        window.resize(900, 640);
        setThemeScope(&window, brightness);
        setLocalizationScope(&window, AppLocale{QStringLiteral("en")});
        setMotionScope(&window, true);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        // A QCoro task starts at once and runs to its first suspension, so the dialog is already
        // up for the lines below. The task is kept because its result is read at the end.
        auto asked = askNewPassword(&window, lookupAppLocalizations(AppLocale{QStringLiteral("en")}).passwordSet());
        // Six characters meet the minimum length, so the check gets past it and fails on the last
        // letter, g against f, with the mismatch message.
        QTest::keyClicks(find(&window, QStringLiteral("new-password")), QStringLiteral("abcdef"));
        QTest::keyClicks(find(&window, QStringLiteral("new-password-again")), QStringLiteral("abcdeg"));
        find<QPushButton>(&window, QStringLiteral("new-password-save"))->click();
        // The card grows to the error line on the next turns of the loop.
        const int before = find(&window, QStringLiteral("new-password-dialog"))->height();
        ASSERT_TRUE(spinUntil([&] { return find(&window, QStringLiteral("new-password-dialog"))->height() > before; }));
        // The first growth seen need not be the final height, so the layout gets a little longer
        // to settle before the picture.
        test::spinFor(std::chrono::milliseconds(30));
        test::expectLooksLike(&window, QStringLiteral("new-password-error-") + tone);
        if (brightness == Brightness::light) test::expectAccessible(&window);
        find<QPushButton>(&window, QStringLiteral("new-password-cancel"))->click();
        // Cancelling dismisses the dialog without a value, which askNewPassword hands on as none
        // even though both fields hold text.
        EXPECT_EQ(runTask(std::move(asked)), std::nullopt);
    }
}

}  // namespace
}  // namespace vorblen
