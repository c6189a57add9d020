// A paired phone as an unlock key, through the security section and the lock screen, against the
// real LAN controller on loopback: the phones are real identities that connect over QUIC (in this
// process, or a device_peer program of their own) and answer the host's wait with the device calls
// "unlock.status", "unlock.enroll" and "unlock.grant".
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "app/features/security/security_gate.h"
#include "app/features/security/security_section.h"
#include "app/features/security/security_test_fixture.h"
#include "app/host/lan/lan_controller.h"
#include "app/l10n/app_localizations.h"
#include "app/store/key_vault.h"
#include "app/store/phone_key_broker.h"
#include "app/ui/app_dialog.h"
#include "app/ui/app_theme.h"
#include "app/ui/motion.h"
#include "tests/support/device_peer/device_peer_client.h"
#include "tests/support/lan_test_fixture.h"
#include "tests/support/qt_loop.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;
using test::runTask;
using test::spinUntil;

// The same language that showSection sets on the window, so texts on screen can be compared with
// these directly.
const AppLocalizations& texts() {
    return lookupAppLocalizations(AppLocale{QStringLiteral("en")});
}

// The bytes are the same at each call, so a grant of 32 carries the very secret that was enrolled.
// In base64 both 31 and 32 bytes take 44 characters; only the decoded length tells them apart.
std::string grantBody(size_t bytes) {
    const std::string secret(bytes, '\x5a');
    return test::Json{{"secret", QByteArray::fromStdString(secret).toBase64().toStdString()}}.dump();
}

class PhoneKeyTest : public test::LanTest {
protected:
    // The section on a page inside the security gate, as the window holds it.
    void showSection() {
        // Theme, language and motion go on the root first, because the section and the gate are
        // built beneath it and may look them up at once.
        setThemeScope(&m_root, Brightness::light);
        setLocalizationScope(&m_root, AppLocale{QStringLiteral("en")});
        setMotionScope(&m_root, true);
        m_root.resize(900, 1000);
        auto* layout = new QVBoxLayout(&m_root);
        auto* page = new QWidget(&m_root);
        setOverlayHost(page);
        new QVBoxLayout(page);
        page->layout()->addWidget(new SecuritySection(*harness.scope, true, page));
        layout->addWidget(new SecurityGate(*harness.scope, page, true, &m_root));
        m_root.show();
        // A failed ASSERT in a helper leaves only the helper; the test that called it goes on.
        ASSERT_TRUE(spinUntil([&] { return find("key-add-phone") != nullptr; }));
    }
    KeyVault& vault() { return harness.scope->read(keyVaultProvider); }
    bool waitedFor(const test::TestDevice& device) { return waitedFor(device.hex()); }
    bool waitedFor(const QString& device) {
        // The broker has a wait for the device only some turns after the click. A device call sent
        // earlier would find nothing to answer, so tests wait here before the first call.
        return spinUntil([&] { return harness.scope->read(phoneKeyBrokerProvider).waitingFor(device).has_value(); });
    }
    template <typename W = QWidget>
    W* find(const QString& key) {
        return test::visibleChild<W>(&m_root, key);
    }
    template <typename W = QWidget>
    W* find(const char* key) {
        return find<W>(QString::fromLatin1(key));
    }
    QString toast() { return test::toastText(&m_root); }
    // "key-add-phone", then the device's entry of the sheet titled "Choose a phone".
    void choosePhone(const test::TestDevice& device) { choosePhone(device.hex()); }
    void choosePhone(const QString& device) {
        QTest::mouseClick(find("key-add-phone"), Qt::LeftButton);
        ASSERT_TRUE(spinUntil([&] { return find("sheet") != nullptr; }));
        ASSERT_NE(find<QLabel>(QStringLiteral("sheet-title")), nullptr);
        EXPECT_EQ(find<QLabel>(QStringLiteral("sheet-title"))->text(), texts().keyPickPhone());
        // Entries are named by the first 16 characters of the device's hex key, which is 8 bytes
        // of it.
        QWidget* entry = find(QStringLiteral("phone-") + device.left(16));
        ASSERT_NE(entry, nullptr);
        QTest::mouseClick(entry, Qt::LeftButton);
        // This shows only that the dialog is up. Whether the broker is already waiting is a
        // separate question, answered by waitedFor.
        ASSERT_TRUE(spinUntil([&] { return find("key-waiting") != nullptr; }));
    }
    // The child's answer under `tag`, while this loop (the host's) keeps turning.
    static nlohmann::json answerOf(test::DevicePeer& peer, const std::string& tag) {
        std::optional<nlohmann::json> answer;
        EXPECT_TRUE(spinUntil([&] {
            // Polled instead of blocking: the host runs on this thread, so a blocking read would
            // stop the very loop that has to answer the peer. Once an answer is taken it is kept.
            if (!answer) answer = peer.try_answer(tag);
            return answer.has_value();
        }));
        // After a timeout the caller gets an object with "error" and can fail with a readable
        // message, where reading the empty optional would throw.
        return answer.value_or(nlohmann::json{{"error", "no answer"}});
    }
    // Returns copies, so a slot kept by a test stays valid while the vault's configuration
    // changes.
    std::vector<KeySlot> phoneSlots() {
        std::vector<KeySlot> found;
        for (const KeySlot& slot : vault().state().config.keySlots) {
            if (slot.kind == slot_kind::kPhone) found.push_back(slot);
        }
        return found;
    }

