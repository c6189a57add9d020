// The connect-to-another-host page against a real host: host_driver in its own process of the
// test's keyring session, QUIC on loopback, the real device and proxy controllers in this process
// and the npm OpenAI client through the forwarding API, clicked and typed at with Qt Test's input
// events. Each case runs in a process of its own (one keyring session per process).
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "app/chat/controller_proxy_link.h"
#include "app/chat/device_controller.h"
#include "app/chat/testing/chat_vault.h"
#include "app/core/config_cipher.h"
#include "app/core/content_folders.h"
#include "app/core/secret_store.h"
#include "app/device/proxy_controller.h"
#include "app/features/device/device_home.h"
#include "app/features/device/device_settings_page.h"
#include "app/features/host/connect_other_page.h"
#include "app/gateway/device_proxy_server.h"
#include "app/l10n/app_localizations.h"
#include "app/store/key_vault.h"
#include "app/ui/app_dialog.h"
#include "app/ui/app_style.h"
#include "app/ui/app_theme.h"
#include "app/ui/copy_row.h"
#include "app/ui/motion.h"
#include "app/ui/setting_rows.h"
#include "app/ui/status_banner.h"
#include "tests/e2e/device_driver/drivers.h"
#include "tests/support/async_process.h"
#include "tests/support/keyring_session.h"
#include "tests/support/proxy_peer_chat.h"
#include "tests/support/qt_loop.h"
#include "tests/support/real_engine.h"

namespace vorblen {
namespace {

using namespace drivers;
using namespace std::chrono_literals;
using test::spinUntil;

// Runs the page against a separate host process. A case calls startHost(), then buildPage(), then
// pairByForm(), as each needs what the one before set up. Members are destroyed in reverse order,
// so the host goes before the temporary folder it works in.
class ConnectPage : public ::testing::Test {
protected:
    void TearDown() override {
        // The page refers to the scope and its controllers, so the widgets go first.
        root.reset();
        scope.reset();
        // The dropped link closes in a coroutine of its own; it needs the loop to end.
        test::spinFor(1s);
    }

    // The port is chosen on the first call and kept, as is the folder, so a second call after
    // host.reset() brings the host back at the address the page paired with.
    void startHost(HostEngine engine = {}) {
        if (port == 0) port = unusedUdpPort();
        ASSERT_NE(port, 0);
        host = std::make_unique<Host>(QDir(dir.path()).filePath(QStringLiteral("host")), 0, engine);
        lan = host->startLan(port);
        ASSERT_TRUE(lan.is_object());
    }

    // The page over the real controllers, the forwarding API stored off on a free port.
    void buildPage() {
        installAppStyle();
        scope = std::make_unique<AppScope>();
        scope->overrideWithValue(keyVaultProvider, vault.vault);
        scope->overrideWithValue<SecretStore>(secretStoreProvider, vault.secrets);
        scope->overrideWithValue(deviceDirectoryProvider, std::make_shared<QString>(vault.chatDirectory()));
        scope->overrideWith(deviceProxyServerFactoryProvider, [](AppScope&) {
            return std::make_shared<DeviceProxyServerFactory>(loopbackDeviceProxyServerFactory());
        });
        scope->overrideWith(deviceProxyLinkProvider, makeControllerProxyLink);
        // Listening on port 0 lets the system pick a free port. It is read before close(), because
        // a closed server reports port 0, and the probe must let go of it before the forwarding
        // API can listen there.
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        proxyPort = probe.serverPort();
        probe.close();
        QDir().mkpath(vault.chatDirectory());
        // Written before proxy() is first called below, so the controller starts from this port,
        // this key and the API switched off.
        test::runTask(scope->read(configCipherProvider)
                          .write(QDir(vault.chatDirectory()).filePath(QStringLiteral("proxy.json")),
                                 R"({"version":1,"enabled":false,"port":)" + std::to_string(proxyPort) +
                                     R"(,"key":"vb-abcdefghijklmnopqrstuvwxyz012345"})"));
        root = std::make_unique<QWidget>();
        root->resize(900, 1000);
        // The theme and locale have to be on the root before the page is built, because its
        // constructor takes its texts from the parent and render() returns early without a locale.
        setThemeScope(root.get(), buildAppTheme(Brightness::light, false));
        setMotionScope(root.get(), true);
        setLocalizationScope(root.get(), AppLocale::fromTag(QStringLiteral("en")));
        setOverlayHost(root.get());
        auto* layout = new QVBoxLayout(root.get());
        page = new ConnectOtherPage(*scope, root.get());
        layout->addWidget(page);
        root->show();
        // Both controllers load asynchronously; waiting for them here means a case never starts on
        // the spinner or on missing proxy settings.
        ASSERT_TRUE(spinUntil([&] { return chat().state().loaded; }));
        test::runTask(proxy().loadedForTesting());
        QApplication::processEvents();
    }

