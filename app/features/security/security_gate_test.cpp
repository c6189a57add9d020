// The gate over a real key vault (real native library, in-memory secret store, files in a
// temporary folder) and a platform that records what it is asked.
#include "app/features/security/security_gate.h"

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <vector>

#include <gtest/gtest.h>

#include "app/bridge/native_lib.h"
#include "app/core/app_scope.h"
#include "app/features/security/lock_screen.h"
#include "app/features/security/password_rows.h"
#include "app/l10n/app_localizations.h"
#include "app/store/key_vault.h"
#include "app/store/platform_security.h"
#include "app/store/unlock_method.h"
#include "app/ui/app_theme.h"
#include "app/ui/motion.h"
#include "tests/support/manual_timer.h"
#include "tests/support/memory_secret_store.h"
#include "tests/support/qt_loop.h"
#include "tests/support/temp_dir.h"

namespace vorblen {
namespace {

using test::runTask;
using test::spinUntil;

// Expected texts come from the same localizations the widgets use, so a reworded string does not
// break these tests.
const AppLocalizations& english() {
    return lookupAppLocalizations(AppLocale{QStringLiteral("en")});
}

// Over a registry of its own that nobody answers; the shield and the copy are recorded.
class RecordingPlatform : public ChannelPlatformSecurity {
public:
    RecordingPlatform() : ChannelPlatformSecurity(std::make_shared<MethodChannels>(), QStringLiteral("vorblen.app")) {}
    // Answers with the value asked for, so switching on always counts as granted here.
    QCoro::Task<bool> setCaptureShield(bool on) override {
        shields.push_back(on);
        co_return on;
    }
    QCoro::Task<> copySensitive(QString text) override {
        copies.push_back(text);
        co_return;
    }
    // Requests in the order they came; the tests read both the count and the last entry.
    std::vector<bool> shields;
    std::vector<QString> copies;
};

// Replaces the vault's surroundings in a scope of its own: secrets in memory, files in a temporary
// folder, a recording platform. The gates and rows hang below m_root, which carries the theme and
// the language they look up.
class SecurityGateTest : public ::testing::Test {
protected:
    SecurityGateTest() {
        // The native library is one instance for the whole process, so only the first fixture to
        // run initialises it.
        if (!NativeLib::instance().isInitialized()) {
            runTask(
                NativeLib::instance().init({.libraryPath = QString::fromUtf8(VORBLEN_FFI_LIBRARY), .api = nullptr}));
        }
        // The overrides have to be in place before a gate is built, because its constructor
        // already fetches the vault and the platform. The casts give the pointers the base type
        // the providers are declared with.
        m_scope.overrideWithValue(secretStoreProvider, std::static_pointer_cast<SecretStore>(m_secrets));
        m_scope.overrideWithValue(securityDirectoryProvider,
                                  std::make_shared<QString>(QString::fromStdString(m_dir.file("support").string())));
        // Two iterations keep the work for each password set or tried in these tests small.
        m_scope.overrideWithValue(passwordIterationsProvider, std::make_shared<int>(2));
        m_scope.overrideWithValue(platformSecurityProvider, std::static_pointer_cast<PlatformSecurity>(m_platform));
        setThemeScope(&m_root, Brightness::light);
        setLocalizationScope(&m_root, AppLocale{QStringLiteral("en")});
    }
    ~SecurityGateTest() override {
        // The clipboard's platform is static and outlives the test, so a level left above 0 would
        // leak this recorder into the next one.
        PrivateClipboard::setPlatform(nullptr);
        m_scope.dispose();
    }