    // A member of the derived fixture is destroyed before its base, so the widgets go before the
    // harness whose scope they refer to.
    QWidget m_root;
};

TEST_F(PhoneKeyTest, APhoneEnrolsWithThirtyTwoBytesAndLaterUnlocksTheWindow) {
    const test::TestDevice phone, other;
    // Stored before the controller starts, which then loads them. The tablet never connects; it is
    // there so that the sheet offers a real choice.
    storeDevices({paired(phone, 1, "Kitchen phone"), paired(other, 2, "Tablet")});
    startLan();
    ASSERT_TRUE(spinUntil([&] { return vault().state().loaded && lan().state().devices.size() == 2; }));
    runTask(vault().setPassword(QStringLiteral("correct horse")));
    showSection();
    auto link = connect(phone);
    ASSERT_NE(link, nullptr);

    choosePhone(phone);
    // The wait must stand before the phone asks, or the status below would not say "enroll".
    ASSERT_TRUE(waitedFor(phone));
    // Compared as text, so the order of the fields counts as well as their values.
    EXPECT_EQ(call(*link, "unlock.status").text, R"({"waiting":"enroll","enrolled":false,"locked":false})");
    // A secret one byte short is refused and the wait goes on.
    EXPECT_EQ(call(*link, "unlock.enroll", grantBody(31)).status, 409);
    // Gives the loop time to act on the refused call; a dialog that closed by mistake would be
    // gone by the next check.
    test::spinFor(50ms);
    EXPECT_NE(find("key-waiting"), nullptr);
    EXPECT_EQ(call(*link, "unlock.enroll", grantBody(32)).status, 200);
    ASSERT_TRUE(spinUntil([&] { return toast() == texts().keyAdded(); }));
    EXPECT_EQ(find("key-waiting"), nullptr);
    ASSERT_EQ(phoneSlots().size(), 1u);
    const KeySlot slot = phoneSlots()[0];
    EXPECT_EQ(slot.name, QStringLiteral("Kitchen phone"));
    // The slot keeps the full key of the device, not the short form used in the sheet, so a later
    // unlock can be tied to this phone.
    EXPECT_EQ(slot.param(QStringLiteral("device")), phone.hex());
    ASSERT_TRUE(spinUntil([&] { return find(QStringLiteral("key-") + slot.id) != nullptr; }));

    // Locked from the section, opened from the lock screen by the phone's grant.
    runTask(vault().setLockEnabled(true));
    // The button is awaited because the section redraws some turns after the lock is turned on.
    ASSERT_TRUE(spinUntil([&] { return find("lock-now") != nullptr; }));
    QTest::mouseClick(find("lock-now"), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return find(QStringLiteral("unlock-") + slot.id) != nullptr; }));
    // find goes through visibleChild, so this says that the section can't be seen behind the lock
    // screen.
    EXPECT_EQ(find("lock-now"), nullptr);
    QTest::mouseClick(find(QStringLiteral("unlock-") + slot.id), Qt::LeftButton);
    ASSERT_TRUE(waitedFor(phone));
    // Same call as before enrolment, with all three fields changed: the host now waits for an
    // unlock, knows this phone and is locked.
    EXPECT_EQ(call(*link, "unlock.status").text, R"({"waiting":"unlock","enrolled":true,"locked":true})");
    EXPECT_EQ(call(*link, "unlock.grant", grantBody(32)).status, 200);
    // Both halves are needed: the vault's session is open, and the gate has brought the section
    // back into view.
    ASSERT_TRUE(spinUntil([&] { return vault().state().sessionUnlocked && find("lock-now") != nullptr; }));
    runTask(link->close());
}

