// The pairing form and the device pages against a real host: host_driver in its own process of
// the test's keyring session, QUIC on loopback, and the real device chat controller in this
// process, typed at and clicked with Qt Test's input events. Each case runs in a process of its
// own (one keyring session per process).
#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedLayout>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>
#include <csignal>

#include <gtest/gtest.h>

#include "app/chat/controller_proxy_link.h"
#include "app/chat/device_controller.h"
#include "app/chat/host_connection.h"
#include "app/chat/testing/chat_vault.h"
#include "app/core/config_cipher.h"
#include "app/core/content_folders.h"
#include "app/core/secret_store.h"
#include "app/device/proxy_controller.h"
#include "app/features/device/chat_page.h"
#include "app/features/device/composer.h"
#include "app/features/device/device_home.h"
#include "app/features/device/device_pages.h"
#include "app/features/device/device_settings_page.h"
#include "app/features/device/live_answer.h"
#include "app/features/device/prompts_page.h"
#include "app/features/device/proxy_page.h"
#include "app/features/device/remote_page.h"
#include "app/features/device/route_details_page.h"
#include "app/features/device/screen_links.h"
#include "app/features/device/skills_page.h"
#include "app/features/device/testing/page_fixture.h"
#include "app/gateway/device_proxy_server.h"
#include "app/l10n/app_localizations.h"
#include "app/store/key_vault.h"
#include "app/ui/app_dialog.h"
#include "app/ui/app_style.h"
#include "app/ui/app_theme.h"
#include "app/ui/motion.h"
#include "app/ui/setting_rows.h"
#include "app/ui/status_pill.h"
#include "app/ui/toast.h"
#include "tests/e2e/device_driver/drivers.h"
#include "tests/support/async_process.h"
#include "tests/support/fake_llama_server.h"
#include "tests/support/keyring_session.h"
#include "tests/support/proxy_peer_chat.h"
#include "tests/support/qt_loop.h"
#include "tests/support/qt_print.h"
#include "tests/support/real_engine.h"

namespace vorblen {
namespace {

using namespace drivers;
using namespace std::chrono_literals;
using test::spinUntil;

// Changes the first character alone, so the result keeps the code's length and shape but cannot
// equal it: a code starting with 4 starts with 5, one starting with 9 starts with 1. An empty code
// has no first character to change and gives a fixed text.
std::string otherCode(std::string code) {
    if (code.empty()) return "00-a-b-00-c";
    code[0] = code[0] == '9' ? '1' : static_cast<char>(code[0] + 1);
    return code;
}

// A host_driver with its LAN on and its pairing window open, and this process's device pages
// over the real controller: the pairing form and the paired-host section on one root page.
class PairedHost : public ::testing::Test {
protected:
    // The host is up before a case's body runs, but the pages are not: each case calls buildPages
    // itself, so it can first restart the host with another engine or put files in its folder.
    void SetUp() override { startHost(); }
    // The widgets go first, because the pages keep a reference to the scope and listen to the
    // controller it holds.
    void TearDown() override {
        root.reset();
        scope.reset();
        // The dropped link closes in a coroutine of its own; it needs the loop to end.
        test::spinFor(1s);
    }

    // Takes a new port on each call but the same "host" folder under the temporary directory, so a
    // second host finds what the first one stored there. The LAN answer is kept in lan, from which
    // a case later reads the host's public key.
    void startHost(HostEngine engine = {}) {
        port = unusedUdpPort();
        ASSERT_NE(port, 0);
        host = std::make_unique<Host>(QDir(dir.path()).filePath(QStringLiteral("host")), 0, engine);
        lan = host->startLan(port);
        ASSERT_TRUE(lan.is_object());
    }

    // A host again, serving the tiny model with that engine build.
    void serveTinyModel(const test::RealEngine& engine, std::optional<std::string> server = std::nullopt) {
        // The old host must have quit by now: startHost constructs the new Host before the pointer
        // lets go of the old one, and both use the same folder.
        host->quit();
        // A given server replaces the engine's own while the model below still comes from the
        // engine; the memory case uses this to put a fake server in its place.
        startHost(HostEngine{server ? *server : engine.server});
        servedModel = host->import(engine.model);
        host->command({{"cmd", "load"},
                       {"model", servedModel},
                       {"options", {{"ctx", 2048}, {"threads", 1}, {"threads_batch", 1}}}});
        ASSERT_TRUE(host->serve(servedModel));
    }
    std::string servedModel;  // the tiny model's id at the host

    // The scope over the vault, its pairing calls counted.
    void buildScope() {
        // Must run before the first chat() call, as the controller is made from what is overridden
        // here. Keys, secrets and the chat folder come from the fixture's vault, so a second scope
        // over the same vault can read back what this one stored.
        scope = std::make_unique<AppScope>();
        scope->overrideWithValue(keyVaultProvider, vault.vault);
        scope->overrideWithValue<SecretStore>(secretStoreProvider, vault.secrets);
        scope->overrideWithValue(deviceDirectoryProvider, std::make_shared<QString>(vault.chatDirectory()));
        // The counter is shared between the connector's lambda and the fixture, so the lambda can
        // go on counting without holding a pointer to the test object.
        auto counted = std::make_shared<int>(0);
        pairCalls = counted;
        scope->overrideWith(deviceProxyServerFactoryProvider, [](AppScope&) {
            return std::make_shared<DeviceProxyServerFactory>(loopbackDeviceProxyServerFactory());
        });
        scope->overrideWith(deviceProxyLinkProvider, makeControllerProxyLink);
        scope->overrideWith(deviceConnectorProvider, [counted](AppScope& s) {
            // Calls the provider's own factory directly, since reading the provider through the
            // scope would lead back to this override. The connector is copied so that only the
            // copy gets the counting function.
            auto real = std::make_shared<DeviceConnector>(*deviceConnectorProvider.factory()(s));
            // Taken out before the member is replaced; calling real->pairWithHost from inside the
            // new function would make it call itself without end.
            auto pairWith = real->pairWithHost;
            real->pairWithHost = [counted, pairWith](const PairWithHostArgs& args) {
                ++*counted;
                return pairWith(args);
            };
            return real;
        });
    }