    DeviceController& chat() { return scope->read(deviceControllerProvider); }
    ProxyController& proxy() { return scope->read(proxyControllerProvider); }
    // Looks up a descendant of the page by object name and gives null if there is none. A widget
    // waiting for deleteLater() is still found, so cases use shown() or flush deferred deletes
    // first.
    template <typename T = QWidget>
    T* find(const char* key) {
        return page->findChild<T*>(QString::fromLatin1(key));
    }
    // Counts hidden ancestors too, so a row in a retired, hidden body is not shown; null gives
    // false.
    static bool shown(QWidget* widget) { return widget && widget->isVisibleTo(widget->window()); }
    std::string address() const { return "127.0.0.1:" + std::to_string(port); }

    void pairByForm() {
        ASSERT_TRUE(shown(find("pair-form")));
        auto* addressField = find<QLineEdit>("host-address");
        // Typed keys are added to whatever the field already holds, so it is emptied first.
        addressField->clear();
        QTest::keyClicks(addressField, QString::fromStdString(address()));
        QTest::keyClicks(find<QLineEdit>("pairing-code"), QString::fromStdString(host->openPairing()));
        QTest::mouseClick(find<QPushButton>("pair-button"), Qt::LeftButton);
        // The host section is built only once the device state has a link, so its appearance marks
        // the end of pairing.
        ASSERT_TRUE(spinUntil([&] { return shown(find("host-link-section")); }, 60s));
    }

    void clickSwitch() { QTest::mouseClick(find<SwitchRow>("proxy-switch")->appSwitch(), Qt::LeftButton); }

    // The key the copy button puts on the clipboard.
    QString copiedKey() {
        // Without clearing, a second call could end its wait at once on the key left by the first
        // and return the old one.
        QApplication::clipboard()->clear();
        QTest::mouseClick(find<CopyRow>("proxy-key")->copyButton(), Qt::LeftButton);
        EXPECT_TRUE(spinUntil([&] { return QApplication::clipboard()->text().startsWith(QStringLiteral("vb-")); }));
        return QApplication::clipboard()->text();
    }

    // One chat through the forwarding API with the key: the client's answer.
    Json chatThroughProxy(const QString& key) {
        // Needs loaded settings, as the optional is dereferenced. A refused key still counts as an
        // answer: the client exits with 0 and the refusal is in the returned object's status, such
        // as 401.
        const auto result = test::proxyPeerChat(proxyBaseUrl(*proxy().state().settings), key, 180s);
        EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
        // With exceptions turned off, output that is not JSON gives a discarded value; it is no
        // array, so the check below fails and an empty Json is returned.
        const Json answers = Json::parse(result.out.toStdString(), nullptr, false);
        EXPECT_TRUE(answers.is_array() && answers.size() == 1) << result.out.toStdString();
        return answers.is_array() && !answers.empty() ? answers[0] : Json();
    }