    test::TempDir m_dir;
    std::shared_ptr<test::MemorySecretStore> m_secrets = std::make_shared<test::MemorySecretStore>();
    std::shared_ptr<RecordingPlatform> m_platform = std::make_shared<RecordingPlatform>();
    AppScope m_scope;
    QWidget m_root;
};

TEST_F(SecurityGateTest, CoversTheChildUntilLoadedAndWhileLocked) {
    auto* child = new QWidget;
    // The gate lives on the stack although it has a parent: it is destroyed first, at the end of
    // the test, and takes itself off m_root's children.
    SecurityGate gate(m_scope, child, true, &m_root);
    EXPECT_TRUE(gate.isCovered());  // loading
    // This is the vault the gate itself holds, so changes made through it reach the gate's
    // render().
    KeyVault& vault = m_scope.read(keyVaultProvider);
    ASSERT_TRUE(spinUntil([&] { return vault.state().loaded; }));
    EXPECT_FALSE(gate.isCovered());
    EXPECT_EQ(gate.child(), child);

    runTask(vault.setPassword(QStringLiteral("correct horse")));
    runTask(vault.setLockEnabled(true));
    // The lock is now stored as on, but this session still counts as unlocked, so only the
    // explicit lock() below brings the layer up.
    EXPECT_FALSE(gate.isCovered());
    vault.lock();
    EXPECT_TRUE(gate.isCovered());
    runTask(vault.unlockWithPassword(QStringLiteral("correct horse")));
    EXPECT_FALSE(gate.isCovered());
}

TEST_F(SecurityGateTest, ShowsTheLoadError) {
    // The damaged entry must be stored before the gate exists, since building the gate is what
    // brings the vault to life and the load would otherwise find nothing wrong.
    m_secrets->setText(vault_entry::kConfigKey, QStringLiteral("damaged!"));
    SecurityGate gate(m_scope, new QWidget, true, &m_root);
    KeyVault& vault = m_scope.read(keyVaultProvider);
    ASSERT_TRUE(spinUntil([&] { return vault.state().loadError.has_value(); }));
    EXPECT_TRUE(gate.isCovered());
    auto* error = gate.findChild<QLabel*>(QStringLiteral("lock-error"));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->text(), *vault.state().loadError);
    EXPECT_TRUE(error->text().contains(QStringLiteral("key damaged")));
    // A plain account above the store's own words, and no lock controls while nothing is decided.
    auto* text = gate.findChild<QLabel*>(QStringLiteral("security-cover-text"));
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->text(), english().storageUnavailable());
    // The unlock field belongs to the lock layer, which render() does not build before a
    // successful load.
    EXPECT_EQ(gate.findChild<QLineEdit*>(QStringLiteral("unlock-password")), nullptr);
    // Covered and locked are different things: here the cover hides the child, and there is no
    // lock layer.
    EXPECT_FALSE(gate.isLocked());
}

TEST_F(SecurityGateTest, ThePrivacyLevelSwitchesTheShieldAndTheClipboard) {
    SecurityGate gate(m_scope, new QWidget, true, &m_root);
    KeyVault& vault = m_scope.read(keyVaultProvider);
    ASSERT_TRUE(spinUntil([&] { return vault.state().loaded; }));
    // The first load sends what it wants, off included.
    ASSERT_TRUE(spinUntil([&] { return m_platform->shields.size() == 1; }));
    EXPECT_FALSE(m_platform->shields.back());
    EXPECT_EQ(PrivateClipboard::platform(), nullptr);

    // Level 1 is the lowest that turns everything on, so the recorder gets its second request and
    // also becomes the clipboard's platform.
    runTask(vault.setPrivacyLevel(1));
    ASSERT_TRUE(spinUntil([&] { return m_platform->shields.size() == 2; }));
    EXPECT_TRUE(m_platform->shields.back());
    EXPECT_EQ(PrivateClipboard::platform(), m_platform);
    runTask(PrivateClipboard::copy(QStringLiteral("api key")));
    EXPECT_EQ(m_platform->copies, std::vector<QString>{QStringLiteral("api key")});

    // Level 2 wants the shield on just as level 1 did and sends nothing; only the drop to 0 adds
    // the third request.
    runTask(vault.setPrivacyLevel(2));
    runTask(vault.setPrivacyLevel(0));
    ASSERT_TRUE(spinUntil([&] { return m_platform->shields.size() == 3; }));
    EXPECT_FALSE(m_platform->shields.back());
    EXPECT_EQ(PrivateClipboard::platform(), nullptr);
}
TEST_F(SecurityGateTest, ThePrivacyLevelSendsTheShieldOnlyOnChange) {
    SecurityGate gate(m_scope, new QWidget, true, &m_root);
    KeyVault& vault = m_scope.read(keyVaultProvider);
    ASSERT_TRUE(spinUntil([&] { return m_platform->shields.size() == 1; }));
    // With the first load's off already recorded, level 1 adds true, level 2 adds nothing and
    // level 0 adds false, which makes the three entries compared at the end.
    runTask(vault.setPrivacyLevel(1));
    runTask(vault.setPrivacyLevel(2));
    runTask(vault.setPrivacyLevel(0));
    ASSERT_TRUE(spinUntil([&] { return m_platform->shields.size() >= 3; }));
    // The wait above already ends at three requests; this pause gives a surplus fourth one time to
    // turn up.
    QTest::qWait(20);
    EXPECT_EQ(m_platform->shields, (std::vector<bool>{false, true, false}));
}