    void buildPages() {
        installAppStyle();
        buildScope();
        // The controller reads its stored state asynchronously, and the pages are built only once
        // that has finished, so that no case types into a form over a half-loaded state.
        ASSERT_TRUE(spinUntil([&] { return chat().state().loaded; }));
        root = std::make_unique<QWidget>();
        // This also gives the window the layout that the next line casts to a QVBoxLayout without
        // a check, so it has to come first.
        test::dressWindow(*root);
        auto* layout = static_cast<QVBoxLayout*>(root->layout());
        auto* home = new QWidget(root.get());
        auto* column = new QVBoxLayout(home);
        form = new PairForm(*scope, home);
        section = new HostLinkSection(*scope, home);
        column->addWidget(form);
        column->addWidget(section);
        column->addStretch(1);
        // The home page is the bottom of the stack: it is widget(0), and a depth of 1 means that
        // nothing is pushed over it. With a chat or prompts page open the depth is 2, which later
        // cases wait for.
        stack = new PageStack(home, root.get());
        layout->addWidget(stack);
        root->show();
        QApplication::processEvents();
    }

    // A host over the real engine serving its tiny model, and this device paired through the form.
    void pairOverRealModel(const test::RealEngine& engine, std::string& model) {
        // An ASSERT in a called function returns from that function alone. The wrapper passes the
        // failure on, so a case does not continue with a host that serves nothing.
        ASSERT_NO_FATAL_FAILURE(serveTinyModel(engine));
        // The id leaves through a reference because a function that uses ASSERT macros has to
        // return void.
        model = servedModel;
        buildPages();
        ASSERT_NO_FATAL_FAILURE(pairAs(QStringLiteral("Phone")));
    }

    DeviceController& chat() { return scope->read(deviceControllerProvider); }
    QLineEdit* field(const char* key) { return form->findChild<QLineEdit*>(QString::fromLatin1(key)); }
    QPushButton* pairButton() { return form->findChild<QPushButton*>(QStringLiteral("pair-button")); }
    // Gives the banner's texts one per line, or an empty string when there is no banner, so a case
    // can test for its absence with isEmpty(). Empty labels are skipped; a banner with a single
    // text therefore compares equal to that one localized message.
    QString bannerText() {
        auto* banner = form->findChild<QWidget*>(QStringLiteral("pair-problem"));
        if (!banner) return {};
        QStringList texts;
        for (auto* label : banner->findChildren<QLabel*>()) {
            if (!label->text().isEmpty()) texts << label->text();
        }
        return texts.join(QLatin1Char('\n'));
    }
    // The pair button holds its faces in a stacked layout, and the one named "busy" is on top
    // while an attempt runs. The cast is unchecked, so the button has to keep that kind of layout.
    bool ringShown() {
        auto* faces = static_cast<QStackedLayout*>(pairButton()->layout());
        return faces->currentWidget()->objectName() == QLatin1String("busy");
    }
    // Key clicks add to what a field already holds, so the address and the name are cleared first.
    // The code is not: a case that types a second code clears that field itself, or the two codes
    // would run together.
    void type(const std::string& address, const std::string& code, const QString& name) {
        field("host-address")->clear();
        QTest::keyClicks(field("host-address"), QString::fromStdString(address));
        QTest::keyClicks(field("pairing-code"), QString::fromStdString(code));
        field("device-name")->clear();
        QTest::keyClicks(field("device-name"), name);
    }
    // Follows the port of the current host, which changes when serveTinyModel starts another one.
    // Cases also compare it with the address that the pages show.
    std::string address() const { return "127.0.0.1:" + std::to_string(port); }
    // Pairs through the form with the host's open window and waits for the link.
    void pairAs(const QString& name) {
        // openPairing opens the window and returns its code, so each call gives the code that the
        // host expects at this moment.
        type(address(), host->openPairing(), name);
        QTest::mouseClick(pairButton(), Qt::LeftButton);
        ASSERT_TRUE(spinUntil([&] { return chat().state().status == LinkStatus::connected; }, 60s))
            << bannerText().toStdString();
    }
    // A missing label reads as an empty string, so the comparison in the case fails with a message
    // instead of following a null pointer.
    QString sectionValue(const char* key) {
        auto* label = section->findChild<QLabel*>(QString::fromLatin1(key));
        return label ? label->text() : QString();
    }

    test::KeyringSession keyring;  // first: host_driver joins it through the environment
    // Members are destroyed in reverse order, so the temporary folder outlasts the host that works
    // in it, and the keyring session above outlasts both.
    QTemporaryDir dir;
    test::ChatVault vault;
    int port = 0;
    std::unique_ptr<Host> host;
    Json lan;
    std::unique_ptr<AppScope> scope;
    std::shared_ptr<int> pairCalls;
    std::unique_ptr<QWidget> root;
    // These three belong to root's widget tree and must not be deleted here. They dangle once
    // TearDown has reset root.
    PairForm* form = nullptr;
    HostLinkSection* section = nullptr;
    PageStack* stack = nullptr;
};

TEST_F(PairedHost, TheFormPairsAndTheSectionShowsTheHostsFingerprint) {
    buildPages();
    // The section is part of the page from the start but stays hidden until there is a link, so
    // its becoming visible is the sign of success waited for below.
    EXPECT_FALSE(section->isVisible());
    type(address(), host->openPairing(), QStringLiteral("Kitchen laptop"));
    QTest::mouseClick(pairButton(), Qt::LeftButton);
    // Checked straight after the click with no turn of the event loop between, so the form has to
    // become busy within the click itself. The same holds for the ring and the disabled button.
    EXPECT_TRUE(form->busy());
    EXPECT_TRUE(ringShown());
    EXPECT_FALSE(pairButton()->isEnabled());
    ASSERT_TRUE(spinUntil([&] { return section->isVisible(); }, 60s)) << bannerText().toStdString();
    EXPECT_EQ(sectionValue("host-address-value").toStdString(), address());
    // The expected fingerprint is worked out from the key the host reported when its LAN was
    // started, not from anything the device stored. A match therefore shows that the device is
    // linked to this very host.
    const QByteArray hostKey = QByteArray::fromStdString(lan.value("publicKey", ""));
    EXPECT_EQ(sectionValue("host-fingerprint"), hostFingerprint(QString::fromLatin1(hostKey), false));
    EXPECT_EQ(sectionValue("host-device-name"), QStringLiteral("Kitchen laptop"));
    // The host's own list is read as well, so the name is proved to have crossed the link and not
    // merely to be shown on this side.
    const Json devices = host->devices(1);
    ASSERT_TRUE(devices.is_array());
    EXPECT_EQ(devices[0].value("name", ""), "Kitchen laptop");
    EXPECT_EQ(*pairCalls, 1);
}

TEST_F(PairedHost, AWrongCodeShowsItsBannerAndKeepsTheFields) {
    buildPages();
    // The window is open and the code differs in its first character alone, so the code is the one
    // thing the host can object to.
    const std::string code = otherCode(host->openPairing());
    type(address(), code, QStringLiteral("Phone"));
    QTest::mouseClick(pairButton(), Qt::LeftButton);
    // A refused attempt brings no change of link to wait for, so the end of the form's busy state
    // marks that the answer has come.
    ASSERT_TRUE(spinUntil([&] { return !form->busy(); }, 60s));
    EXPECT_EQ(form->problem(), LinkProblem::wrongCode);
    EXPECT_EQ(bannerText(), L10nContext::l10n(form).problemWrongCode());
    // All three fields keep their text, so that after a wrong code only the code needs to be typed
    // again.
    EXPECT_EQ(field("host-address")->text().toStdString(), address());
    EXPECT_EQ(field("pairing-code")->text().toStdString(), code);
    EXPECT_EQ(field("device-name")->text(), QStringLiteral("Phone"));
    EXPECT_FALSE(ringShown());
    EXPECT_TRUE(pairButton()->isEnabled());
    EXPECT_FALSE(section->isVisible());
}

TEST_F(PairedHost, AClosedWindowIsPairingClosedAndANewAttemptClearsTheBannerAtOnce) {
    buildPages();
    // The code is the right one, but its window is cancelled before it is used. This tells the
    // closed window apart from the wrong code of the case above, and the form has to report a
    // different problem for each.
    const std::string code = host->openPairing();
    host->command({{"cmd", "cancelPairing"}});
    type(address(), code, QStringLiteral("Phone"));
    QTest::mouseClick(pairButton(), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return !form->busy(); }, 60s));
    EXPECT_EQ(form->problem(), LinkProblem::pairingClosed);
    EXPECT_EQ(bannerText(), L10nContext::l10n(form).problemPairingClosed());

