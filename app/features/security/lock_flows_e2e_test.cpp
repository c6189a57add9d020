// The lock screen over the host shell with the vault on a real gnome-keyring-daemon; and over the
// real LAN link: a `device_peer` child, paired with the host's real LAN
// controller, enrols as the phone key and then opens the locked interface with its grant; Cancel
// and a wait that runs out both come back to the normal form without an error.
#include <QByteArray>
#include <QDateTime>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <QVBoxLayout>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/chat/chat_store.h"
#include "app/core/async/detach.h"
#include "app/core/content_folders.h"
#include "app/core/secret_store.h"
#include "app/features/host/host_shell.h"
#include "app/features/security/security_gate.h"
#include "app/features/security/security_section.h"
#include "app/features/security/security_test_fixture.h"
#include "app/host/host_store.h"
#include "app/host/lan/lan_controller.h"
#include "app/l10n/app_localizations.h"
#include "app/store/content_store.h"
#include "app/store/key_vault.h"
#include "app/store/phone_key_broker.h"
#include "tests/support/child_process.h"
#include "tests/support/device_peer/device_peer_client.h"
#include "tests/support/gguf_writer.h"
#include "tests/support/host_screens.h"
#include "tests/support/keyring_session.h"
#include "tests/support/qt_loop.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;
using test::runTask;
using test::spinUntil;

// Fixture for the phone flow. The test fills the members as it goes, and the helpers rely on them:
// waitingForPhone() needs m_device, shown() needs m_window, and phoneButton() needs both the
// window and the enrolled m_slot.
class LockFlows : public test::HostScreensTest {
protected:
    // The child's answer to the request under `tag`, while the loop turns for the host.
    static nlohmann::json answerOf(test::DevicePeer& peer, const std::string& tag) {
        // Once an answer is held the child is not polled again, so a further turn of the loop
        // cannot replace it.
        std::optional<nlohmann::json> answer;
        EXPECT_TRUE(spinUntil([&] {
            if (!answer) answer = peer.try_answer(tag);
            return answer.has_value();
        }));
        // On a time-out the check above has already failed. The empty object lets callers read
        // defaults, such as status 0, instead of dereferencing an empty optional.
        return answer.value_or(nlohmann::json::object());
    }
    // Pairs the child and connects it; its connection's id.
    nlohmann::json pairAndConnect(test::DevicePeer& peer) {
        // The code the child must send exists only once pairing has started, so it is read from
        // the controller's state after this call. The checks here are EXPECTs because gtest's
        // ASSERTs need a function returning void.
        lan().startPairing(false);
        EXPECT_TRUE(lan().state().pairing.has_value());
        const nlohmann::json paired = answerOf(peer, peer.send({{"op", "pair"},
                                                                {"address", address()},
                                                                {"code", lan().state().pairing->code.toStdString()},
                                                                {"name", "Pixel"}}));
        EXPECT_FALSE(paired.contains("error")) << paired.dump();
        // The host key learnt while pairing is handed back to connect. If the answer has no
        // "conn", the result is a null JSON value, which the test checks before going on.
        const nlohmann::json connected = answerOf(
            peer, peer.send({{"op", "connect"}, {"address", address()}, {"host_key", paired.value("host_key", "")}}));
        EXPECT_FALSE(connected.contains("error")) << connected.dump();
        return connected.value("conn", nlohmann::json());
    }
    // `conn` goes back to the child exactly as connect returned it. `body` is JSON already dumped
    // to a string, so it travels as text inside the request. Callers read the host's result from
    // "status" in the answer.
    static nlohmann::json callHost(test::DevicePeer& peer, const nlohmann::json& conn, const char* method,
                                   const std::string& body) {
        return answerOf(peer, peer.send({{"op", "call"}, {"conn", conn}, {"method", method}, {"body", body}}));
    }
    // True while the broker has a request open for this phone. The test waits for it before
    // sending an enrolment or a grant, because a grant that finds no request open is answered with
    // 409.
    bool waitingForPhone() {
        return harness.scope->read(phoneKeyBrokerProvider).waitingFor(QString::fromStdString(m_device)).has_value();
    }
    // Only what is shown: a replaced form lingers hidden until it is deleted.
    template <typename W = QWidget>
    W* shown(const QString& key) const {
        // The lock screen gives each new form the same object names as the one it replaces, so a
        // name can match twice. isVisibleTo() also looks at the parents up to the window, so a
        // field inside a hidden form counts as hidden.
        for (W* widget : m_window->findChildren<W*>(key)) {
            if (widget->isVisibleTo(m_window)) return widget;
        }
        return nullptr;
    }
    QWidget* find(const char* key) const { return shown(QString::fromLatin1(key)); }
    // The lock screen names each slot's button "unlock-" followed by the slot's id, so this finds
    // nothing useful until m_slot holds the enrolled slot.
    QPushButton* phoneButton() const { return shown<QPushButton>(QStringLiteral("unlock-") + m_slot.id); }

