// The security section and the emergency passwords page over a real key vault, driven with clicks
// and typed keys; answers read from the rows, the dialogs and the toasts.
#include "app/features/security/security_section.h"

#include <QAccessible>
#include <QApplication>
#include <QDirIterator>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QStackedWidget>
#include <QTest>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <array>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "app/chat/chat_store.h"
#include "app/core/app_scope.h"
#include "app/core/async/completer.h"
#include "app/core/content_folders.h"
#include "app/features/security/emergency_page.h"
#include "app/features/security/security_gate.h"
#include "app/features/security/security_screens_fixture.h"
#include "app/l10n/app_localizations.h"
#include "app/store/content_store.h"
#include "app/store/key_vault.h"
#include "app/store/unlock_method.h"
#include "app/ui/app_dialog.h"
#include "app/ui/app_theme.h"
#include "app/ui/motion.h"
#include "app/ui/navigator.h"
#include "app/ui/setting_rows.h"
#include "app/ui/toast.h"
#include "app/ui/touch_look.h"
#include "tests/support/qt_loop.h"
#include "tests/support/temp_dir.h"

namespace vorblen {
namespace {

using test::englishTexts;
using test::runTask;
using test::SecurityScreensTest;
using test::spinUntil;

// The section is built and laid out by hand here, so its rows can be looked at before the vault
// has finished loading. Nothing is drawn from a state that is not loaded yet.
TEST_F(SecurityScreensTest, EmptyUntilLoadedThenNoKeysKeepTheLockSwitchOff) {
    auto* built = new SecuritySection(scope(), true, m_home);
    m_home->layout()->addWidget(built);
    // The load may already be over at this point, so the empty section is checked only while the
    // state still says otherwise. An unconditional check would depend on timing.
    if (!vault().state().loaded) {
        EXPECT_EQ(built->findChild<QWidget*>(QStringLiteral("lock-enabled")), nullptr);
    }
    ASSERT_TRUE(spinUntil([&] { return vault().state().loaded; }));
    // The vault's state turns loaded first and the rows follow it, so pending events run before
    // the row is looked up.
    QApplication::processEvents();
    SwitchRow* lock = switchRow("lock-enabled");
    ASSERT_NE(lock, nullptr);
    EXPECT_FALSE(lock->appSwitch()->value());
    // One of the two is enough to pass: the row may be disabled as a whole or merely refuse taps.
    EXPECT_FALSE(lock->isEnabled() && lock->tappable());
    // The hint about missing keys comes after the row's usual description, hence the check on the
    // end of the text and not on all of it.
    EXPECT_TRUE(lock->spec().description->endsWith(englishTexts().keysEmpty()));
    // A click on the inert row must neither open the question nor reach the vault; both are
    // checked after the events have run.
    QTest::mouseClick(lock, Qt::LeftButton);
    QApplication::processEvents();
    EXPECT_EQ(find("lock-enable-confirm"), nullptr);
    EXPECT_FALSE(vault().state().config.lockEnabled);
    // Nothing offers a facility this system lacks.
    EXPECT_EQ(find("key-add-hello"), nullptr);
    // With no key at all, the ways to add one stay on offer, while locking at once does not.
    EXPECT_NE(find("key-add-security-key"), nullptr);
    EXPECT_NE(find("key-add-phone"), nullptr);
    EXPECT_EQ(find("lock-now"), nullptr);
}

TEST_F(SecurityScreensTest, HelloIsOfferedOnlyWhereThePlatformHasIt) {
    // The platform's answer has to be in place before the section exists, because the section asks
    // for it once and keeps what it was told.
    m_platform->hello = true;
    section();
    // The answer comes from a coroutine, so the first rows may be drawn without this one and it
    // appears with a later rebuild.
    ASSERT_TRUE(spinUntil([&] { return find("key-add-hello") != nullptr; }));
    EXPECT_EQ(find<SettingRow>("key-add-hello")->spec().title, englishTexts().keyAddHello());
}

TEST_F(SecurityScreensTest, OneKeyAsksWithTheSpareAdviceAndCancelLeavesItOff) {
    section();
    // The password is set after the section was built, so this also covers the rebuild on a
    // published change. A password alone counts as a key: the switch becomes tappable.
    runTask(vault().setPassword(QStringLiteral("correct horse")));
    QApplication::processEvents();
    SwitchRow* lock = switchRow("lock-enabled");
    ASSERT_NE(lock, nullptr);
    ASSERT_TRUE(lock->tappable());
    // Searched for anywhere in the text, not just at its end, as the hint must be gone altogether.
    EXPECT_FALSE(lock->spec().description->contains(englishTexts().keysEmpty()));

    QTest::mouseClick(lock, Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return find("lock-enable-cancel") != nullptr; }));
    bool advised = false;
    // The dialog's body is found by its words. With exactly one key it is the desktop text, a
    // blank line and then the advice to have a spare, in that order, so both the start and the
    // advice are checked.
    for (QLabel* label : m_root.findChildren<QLabel*>()) {
        if (label->isVisible() && label->text().contains(englishTexts().lockEnableSingleKey()) &&
            label->text().startsWith(englishTexts().lockEnableDesktopBody() + QStringLiteral("\n\n")))
            advised = true;
    }
    EXPECT_TRUE(advised);
    find<QPushButton>("lock-enable-cancel")->click();
    ASSERT_TRUE(spinUntil([&] { return find("lock-enable-cancel") == nullptr; }));
    EXPECT_FALSE(vault().state().config.lockEnabled);
    // The row is looked up again and the earlier pointer is not reused: a rebuild replaces the
    // rows, and a pointer held across one may dangle.
    ASSERT_NE(switchRow("lock-enabled"), nullptr);
    EXPECT_FALSE(switchRow("lock-enabled")->appSwitch()->value());