    // The old code has to be removed by hand, since key clicks would append the new one to it. The
    // address and the name are still there from the first attempt.
    field("pairing-code")->clear();
    QTest::keyClicks(field("pairing-code"), QString::fromStdString(host->openPairing()));
    QTest::mouseClick(pairButton(), Qt::LeftButton);
    // No event has been processed since the click, so the banner must be taken away by the start
    // of the attempt and not by its result.
    EXPECT_TRUE(bannerText().isEmpty()) << "the old banner stayed during the new attempt";
    ASSERT_TRUE(spinUntil([&] { return section->isVisible(); }, 60s)) << bannerText().toStdString();
}

TEST_F(PairedHost, EnterTwiceInAnEmptyNameFieldPairsOnceAsDevice) {
    buildPages();
    type(address(), host->openPairing(), QString());
    field("device-name")->setFocus();
    // Both key presses arrive before the event loop runs again, so the second one meets a form
    // that is already busy. It has to be dropped there, which the count of one pairing call
    // confirms further down.
    QTest::keyClick(field("device-name"), Qt::Key_Return);
    QTest::keyClick(field("device-name"), Qt::Key_Return);
    EXPECT_TRUE(form->busy());
    ASSERT_TRUE(spinUntil([&] { return section->isVisible(); }, 60s)) << bannerText().toStdString();
    EXPECT_EQ(*pairCalls, 1);
    const Json devices = host->devices(1);
    ASSERT_TRUE(devices.is_array());
    // The field was left empty, so the name "Device" was filled in on the way. It is checked at
    // the host and in the section, as both must agree on it.
    EXPECT_EQ(devices[0].value("name", ""), "Device");
    EXPECT_EQ(sectionValue("host-device-name"), QStringLiteral("Device"));
}

TEST_F(PairedHost, SettingsChangeTheAddressKeepTheSwitchesAndUnpair) {
    buildPages();
    // Pairs through the controller and not through the form, which the cases above cover. An empty
    // optional as the result means that no problem was reported; the link itself may come up a
    // little later, hence the wait that follows.
    ASSERT_EQ(test::runTask(chat().pair(QString::fromStdString(address()), QString::fromStdString(host->openPairing()),
                                        QStringLiteral("Phone"))),
              std::nullopt);
    ASSERT_TRUE(spinUntil([&] { return chat().state().status == LinkStatus::connected; }, 60s));
    // A settings page pushed over the root, as the chat screen opens it.
    auto* page = new DeviceSettingsPage(*scope, stack);
    stack->push(page);
    QApplication::processEvents();
    // This is the settings page's own section, a second one beside that of the home page; both
    // follow the same controller.
    auto* pageSection = page->findChild<HostLinkSection*>();
    ASSERT_TRUE(pageSection && pageSection->isVisible());

    // A host name is refused with the toast; the address stays.
    auto changeTo = [&](const QString& text) {
        // Opens the dialog, replaces the address and confirms with Return. The field is looked up
        // from root because the dialog is not a child of the settings page. It has to open with
        // the current address and the focus, so both are checked on each use.
        QTest::mouseClick(pageSection->findChild<QPushButton*>(QStringLiteral("change-address")), Qt::LeftButton);
        QLineEdit* edit = nullptr;
        ASSERT_TRUE(spinUntil([&] {
            edit = root->findChild<QLineEdit*>(QStringLiteral("change-address-field"));
            return edit && edit->isVisible();
        }));
        EXPECT_EQ(edit->text().toStdString(), address());
        EXPECT_TRUE(edit->hasFocus());
        // The field already holds the current address; without the selection the new text would be
        // added to it.
        edit->selectAll();
        QTest::keyClicks(edit, text);
        QTest::keyClick(edit, Qt::Key_Return);
    };
    changeTo(QStringLiteral("example.com:18251"));
    ASSERT_TRUE(spinUntil([&] { return shownToast(page) != nullptr; }));
    EXPECT_EQ(chat().state().link->address.toStdString(), address());

    // The spaces around the address must be trimmed. As the address itself is the one already in
    // use, the stored value cannot show that the change was accepted, but the link being made
    // again can.
    changeTo(QStringLiteral("  ") + QString::fromStdString(address()) + QStringLiteral("  "));
    // The link must first be seen to drop. Otherwise the next wait would be met at once by the old
    // connection and prove nothing.
    ASSERT_TRUE(spinUntil([&] { return chat().state().status != LinkStatus::connected; }, 10s));
    ASSERT_TRUE(spinUntil([&] { return chat().state().status == LinkStatus::connected; }, 60s));
    EXPECT_EQ(chat().state().link->address.toStdString(), address());

    // The switches are stored at once: a new controller over the same folder reads them back.
    QTest::mouseClick(page->findChild<QWidget*>(QStringLiteral("live-text")), Qt::LeftButton);
    QTest::mouseClick(page->findChild<QWidget*>(QStringLiteral("web-access")), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return chat().state().liveText && chat().state().webAccess; }));
    {
        // A second scope makes a controller of its own, so the values it reports were read from
        // the stored files and not from the first controller's memory. The block ends its life
        // before the unpairing below.
        AppScope again;
        again.overrideWithValue(keyVaultProvider, vault.vault);
        again.overrideWithValue<SecretStore>(secretStoreProvider, vault.secrets);
        again.overrideWithValue(deviceDirectoryProvider, std::make_shared<QString>(vault.chatDirectory()));
        DeviceController& reread = again.read(deviceControllerProvider);
        ASSERT_TRUE(spinUntil([&] { return reread.state().loaded; }));
        EXPECT_TRUE(reread.state().liveText);
        EXPECT_TRUE(reread.state().webAccess);
    }

    // Unpairing asks first; dismissed, nothing changes.
    QTest::mouseClick(pageSection->findChild<QPushButton*>(QStringLiteral("unpair")), Qt::LeftButton);
    QPushButton* confirm = nullptr;
    ASSERT_TRUE(spinUntil([&] { return root->findChild<QPushButton*>(QStringLiteral("unpair-cancel")) != nullptr; }));
    // Escape goes to whichever widget has the focus, which is in the open question, and has to
    // count as a refusal: the link is still there afterwards.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    QApplication::processEvents();
    EXPECT_TRUE(chat().state().link.has_value());
    QTest::mouseClick(pageSection->findChild<QPushButton*>(QStringLiteral("unpair")), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return (confirm = root->findChild<QPushButton*>(QStringLiteral("unpair-confirm"))); }));
    QTest::mouseClick(confirm, Qt::LeftButton);
    // Unpairing also closes the settings page, which leaves the home page alone on the stack. The
    // stored pairing file has to be gone too, or the next start would find the old link.
    ASSERT_TRUE(spinUntil([&] { return stack->depth() == 1; }));
    EXPECT_EQ(chat().state().status, LinkStatus::unpaired);
    EXPECT_FALSE(QFile::exists(vault.realFile(QStringLiteral("pairing.json"))));
    EXPECT_FALSE(section->isVisible());
}