TEST_F(SecurityGateTest, TheLockScreenOpensOnlyWithTheRightPassword) {
    auto* child = new QLineEdit;
    child->setObjectName(QStringLiteral("typed-before"));
    SecurityGate gate(m_scope, child, true, &m_root);
    KeyVault& vault = m_scope.read(keyVaultProvider);
    ASSERT_TRUE(spinUntil([&] { return vault.state().loaded; }));
    runTask(vault.setPassword(QStringLiteral("correct horse")));
    runTask(vault.setLockEnabled(true));
    // Text typed before locking shows later whether the same child came back or a new one was
    // built.
    child->setText(QStringLiteral("kept"));
    vault.lock();
    ASSERT_TRUE(gate.isLocked());
    EXPECT_FALSE(child->isVisible() && child->isVisibleTo(&gate));

    // Looks the field up afresh on each use, so no check holds on to a widget the lock screen may
    // have replaced or deleted meanwhile.
    auto field = [&] { return gate.findChild<QLineEdit*>(QStringLiteral("unlock-password")); };
    ASSERT_NE(field(), nullptr);
    // An empty field does nothing on Enter.
    QTest::keyClick(field(), Qt::Key_Return);
    EXPECT_EQ(gate.findChild<QLabel*>(QStringLiteral("unlock-error")), nullptr);
    EXPECT_TRUE(gate.isLocked());

    QTest::keyClicks(field(), QStringLiteral("wrong horse"));
    QTest::keyClick(field(), Qt::Key_Return);
    // The password is checked asynchronously and the error label does not exist until a try has
    // failed, so the test waits for it to appear.
    ASSERT_TRUE(spinUntil([&] { return gate.findChild<QLabel*>(QStringLiteral("unlock-error")) != nullptr; }));
    EXPECT_EQ(gate.findChild<QLabel*>(QStringLiteral("unlock-error"))->text(), english().unlockWrongPassword());
    ASSERT_NE(field(), nullptr);
    // The refused text has to be gone, or the next typing would be appended to it and the right
    // password would fail too.
    EXPECT_TRUE(field()->text().isEmpty());
    EXPECT_TRUE(gate.isLocked());

    QTest::keyClicks(field(), QStringLiteral("correct horse"));
    // Uses the button this time, after Enter above, so both ways of submitting are covered.
    gate.findChild<QPushButton*>(QStringLiteral("unlock-password-go"))->click();
    ASSERT_TRUE(spinUntil([&] { return !gate.isLocked(); }));
    EXPECT_FALSE(gate.isCovered());
    EXPECT_EQ(child->text(), QStringLiteral("kept"));
}