    QWidget* m_window = nullptr;
    QWidget* m_page = nullptr;
    // The child's key as text, the form in which both the broker and the new slot are given the
    // device.
    std::string m_device;
    KeySlot m_slot;
};

// Runs the host screens against the system's secret store. KeyringSessionFirst has to stay the
// first base: bases are constructed in the order listed and destroyed in reverse, so the keyring
// session is there before the host fixture and outlasts it.
class LockOnTheKeyring : public test::KeyringSessionFirst, public test::HostScreensTest {
protected:
    // Set in the constructor, so the store is chosen before a test body calls startLan(). The
    // fixture's own vaultSecrets should then stay empty, and the tests check that its size is 0.
    LockOnTheKeyring() { vaultSecretStore = makeSystemSecretStore(); }
    template <typename W = QWidget>
    W* shown(const char* key) const {
        for (W* widget : m_window->findChildren<W*>(QString::fromLatin1(key))) {
            if (widget->isVisibleTo(m_window)) return widget;
        }
        return nullptr;
    }
    QWidget* m_window = nullptr;
};

TEST_F(LockOnTheKeyring, OnlyTheLockScreenThenTheRightPasswordGivesBackTheInterfaceAsItWas) {
    startLan({}, false);
    KeyVault& vault = harness.scope->read(keyVaultProvider);
    // Waiting for either outcome means a keyring that fails to load ends at the next check with
    // its message, instead of using up the whole minute.
    ASSERT_TRUE(spinUntil([&] { return vault.state().loaded || vault.state().loadError; }, 60s));
    ASSERT_FALSE(vault.state().loadError.has_value()) << vault.state().loadError->toStdString();
    runTask(vault.setPassword(QStringLiteral("correct horse")));
    runTask(vault.setLockEnabled(true));
    // The vault's entries are on the keyring, as another program sees them, and nowhere else.
    const auto lookup = test::run_process(
        {"secret-tool", "lookup", "user", vault_entry::kConfigKey.toStdString(), "server", "Vorblen"});
    EXPECT_EQ(lookup.exit_code, 0) << lookup.err;
    EXPECT_EQ(vaultSecrets->size(), 0u);

    m_window = root({1100, 760});
    auto* layout = new QVBoxLayout(m_window);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* page = new QWidget(m_window);
    auto* pageLayout = new QVBoxLayout(page);
    pageLayout->setContentsMargins(0, 0, 0, 0);
    auto* shell = new HostShell(*harness.scope, page);
    pageLayout->addWidget(shell);
    // The gate covers `page`, and the shell sits inside it, so shell->isVisible() tells further
    // down whether the interface is hidden or back.
    layout->addWidget(new SecurityGate(*harness.scope, page, true, m_window));
    m_window->show();
    ASSERT_TRUE(spinUntil([&] { return shell->isVisible(); }));
    // Where the user was: the Models page, and a search typed into the sidebar.
    shell->selectPage(1);
    // The pointer is kept for comparison after the unlock. The same address there, with the search
    // text still in the same field, shows that the interface was hidden and not built again.
    QWidget* models = shell->currentPage();
    auto* search = shown<QLineEdit>("search-chats");
    ASSERT_NE(search, nullptr);
    QTest::keyClicks(search, QStringLiteral("kettle"));

    vault.lock();
    ASSERT_TRUE(spinUntil([&] { return shown<QLineEdit>("unlock-password") != nullptr; }));
    EXPECT_FALSE(shell->isVisible());
    EXPECT_EQ(shown("host-shell"), nullptr);

    QLineEdit* field = shown<QLineEdit>("unlock-password");
    QTest::keyClicks(field, QStringLiteral("wrong horse"));
    QTest::keyClick(field, Qt::Key_Return);
    ASSERT_TRUE(spinUntil([&] { return shown<QLabel>("unlock-error") != nullptr; }, 60s));
    EXPECT_EQ(shown<QLabel>("unlock-error")->text(), QStringLiteral("Incorrect password."));
    // The failed try rebuilt the form, so the earlier pointer belongs to a field that is hidden
    // and due for deletion. The new one has to be looked up before typing.
    field = shown<QLineEdit>("unlock-password");
    ASSERT_NE(field, nullptr);
    // The field must come back empty, or the next keys would be added to the wrong password and
    // the right one would fail as well.
    EXPECT_TRUE(field->text().isEmpty());
    EXPECT_FALSE(shell->isVisible());

    QTest::keyClicks(field, QStringLiteral("correct horse"));
    QTest::keyClick(field, Qt::Key_Return);
    ASSERT_TRUE(spinUntil([&] { return shell->isVisible(); }, 60s));
    EXPECT_TRUE(vault.state().sessionUnlocked);
    EXPECT_EQ(shown("unlock-password"), nullptr);
    EXPECT_EQ(shell->currentPage(), models);
    EXPECT_EQ(search->text(), QStringLiteral("kettle"));
}