    // The second try shows that a cancelled question leaves the switch usable, and that the vault
    // changes only after the confirmation.
    QTest::mouseClick(switchRow("lock-enabled"), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return find("lock-enable-confirm") != nullptr; }));
    find<QPushButton>("lock-enable-confirm")->click();
    ASSERT_TRUE(spinUntil([&] { return vault().state().config.lockEnabled; }));
    // The vault's state changes before the section is drawn again, so the new rows need a wait of
    // their own.
    ASSERT_TRUE(spinUntil([&] { return find("lock-now") != nullptr; }));
    EXPECT_NE(find("idle-lock"), nullptr);

    // Off at once, without a question.
    QTest::mouseClick(switchRow("lock-enabled"), Qt::LeftButton);
    QApplication::processEvents();
    // Only turning the lock on asks. The dialog is looked for after the events have run, so a
    // question opened late in the click's handling would be caught.
    EXPECT_EQ(find("lock-enable-confirm"), nullptr);
    ASSERT_TRUE(spinUntil([&] { return !vault().state().config.lockEnabled; }));
}

TEST_F(SecurityScreensTest, TheShieldShowsLevelTwoAsOnAndWritesOnlyZeroOrOne) {
    // The level has more steps than the switch has positions. Any level above 0 shows as on, and
    // the clicks here take it from 2 to 0 and then to 1: the former 2 is not brought back.
    runTask(vault().setPrivacyLevel(2));
    section();
    ASSERT_NE(switchRow("privacy-shield"), nullptr);
    EXPECT_TRUE(switchRow("privacy-shield")->appSwitch()->value());
    EXPECT_NE(find("shield-limit"), nullptr);
    // A screen reader hears the switch by its title, and its state as drawn.
    const auto spokenOn = [this] {
        // The accessible interface is asked for anew on each call, since the row it describes is
        // replaced by every rebuild.
        QAccessibleInterface* face = QAccessible::queryAccessibleInterface(switchRow("privacy-shield"));
        EXPECT_EQ(face->text(QAccessible::Name), englishTexts().shieldTitle());
        return face->state().checked;
    };
    EXPECT_TRUE(spokenOn());
    QTest::mouseClick(switchRow("privacy-shield"), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return vault().state().config.level == 0; }));
    // The line about the shield's limits is drawn only above level 0, so its absence tells that
    // the rebuild is done and that the next reading comes from the new row.
    ASSERT_TRUE(spinUntil([&] { return find("shield-limit") == nullptr; }));
    EXPECT_FALSE(spokenOn());
    QTest::mouseClick(switchRow("privacy-shield"), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return vault().state().config.level == 1; }));
    // The same wait in the other direction: the line is back once the row for level 1 is drawn.
    ASSERT_TRUE(spinUntil([&] { return find("shield-limit") != nullptr; }));
    EXPECT_TRUE(spokenOn());
}

TEST_F(SecurityScreensTest, AFalseCaptureAnswerAddsItsLineAboveLevelZero) {
    SecuritySection* built = section();
    // The answer is given at level 0, where it shows nothing, but the section keeps it: raising
    // the level to 1 below brings up the line without a second call.
    built->setCaptureShieldAnswer(false);
    EXPECT_EQ(find("shield-capture"), nullptr);  // level 0 claims nothing
    runTask(vault().setPrivacyLevel(1));
    ASSERT_TRUE(spinUntil([&] { return find("shield-capture") != nullptr; }));
    EXPECT_EQ(find<QLabel>("shield-capture")->text(), englishTexts().shieldCaptureUnavailable());
    // There is no wait after this call, so the setter itself must have taken the line away by the
    // time it returns.
    built->setCaptureShieldAnswer(true);
    EXPECT_EQ(find("shield-capture"), nullptr);
}