TEST_F(SecurityGateTest, TheLockFollowsTheStoredConfigurationNotTheShownOne) {
    SecurityGate gate(m_scope, new QWidget, true, &m_root);
    KeyVault& vault = m_scope.read(keyVaultProvider);
    ASSERT_TRUE(spinUntil([&] { return vault.state().loaded; }));
    runTask(vault.setPassword(QStringLiteral("correct horse")));
    // A second password that opens a decoy view instead of the real one.
    runTask(vault.setSpecialPassword(QStringLiteral("decoy horse"), true, QStringLiteral("en")));
    runTask(vault.setLockEnabled(true));
    vault.lock();
    ASSERT_TRUE(gate.isLocked());
    runTask(vault.unlockWithPassword(QStringLiteral("decoy horse")));
    ASSERT_TRUE(vault.state().decoyView());
    // Opening with the decoy password counts as an unlock as well, so the layer goes away just as
    // it does for the real one.
    EXPECT_FALSE(gate.isLocked());
    // Locking again from inside the decoy view must work; it does because render() reads
    // lockEnabled from the stored configuration and not from the one on show.
    vault.lock();
    EXPECT_TRUE(gate.isLocked());
}

// The idle timer fired by hand; input sent to the window as the platform sends it.
class IdleLockTest : public SecurityGateTest {
protected:
    IdleLockTest() {
        m_scope.overrideWithValue(idleTimerFactoryProvider,
                                  std::make_shared<TimerFactory>([this](std::function<void()> fire) {
                                      // The gate owns the timer it is handed, and the list only
                                      // borrows it, so timer() may be used only while that gate
                                      // lives.
                                      auto timer = std::make_unique<test::ManualTimer>(std::move(fire));
                                      m_timers.push_back(timer.get());
                                      return timer;
                                  }));
        m_root.resize(400, 300);
    }
    // Entry 0 is the timer of the first gate built in the test; at() throws if there is none yet.
    test::ManualTimer& timer() { return *m_timers.at(0); }
    // Each move goes to a new place, since one to the same spot might not count as movement: x
    // runs from 40 to 59 and starts over at 40 on the 21st call.
    void moveMouse() { QTest::mouseMove(m_root.windowHandle(), QPoint(40 + m_moves++ % 20, 40)); }
    // Shows the window as well as waiting for the load, because the gate's filter compares with
    // the native window handle, which exists only once the window has been created. Taking the
    // gate as a parameter makes sure one was built first.
    KeyVault& loadedVault(SecurityGate& gate) {
        KeyVault& vault = m_scope.read(keyVaultProvider);
        EXPECT_TRUE(spinUntil([&] { return vault.state().loaded; }));
        m_root.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&m_root));
        Q_UNUSED(gate);
        return vault;
    }

    std::vector<test::ManualTimer*> m_timers;
    int m_moves = 0;
};

TEST_F(IdleLockTest, InputReArmsTheTimerAndItsEndLocks) {
    auto* field = new QLineEdit;
    field->setObjectName(QStringLiteral("typed"));
    SecurityGate gate(m_scope, field, true, &m_root);
    KeyVault& vault = loadedVault(gate);
    ASSERT_EQ(m_timers.size(), 1u);
    runTask(vault.setPassword(QStringLiteral("correct horse")));
    runTask(vault.setLockEnabled(true));
    EXPECT_FALSE(timer().active);  // none before the first input or change of minutes
    // The load had noted 0 minutes, so 5 is a change and render() calls touch() without any input.
    runTask(vault.setIdleMinutes(5));
    ASSERT_TRUE(timer().active);  // new minutes arm at once
    EXPECT_EQ(timer().delay, std::chrono::minutes(5));
    EXPECT_FALSE(timer().repeating);

    // Stopped by hand, so that an active timer afterwards can only come from the mouse move.
    timer().stop();
    moveMouse();
    EXPECT_TRUE(timer().active);
    EXPECT_EQ(timer().delay, std::chrono::minutes(5));

    // A key re-arms and still reaches its field.
    timer().stop();
    m_root.activateWindow();
    field->setFocus();
    // Sent to the window and not to the field, because the filter looks only at events for the
    // window. The letter still arrives in the field, as the filter lets the event go on.
    QTest::keyClick(m_root.windowHandle(), Qt::Key_A);
    EXPECT_TRUE(timer().active);
    EXPECT_EQ(field->text(), QStringLiteral("a"));

    // Minimised and restored: nothing locks.
    m_root.showMinimized();
    m_root.showNormal();
    EXPECT_FALSE(gate.isLocked());

    // Stands for five minutes without input: the callback locks the vault, and the gate shows the
    // lock layer in answer to that change.
    timer().fire();
    EXPECT_TRUE(gate.isLocked());
    timer().fire();  // a late one while locked changes nothing
    EXPECT_TRUE(gate.isLocked());
}