TEST_F(LockOnTheKeyring,
       FromTheEmergencyPageTheDecoyOpensItsChatsAndTheDestroyPasswordAnEmptyOneKeepingModelsAndPairing) {
    useContentFolders();
    const test::TestDevice phone;
    // The phone is stored before startLan(), so the controller comes up with it already paired.
    // The count of one device below confirms it before anything is destroyed.
    storeDevices({paired(phone, 1, "Pixel")});
    startLan({}, false);
    const QString modelPath = harness.dir.filePath(QStringLiteral("tiny.gguf"));
    // A very small model file: a few header entries and one tensor, enough for importModel() to
    // accept it.
    test::GgufWriter()
        .text("general.architecture", "llama")
        .text("general.name", "Tiny")
        .u32("llama.block_count", 2)
        .u32("llama.context_length", 2048)
        .tensor("token_embd.weight")
        .writeTo(modelPath.toStdString());
    const ImportResult imported = runTask(host().importModel(modelPath));
    ASSERT_TRUE(std::holds_alternative<Imported>(imported));
    const QString modelId = std::get<Imported>(imported).model.id;
    ASSERT_EQ(lan().state().devices.size(), 1u);

    const auto vault = harness.scope->shared(keyVaultProvider);
    ASSERT_TRUE(spinUntil([&] { return vault->state().loaded || vault->state().loadError; }, 60s));
    ASSERT_FALSE(vault->state().loadError.has_value()) << vault->state().loadError->toStdString();
    runTask(vault->setPassword(QStringLiteral("correct horse")));
    const QString hostChats = harness.scope->read(localChatDirectoryProvider);
    // The host's chats as the view in use reads them, by their first message.
    const auto chats = [&] {
        // A new ChatStore for each call makes the list come from the files under the vault's
        // present view, and not from what an earlier instance had read.
        auto store = std::make_shared<ChatStore>(vault, hostChats);
        QStringList asked;
        for (const ChatStore::StoredFile& file : runTask(store->readConversationFiles())) {
            // Files that yield no conversation are skipped. The result is sorted afterwards, since
            // the order in which files are read is not part of what is tested.
            if (file.conversation) asked << file.conversation->messages.front().text;
        }
        asked.sort();
        return asked;
    };
    // One chat of the owner's own, for the destroy password to take.
    Conversation own = decoyConversations(QStringLiteral("en"), QDateTime::currentDateTimeUtc()).front();
    own.id = QStringLiteral("c-00000000000000aa");
    own.messages.front().text = QStringLiteral("How do I descale the kettle?");
    {
        auto store = std::make_shared<ChatStore>(vault, hostChats);
        runTask(store->fixView());
        runTask(store->writeSealed(ChatStore::conversationName(own.id), own.toJson()));
    }
    ASSERT_EQ(chats(), QStringList{own.messages.front().text});

    // The gate over a navigator whose home is the Privacy tab's section, as the window holds it.
    m_window = root({900, 760});
    auto* layout = new QVBoxLayout(m_window);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* navigator = new QStackedWidget(m_window);
    navigator->setObjectName(QStringLiteral("navigator"));
    auto* home = new QWidget(navigator);
    auto* homeLayout = new QVBoxLayout(home);
    homeLayout->addWidget(new SecuritySection(*harness.scope, true, home));
    navigator->addWidget(home);
    auto* gate = new SecurityGate(*harness.scope, navigator, true, m_window);
    layout->addWidget(gate);
    m_window->show();
    // An ASSERT inside a lambda leaves only the lambda. Here it keeps a null widget from being
    // clicked, but the test body goes on after it; the same holds for the two helpers below that
    // return nothing.
    const auto tap = [&](const char* key) {
        QWidget* target = shown(key);
        ASSERT_NE(target, nullptr) << key;
        QTest::mouseClick(target, Qt::LeftButton);
    };
    // The text goes into both fields, as the form asks for the password twice, and the save button
    // is clicked directly.
    const auto typeNewPassword = [&](const QString& text) {
        ASSERT_TRUE(spinUntil([&] { return shown("new-password") != nullptr; }));
        QTest::keyClicks(shown("new-password"), text);
        QTest::keyClicks(shown("new-password-again"), text);
        shown<QPushButton>("new-password-save")->click();
    };
    // Returns the result instead of asserting, so that the caller's ASSERT can end the whole test.
    const auto toastSays = [&](const QString& text) {
        return spinUntil([&] { return test::toastText(m_window) == text; }, 60s);
    };
    const AppLocalizations& l10n = lookupAppLocalizations(AppLocale{QStringLiteral("en")});

    ASSERT_TRUE(spinUntil([&] { return shown("emergency-row") != nullptr; }));
    tap("emergency-row");
    ASSERT_TRUE(spinUntil([&] { return shown("emergency-page") != nullptr; }));
    tap("decoy-set");
    typeNewPassword(QStringLiteral("decoy horse"));
    ASSERT_TRUE(toastSays(l10n.specialSaved()));
    tap("destroy-set");
    typeNewPassword(QStringLiteral("burn horse"));
    // Read from the vault's state and not from a toast: the one for the decoy password could still
    // be showing and would say nothing about this second save.
    ASSERT_TRUE(spinUntil([&] { return vault->state().roles && vault->state().roles->destroy.has_value(); }, 60s));
    runTask(vault->setLockEnabled(true));
    tap("emergency-back");

    // Locks and then unlocks through the real form. The field is looked up after each lock,
    // because every lock screen has its own. The wait is on the gate, so the interface is open
    // again when this returns.
    const auto unlockWith = [&](const QString& password) {
        vault->lock();
        ASSERT_TRUE(spinUntil([&] { return shown<QLineEdit>("unlock-password") != nullptr; }));
        QLineEdit* field = shown<QLineEdit>("unlock-password");
        QTest::keyClicks(field, password);
        QTest::keyClick(field, Qt::Key_Return);
        ASSERT_TRUE(spinUntil([&] { return !gate->isLocked(); }, 60s));
    };
    // The same field and key press are used for all three passwords; the password alone decides
    // which view opens.
    unlockWith(QStringLiteral("decoy horse"));
    ASSERT_TRUE(vault->state().decoyView());
    QStringList decoy;
    // The expected list is built the way chats() builds its own, from first messages and then
    // sorted, so the two can be compared directly.
    for (const Conversation& each : decoyConversations(QStringLiteral("en"), QDateTime::currentDateTimeUtc()))
        decoy << each.messages.front().text;
    decoy.sort();
    EXPECT_EQ(chats(), decoy);
    // No emergency row in the decoy view.
    EXPECT_TRUE(spinUntil([&] { return shown("privacy-shield") != nullptr && shown("emergency-row") == nullptr; }));

    unlockWith(QStringLiteral("correct horse"));
    // The owner's chat is back unchanged, so opening the decoy view did not touch it.
    EXPECT_EQ(chats(), QStringList{own.messages.front().text});
    ASSERT_TRUE(spinUntil([&] { return shown("emergency-row") != nullptr; }));

    unlockWith(QStringLiteral("burn horse"));
    // The destroy password opens the ordinary view, not the decoy's, and that view has no chats
    // left.
    EXPECT_FALSE(vault->state().decoyView());
    EXPECT_EQ(chats(), QStringList());
    // What is not chat content stays: the model and its file, and the paired phone.
    bool modelKept = false;
    for (const LocalModel& model : host().state().models) modelKept = modelKept || model.id == modelId;
    EXPECT_TRUE(modelKept);
    EXPECT_TRUE(QFileInfo::exists(modelPath));
    ASSERT_EQ(lan().state().devices.size(), 1u);
    EXPECT_EQ(lan().state().devices.front().keyHex(), phone.hex());
    // A new HostStore over the same folder and cipher reads the devices from disk, so the check
    // covers what was saved and not just the controller's memory.
    const std::vector<PairedDevice> stored = runTask(HostStore(harness.dir.path(), harness.cipher).loadDevices());
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored.front().keyHex(), phone.hex());
    // The emergency passwords went with it, and only the destroy password opens the vault now,
    // on the keyring as another program reads it.
    ASSERT_TRUE(vault->state().roles);
    EXPECT_FALSE(vault->state().roles->decoy.has_value());
    EXPECT_FALSE(vault->state().roles->destroy.has_value());
    // The passwords are tried on the vault itself, with no form between. Both old ones must throw
    // while it is locked, so the one that works comes last; runTask() would rethrow if it failed
    // too.
    vault->lock();
    EXPECT_ANY_THROW(runTask(vault->unlockWithPassword(QStringLiteral("correct horse"))));
    EXPECT_ANY_THROW(runTask(vault->unlockWithPassword(QStringLiteral("decoy horse"))));
    runTask(vault->unlockWithPassword(QStringLiteral("burn horse")));
    EXPECT_EQ(vaultSecrets->size(), 0u);
}