TEST_F(PairedHost, RouteDetailsReadTheTicketOnceRemoteAccessIsOn) {
    buildPages();
    ASSERT_EQ(test::runTask(chat().pair(QString::fromStdString(address()), QString::fromStdString(host->openPairing()),
                                        QStringLiteral("Phone"))),
              std::nullopt);
    ASSERT_TRUE(spinUntil([&] { return chat().state().status == LinkStatus::connected; }, 60s));
    const QString notYet = L10nContext::l10n(form).routeTicketNo();
    // Looks the label up on each call instead of keeping a pointer, since the page may rebuild its
    // rows when the state changes. Without a label it gives an empty string, which matches neither
    // of the two ticket texts.
    auto ticketText = [](QWidget* page) {
        auto* label = page->findChild<QLabel*>(QStringLiteral("route-ticket-value"));
        return label ? label->text() : QString();
    };
    openRouteDetails(form, *scope);
    auto* page = stack->findChild<RouteDetailsPage*>();
    ASSERT_TRUE(page);
    // Remote access has not been switched on at this point, so the page has to settle on the "no"
    // text. This gives the later "yes" something to differ from.
    ASSERT_TRUE(spinUntil([&] { return ticketText(page) == notYet; }));
    EXPECT_TRUE(page->findChild<QWidget*>(QStringLiteral("route-facts")));
    EXPECT_FALSE(page->findChild<QWidget*>(QStringLiteral("route-changed")));
    stack->pop();

    host->command({{"cmd", "remote"}, {"on", true}});
    bool received = false;
    // The host may need a while to have a ticket after the switch, so each round asks for its info
    // again and opens a new details page. The loop ends at the first page that shows the ticket,
    // or after 60 rounds.
    for (int i = 0; i < 60 && !received; ++i) {
        test::runTask(chat().refreshInfo());
        openRouteDetails(form, *scope);
        page = stack->findChild<RouteDetailsPage*>();
        // The page shows "…" until it has an answer; comparing before that would count a page
        // still loading as one without a ticket.
        ASSERT_TRUE(spinUntil([&] { return ticketText(page) != QStringLiteral("…"); }));
        received = ticketText(page) == L10nContext::l10n(form).routeTicketYes();
        stack->pop();
        QApplication::processEvents();
    }
    EXPECT_TRUE(received) << "the ticket never showed as received";

    // The remote page's pills follow the host's flags.
    auto* remote = new RemotePage(*scope, stack);
    stack->push(remote);
    QApplication::processEvents();
    auto* remotePill = remote->findChild<StatusPill*>(QStringLiteral("remote-feature-pill"));
    auto* libraryPill = remote->findChild<StatusPill*>(QStringLiteral("library-feature-pill"));
    ASSERT_TRUE(remotePill && libraryPill);
    // Remote access was switched on above and the library was not, so the two pills must differ. A
    // pill that ignored the host's flags would fail one of the two checks.
    EXPECT_EQ(remotePill->accessibleName(), L10nContext::l10n(form).remoteFeatureOn());
    EXPECT_EQ(libraryPill->accessibleName(), L10nContext::l10n(form).remoteFeatureOff());
}