TEST_F(SecurityScreensTest, AutoLockListsItsChoicesAndStoresTheOnePicked) {
    // The password comes first so that the lock has a key to open it when it is turned on.
    runTask(vault().setPassword(QStringLiteral("correct horse")));
    runTask(vault().setLockEnabled(true));
    section();
    auto* idle = find<OptionRow>("idle-lock");
    ASSERT_NE(idle, nullptr);
    // No delay has been stored yet, so the row starts at the first choice. The key presses below
    // count from there.
    EXPECT_EQ(idle->currentLabel(), englishTexts().idleLockOff());
    // Picked from the list with the keyboard, in the list's order.
    const std::vector<std::pair<int, QString>> picks = {{2, QStringLiteral("5 minutes")},
                                                        {1, QStringLiteral("1 minute")},
                                                        {4, QStringLiteral("30 minutes")},
                                                        {0, QStringLiteral("Only when opening")}};
    // The position in the list, carried from one pick to the next because the list opens on the
    // current choice. The picks 2, 1, 4, 0 take two presses down, one up, three down and four up.
    int at = 0;
    for (const auto& [index, label] : picks) {
        SCOPED_TRACE(label.toStdString());
        // Found again on every round, as storing the previous pick has rebuilt the rows.
        auto* row = find<OptionRow>("idle-lock");
        ASSERT_NE(row, nullptr);
        row->selectFace()->open();
        ASSERT_TRUE(spinUntil([&] { return find("drop-down") != nullptr; }));
        QWidget* list = find("drop-down");
        for (; at < index; ++at) QTest::keyClick(list, Qt::Key_Down);
        for (; at > index; --at) QTest::keyClick(list, Qt::Key_Up);
        QTest::keyClick(list, Qt::Key_Return);
        // The first choice stores 0 and the others take their minutes from the array, shifted by
        // one: index 2 reads element 1, which is 5, and index 4 reads element 3, which is 30.
        const int minutes = index == 0 ? 0 : std::array{1, 5, 15, 30}[static_cast<size_t>(index - 1)];
        ASSERT_TRUE(spinUntil([&] { return vault().state().config.idleMinutes == minutes; }));
        // The next round must not start on the old row, so the wait goes on until the row shows
        // the new label. The row may be missing for a moment in between, hence the null check.
        ASSERT_TRUE(spinUntil([&] {
            auto* shown = find<OptionRow>("idle-lock");
            return shown && shown->currentLabel() == label;
        }));
    }
}

TEST_F(SecurityScreensTest, PlatformRefusalsAreOneToastEach) {
    // Version 3 is refused for security keys; the tests that do add one set version 4.
    m_platform->version = 3;
    section();
    tap("key-add-security-key");
    ASSERT_TRUE(waitForToast(englishTexts().keySecurityKeyUnavailableP()));
    // The refusal comes before any waiting starts, so the dialog must not be there beside the
    // toast.
    EXPECT_EQ(find("key-waiting"), nullptr);
    tap("key-add-phone");
    ASSERT_TRUE(waitForToast(englishTexts().keyNoPhones()));
    // Neither refusal may leave a slot behind, not even an unfinished one.
    EXPECT_TRUE(vault().state().config.otherSlots().empty());
}