TEST_F(IdleLockTest, NoTimerWithoutMinutesOrWithTheLockOff) {
    SecurityGate gate(m_scope, new QWidget, true, &m_root);
    KeyVault& vault = loadedVault(gate);
    runTask(vault.setPassword(QStringLiteral("correct horse")));
    runTask(vault.setLockEnabled(true));
    moveMouse();
    EXPECT_FALSE(timer().active);  // 0 minutes: locking only at start

    runTask(vault.setLockEnabled(false));
    // The change from 0 to 15 does call touch(), but with the lock off it returns before starting
    // the timer.
    runTask(vault.setIdleMinutes(15));
    EXPECT_FALSE(timer().active);
    moveMouse();
    EXPECT_FALSE(timer().active);

    runTask(vault.setLockEnabled(true));
    // Turning the lock on does not arm the timer, as the minutes stayed at 15; it takes an input
    // to start it.
    moveMouse();
    EXPECT_TRUE(timer().active);
    EXPECT_EQ(timer().delay, std::chrono::minutes(15));
}

TEST_F(SecurityGateTest, AbovePrivacyLevelZeroScreenReadersGetNothingBelowTheGate) {
    auto* child = new QPushButton(QStringLiteral("Start service"));
    child->setObjectName(QStringLiteral("service-start"));
    SecurityGate gate(m_scope, child, true, &m_root);
    KeyVault& vault = m_scope.read(keyVaultProvider);
    ASSERT_TRUE(spinUntil([&] { return vault.state().loaded; }));
    // Asks for the accessible interface again on every call, so the answer reflects the level at
    // that moment.
    const auto name = [child] { return QAccessible::queryAccessibleInterface(child)->text(QAccessible::Name); };
    EXPECT_EQ(name(), QStringLiteral("Start service"));
    EXPECT_GT(QAccessible::queryAccessibleInterface(&gate)->childCount(), 0);

    runTask(vault.setPrivacyLevel(1));
    EXPECT_TRUE(name().isEmpty());
    // The gate reports no children at all, so a screen reader cannot walk down to the button from
    // above either.
    EXPECT_EQ(QAccessible::queryAccessibleInterface(&gate)->childCount(), 0);
    EXPECT_TRUE(QAccessible::queryAccessibleInterface(&gate)->text(QAccessible::Name).isEmpty());

    // Back at 0 the same button has its name again, so the withholding leaves no trace on the
    // widgets.
    runTask(vault.setPrivacyLevel(0));
    EXPECT_EQ(name(), QStringLiteral("Start service"));
}