TEST_F(PairedHost, AChatTypedInTheComposerIsAnsweredAndTheOpenaiClientReachesTheModelThroughTheForwardingApi) {
    VORBLEN_NEED_REAL_ENGINE(engine);
    std::string model;
    ASSERT_NO_FATAL_FAILURE(pairOverRealModel(engine, model));

    auto* page = new ChatPage(*scope, stack);
    stack->push(page);
    QApplication::processEvents();
    auto* field = page->findChild<QPlainTextEdit*>(QStringLiteral("composer-field"));
    ASSERT_TRUE(field);
    field->setFocus();
    QTest::keyClicks(field, QStringLiteral("Say hello."));
    QTest::mouseClick(page->findChild<QWidget*>(QStringLiteral("send")), Qt::LeftButton);
    // The answer counts as finished when there are two messages, the question and the reply, and
    // the conversation is no longer marked as sending. The time limit is long because a real model
    // runs on a single thread here.
    ASSERT_TRUE(spinUntil(
        [&] {
            const auto& conversations = chat().state().conversations;
            return !conversations.empty() && conversations.front().messages.size() == 2 &&
                   !chat().state().sending.contains(conversations.front().id);
        },
        180s));
    const Conversation& talk = chat().state().conversations.front();
    EXPECT_EQ(talk.messages[0].text, QStringLiteral("Say hello."));
    EXPECT_EQ(talk.messages[1].role, QStringLiteral("assistant"));
    EXPECT_FALSE(talk.messages[1].text.isEmpty());
    stack->pop();

    // The forwarding API on a free port: its address and the copied key serve the npm client.
    QTcpServer probe;
    // Listening on port 0 lets the system choose a free port. The probe is closed again before the
    // number is used, since the forwarding API has to bind that port itself.
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    const int proxyPort = probe.serverPort();
    probe.close();
    // The file goes through the same cipher that the app reads its settings with, and it is
    // written before the proxy page is made, so the controller loads this port and key. It says
    // "enabled": false, which leaves the start to the switch pressed below.
    test::runTask(scope->read(configCipherProvider)
                      .write(QDir(vault.chatDirectory()).filePath(QStringLiteral("proxy.json")),
                             R"({"version":1,"enabled":false,"port":)" + std::to_string(proxyPort) +
                                 R"(,"key":"vb-abcdefghijklmnopqrstuvwxyz012345"})"));
    auto* proxy = new ProxyPage(*scope, stack);
    stack->push(proxy);
    // The stored port and key must have arrived before the switch is pressed, or the server could
    // start without them.
    test::runTask(scope->read(proxyControllerProvider).loadedForTesting());
    QTest::mouseClick(proxy->findChild<QWidget*>(QStringLiteral("proxy-switch")), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return scope->read(proxyControllerProvider).state().running; }));
    QWidget* keyRow = nullptr;
    ASSERT_TRUE(
        spinUntil([&] { return (keyRow = proxy->findChild<QWidget*>(QStringLiteral("proxy-key"))) != nullptr; }));
    // Emptied first, so a text starting with "vb-" can only have been put there by the click on
    // the key row.
    QApplication::clipboard()->clear();
    QTest::mouseClick(keyRow, Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return QApplication::clipboard()->text().startsWith(QStringLiteral("vb-")); }));
    const QString key = QApplication::clipboard()->text();
    const QString base = *proxy->findChild<SettingRow*>(QStringLiteral("proxy-address"))->spec().value;
    const auto result = test::proxyPeerChat(base, key, 180s);
    EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
    // With exceptions switched off, output that is not JSON gives a discarded value. That fails
    // the is_array check, which then prints the raw output.
    const Json answers = Json::parse(result.out.toStdString(), nullptr, false);
    ASSERT_TRUE(answers.is_array() && answers.size() == 1) << result.out.toStdString();
    EXPECT_TRUE(answers[0]["content"].is_string()) << answers.dump();

    // A wrong key is refused.
    const auto refused = test::proxyPeerChat(base, QStringLiteral("vb-notthekeyofthisdevice000000000"), 60s);
    const Json refusedAnswers = Json::parse(refused.out.toStdString(), nullptr, false);
    ASSERT_TRUE(refusedAnswers.is_array() && refusedAnswers.size() == 1) << refused.out.toStdString();
    // 401 is the HTTP status for missing or wrong credentials. The default of 0 makes an answer
    // without a status fail the comparison as well.
    EXPECT_EQ(refusedAnswers[0].value("status", 0), 401) << refusedAnswers.dump();
}

// The host's own prompt library over the link: new (two quick presses of "Save" make one prompt),
// a blank name refused, edit, restore the previous version, delete only once confirmed.
TEST_F(PairedHost, PromptsAreMadeEditedRestoredAndDeletedAtTheHost) {
    buildPages();
    ASSERT_NO_FATAL_FAILURE(pairAs(QStringLiteral("Kitchen laptop")));
    // Asks the host itself, so the checks below hold for what it stored and not for the device's
    // copy, which may lag behind. The list is returned by value and stays as it was at the time of
    // the call.
    const auto hostPrompts = [&] { return host->hostCall("prompts.list")["prompts"]; };
    // The sizes below are compared with this one, so the case does not depend on the host's
    // library being empty at the start.
    const size_t before = hostPrompts().size();
    openPromptsPage(stack->widget(0), *scope, {});
    auto* page = root->findChild<PromptsPage*>();
    ASSERT_TRUE(page);
    ASSERT_TRUE(spinUntil([&] { return chat().state().promptsLoaded; }, 30s));

    // Waits for an editor page that is visible, and not just present, as one closed earlier may
    // still be waiting for deletion. It gives null on a timeout, which callers have to check.
    const auto editor = [&]() -> PromptEditorPage* {
        PromptEditorPage* found = nullptr;
        EXPECT_TRUE(spinUntil([&] { return (found = root->findChild<PromptEditorPage*>()) && found->isVisible(); }));
        return found;
    };
    QTest::mouseClick(root->findChild<QPushButton*>(QStringLiteral("new-prompt")), Qt::LeftButton);
    PromptEditorPage* fresh = editor();
    ASSERT_TRUE(fresh);
    auto* save = fresh->findChild<QPushButton*>(QStringLiteral("prompt-save"));
    // A blank name: the host refuses, the banner shows, the texts stay.
    fresh->findChild<QPlainTextEdit*>(QStringLiteral("prompt-system-field"))->setPlainText(QStringLiteral("Be brief."));
    QTest::mouseClick(save, Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return fresh->failed(); }, 30s));
    // The failed flag shows the refusal on the device; the unchanged count shows that the host
    // stored nothing either.
    EXPECT_EQ(hostPrompts().size(), before);
    QTest::keyClicks(fresh->findChild<QLineEdit*>(QStringLiteral("prompt-name-field")), QStringLiteral("Reviewer"));
    fresh->save();
    fresh->save();  // the second press while the first is on its way does nothing
    // Home and the prompts page make two; the editor was the third. It closes only after the host
    // has accepted the prompt, so the host's list can be read right after this.
    ASSERT_TRUE(spinUntil([&] { return stack->depth() == 2; }, 30s)) << "the editor closes after the save";
    Json prompts = hostPrompts();
    ASSERT_EQ(prompts.size(), before + 1) << prompts.dump();
    std::string id;
    // The test does not know the id of the new prompt beforehand, so it is found by name. The id
    // also names the prompt's row on the page, as "prompt-" and the id.
    for (const Json& prompt : prompts) {
        if (prompt.value("name", "") == "Reviewer") id = prompt.value("id", "");
    }
    ASSERT_FALSE(id.empty()) << prompts.dump();
    const QString row = QStringLiteral("prompt-") + QString::fromStdString(id);
    ASSERT_TRUE(spinUntil([&] { return page->findChild<QWidget*>(row) != nullptr; }, 30s));

    // Presses the row and then the wanted action. The option is looked up from root because it
    // opens outside the prompts page, and it has to be visible before a click can reach it.
    const auto choose = [&](const QString& action) {
        QTest::mouseClick(page->findChild<QAbstractButton*>(row), Qt::LeftButton);
        QWidget* option = nullptr;
        ASSERT_TRUE(spinUntil([&] { return (option = root->findChild<QWidget*>(action)) && option->isVisible(); }));
        QTest::mouseClick(option, Qt::LeftButton);
    };
    choose(QStringLiteral("prompt-edit"));
    PromptEditorPage* edit = editor();
    ASSERT_TRUE(edit);
    auto* system = edit->findChild<QPlainTextEdit*>(QStringLiteral("prompt-system-field"));
    EXPECT_EQ(system->toPlainText(), QStringLiteral("Be brief."));
    system->setPlainText(QStringLiteral("Be thorough."));
    edit->save();
    ASSERT_TRUE(spinUntil([&] { return stack->depth() == 2; }, 30s));
    // Finds the prompt by its id, which stays the same across edits, and gives an empty string
    // when it is no longer there.
    const auto systemAtHost = [&] {
        for (const Json& prompt : hostPrompts()) {
            if (prompt.value("id", "") == id) return prompt.value("system", "");
        }
        return std::string();
    };
    EXPECT_EQ(systemAtHost(), "Be thorough.");

    // Restoring needs the earlier version, so the case waits until the device's own copy of the
    // prompt has one. The host has had the edit for some time by then, but the device's list is
    // refreshed separately.
    ASSERT_TRUE(spinUntil(
        [&] {
            for (const SharedPrompt& prompt : chat().state().prompts) {
                if (prompt.id.toStdString() == id) return prompt.previous != nullptr;
            }
            return false;
        },
        30s));
    choose(QStringLiteral("prompt-restore"));
    EXPECT_TRUE(spinUntil([&] { return systemAtHost() == "Be brief."; }, 30s)) << "the previous version is back";

    choose(QStringLiteral("prompt-delete"));
    QPushButton* cancel = nullptr;
    ASSERT_TRUE(
        spinUntil([&] { return (cancel = root->findChild<QPushButton*>(QStringLiteral("prompt-delete-cancel"))); }));
    QTest::mouseClick(cancel, Qt::LeftButton);
    // A delete sent by mistake would take a moment to reach the host. Nothing marks that it did
    // not happen, so the case waits a fixed time before it counts.
    test::spinFor(300ms);
    EXPECT_EQ(hostPrompts().size(), before + 1) << "a dismissed delete keeps it";
    choose(QStringLiteral("prompt-delete"));
    QPushButton* confirm = nullptr;
    ASSERT_TRUE(
        spinUntil([&] { return (confirm = root->findChild<QPushButton*>(QStringLiteral("prompt-delete-confirm"))); }));
    QTest::mouseClick(confirm, Qt::LeftButton);
    EXPECT_TRUE(spinUntil([&] { return hostPrompts().size() == before; }, 30s));
    // The host's count was checked just before; this shows that the device's page drops the row as
    // well.
    EXPECT_TRUE(spinUntil([&] { return page->findChild<QWidget*>(row) == nullptr; }, 30s));
}