// The phone as a program of its own: paired by code, then calling the host as a phone does.
TEST_F(PhoneKeyTest, APhoneInItsOwnProcessPairsEnrolsAndUnlocksTheWindow) {
    startLan();
    ASSERT_TRUE(spinUntil([&] { return vault().state().loaded && lan().state().running; }));
    runTask(vault().setPassword(QStringLiteral("correct horse")));
    lan().startPairing(false);
    // The code is read through this optional a few lines down, so the test has to stop here if no
    // pairing is open.
    ASSERT_TRUE(lan().state().pairing);
    test::DevicePeer peer;
    // send returns a tag and answerOf waits for the answer under that tag, so the host's side of
    // the pairing runs while this line waits.
    const nlohmann::json paired = answerOf(peer, peer.send({{"op", "pair"},
                                                            {"address", address()},
                                                            {"code", lan().state().pairing->code.toStdString()},
                                                            {"name", "Kitchen phone"}}));
    // Checked before "host_key" is read below: indexing a const JSON object with a key it lacks is
    // undefined.
    ASSERT_FALSE(paired.contains("error")) << paired.dump();
    const QString id = QString::fromStdString(peer.key());
    ASSERT_TRUE(spinUntil([&] { return lan().state().devices.size() == 1; }));
    ASSERT_EQ(lan().state().devices[0].keyHex(), id);
    const nlohmann::json opened =
        answerOf(peer, peer.send({{"op", "connect"}, {"address", address()}, {"host_key", paired["host_key"]}}));
    ASSERT_TRUE(opened.contains("conn")) << opened.dump();
    // Hides the fixture's call inside this test. The answer is the child's JSON, so the status is
    // read as a field.
    const auto call = [&](const char* method, const std::string& body) {
        return answerOf(peer,
                        peer.send({{"op", "call"}, {"conn", opened["conn"]}, {"method", method}, {"body", body}}));
    };
    showSection();

    // From here the path is that of the test before, with the calls coming from the child process.
    // The device is given by its hex key, since there is no TestDevice for it.
    choosePhone(id);
    ASSERT_TRUE(waitedFor(id));
    // Waiting for the child's answer has already turned the loop, so the dialog is checked at
    // once.
    EXPECT_EQ(call("unlock.enroll", grantBody(31))["status"], 409);
    EXPECT_NE(find("key-waiting"), nullptr);
    EXPECT_EQ(call("unlock.enroll", grantBody(32))["status"], 200);
    ASSERT_TRUE(spinUntil([&] { return toast() == texts().keyAdded(); }));
    ASSERT_EQ(phoneSlots().size(), 1u);
    const KeySlot slot = phoneSlots()[0];
    EXPECT_EQ(slot.param(QStringLiteral("device")), id);
    ASSERT_TRUE(spinUntil([&] { return find(QStringLiteral("key-") + slot.id) != nullptr; }));

    runTask(vault().setLockEnabled(true));
    ASSERT_TRUE(spinUntil([&] { return find("lock-now") != nullptr; }));
    QTest::mouseClick(find("lock-now"), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return find(QStringLiteral("unlock-") + slot.id) != nullptr; }));
    QTest::mouseClick(find(QStringLiteral("unlock-") + slot.id), Qt::LeftButton);
    ASSERT_TRUE(waitedFor(id));
    // The child holds no secret of its own here: the body is built in this process from the same
    // bytes as at enrolment, so it opens the slot.
    EXPECT_EQ(call("unlock.grant", grantBody(32))["status"], 200);
    ASSERT_TRUE(spinUntil([&] { return vault().state().sessionUnlocked && find("lock-now") != nullptr; }));
}