// The rows and the dialog driven as a person would: clicks and typed keys, answers read from the
// dialog's error line and the toasts.
class PasswordRowsTest : public SecurityGateTest {
protected:
    PasswordRowsTest() {
        setMotionScope(&m_root, true);
        m_root.resize(600, 500);
        m_rows = new PasswordRows(m_scope, &m_root);
        m_rows->resize(600, 120);
        m_root.show();
        // The rows are used straight away by the tests, so the fixture does not finish before the
        // vault has loaded.
        EXPECT_TRUE(spinUntil([&] { return vault().state().loaded; }));
    }
    KeyVault& vault() { return m_scope.read(keyVaultProvider); }
    template <typename W = QWidget>
    W* find(const char* key) {
        return m_root.findChild<W*>(QString::fromLatin1(key));
    }
    // The assertion leaves only this helper when the widget is absent; the key in the message
    // tells which one was sought.
    void tap(const char* key) {
        QWidget* target = find(key);
        ASSERT_NE(target, nullptr) << key;
        QTest::mouseClick(target, Qt::LeftButton);
    }
    QString toast() {
        auto* message = find<QLabel>("toast-message");
        // Gives an empty string while no toast is up, so the waiting loops can poll it freely.
        return message ? message->text() : QString();
    }
    // Types both fields and presses Save.
    void typeNewPassword(const QString& first, const QString& second) {
        // The dialog may open only some turns of the event loop after the tap, so its first field
        // is awaited.
        ASSERT_TRUE(spinUntil([&] { return find("new-password") != nullptr; }));
        // Both fields are emptied first, as a refused try leaves its text in the open dialog.
        find<QLineEdit>("new-password")->clear();
        find<QLineEdit>("new-password-again")->clear();
        QTest::keyClicks(find("new-password"), first);
        QTest::keyClicks(find("new-password-again"), second);
        find<QPushButton>("new-password-save")->click();
    }
    // Picks the value out of the row's labels by its text, set or none; other labels such as the
    // title are passed over, and an empty string means neither was found.
    QString rowValue() {
        for (QLabel* label : find("password-row")->findChildren<QLabel*>()) {
            if (label->text() == english().passwordStateSet() || label->text() == english().passwordStateNone())
                return label->text();
        }
        return {};
    }

    PasswordRows* m_rows = nullptr;
};

TEST_F(PasswordRowsTest, TheDialogWantsSixCharactersTwiceAndTypingClearsItsError) {
    // The task starts running at the call, so the dialog is already up while the test types; its
    // result is collected further down.
    auto asked = askNewPassword(&m_root, QStringLiteral("Set password"));
    ASSERT_NE(find("new-password"), nullptr);
    EXPECT_EQ(QApplication::focusWidget(), find("new-password"));
    // Five characters, one short of the minimum. Both fields agree, so the length alone is at
    // fault.
    typeNewPassword(QStringLiteral("abcde"), QStringLiteral("abcde"));
    EXPECT_EQ(find<QLabel>("new-password-error")->text(), QStringLiteral("Use at least 6 characters."));
    EXPECT_TRUE(find("new-password-error")->isVisible());
    QTest::keyClick(find("new-password"), Qt::Key_F);
    EXPECT_FALSE(find("new-password-error")->isVisible());

    typeNewPassword(QStringLiteral("abcdef"), QStringLiteral("abcdeg"));
    EXPECT_EQ(find<QLabel>("new-password-error")->text(), QStringLiteral("The passwords do not match."));
    // Only the repeated entry is corrected; the first field still holds the six characters from
    // the refused try, and Enter then finishes the dialog as Save does.
    find<QLineEdit>("new-password-again")->clear();
    QTest::keyClicks(find("new-password-again"), QStringLiteral("abcdef"));
    QTest::keyClick(find("new-password-again"), Qt::Key_Return);
    EXPECT_EQ(runTask(std::move(asked)), std::optional<QString>(QStringLiteral("abcdef")));

    auto cancelled = askNewPassword(&m_root, QStringLiteral("Set password"));
    ASSERT_TRUE(spinUntil([&] { return find("new-password-cancel") != nullptr; }));
    find<QPushButton>("new-password-cancel")->click();
    // Cancelling yields no value at all, which a caller can tell from any typed password.
    EXPECT_EQ(runTask(std::move(cancelled)), std::nullopt);
}