// The conversation over a real tiny model: "Thinking…", the streamed text, the stored answer
// with its speed; the engine killed mid-answer gives the banner and "Retry" answers once the host
// serves again; the first message edited leaves it and one new reply.
TEST_F(PairedHost, ARealModelStreamsSurvivesItsEngineDyingAndAnEditedFirstMessageIsAnsweredAgain) {
    VORBLEN_NEED_REAL_ENGINE(engine);
    std::string model;
    ASSERT_NO_FATAL_FAILURE(pairOverRealModel(engine, model));
    // The streamed text is compared with the stored answer below, so live text is switched on
    // before the first question is sent.
    test::runTask(chat().setLiveText(true));
    auto* page = new ChatPage(*scope, stack);
    stack->push(page);
    QApplication::processEvents();
    auto* field = page->findChild<QPlainTextEdit*>(QStringLiteral("composer-field"));
    ASSERT_TRUE(field);
    const auto ask = [&](const QString& text) {
        field->setFocus();
        QTest::keyClicks(field, text);
        QTest::mouseClick(page->findChild<QWidget*>(QStringLiteral("send")), Qt::LeftButton);
    };
    // Several widgets can carry the same name, for instance an old item waiting for deletion
    // beside its replacement, so the first visible one is taken and null returned when there is
    // none.
    const auto shown = [&](const char* key) -> QWidget* {
        for (QWidget* w : page->findChildren<QWidget*>(QString::fromLatin1(key))) {
            if (w->isVisible()) return w;
        }
        return nullptr;
    };
    const auto liveText = [&]() -> QString {
        for (auto* live : page->findChildren<ThrottledLiveAnswer*>()) {
            if (live->isVisible() && !live->shownContent().isEmpty()) return live->shownContent();
        }
        return {};
    };
    // No conversation yet also counts as sending. Otherwise a wait begun right after the first
    // question could end before the conversation exists, and messages() would then call front() on
    // an empty list.
    const auto sending = [&] {
        const auto& conversations = chat().state().conversations;
        return conversations.empty() || chat().state().sending.contains(conversations.front().id);
    };
    // Fetches the list from the current state on each call, as a new state may replace it. There
    // must be a conversation, so it is called only after a wait on sending() has ended.
    const auto messages = [&]() -> const std::vector<ChatMessage>& {
        return chat().state().conversations.front().messages;
    };

    // "Thinking…", the live text, then the stored answer with its speed.
    ask(QStringLiteral("Count from one to twenty in words."));
    QWidget* thinking = nullptr;
    ASSERT_TRUE(spinUntil([&] { return (thinking = shown("thinking")) != nullptr; }, 60s));
    EXPECT_EQ(thinking->accessibleName(), QStringLiteral("Thinking…"));
    ASSERT_TRUE(spinUntil([&] { return !liveText().isEmpty(); }, 120s));
    const QString streamed = liveText();
    ASSERT_TRUE(spinUntil([&] { return !sending(); }, 300s));
    ASSERT_EQ(messages().size(), 2u);
    // Copied, since the reference that messages() gives may not outlast the next change of state.
    const ChatMessage reply = messages()[1];
    EXPECT_EQ(reply.role, QStringLiteral("assistant"));
    // Compares at most the first eight characters, without the white space around the text: a
    // stream that began "One, two, three" needs a stored answer beginning "One, two". A shorter
    // stream is compared whole.
    EXPECT_TRUE(reply.text.trimmed().startsWith(streamed.trimmed().left(8))) << streamed.toStdString() << "\n"
                                                                             << reply.text.toStdString();
    ASSERT_TRUE(reply.speed.has_value());
    QWidget* speed = nullptr;
    ASSERT_TRUE(spinUntil([&] { return (speed = shown("reply-speed")) != nullptr; }));
    // One decimal is required: "12.3 tok/s" matches, while "12 tok/s" and "12.34 tok/s" do not.
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral("^\\d+\\.\\d tok/s$")).match(qobject_cast<QLabel*>(speed)->text()).hasMatch())
        << qobject_cast<QLabel*>(speed)->text().toStdString();

    // The engine killed mid-answer: the banner; "Retry" answers once the host serves again.
    ask(QStringLiteral("Now count from twenty back to one."));
    // The engine is killed only once some of the second answer is on screen, so the break falls
    // inside an answer and not before it.
    ASSERT_TRUE(spinUntil([&] { return !liveText().isEmpty(); }, 120s));
    const int enginePid = host->command({{"cmd", "enginePid"}}).value("pid", 0);
    // The check matters for more than the message: the pid falls back to 0 when the host gives
    // none, and kill with pid 0 would signal the test's own process group.
    ASSERT_GT(enginePid, 0);
    ::kill(enginePid, SIGKILL);
    // The failed answer must first stop counting as sending; the banner belongs to the state that
    // follows.
    ASSERT_TRUE(spinUntil([&] { return !sending(); }, 120s));
    QWidget* banner = nullptr;
    ASSERT_TRUE(spinUntil([&] { return (banner = shown("error-banner")) != nullptr; }, 60s));
    auto* retry = banner->findChild<QAbstractButton*>(QStringLiteral("retry"));
    ASSERT_NE(retry, nullptr);
    // The host has to serve the model again before "Retry" is pressed, as the engine that was
    // answering is dead.
    ASSERT_TRUE(host->serve(model));
    const size_t beforeRetry = messages().size();
    retry->click();
    ASSERT_TRUE(spinUntil(
        [&] {
            // Four messages are the first question and its answer, then the second question and
            // the answer it got on the retry. The failed mark has to be gone too, or a partial
            // answer left by the dead engine could pass for the new one.
            return !sending() && messages().size() >= 4 &&
                   !chat().state().failed.contains(chat().state().conversations.front().id);
        },
        300s));
    EXPECT_GE(messages().size(), beforeRetry);
    EXPECT_EQ(messages().back().role, QStringLiteral("assistant"));
    EXPECT_FALSE(messages().back().text.isEmpty());
    EXPECT_TRUE(spinUntil([&] { return shown("error-banner") == nullptr; }));

    // The first message edited: it and one new reply are all that is left.
    auto* list = page->findChild<QScrollArea*>(QStringLiteral("chat-view"));
    ASSERT_NE(list, nullptr);
    QAbstractButton* edit = nullptr;
    ASSERT_TRUE(spinUntil([&] {
        // Messages far outside the view have no widget, so the first one must be scrolled to
        // before it can be found. This is repeated on each poll because the list may lay itself
        // out again and move the view.
        list->verticalScrollBar()->setValue(0);
        QWidget* first = shown("message-0");
        edit = first ? first->findChild<QAbstractButton*>(QStringLiteral("edit-user-message")) : nullptr;
        return edit != nullptr;
    }));
    edit->click();
    QPlainTextEdit* editor = nullptr;
    ASSERT_TRUE(spinUntil([&] { return (editor = page->findChild<QPlainTextEdit*>(QStringLiteral("edit-message"))); }));
    editor->selectAll();
    QTest::keyClicks(editor, QStringLiteral("Say hello."));
    page->findChild<QAbstractButton*>(QStringLiteral("edit-send"))->click();
    // Everything after the edited message is dropped, so four messages become two. The text is
    // checked along with the count, so that the earlier state of the conversation with two
    // messages cannot be mistaken for this one.
    ASSERT_TRUE(spinUntil(
        [&] { return !sending() && messages().size() == 2 && messages()[0].text == QStringLiteral("Say hello."); },
        300s));
    EXPECT_EQ(messages()[1].role, QStringLiteral("assistant"));
    EXPECT_FALSE(messages()[1].text.isEmpty());
}