    test::KeyringSession keyring;  // first: host_driver joins it through the environment
    QTemporaryDir dir;
    test::ChatVault vault;
    int port = 0;
    int proxyPort = 0;
    std::unique_ptr<Host> host;
    Json lan;
    std::unique_ptr<AppScope> scope;
    std::unique_ptr<QWidget> root;
    // Owned by root through its parent, so it is valid only until root is reset.
    ConnectOtherPage* page = nullptr;
};

TEST_F(ConnectPage, UnpairedItShowsTheFormOnlyAndPairingShowsTheHostAndTheForwardingApi) {
    startHost();
    buildPage();
    EXPECT_TRUE(shown(find("connect-heading")));
    EXPECT_TRUE(shown(find("pair-form")));
    // Before pairing these widgets were never built, so the checks ask for null instead of merely
    // hidden.
    EXPECT_EQ(find("pair-title"), nullptr);  // the plain form
    EXPECT_EQ(find("host-link-section"), nullptr);
    EXPECT_EQ(find("proxy-section"), nullptr);

    pairByForm();
    EXPECT_FALSE(shown(find("pair-form")));
    auto* fingerprint = find<QLabel>("host-fingerprint");
    ASSERT_TRUE(fingerprint);
    // The expected text is derived from the public key the host itself reported at start, so the
    // page must be showing the identity of that host.
    EXPECT_EQ(fingerprint->text(), hostFingerprint(QString::fromStdString(lan.value("publicKey", "")), false));
    ASSERT_TRUE(shown(find("proxy-section")));
    EXPECT_FALSE(find<SwitchRow>("proxy-switch")->appSwitch()->value());
    // The details block exists only while the API is on; the stored settings have it off.
    EXPECT_EQ(find("proxy-base-url"), nullptr);
    EXPECT_EQ(find("proxy-key"), nullptr);
    EXPECT_FALSE(shown(find("connect-problem")));

    // Unpairing in the host section returns to the form.
    QTest::mouseClick(find<QPushButton>("unpair"), Qt::LeftButton);
    QPushButton* confirm = nullptr;
    // The dialog opens over the root, which is the overlay host, so it is searched for there and
    // not under the page.
    ASSERT_TRUE(spinUntil([&] {
        confirm = root->findChild<QPushButton*>(QStringLiteral("unpair-confirm"));
        return confirm && confirm->isVisible();
    }));
    QTest::mouseClick(confirm, Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return shown(find("pair-form")); }, 30s));
    QApplication::processEvents();
    // processEvents() can leave deleteLater() requests pending when no outer event loop is
    // running, so they are delivered explicitly and the retired body is really gone.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(shown(find("host-link-section")));
    EXPECT_FALSE(shown(find("proxy-section")));
}

TEST_F(ConnectPage, AHeldPortShowsItsLineAndKeepsTheSwitch) {
    startHost();
    buildPage();
    pairByForm();
    QTcpServer holder;
    // The port is taken before the switch is clicked, so the API's attempt to listen is bound to
    // fail.
    ASSERT_TRUE(holder.listen(QHostAddress::LocalHost, static_cast<quint16>(proxyPort)));
    clickSwitch();
    ASSERT_TRUE(spinUntil([&] { return proxy().state().portBusy; }));
    QApplication::processEvents();
    auto* line = find<QLabel>("proxy-port-busy");
    ASSERT_TRUE(shown(line));
    EXPECT_EQ(line->text(), QStringLiteral("Port %1 is in use; the local API could not start.").arg(proxyPort));
    // enabled records what the user asked for and portBusy how it went, so a failed start leaves
    // the switch on.
    EXPECT_TRUE(find<SwitchRow>("proxy-switch")->appSwitch()->value());
    EXPECT_TRUE(proxy().state().settings->enabled);
}