TEST_F(PasswordRowsTest, SetChangeAndTheRefusalsOfTheVault) {
    EXPECT_EQ(rowValue(), english().passwordStateNone());
    tap("emergency-row");
    EXPECT_EQ(toast(), english().emergencyNeedPassword());

    tap("password-row");
    typeNewPassword(QStringLiteral("correct horse"), QStringLiteral("correct horse"));
    ASSERT_TRUE(spinUntil([&] { return toast() == english().passwordSaved(); }));
    EXPECT_EQ(rowValue(), english().passwordStateSet());
    ASSERT_TRUE(vault().state().roles && vault().state().roles->real);

    // The decoy's password cannot become the real one.
    runTask(vault().setSpecialPassword(QStringLiteral("decoy horse"), true, QStringLiteral("en")));
    // With a password set the row first offers to change or remove it, where the tap further up
    // led straight to the two fields.
    tap("password-row");
    ASSERT_TRUE(spinUntil([&] { return find("password-change") != nullptr; }));
    tap("password-change");
    typeNewPassword(QStringLiteral("decoy horse"), QStringLiteral("decoy horse"));
    ASSERT_TRUE(spinUntil([&] { return toast() == english().passwordSame(); }));
    // Would throw if the refused change had replaced the stored password after all.
    runTask(vault().unlockWithPassword(QStringLiteral("correct horse")));  // the real one still opens
    EXPECT_FALSE(vault().state().decoyView());

    // The only key with the lock on stays.
    runTask(vault().setLockEnabled(true));
    tap("password-row");
    ASSERT_TRUE(spinUntil([&] { return find("password-remove") != nullptr; }));
    tap("password-remove");
    ASSERT_TRUE(spinUntil([&] { return find("password-remove-confirm") != nullptr; }));
    find<QPushButton>("password-remove-confirm")->click();
    // The confirmation alone does not remove it: the vault refuses while the lock is on and this
    // is the last key, and the toast says so.
    ASSERT_TRUE(spinUntil([&] { return toast() == english().keyRemoveLast(); }));
    EXPECT_TRUE(vault().state().roles->real.has_value());
}

TEST_F(PasswordRowsTest, TheDecoyViewHidesTheEmergencyRowAndStoresNothing) {
    runTask(vault().setPassword(QStringLiteral("correct horse")));
    runTask(vault().setSpecialPassword(QStringLiteral("decoy horse"), true, QStringLiteral("en")));
    runTask(vault().setLockEnabled(true));
    vault().lock();
    runTask(vault().unlockWithPassword(QStringLiteral("decoy horse")));
    ASSERT_TRUE(vault().state().decoyView());
    EXPECT_FALSE(find("emergency-row")->isVisible());

    tap("password-row");
    ASSERT_TRUE(spinUntil([&] { return find("password-change") != nullptr; }));
    tap("password-change");
    typeNewPassword(QStringLiteral("another horse"), QStringLiteral("another horse"));
    // The decoy view reports success as the real one would, though the stored passwords stay as
    // they were.
    ASSERT_TRUE(spinUntil([&] { return toast() == english().passwordSaved(); }));
    vault().lock();
    // Proof that nothing was stored: the password just "saved" opens neither view, while the real
    // one still works on the next line.
    EXPECT_THROW(runTask(vault().unlockWithPassword(QStringLiteral("another horse"))), UnlockException);
    runTask(vault().unlockWithPassword(QStringLiteral("correct horse")));
}

TEST(UnlockErrorText, EachErrorHasItsLine) {
    const AppLocalizations& l10n = english();
    // An empty shown means the error is passed over in silence, as for a person's own cancelling.
    struct Case {
        UnlockError error;
        QString message;
        std::optional<QString> shown;
    };
    // The kind of error comes before its message: "wrong key" changes the text for failed, but a
    // cancelled try with the same message still shows nothing.
    const std::vector<Case> cases{
        {UnlockError::canceled, QStringLiteral("wrong key"), std::nullopt},
        {UnlockError::unavailable, {}, l10n.unlockUnavailable()},
        {UnlockError::notAuthenticated, {}, l10n.unlockFailed()},
        {UnlockError::invalidated, {}, l10n.unlockInvalidatedP()},
        {UnlockError::failed, QStringLiteral("wrong key"), l10n.unlockWrongKey()},
        {UnlockError::failed, QStringLiteral("timeout"), l10n.unlockFailed()},
    };
    for (const Case& c : cases) {
        // Names the error in a failure, as the loop runs all cases through this one check.
        EXPECT_EQ(unlockErrorText(l10n, UnlockException(c.error, c.message)), c.shown)
            << unlockErrorName(c.error).toStdString();
    }
}

}  // namespace
}  // namespace vorblen