TEST_F(SecurityScreensTest, SecurityKeysWaitBehindADialogAndAreNamedByTheirCount) {
    m_platform->version = 4;
    section();
    const auto add = [&] {
        tap("key-add-security-key");
        // Both conditions matter: the dialog must be up to be cancelled, and the fake key must
        // hold a pending request before it can be told to succeed or fail.
        EXPECT_TRUE(spinUntil([&] { return find("key-waiting-cancel") != nullptr && !m_key->pending.empty(); }));
    };
    add();
    // Cancel holds the focus and Escape does not end the wait.
    ASSERT_TRUE(spinUntil([&] { return QApplication::focusWidget() == find("key-waiting-cancel"); }));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    // Gives a dialog that did react to Escape the chance to close, so that the next check means
    // something.
    QApplication::processEvents();
    EXPECT_NE(find("key-waiting"), nullptr);
    m_key->succeed();
    ASSERT_TRUE(waitForToast(englishTexts().keyAdded()));
    EXPECT_EQ(find("key-waiting"), nullptr);
    ASSERT_EQ(vault().state().config.otherSlots().size(), 1U);
    // The number is the count of slots before the addition plus one: none yet, so 1.
    EXPECT_EQ(vault().state().config.otherSlots()[0].name, QStringLiteral("Security key 1"));
    // The id is kept because the rows are named after it, both the key's own row and its remove
    // button.
    const QString first = vault().state().config.otherSlots()[0].id;
    ASSERT_TRUE(spinUntil([&] { return find(QStringLiteral("key-") + first) != nullptr; }));

    // Without the feature: its own line, and no slot.
    add();
    // The failure's detail text decides here: this one leads to the line about the missing
    // feature, while the failure below gets the general line.
    m_key->fail(UnlockException(UnlockError::failed, QStringLiteral("no hmac-secret")));
    ASSERT_TRUE(waitForToast(englishTexts().keySecurityKeyNoSecret()));
    EXPECT_EQ(vault().state().config.otherSlots().size(), 1U);
    // Any other failure.
    add();
    m_key->fail(UnlockException(UnlockError::notAuthenticated, QString()));
    ASSERT_TRUE(waitForToast(englishTexts().keyAddFailed()));
    // Cancel: silent, no slot.
    showToast(&m_root, QStringLiteral("before"));
    add();
    // Cancelling is the user's own choice, so no toast follows. A new toast would replace the
    // marker put up before, so still reading the marker proves the silence.
    find<QPushButton>("key-waiting-cancel")->click();
    ASSERT_TRUE(spinUntil([&] { return find("key-waiting") == nullptr; }));
    EXPECT_EQ(toast(), QStringLiteral("before"));
    EXPECT_EQ(vault().state().config.otherSlots().size(), 1U);

    add();
    m_key->succeed();
    // Failures and cancellations do not use up numbers: one slot was stored, so this one is the
    // second.
    ASSERT_TRUE(spinUntil([&] { return vault().state().config.otherSlots().size() == 2; }));
    EXPECT_EQ(vault().state().config.otherSlots()[1].name, QStringLiteral("Security key 2"));
    // Remove the first; the next is numbered from the count, so 2 again.
    tap(QStringLiteral("key-remove-%1").arg(first).toLatin1().constData());
    ASSERT_TRUE(spinUntil([&] { return find("key-remove-confirm") != nullptr; }));
    find<QPushButton>("key-remove-confirm")->click();
    ASSERT_TRUE(spinUntil([&] { return vault().state().config.otherSlots().size() == 1; }));
    add();
    m_key->succeed();
    ASSERT_TRUE(spinUntil([&] { return vault().state().config.otherSlots().size() == 2; }));
    // The survivor has moved to index 0 and is itself called Security key 2; the new slot lands at
    // index 1 with one slot counted before it. Names can therefore repeat, and the id is what
    // tells slots apart.
    EXPECT_EQ(vault().state().config.otherSlots()[1].name, QStringLiteral("Security key 2"));
}

// The section goes while the key is awaited: the wait still ends and closes its dialog, and the
// outcome is said nowhere.
TEST_F(SecurityScreensTest, ASectionGoneDuringTheWaitSaysNothingOfItsEnd) {
    m_platform->version = 4;
    // The order matters for the count at the end: the first run stores one slot, the second fails
    // and adds none, so one slot is right after both.
    for (const bool succeeds : {true, false}) {
        SCOPED_TRACE(succeeds ? "added" : "failed");
        showToast(&m_root, QStringLiteral("before"));
        SecuritySection* shown = section();
        tap("key-add-security-key");
        ASSERT_TRUE(spinUntil([&] { return find("key-waiting") != nullptr && !m_key->pending.empty(); }));
        // The coroutine is suspended on the key at this moment. Whatever it does on resuming must
        // not touch the deleted section.
        delete shown;
        if (succeeds) {
            m_key->succeed();
        } else {
            m_key->fail(UnlockException(UnlockError::notAuthenticated, QString()));
        }
        // The dialog outlives the section, so it is the end of the wait that has to close it, on
        // success as on failure.
        ASSERT_TRUE(spinUntil([&] { return find("key-waiting") == nullptr; }));
        QApplication::processEvents();
        EXPECT_EQ(toast(), QStringLiteral("before"));
        EXPECT_EQ(vault().state().config.otherSlots().size(), 1U);
    }
}

TEST_F(SecurityScreensTest, TheLastKeyWithTheLockOnIsRefusedBeforeTheVault) {
    m_platform->version = 4;
    section();
    tap("key-add-security-key");
    ASSERT_TRUE(spinUntil([&] { return !m_key->pending.empty(); }));
    m_key->succeed();
    // The single key is a security key and not a password, since only these slots have a remove
    // button in the rows.
    ASSERT_TRUE(spinUntil([&] { return vault().state().config.keyCount() == 1; }));
    // Turned on directly at the vault, which skips the confirmation: this test is about the
    // removal only.
    runTask(vault().setLockEnabled(true));
    const QString id = vault().state().config.otherSlots()[0].id;
    ASSERT_TRUE(spinUntil([&] { return find(QStringLiteral("key-remove-") + id) != nullptr; }));
    QTest::mouseClick(find(QStringLiteral("key-remove-") + id), Qt::LeftButton);
    ASSERT_TRUE(waitForToast(englishTexts().keyRemoveLast()));
    // The toast stands in place of the question. Removing the only key with the lock on would
    // leave nothing to open it with.
    EXPECT_EQ(find("key-remove-confirm"), nullptr);
    // With a password beside it, the question is asked.
    runTask(vault().setPassword(QStringLiteral("correct horse")));
    // The password is the second key, so the removal is no longer the last one. The button is
    // found again because the rows were rebuilt.
    ASSERT_TRUE(spinUntil([&] { return find(QStringLiteral("key-remove-") + id) != nullptr; }));
    QTest::mouseClick(find(QStringLiteral("key-remove-") + id), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return find("key-remove-confirm") != nullptr; }));
}