// The host's shared skills over the link: listed as from the host, without a switch or a delete.
TEST_F(PairedHost, TheHostsSkillsAreListedFromTheHostWithoutSwitchOrDelete) {
    // "host" is the folder that startHost gave the host, so the skill is placed in the host's own
    // store and not in the device's. It is written before the device pairs.
    const QString skillFolder = QDir(dir.path()).filePath(QStringLiteral("host/skills/reporter"));
    ASSERT_TRUE(QDir().mkpath(skillFolder));
    QFile markdown(QDir(skillFolder).filePath(QStringLiteral("SKILL.md")));
    ASSERT_TRUE(markdown.open(QIODevice::WriteOnly));
    // The lines between the dashes give the name and the description; what follows them is the
    // skill's instruction text.
    markdown.write("---\nname: reporter\ndescription: Writes reports.\n---\nWrite reports.\n");
    markdown.close();
    buildPages();
    ASSERT_NO_FATAL_FAILURE(pairAs(QStringLiteral("Kitchen laptop")));
    openSkillsPage(stack->widget(0), *scope);
    auto* page = root->findChild<SkillsPage*>();
    ASSERT_TRUE(page);
    QWidget* card = nullptr;
    ASSERT_TRUE(spinUntil(
        [&] {
            // The part of the name after the prefix is not known to the test, so all the page's
            // widgets are searched for one whose name begins with it.
            for (QWidget* widget : page->findChildren<QWidget*>()) {
                if (widget->objectName().startsWith(QStringLiteral("host-skill-"))) card = widget;
            }
            return card != nullptr;
        },
        30s));
    ASSERT_EQ(chat().state().hostSkills.size(), 1U);
    EXPECT_EQ(chat().state().hostSkills.front().name, QStringLiteral("reporter"));
    QStringList texts;
    for (auto* label : card->findChildren<QLabel*>()) texts << label->text();
    EXPECT_TRUE(texts.join(QLatin1Char('\n')).contains(test::englishTexts().skillFromHost()))
        << texts.join(u'|').toStdString();
    // Looks through all descendants of the card and compares prefixes, since these controls would
    // carry a suffix of their own in their names.
    for (QWidget* widget : card->findChildren<QWidget*>()) {
        EXPECT_FALSE(widget->objectName().startsWith(QStringLiteral("skill-switch-")));
        EXPECT_FALSE(widget->objectName().startsWith(QStringLiteral("skill-delete-")));
    }
}