TEST_F(LockFlows, APairedPhoneEnrolsThenItsGrantOpensCancelAndTimeOutComeBack) {
    // Set before startLan(), as the limit on how long the host waits for the phone. It must leave
    // time for the child's answers, yet be short enough to run out in the last part.
    phoneWait = 3s;
    startLan();
    test::DevicePeer peer;
    const nlohmann::json conn = pairAndConnect(peer);
    ASSERT_FALSE(conn.is_null());
    m_device = peer.key();
    KeyVault& vault = harness.scope->read(keyVaultProvider);
    ASSERT_TRUE(spinUntil([&] { return vault.state().loaded; }));
    runTask(vault.setPassword(QStringLiteral("correct horse")));
    runTask(vault.setLockEnabled(true));

    // A fixed 32-byte secret, sent as base64. The same body is used to enrol and to grant, so the
    // secret that made the slot is also the one that opens it.
    const std::string secret(32, '\x5a');
    const std::string grant =
        nlohmann::json{{"secret", QByteArray::fromStdString(secret).toBase64().toStdString()}}.dump();
    std::optional<KeySlot> enrolled;
    // The lambda captures nothing: a coroutine's parameters are copied into its frame, while
    // captures would stay in the lambda object. The result comes out through `slot`, which must
    // outlive the task.
    auto enrolling = [](KeyVault* vault, QString device, std::optional<KeySlot>* slot) -> QCoro::Task<> {
        auto adding = vault->addSlot(slot_kind::kPhone, QStringLiteral("Pixel"), UnlockPrompt{}, device);
        *slot = co_await std::move(adding);
    };
    // Started but not awaited yet. addSlot() finishes only after the phone answers, and that
    // answer is sent from this same function further down.
    auto enrolment = enrolling(&vault, QString::fromStdString(m_device), &enrolled);
    ASSERT_TRUE(spinUntil([&] { return waitingForPhone(); }));
    const nlohmann::json enrolledAnswer = callHost(peer, conn, "unlock.enroll", grant);
    EXPECT_EQ(enrolledAnswer.value("status", 0), 200) << enrolledAnswer.dump();
    // The host has accepted the secret, but the slot is set only when the task ends, so it is run
    // to its end before `enrolled` is read.
    runTask(std::move(enrolment));
    ASSERT_TRUE(enrolled.has_value());
    m_slot = *enrolled;

    m_window = root({900, 640});
    auto* layout = new QVBoxLayout(m_window);
    layout->setContentsMargins(0, 0, 0, 0);
    // A plain widget takes the place of the interface, since this test reads only whether it is
    // visible.
    m_page = new QWidget;
    m_page->setObjectName(QStringLiteral("the-page"));
    layout->addWidget(new SecurityGate(*harness.scope, m_page, true, m_window));
    m_window->show();
    vault.lock();
    ASSERT_TRUE(spinUntil([&] { return phoneButton() != nullptr; }));
    EXPECT_FALSE(m_page->isVisible());
    // On the desktop the button carries the slot's name, which is the "Pixel" given to addSlot().
    EXPECT_EQ(phoneButton()->text(), QStringLiteral("Use \"Pixel\""));

    // The grant opens the interface.
    phoneButton()->click();
    // The waiting form and the broker's request are both awaited. The form is drawn before the
    // vault is asked, so seeing it does not yet mean that a grant would be taken.
    ASSERT_TRUE(spinUntil([&] { return find("unlock-waiting") != nullptr && waitingForPhone(); }));
    const nlohmann::json granted = callHost(peer, conn, "unlock.grant", grant);
    EXPECT_EQ(granted.value("status", 0), 200) << granted.dump();
    ASSERT_TRUE(spinUntil([&] { return m_page->isVisible(); }));
    EXPECT_TRUE(vault.state().sessionUnlocked);

    // Cancel: the normal form, no error, and a grant now finds nobody waiting.
    vault.lock();
    ASSERT_TRUE(spinUntil([&] { return phoneButton() != nullptr; }));
    phoneButton()->click();
    ASSERT_TRUE(spinUntil([&] { return find("unlock-cancel") != nullptr && waitingForPhone(); }));
    // The click only asks the vault to cancel. The form comes back when the pending unlock ends as
    // cancelled, which the lock screen maps to no error text.
    static_cast<QPushButton*>(find("unlock-cancel"))->click();
    ASSERT_TRUE(spinUntil([&] { return find("unlock-password") != nullptr; }));
    EXPECT_EQ(find("unlock-error"), nullptr);
    EXPECT_FALSE(waitingForPhone());
    EXPECT_EQ(callHost(peer, conn, "unlock.grant", grant).value("status", 0), 409);
    EXPECT_FALSE(vault.state().sessionUnlocked);

    // No grant within the phone's time: the same.
    phoneButton()->click();
    ASSERT_TRUE(spinUntil([&] { return find("unlock-waiting") != nullptr && waitingForPhone(); }));
    // The password field is not built while the screen waits for a phone, so its return marks the
    // end of the wait. The 30 seconds are only an upper bound over the 3 set at the top.
    ASSERT_TRUE(spinUntil([&] { return find("unlock-password") != nullptr; }, 30s));
    EXPECT_FALSE(waitingForPhone());
    EXPECT_EQ(find("unlock-error"), nullptr);
    EXPECT_FALSE(vault.state().sessionUnlocked);
    EXPECT_FALSE(m_page->isVisible());
    peer.send({{"op", "close"}, {"conn", conn}});
}

}  // namespace
}  // namespace vorblen