TEST_F(SecurityScreensTest, TheDecoyViewShowsAndChangesOnlyItsOwnConfiguration) {
    // The order is needed: the real password, the decoy beside it, then the lock. Only locking and
    // opening with the decoy password brings up the decoy view.
    runTask(vault().setPassword(QStringLiteral("correct horse")));
    runTask(vault().setSpecialPassword(QStringLiteral("decoy horse"), true, QStringLiteral("en")));
    runTask(vault().setLockEnabled(true));
    vault().lock();
    runTask(vault().unlockWithPassword(QStringLiteral("decoy horse")));
    ASSERT_TRUE(vault().state().decoyView());
    const std::string file = m_security.dir.file("support").string() + "/security.json";
    // Reads the whole file in binary mode, so that the comparison is of the exact bytes with no
    // translation of line ends.
    const auto bytes = [&file] {
        std::ifstream in(file, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    };
    // Taken after the unlock, so the comparison covers only what the section does in the decoy
    // view.
    const std::string before = bytes();
    section();
    EXPECT_NE(switchRow("lock-enabled"), nullptr);
    EXPECT_EQ(find("emergency-row"), nullptr);
    QTest::mouseClick(switchRow("privacy-shield"), Qt::LeftButton);
    // shown() is the configuration of the view in use and config the real one. The click raises
    // the first to 1 while the second stays at 0 and the file keeps its bytes.
    ASSERT_TRUE(spinUntil([&] { return vault().state().shown().level == 1; }));
    EXPECT_TRUE(switchRow("privacy-shield")->appSwitch()->value());
    EXPECT_EQ(vault().state().config.level, 0);
    EXPECT_EQ(bytes(), before);
}

// The emergency page, opened from the password rows of the section.
class EmergencyPageTest : public SecurityScreensTest {
protected:
    // Builds a section and reaches the page through its row, as a user would. The result may be
    // null, because a failed expectation does not end this function, so callers assert it before
    // use.
    EmergencyPage* open() {
        section();
        tap("emergency-row");
        EXPECT_TRUE(spinUntil([&] { return find("emergency-page") != nullptr; }));
        return find<EmergencyPage>("emergency-page");
    }
    // A missing label reads as an empty string, which equals none of the expected texts. That lets
    // a wait poll this while the page is being rebuilt.
    QString state(const char* key) {
        auto* label = find<QLabel>(QString::fromLatin1(key) + QStringLiteral("-state"));
        return label ? label->text() : QString();
    }
    // Walks the numbered labels from 0 and stops at the first gap, so the number of lines needs no
    // knowledge of the content.
    QStringList previewLines() {
        QStringList lines;
        for (int index = 0;; ++index) {
            auto* line = find<QLabel>(QStringLiteral("decoy-preview-%1").arg(index));
            if (!line) return lines;
            lines << line->accessibleName();
        }
    }
};

TEST_F(EmergencyPageTest, InTheTouchLookItIsASubPageWhoseTilesAreLitWhileTheirPasswordIsSet) {
    // Set before the page is opened, so that the page is built in its touch form from the start.
    setThemeScope(&m_root, buildAppTheme(Brightness::light, true));
    runTask(vault().setPassword(QStringLiteral("correct horse")));
    runTask(vault().setSpecialPassword(QStringLiteral("decoy horse"), true, QStringLiteral("en")));
    EmergencyPage* page = open();
    ASSERT_NE(page, nullptr);
    auto* sub = page->findChild<SeaSubPage*>();
    ASSERT_NE(sub, nullptr);
    EXPECT_TRUE(sub->touchForm());
    // The card's round tile, found inside the card that is named.
    const auto lit = [this](const char* card) {
        QWidget* box = find(card);
        auto* tile = box ? box->findChild<SeaTile*>() : nullptr;
        // A missing card or tile also reads as not lit, so a false result alone does not show that
        // the tile exists.
        return tile && tile->isOn();
    };
    // Makes sure the card and its tile are there before their state is read. For the other card,
    // the wait for it to light up below does the same.
    ASSERT_NE(find("decoy"), nullptr);
    ASSERT_NE(find("decoy")->findChild<SeaTile*>(), nullptr);
    EXPECT_TRUE(lit("decoy"));
    EXPECT_FALSE(lit("destroy"));
    tap("destroy-set");
    typeNewPassword(QStringLiteral("burn horse"));
    ASSERT_TRUE(spinUntil([&] { return lit("destroy"); }));
    tap("emergency-back");
    EXPECT_TRUE(spinUntil([&] { return find("emergency-page") == nullptr; }));
}

TEST_F(EmergencyPageTest, AChangedStateCrossFadesFromTheOldTextAndNotUnderReducedMotion) {
    runTask(vault().setPassword(QStringLiteral("correct horse")));
    // States plainly that motion is not reduced, so the fade runs whatever the surrounding default
    // is.
    setMotionScope(&m_root, false);
    EmergencyPage* page = open();
    ASSERT_NE(page, nullptr);
    const auto fades = [page] {
        // Fades are found by the end of their object names and counted only while running, so one
        // that has finished but still exists does not count.
        const auto all = page->findChildren<QVariantAnimation*>(QRegularExpression(QStringLiteral("-state-fade$")));
        return std::count_if(all.begin(), all.end(),
                             [](QVariantAnimation* each) { return each->state() == QAbstractAnimation::Running; });
    };
    EXPECT_EQ(fades(), 0);  // the first build has nothing to fade from
    tap("decoy-set");
    typeNewPassword(QStringLiteral("decoy horse"));
    ASSERT_TRUE(spinUntil([&] { return state("decoy") == englishTexts().passwordStateSet(); }));
    auto* fade = page->findChild<QVariantAnimation*>(QStringLiteral("decoy-state-fade"));
    ASSERT_NE(fade, nullptr);
    EXPECT_EQ(fade->duration(), 200);
    // Only the text that changed fades; the other password's state stayed as it was.
    EXPECT_EQ(page->findChild<QVariantAnimation*>(QStringLiteral("destroy-state-fade")), nullptr);
    auto* was = find<QLabel>("decoy-state-was");
    ASSERT_NE(was, nullptr);
    EXPECT_EQ(was->text(), englishTexts().passwordStateNone());
    // A label without an opacity effect counts as fully opaque, which is how it may rest once the
    // fade is over.
    const auto shown = [](QLabel* label) {
        auto* effect = qobject_cast<QGraphicsOpacityEffect*>(label->graphicsEffect());
        return effect ? effect->opacity() : 1.0;
    };
    // Half way, both texts show.
    fade->pause();
    // With the clock paused, 100 of the 200 milliseconds is exactly half way, however slow the
    // machine is.
    fade->setCurrentTime(100);
    EXPECT_GT(shown(find<QLabel>("decoy-state")), 0);
    EXPECT_LT(shown(find<QLabel>("decoy-state")), 1);
    EXPECT_GT(shown(was), 0);
    EXPECT_LT(shown(was), 1);
    // Jumping to the end finishes the animation even though it was paused, and the label with the
    // old text is then removed.
    fade->setCurrentTime(fade->duration());
    ASSERT_TRUE(spinUntil([&] { return find("decoy-state-was") == nullptr; }));
    EXPECT_EQ(shown(find<QLabel>("decoy-state")), 1);

    setMotionScope(&m_root, true);
    // The same change in the other direction with motion reduced: the new text stands at once,
    // with no running fade and no label left from the old text.
    tap("decoy-clear");
    ASSERT_TRUE(spinUntil([&] { return state("decoy") == englishTexts().passwordStateNone(); }));
    EXPECT_EQ(fades(), 0);
    EXPECT_EQ(find("decoy-state-was"), nullptr);
}

TEST_F(EmergencyPageTest, SetsBothRefusesASharedPasswordAndTurnsTheDecoyOff) {
    runTask(vault().setPassword(QStringLiteral("correct horse")));
    ASSERT_NE(open(), nullptr);
    EXPECT_EQ(state("destroy"), englishTexts().passwordStateNone());
    EXPECT_EQ(state("decoy"), englishTexts().passwordStateNone());
    // There is nothing to clear before a password is set, and the button then says set; after the
    // first one is stored it says change.
    EXPECT_EQ(find("destroy-clear"), nullptr);
    EXPECT_EQ(find("decoy-clear"), nullptr);
    EXPECT_EQ(find<QPushButton>("decoy-set")->text(), englishTexts().specialSet());

    // The real password is refused for the decoy: one password could not tell which view to open.
    tap("decoy-set");
    typeNewPassword(QStringLiteral("correct horse"));
    ASSERT_TRUE(waitForToast(englishTexts().passwordSame()));
    EXPECT_EQ(state("decoy"), englishTexts().passwordStateNone());

    tap("decoy-set");
    typeNewPassword(QStringLiteral("decoy horse"));
    ASSERT_TRUE(waitForToast(englishTexts().specialSaved()));
    ASSERT_TRUE(spinUntil([&] { return state("decoy") == englishTexts().passwordStateSet(); }));
    EXPECT_EQ(find<QPushButton>("decoy-set")->text(), englishTexts().specialChange());
    EXPECT_NE(find("decoy-clear"), nullptr);

    // The same rule holds between the two special passwords, so all three must differ.
    tap("destroy-set");
    typeNewPassword(QStringLiteral("decoy horse"));
    // The toast about saving came between the two refusals, so this text belongs to the second
    // one.
    ASSERT_TRUE(waitForToast(englishTexts().passwordSame()));
    tap("destroy-set");
    typeNewPassword(QStringLiteral("burn horse"));
    ASSERT_TRUE(spinUntil([&] { return state("destroy") == englishTexts().passwordStateSet(); }));
    // Also guards the lines below, which reach into the roles without checking that they are
    // there.
    ASSERT_TRUE(vault().state().roles && vault().state().roles->destroy && vault().state().roles->decoy);

    tap("decoy-clear");
    ASSERT_TRUE(waitForToast(englishTexts().specialCleared()));
    ASSERT_TRUE(spinUntil([&] { return state("decoy") == englishTexts().passwordStateNone(); }));
    EXPECT_FALSE(vault().state().roles->decoy.has_value());
    // Clearing one special password leaves the other in place.
    EXPECT_EQ(state("destroy"), englishTexts().passwordStateSet());
    // The decoy password no longer opens anything.
    runTask(vault().setLockEnabled(true));
    vault().lock();
    EXPECT_ANY_THROW(runTask(vault().unlockWithPassword(QStringLiteral("decoy horse"))));
    // The refused attempt leaves the vault usable: the real password still opens it.
    runTask(vault().unlockWithPassword(QStringLiteral("correct horse")));
}

// The page may go while its dialog is open or while the vault works: nothing more is asked of the
// vault once it is gone before the answer, and nothing is said afterwards.
TEST_F(EmergencyPageTest, APageGoneDuringItsDialogOrTheVaultsWorkSaysNothing) {
    runTask(vault().setPassword(QStringLiteral("correct horse")));
    ASSERT_NE(open(), nullptr);
    showToast(&m_root, QStringLiteral("before"));
    tap("destroy-set");
    ASSERT_TRUE(spinUntil([&] { return find("new-password") != nullptr; }));
    // Takes away the page while its dialog stays open, so the answer typed next arrives with no
    // page to receive it.
    ASSERT_TRUE(NavigatorKey{m_navigator}.pop());
    typeNewPassword(QStringLiteral("burn horse"));
    ASSERT_TRUE(spinUntil([&] { return find("new-password") == nullptr; }));
    QApplication::processEvents();
    // Roles may be absent altogether, which also means that no destroy password was stored.
    EXPECT_FALSE(vault().state().roles && vault().state().roles->destroy);

    ASSERT_NE(open(), nullptr);
    tap("decoy-set");
    typeNewPassword(QStringLiteral("decoy horse"));
    // The page takes the answer and hands it to the vault; the vault derives the key away from this
    // thread, and the page goes meanwhile.
    QApplication::processEvents();
    // By now the vault has the password, so its work goes on to the end without the page. The
    // decoy is stored, but the page's word of success is not said.
    ASSERT_TRUE(NavigatorKey{m_navigator}.pop());
    ASSERT_TRUE(spinUntil([&] { return vault().state().roles && vault().state().roles->decoy; }));
    QApplication::processEvents();
    EXPECT_EQ(toast(), QStringLiteral("before"));
}

// Set on the page, then typed on the lock screen: the decoy password opens the decoy chats without
// the emergency row; the destroy password opens an empty chat and is the password from then on.
TEST_F(EmergencyPageTest, OnTheLockScreenTheDecoyOpensItsChatsAndTheDestroyPasswordAnEmptyOne) {
    // Declared before the gate, so the folder is removed only after the gate is gone.
    test::TempDir folders;
    // Both overrides come before the gate and before any chat is read, so the content store works
    // in the temporary folder.
    scope().overrideWithValue(localChatDirectoryProvider,
                              std::make_shared<QString>(QString::fromStdString(folders.file("host-chat").string())));
    scope().overrideWith(contentStoreProvider,
                         [](AppScope& scope) { return std::make_shared<ContentStore>(appContentStore(scope)); });
    SecurityGate gate(scope(), new QWidget, true, &m_root);
    runTask(vault().setPassword(QStringLiteral("correct horse")));
    ASSERT_NE(open(), nullptr);
    tap("decoy-set");
    typeNewPassword(QStringLiteral("decoy horse"));
    ASSERT_TRUE(waitForToast(englishTexts().specialSaved()));
    tap("destroy-set");
    typeNewPassword(QStringLiteral("burn horse"));
    ASSERT_TRUE(spinUntil([&] { return state("destroy") == englishTexts().passwordStateSet(); }));
    runTask(vault().setLockEnabled(true));
    // Locks first, then types into the gate's own field, so the password takes the same way as a
    // user's. An assertion failing in here ends only this lambda, not the test.
    const auto unlockWith = [&](const QString& password) {
        vault().lock();
        auto* field = gate.findChild<QLineEdit*>(QStringLiteral("unlock-password"));
        ASSERT_NE(field, nullptr);
        QTest::keyClicks(field, password);
        QTest::keyClick(field, Qt::Key_Return);
        ASSERT_TRUE(spinUntil([&] { return !gate.isLocked(); }));
    };
    // The host's chats as the view in use reads them.
    const auto chats = [&] {
        // A new store on each call reads through the vault as it is now, so nothing is carried
        // over from the view before.
        auto store =
            std::make_shared<ChatStore>(scope().shared(keyVaultProvider), scope().read(localChatDirectoryProvider));
        QStringList asked;
        for (const ChatStore::StoredFile& file : runTask(store->readConversationFiles())) {
            if (file.conversation) asked << file.conversation->messages.front().text;
        }
        // Sorted on both sides, so the order in which the files are read does not matter.
        asked.sort();
        return asked;
    };
    // The starting point: the real view has no chats, so what shows up later comes from the decoy.
    EXPECT_EQ(chats(), QStringList());

    unlockWith(QStringLiteral("decoy horse"));
    ASSERT_TRUE(vault().state().decoyView());
    QStringList expected;
    for (const Conversation& each : decoyConversations(QStringLiteral("en"), QDateTime::currentDateTimeUtc()))
        expected << each.messages.front().text;
    expected.sort();
    // Two empty lists would be equal as well, so the expected one must hold something for the
    // comparison to mean anything.
    EXPECT_FALSE(expected.isEmpty());
    EXPECT_EQ(chats(), expected);
    // The section under the page is drawn again for each view.
    const auto emergencyRowShown = [&] {
        QApplication::processEvents();
        auto* row = m_root.findChild<QWidget*>(QStringLiteral("emergency-row"));
        // Asks whether the row would show within the home widget, so a page covering or hiding the
        // home does not affect the answer.
        return row && row->isVisibleTo(m_home);
    };
    EXPECT_FALSE(emergencyRowShown());

    // Back in the real view, turning the decoy off takes its content with it.
    unlockWith(QStringLiteral("correct horse"));
    EXPECT_TRUE(spinUntil(emergencyRowShown));
    const QString decoyFolder = QString::fromStdString(folders.file("host-chat").string()) + QStringLiteral("/.s");
    const auto filesIn = [](const QString& folder) {
        QStringList found;
        // Lists files at any depth but no folders, so empty folders left behind do not count as
        // content.
        for (QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories); it.hasNext();) found << it.next();
        return found;
    };
    EXPECT_FALSE(filesIn(decoyFolder).isEmpty());
    ASSERT_TRUE(spinUntil([&] { return find("decoy-clear") != nullptr; }));
    tap("decoy-clear");
    ASSERT_TRUE(waitForToast(englishTexts().specialCleared()));
    // Checked without a wait: the decoy's files are gone by the time the toast says it was
    // cleared.
    EXPECT_EQ(filesIn(decoyFolder), QStringList());

    unlockWith(QStringLiteral("burn horse"));
    // The destroy password leads to the real view and not the decoy one, now without chats. Both
    // special roles are empty because it has become the ordinary password.
    EXPECT_FALSE(vault().state().decoyView());
    EXPECT_EQ(chats(), QStringList());
    ASSERT_TRUE(vault().state().roles);
    EXPECT_FALSE(vault().state().roles->decoy.has_value());
    EXPECT_FALSE(vault().state().roles->destroy.has_value());
    // The old passwords open nothing; the destroy one is the password now.
    vault().lock();
    // The failed attempts come first and must not stop the last one from opening the vault.
    EXPECT_ANY_THROW(runTask(vault().unlockWithPassword(QStringLiteral("correct horse"))));
    EXPECT_ANY_THROW(runTask(vault().unlockWithPassword(QStringLiteral("decoy horse"))));
    runTask(vault().unlockWithPassword(QStringLiteral("burn horse")));
}

TEST_F(EmergencyPageTest, ThePreviewFollowsTheInterfaceLanguage) {
    runTask(vault().setPassword(QStringLiteral("correct horse")));
    ASSERT_NE(open(), nullptr);
    // Builds each line as the page does: the first line of the first message, its white space
    // collapsed, behind a bullet.
    const auto expected = [](const char* tag) {
        QStringList lines;
        for (const Conversation& each : decoyConversations(QString::fromLatin1(tag), QDateTime::currentDateTimeUtc()))
            lines << QStringLiteral("· ") + each.messages.front().text.section(QLatin1Char('\n'), 0, 0).simplified();
        return lines;
    };
    EXPECT_EQ(previewLines(), expected("en"));
    ASSERT_FALSE(previewLines().isEmpty());
    // Switched while the page is open, so the preview has to follow without the page being opened
    // again.
    switchLanguage(&m_root, AppLocale{QStringLiteral("zh")});
    ASSERT_TRUE(spinUntil([&] { return previewLines() == expected("zh"); }));
    // Were the two languages' texts the same, the wait above would pass without any change.
    EXPECT_NE(expected("zh"), expected("en"));
}

}  // namespace
}  // namespace vorblen