// "Use" on a host's prompt from the chat starts a new chat with it, which the tiny model answers.
TEST_F(PairedHost, APromptUsedFromTheChatStartsAChatTheModelAnswers) {
    VORBLEN_NEED_REAL_ENGINE(engine);
    serveTinyModel(engine);
    buildPages();
    ASSERT_NO_FATAL_FAILURE(pairAs(QStringLiteral("Phone")));
    // Made through the controller, as the editor has a case of its own. The task's result is true
    // only when the prompt was saved, so the host can be asked for it next.
    ASSERT_TRUE(test::runTask(chat().savePrompt(
        {.name = QStringLiteral("Pirate"), .description = {}, .system = QStringLiteral("Answer as a pirate.")})));
    std::string id;
    // Kept in a variable because the loop below runs over a part of it; a temporary result could
    // be gone while the loop still reads from it.
    const Json listed = host->hostCall("prompts.list");
    for (const Json& prompt : listed["prompts"]) {
        if (prompt.value("name", "") == "Pirate") id = prompt.value("id", "");
    }
    ASSERT_FALSE(id.empty());

    auto* page = new ChatPage(*scope, stack);
    stack->push(page);
    QApplication::processEvents();
    // Opened from the chat page and not from home, which is the way that leads to a new chat with
    // the chosen prompt.
    openPromptsForChat(page, *scope);
    auto* prompts = root->findChild<PromptsPage*>();
    ASSERT_TRUE(prompts);
    const QString row = QStringLiteral("prompt-") + QString::fromStdString(id);
    ASSERT_TRUE(spinUntil([&] { return prompts->findChild<QAbstractButton*>(row) != nullptr; }, 30s));
    QTest::mouseClick(prompts->findChild<QAbstractButton*>(row), Qt::LeftButton);
    QWidget* use = nullptr;
    ASSERT_TRUE(
        spinUntil([&] { return (use = root->findChild<QWidget*>(QStringLiteral("prompt-use"))) && use->isVisible(); }));
    QTest::mouseClick(use, Qt::LeftButton);
    // Two things have to follow from "Use": a conversation has become the current one, and the
    // prompts page has closed, leaving the chat page over home.
    ASSERT_TRUE(spinUntil([&] { return chat().state().current.has_value() && stack->depth() == 2; }, 30s));
    // The id is copied, so that the conversation can be looked up again after the state has
    // changed.
    const QString current = *chat().state().current;
    const Conversation* started = chat().state().conversation(current);
    ASSERT_TRUE(started);
    EXPECT_EQ(started->system, QStringLiteral("Answer as a pirate."));
    EXPECT_EQ(started->promptName, QStringLiteral("Pirate"));

    auto* field = page->findChild<QPlainTextEdit*>(QStringLiteral("composer-field"));
    ASSERT_TRUE(field);
    // Keys sent to a hidden or disabled field would be lost, and the message with them.
    ASSERT_TRUE(spinUntil([&] { return field->isVisible() && field->isEnabled(); }, 30s));
    field->setFocus();
    QTest::keyClicks(field, QStringLiteral("Say hello."));
    QTest::mouseClick(page->findChild<QWidget*>(QStringLiteral("send")), Qt::LeftButton);
    ASSERT_TRUE(spinUntil(
        [&] {
            // Looked up by id on each poll, because a pointer into an earlier state may no longer
            // be valid. A null result simply means that the wait goes on.
            const Conversation* talk = chat().state().conversation(current);
            return talk && talk->messages.size() == 2 && !chat().state().sending.contains(current);
        },
        180s));
    const Conversation* talk = chat().state().conversation(current);
    EXPECT_EQ(talk->messages[1].role, QStringLiteral("assistant"));
    EXPECT_FALSE(talk->messages[1].text.isEmpty());
    // Checked again after the answer, because storing the reply must not lose the prompt that the
    // conversation was started with.
    EXPECT_EQ(talk->system, QStringLiteral("Answer as a pirate.")) << "the answer keeps the prompt";
    EXPECT_EQ(talk->promptName, QStringLiteral("Pirate"));
}

// Memory over the link, read from the fake engine's journal of request bodies: the next request
// carries the memory block, and with memory off it does not.
TEST_F(PairedHost, TheNextRequestCarriesTheMemoryOnlyWhileMemoryIsOn) {
    VORBLEN_NEED_REAL_ENGINE(engine);
    // The fake stands in for the engine's server program and writes down the requests it receives.
    // The imported model file is still the real one, which is why this case needs the real engine
    // too.
    test::FakeLlamaServer fake;
    serveTinyModel(engine, fake.executable().toStdString());
    buildPages();
    ASSERT_NO_FATAL_FAILURE(pairAs(QStringLiteral("Phone")));
    const QString remembered = QStringLiteral("My cat is called Saffron.");
    ASSERT_TRUE(test::runTask(chat().addMemory(remembered)));
    // Takes just the chat requests out of the journal, since others may be recorded there as well,
    // and gives their bodies as text in the order they were recorded.
    const auto bodies = [&] {
        std::vector<std::string> found;
        for (const nlohmann::json& request : fake.events("request")) {
            if (request.value("path", "") == "/v1/chat/completions") found.push_back(request["body"].dump());
        }
        return found;
    };
    // Starts a new conversation for each question, so the second request carries no history from
    // the first. Whatever it says about the cat would have to come from the memory block.
    const auto ask = [&](const QString& text) {
        // The count from before the question tells a new request from an older one; once it has
        // grown, the last body is the one that this question caused.
        const size_t before = bodies().size();
        const QString id = test::runTask(chat().newConversation());
        test::runTask(chat().send(id, text), 120s);
        EXPECT_TRUE(spinUntil([&] { return bodies().size() > before; }, 60s));
        return bodies().empty() ? std::string() : bodies().back();
    };
    const std::string on = ask(QStringLiteral("What is my cat called?"));
    EXPECT_NE(on.find(remembered.toStdString()), std::string::npos) << on;
    test::runTask(chat().setMemoryOn(false));
    const std::string off = ask(QStringLiteral("And now?"));
    // Shows first that this is the body of the second question. Without it, the missing memory
    // text could also mean that the wrong request was looked at.
    EXPECT_NE(off.find("And now?"), std::string::npos) << off;
    EXPECT_EQ(off.find(remembered.toStdString()), std::string::npos) << off;
}

}  // namespace
}  // namespace vorblen
