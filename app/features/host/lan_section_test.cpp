// The Settings page's LAN section over the real LAN controller and native server: the switch
// waits for the devices, the fingerprint block and port of a running server (checked against the
// host key a device_peer child pairs with), the reset question, and a port held by another socket.
#include "app/features/host/lan_section.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QUdpSocket>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "app/core/async/completer.h"
#include "app/core/hex.h"
#include "app/features/host/settings_page.h"
#include "app/pairing/pairing_code.h"
#include "app/ui/setting_rows.h"
#include "tests/support/device_peer/device_peer_client.h"
#include "tests/support/host_screens.h"
#include "tests/support/memory_secret_store.h"
#include "tests/support/qt_print.h"
#include "tests/support/run_task.h"
#include "tests/support/unhandled_error_capture.h"
#include "tests/support/wait_until.h"

namespace vorblen {
namespace {

// Lets the widgets a render replaced go, so that lookups by key find only what is shown.
void settleLanSection() {
    // Run outside an event loop, processEvents() leaves DeferredDelete events in the queue, so a
    // widget given to deleteLater() would still be found by findChild. The second call delivers
    // them, and its null receiver means for every object of this thread.
    QApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Reads wait while held, so that the LAN controller is caught before it has loaded.
class ReadHoldingSecrets : public test::MemorySecretStore {
public:
    // The name comes by value and so lives in the coroutine's frame. It is still intact when the
    // read goes on after the wait, however long the test holds it.
    QCoro::Task<std::optional<std::string>> read(QString name) override {
        auto waiting = held();
        co_await std::move(waiting);
        auto reading = MemorySecretStore::read(std::move(name));
        co_return co_await std::move(reading);
    }
    QCoro::Task<std::optional<QString>> readText(QString name) override {
        auto waiting = held();
        co_await std::move(waiting);
        auto reading = MemorySecretStore::readText(std::move(name));
        co_return co_await std::move(reading);
    }
    bool holding = false;
    // Clears the flag and takes the list out before completing anything. A resumed coroutine may
    // read again at once, and that read must neither wait nor add to the list this loop walks.
    void release() {
        holding = false;
        for (auto& each : std::exchange(m_waiting, {})) each.complete();
    }

private:
    // Returns at once while nothing is held. Otherwise a copy of the completer goes into the list,
    // where release() completes it, and the coroutine stays suspended on the future until then.
    QCoro::Task<> held() {
        if (!holding) co_return;
        Completer<void> release;
        m_waiting.push_back(release);
        auto future = release.future();
        co_await std::move(future);
    }
    std::vector<Completer<void>> m_waiting;
};

// Publishes a state a test hands it, over a real controller that has loaded with the LAN off.
class PublishingLan : public LanController {
public:
    using LanController::LanController;
    void show(LanState next) { setState(std::move(next)); }
};

class LanSectionTest : public test::HostScreensTest {
protected:
    // Builds the section in a window that is already shown and has had its events processed, so
    // that clicks, key presses and visibility checks meet laid out widgets. The stretch takes the
    // spare height below the section.
    LanSection* section(const QString& locale = QStringLiteral("en")) {
        QWidget* parent = root({760, 900}, Brightness::light, locale);
        auto* layout = new QVBoxLayout(parent);
        auto* built = new LanSection(*harness.scope, parent);
        layout->addWidget(built);
        layout->addStretch(1);
        parent->show();
        QApplication::processEvents();
        return built;
    }
    static SwitchRow* row(QWidget* in, const char* key) { return in->findChild<SwitchRow*>(QString::fromLatin1(key)); }
    // A missing label reads as an empty string, so a comparison with the expected text fails in
    // the test instead of dereferencing null.
    static QString text(QWidget* in, const char* key) {
        auto* label = in->findChild<QLabel*>(QString::fromLatin1(key));
        return label ? label->text() : QString();
    }
    // Answers the reset question with the button of that key.
    static void answerReset(QWidget* in, const char* key) {
        // The question comes up asynchronously after this click, so its button is polled for until
        // it is visible. The search starts at the window, because the question need not be a child
        // of the section. The helper returns void because ASSERT_TRUE leaves it without a value.
        QTest::mouseClick(in->findChild<QPushButton*>(QStringLiteral("reset-identity")), Qt::LeftButton);
        QPushButton* button = nullptr;
        ASSERT_TRUE(test::spinUntil([&] {
            button = in->window()->findChild<QPushButton*>(QString::fromLatin1(key));
            return button != nullptr && button->isVisible();
        }));
        QTest::mouseClick(button, Qt::LeftButton);
    }
    // Puts together the text the label should show: the words, two spaces, a middle dot, two
    // spaces, then the hex digits of the same key. The key is raw bytes, not hex.
    static QString fingerprintOf(const std::string& key, bool chinese = false) {
        return fingerprintWords(key, chinese) + QStringLiteral("  \u00b7  ") + fingerprintHex(key);
    }
};

// Holds the controller's secret reads to look at the section before and after loading. The store
// is replaced before host() is called, and holding begins after it, so what host() reads on its
// way is not held up.
TEST_F(LanSectionTest, TheSwitchShowsTheStoredValueAndWaitsForTheDevices) {
    auto secrets = std::make_shared<ReadHoldingSecrets>();
    harness.scope->overrideWithValue<SecretStore>(secretStoreProvider, secrets);
    HostSettings settings;
    settings.lanEnabled = true;
    settings.lanPort = test::freeUdpPort();
    harness.storeSettings(settings);
    host();
    secrets->holding = true;  // the shared prompts' count waits
    LanSection* built = section();
    // Shows that the hold worked. Had the controller loaded by now, the disabled switch expected
    // below would test the wrong state.
    ASSERT_FALSE(lan().state().loaded);
    SwitchRow* toggle = row(built, "lan-switch");
    ASSERT_NE(toggle, nullptr);
    EXPECT_FALSE(toggle->appSwitch()->isEnabled());
    EXPECT_TRUE(toggle->appSwitch()->value());
    secrets->release();
    ASSERT_TRUE(test::spinUntil([&] { return lan().state().loaded; }));
    settleLanSection();
    // The toggle found before loading is used again here, so the section has to update its row in
    // place. Its value was on from the start, since it comes from the stored setting and not from
    // the running server.
    EXPECT_TRUE(toggle->appSwitch()->isEnabled());
    EXPECT_TRUE(toggle->appSwitch()->value());
}

TEST_F(LanSectionTest, OnShowsTheFingerprintTheDevicePairsWithAndThePort) {
    startLan({}, false);
    LanSection* built = section();
    EXPECT_EQ(built->findChild<QWidget*>(QStringLiteral("lan-identity")), nullptr);
    EXPECT_EQ(built->findChild<QPushButton*>(QStringLiteral("reset-identity")), nullptr);
    // The LAN starts off in this test, so this key press is what turns it on, through the same
    // path a user takes with the keyboard.
    QTest::keyClick(row(built, "lan-switch")->appSwitch(), Qt::Key_Space);
    // Waits for the key as well as for running, because the identity block needs both and the
    // state may have one before the other.
    ASSERT_TRUE(test::spinUntil([&] { return lan().state().running && lan().state().publicKey; }));
    settleLanSection();
    EXPECT_TRUE(host().state().settings->lanEnabled);
    const QString shown = text(built, "lan-fingerprint");
    // Four lower-case words joined by hyphens, the separator, then exactly eight upper-case hex
    // digits, as in "one-two-three-four  ·  0A1B2C3D". The shape is checked here without the
    // helper that builds the expected text.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[a-z]+-[a-z]+-[a-z]+-[a-z]+  \u00b7  [0-9A-F]{8}$"))
                    .match(shown)
                    .hasMatch())
        << shown.toStdString();
    EXPECT_EQ(text(built, "lan-port"), QStringLiteral("Port  %1").arg(*lan().state().port));
    EXPECT_EQ(text(built, "lan-shared-prompts"),
              QStringLiteral("0 shared prompts (content is shown on devices only)."));

    // The key a device pairs with reads the same.
    lan().startPairing(false);
    ASSERT_TRUE(lan().state().pairing);
    test::DevicePeer peer;
    const std::string tag = peer.send({{"op", "pair"},
                                       {"address", address()},
                                       {"code", lan().state().pairing->code.toStdString()},
                                       {"name", "Peer"}});
    std::optional<nlohmann::json> answer;
    // Polls for the answer instead of blocking, so that this thread's events keep running while
    // the peer pairs. An answer once received is kept and not asked for again.
    ASSERT_TRUE(test::spinUntil([&] {
        if (!answer) answer = peer.try_answer(tag);
        return answer.has_value();
    }));
    ASSERT_FALSE(answer->contains("error")) << answer->dump();
    // The peer reports the host key as hex. It is turned back into raw bytes, the form the
    // fingerprint functions take.
    const std::string deviceSees = bytesOfHex(QString::fromStdString((*answer)["host_key"].get<std::string>()));
    EXPECT_EQ(fingerprintOf(deviceSees), shown);

    // Off: the block goes.
    QTest::keyClick(row(built, "lan-switch")->appSwitch(), Qt::Key_Space);
    ASSERT_TRUE(test::spinUntil([&] { return !lan().state().running; }));
    settleLanSection();
    EXPECT_EQ(built->findChild<QWidget*>(QStringLiteral("lan-identity")), nullptr);
    EXPECT_FALSE(host().state().settings->lanEnabled);
}

TEST_F(LanSectionTest, ResetOnlyWhenConfirmedAndThePairedDeviceIsRefusedAfter) {
    test::TestDevice phone;
    storeDevices({paired(phone, 1)});
    startLan();
    LanSection* built = section();
    // A copy, not a reference into the state: the reset publishes a new key, and the old one is
    // still needed for the comparisons and the last connection attempt.
    const std::string before = *lan().state().publicKey;
    EXPECT_EQ(text(built, "lan-fingerprint"), fingerprintOf(before));
    auto connection = connect(phone);
    ASSERT_NE(connection, nullptr);

    // Cancelling must leave everything as it was: the same key, the one paired device and its open
    // connection.
    answerReset(built, "reset-identity-cancel");
    settleLanSection();
    EXPECT_EQ(*lan().state().publicKey, before);
    EXPECT_EQ(lan().state().devices.size(), 1u);
    EXPECT_FALSE(connection->isClosed());

    answerReset(built, "reset-identity-confirm");
    // The comparison with the old key is what makes this wait for the reset. Running with a key is
    // already true before the reset begins, so without it the wait would end at once.
    ASSERT_TRUE(test::spinUntil(
        [&] { return lan().state().running && lan().state().publicKey && *lan().state().publicKey != before; }));
    settleLanSection();
    EXPECT_TRUE(lan().state().devices.empty());
    // The connection it had open ends with the old identity's server.
    EXPECT_TRUE(test::spinUntil([&] { return connection->isClosed(); }));
    EXPECT_EQ(text(built, "lan-fingerprint"), fingerprintOf(*lan().state().publicKey));
    EXPECT_NE(text(built, "lan-fingerprint"), fingerprintOf(before));
    // The old pairing no longer gets in, whichever host key the device expects.
    for (const std::string& expected : {before, *lan().state().publicKey}) {
        // Both attempts fail for their own reason. With the old key the device expects an identity
        // the server no longer has, and with the new key it meets a server whose device list is
        // empty.
        EXPECT_ANY_THROW(runTask(
            DeviceConnection::connect({.identity = phone.keys.secret, .address = address(), .hostKey = expected})));
    }
}

TEST_F(LanSectionTest, APortHeldElsewhereShowsTheErrorWithTheStoredPort) {
    QUdpSocket holder;
    // Port 0 lets the system pick a free port. The socket stays bound until the test ends, so the
    // LAN server cannot take that port when it starts.
    ASSERT_TRUE(holder.bind(QHostAddress::Any, 0));
    HostSettings settings;
    settings.lanEnabled = true;
    settings.lanPort = holder.localPort();
    harness.storeSettings(settings);
    host();
    LanSection* built = section();
    ASSERT_TRUE(test::spinUntil([&] { return lan().state().error.has_value(); }));
    settleLanSection();
    auto* error = built->findChild<QLabel*>(QStringLiteral("lan-error"));
    ASSERT_NE(error, nullptr);
    // The label is a lasting member of the section, so finding it proves nothing. Its visibility
    // is what tells that the error is shown.
    EXPECT_TRUE(error->isVisibleTo(built));
    EXPECT_EQ(error->text(),
              QStringLiteral("The LAN service failed to start. Port %1 may be in use.").arg(holder.localPort()));
    // The switch shows the stored wish, not whether the server runs, so it stays on after a failed
    // start.
    EXPECT_TRUE(row(built, "lan-switch")->appSwitch()->value());
    EXPECT_EQ(built->findChild<QWidget*>(QStringLiteral("lan-identity")), nullptr);
}

TEST_F(LanSectionTest, FingerprintWordsFromTheChineseListOnlyInSimplifiedChinese) {
    startLan();
    const std::string key = *lan().state().publicKey;
    struct Case {
        const char* locale;
        bool chinese;
    };
    // The traditional Chinese locale is the telling case: it is Chinese too, yet gets the same
    // words as German. Each round builds a new section over the same running server, so the key
    // stays the same and just the words may differ.
    for (const Case& each : {Case{"zh", true}, Case{"zh_Hant", false}, Case{"de", false}}) {
        SCOPED_TRACE(each.locale);
        LanSection* built = section(QString::fromLatin1(each.locale));
        EXPECT_EQ(text(built, "lan-fingerprint"), fingerprintOf(key, each.chinese));
    }
}

TEST_F(LanSectionTest, ModelSwitchAndKeepAwakeAreStored) {
    startLan({}, false);
    LanSection* built = section();
    QTest::keyClick(row(built, "allow-device-model-switch")->appSwitch(), Qt::Key_Space);
    // The setting is stored asynchronously, so the first change is waited for before the second
    // switch is pressed. The wait needs the value to become true, so both settings have to start
    // off.
    ASSERT_TRUE(test::spinUntil([&] { return host().state().settings->allowDeviceModelSwitch; }));
    QTest::keyClick(row(built, "keep-awake-on-battery")->appSwitch(), Qt::Key_Space);
    ASSERT_TRUE(test::spinUntil([&] { return host().state().settings->keepAwakeOnBattery; }));
    settleLanSection();
    EXPECT_TRUE(row(built, "allow-device-model-switch")->appSwitch()->value());
    EXPECT_TRUE(row(built, "keep-awake-on-battery")->appSwitch()->value());
}

TEST_F(LanSectionTest, ARunningHostWithoutAPublicKeyYetShowsNoFingerprint) {
    std::shared_ptr<PublishingLan> publishing;
    // The override has to be in place before startLan() brings up the controller. The assertion
    // after it makes sure that this factory was really used.
    harness.scope->overrideWith(lanControllerProvider, [&publishing](AppScope& scope) {
        publishing = std::make_shared<PublishingLan>(scope);
        return publishing;
    });
    startLan({}, false);
    ASSERT_NE(publishing, nullptr);
    LanSection* built = section();
    // Starts from the state the loaded controller published, so that loaded and the other fields
    // stay real and just running, port and key are set by hand. No server is behind this state.
    LanState running = publishing->state();
    running.running = true;
    running.port = 40123;
    running.publicKey = std::nullopt;
    publishing->show(running);
    settleLanSection();
    EXPECT_EQ(built->findChild<QWidget*>(QStringLiteral("lan-identity")), nullptr);
    EXPECT_EQ(built->findChild<QPushButton*>(QStringLiteral("reset-identity")), nullptr);
    // The key arriving brings the block.
    running.publicKey = std::string(32, '\x07');
    publishing->show(running);
    settleLanSection();
    EXPECT_EQ(text(built, "lan-fingerprint"), fingerprintOf(*running.publicKey));
    EXPECT_EQ(text(built, "lan-port"), QStringLiteral("Port  40123"));
}

TEST_F(LanSectionTest, AFailingResetIsLoggedAndTheSectionShowsWhatTheControllerPublishes) {
    test::TestDevice phone;
    storeDevices({paired(phone, 1)});
    startLan();
    LanSection* built = section();
    const std::string before = *lan().state().publicKey;
    test::UnhandledErrorCapture logged;
    // Makes the removal of a stored secret fail, which the reset needs for dropping the old
    // identity. The error capture is set up before it, so that it is there when the reset throws.
    harness.secrets->failOn(test::MemorySecretStore::Operation::Remove);
    answerReset(built, "reset-identity-confirm");
    ASSERT_TRUE(test::spinUntil([&] { return !logged.errors().empty(); }));
    settleLanSection();
    ASSERT_EQ(logged.errors().size(), 1u);
    EXPECT_EQ(logged.errors().front().context, QStringLiteral("identity reset"));
    EXPECT_FALSE(logged.errors().front().text.isEmpty());
    // The server stopped before the identity could be removed; the devices stay paired.
    EXPECT_FALSE(lan().state().running);
    EXPECT_EQ(lan().state().devices.size(), 1u);
    EXPECT_EQ(built->findChild<QWidget*>(QStringLiteral("lan-identity")), nullptr);
    // The stored setting is still on although the server has stopped, and the switch follows the
    // setting.
    EXPECT_TRUE(row(built, "lan-switch")->appSwitch()->value());
}

TEST_F(LanSectionTest, SettingsPagePutsTheSectionFirstOnConnections) {
    startLan({}, false);
    QWidget* parent = root({900, 900});
    auto* layout = new QVBoxLayout(parent);
    auto* page = new SettingsPage(*harness.scope, parent);
    layout->addWidget(page);
    parent->show();
    page->selectTab(SettingsTab::connections);
    settleLanSection();
    auto* built = page->findChild<LanSection*>(QStringLiteral("lan-section"));
    ASSERT_NE(built, nullptr);
    EXPECT_TRUE(built->isVisibleTo(page));
    auto* concurrency = page->findChild<QWidget*>(QStringLiteral("concurrency-card"));
    // Both positions are taken relative to the page, as the two cards may have different parents.
    // The smaller y is the higher card.
    EXPECT_LT(built->mapTo(page, QPoint()).y(), concurrency->mapTo(page, QPoint()).y());
}

}  // namespace
}  // namespace vorblen