TEST_F(ConnectPage, AStoppedHostShowsTheProblemAndRetryAfterItsRestartClearsIt) {
    startHost();
    buildPage();
    pairByForm();
    ASSERT_TRUE(spinUntil([&] { return chat().state().status == LinkStatus::connected; }, 60s));
    host->quit();
    host.reset();
    // Connecting explicitly brings the failure about now, without waiting for the old link to
    // notice that its host has gone.
    test::runTask(chat().connect());
    ASSERT_TRUE(spinUntil([&] { return chat().state().problem.has_value(); }, 60s));
    QApplication::processEvents();
    auto* banner = find<StatusBanner>("connect-problem");
    ASSERT_TRUE(shown(banner));
    bool problemShown = false;
    // The banner has several labels, the button's text possibly among them, so one match among
    // them is enough.
    for (auto* label : banner->findChildren<QLabel*>()) {
        problemShown |= label->text() == problemText(L10nContext::l10n(page), *chat().state().problem);
    }
    EXPECT_TRUE(problemShown);
    // A problem changes neither loaded nor paired, so the body with its sections stays.
    EXPECT_TRUE(shown(find("host-link-section")));

    // Same port and folder as before, so the retry reaches the host under the address already
    // stored.
    startHost();
    auto* retry = banner->actionButton();
    ASSERT_TRUE(retry);
    EXPECT_EQ(retry->text(), QStringLiteral("Retry"));
    QTest::mouseClick(retry, Qt::LeftButton);
    // Once the problem is cleared render() retires the banner, so the banner and retry pointers
    // must not be used after this.
    ASSERT_TRUE(spinUntil([&] { return !chat().state().problem.has_value(); }, 60s));
    QApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(shown(find("connect-problem")));
}

TEST_F(ConnectPage, TheForwardingApiServesTheHostsModelWithTheCopiedKeyAndANewKeyReplacesIt) {
    VORBLEN_NEED_REAL_ENGINE(engine);
    startHost(HostEngine{engine.server});
    // The returned name is what the load command and serve() below refer to; the model is being
    // served before the page pairs.
    const std::string model = host->import(engine.model);
    host->command(
        {{"cmd", "load"}, {"model", model}, {"options", {{"ctx", 2048}, {"threads", 1}, {"threads_batch", 1}}}});
    ASSERT_TRUE(host->serve(model));
    buildPage();
    pairByForm();
    ASSERT_TRUE(spinUntil([&] { return chat().state().status == LinkStatus::connected; }, 60s));

    clickSwitch();
    // Running alone is not enough: the key row belongs to the details block, which the card builds
    // when it sees the switch is on.
    ASSERT_TRUE(spinUntil([&] { return proxy().state().running && find("proxy-key") != nullptr; }));
    auto* base = find<CopyRow>("proxy-base-url");
    ASSERT_TRUE(base);
    EXPECT_EQ(base->shownText(), QStringLiteral("http://127.0.0.1:%1/v1").arg(proxyPort));
    EXPECT_EQ(find<CopyRow>("proxy-key")->shownText(), QString(16, QChar(0x2022)));
    const QString key = copiedKey();
    EXPECT_EQ(key, proxy().state().settings->key);
    // Only the clipboard may carry the key; no label on the page, hidden ones included, may
    // contain it.
    for (auto* label : page->findChildren<QLabel*>()) EXPECT_FALSE(label->text().contains(key));
    EXPECT_TRUE(chatThroughProxy(key)["content"].is_string());

    // "Regenerate key" asks nothing: the old key is refused at once, the new one answers.
    QTest::mouseClick(find<QPushButton>("proxy-regenerate-key"), Qt::LeftButton);
    // Waits for both, since the new key must be in the settings and the server running again
    // before either key is tried.
    ASSERT_TRUE(spinUntil([&] { return proxy().state().settings->key != key && proxy().state().running; }));
    QApplication::processEvents();
    // The card has built a new key row under the same object name. Until the old block is deleted,
    // the lookup in copiedKey() could find the retired row and copy the old key.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    const QString fresh = copiedKey();
    EXPECT_NE(fresh, key);
    // The settings still give the same base URL, so only the key differs between these two
    // requests.
    EXPECT_EQ(chatThroughProxy(key).value("status", 0), 401);
    EXPECT_TRUE(chatThroughProxy(fresh)["content"].is_string());
}

}  // namespace
}  // namespace vorblen