TEST_F(PhoneKeyTest, CancelLeavesNoKeyAndWithEveryDeviceEnrolledThereIsNoPhone) {
    const test::TestDevice phone;
    storeDevices({paired(phone, 1, "Kitchen phone")});
    startLan();
    ASSERT_TRUE(spinUntil([&] { return vault().state().loaded && lan().state().devices.size() == 1; }));
    showSection();
    auto link = connect(phone);
    ASSERT_NE(link, nullptr);

    // Cancel: the wait ends, the dialog closes, nothing is said or kept.
    choosePhone(phone);
    // Cancelling before the broker waits would not show that a standing wait is ended.
    ASSERT_TRUE(waitedFor(phone));
    QTest::mouseClick(find("key-waiting-cancel"), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return find("key-waiting") == nullptr; }));
    // An unwanted toast could come late, so the loop runs on before its absence is checked.
    test::spinFor(50ms);
    EXPECT_EQ(toast(), QString());
    EXPECT_TRUE(phoneSlots().empty());
    // With the wait gone, the second attempt below starts from nothing, not from a leftover of the
    // first.
    EXPECT_FALSE(harness.scope->read(phoneKeyBrokerProvider).waitingFor(phone.hex()).has_value());

    // Enrolled, the only paired device is no candidate any more.
    choosePhone(phone);
    ASSERT_TRUE(waitedFor(phone));
    EXPECT_EQ(call(*link, "unlock.enroll", grantBody(32)).status, 200);
    ASSERT_TRUE(spinUntil([&] { return phoneSlots().size() == 1; }));
    // The slot exists a little before the dialog has closed, and the next click has to reach the
    // button on the page.
    ASSERT_TRUE(spinUntil([&] { return find("key-waiting") == nullptr; }));
    QTest::mouseClick(find("key-add-phone"), Qt::LeftButton);
    // Waits for this exact text, since the toast of the enrolment may still be on screen.
    ASSERT_TRUE(spinUntil([&] { return toast() == texts().keyNoPhones(); }));
    EXPECT_EQ(find("sheet"), nullptr);
    runTask(link->close());
}

TEST_F(PhoneKeyTest, APhoneThatNeverAnswersEndsTheWaitWithoutAWord) {
    // Set before startLan, so the host already runs with the short wait when the phone is chosen.
    phoneWait = 300ms;  // the host's wait, short enough that a phone that never answers ends it here
    const test::TestDevice phone;
    storeDevices({paired(phone, 1, "Kitchen phone")});
    startLan();
    ASSERT_TRUE(spinUntil([&] { return vault().state().loaded && lan().state().devices.size() == 1; }));
    showSection();
    // No connect call comes before this, so the chosen phone is paired but offline and nothing can
    // answer.
    choosePhone(phone);
    // The 20 seconds are only the limit for a slow machine; the dialog is due to close soon after
    // the 300 ms wait.
    ASSERT_TRUE(spinUntil([&] { return find("key-waiting") == nullptr; }, 20s));
    test::spinFor(50ms);
    // A wait that runs out ends like a cancel: no toast and no slot.
    EXPECT_EQ(toast(), QString());
    EXPECT_TRUE(phoneSlots().empty());
}

}  // namespace
}  // namespace vorblen
