// The remote access and library card and the connect-to-another-host page on Xvfb, light and
// dark, against the committed references, at 1280 wide: the card published with a shared folder
// and unreachable behind carrier-grade NAT; the page unpaired, and paired (with this process's
// own LAN host, under a fixed identity) with the forwarding API on and with its port held.
#include <QApplication>
#include <QCursor>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QScrollArea>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "app/chat/controller_proxy_link.h"
#include "app/chat/device_controller.h"
#include "app/core/config_cipher.h"
#include "app/core/content_folders.h"
#include "app/core/hex.h"
#include "app/device/proxy_controller.h"
#include "app/features/host/host_shell.h"
#include "app/features/host/settings_page.h"
#include "app/gateway/device_proxy_server.h"
#include "tests/support/host_screens.h"
#include "tests/support/qt_loop.h"
#include "tests/support/run_task.h"
#include "tests/support/screens.h"
#include "tests/support/scripted_remote_route.h"

namespace vorblen {
namespace {

// The host identity of these pictures (an Ed25519 PKCS#8 v2 document from a fixed seed) and
// fixed ports, so that the fingerprint and the addresses read the same in every run.
const std::string kRemotePictureIdentity = bytesOfHex(
    QStringLiteral("3051020101300506032b657004220420606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f"
                   "812100174553b456dddfc6908ecab1c101fe6ab21e2baa0617795b7d43a63482993fd5"));
// The LAN host listens here, and pairWithOwnHost() dials the same port, so the two must stay one
// constant.
constexpr int kRemotePicturePort = 47253;
// Written into the stored forwarding settings and, in the held-port test, occupied beforehand by a
// plain server.
constexpr int kForwardingPicturePort = 47263;

class RemoteScreenshots : public test::HostScreensTest {
protected:
    // Runs before each test body, so the identity is stored and the providers are overridden
    // before startHost() or a shell reads them.
    void SetUp() override {
        test::runTask(harness.secrets->write(kHostIdentitySecret, kRemotePictureIdentity));
        test::useScriptedRemoteRoute(*harness.scope, board, router);
        // The forwarding server comes from the loopback factory, which is why the held-port test
        // can block it by listening on localhost.
        harness.scope->overrideWith(deviceProxyServerFactoryProvider, [](AppScope&) {
            return std::make_shared<DeviceProxyServerFactory>(loopbackDeviceProxyServerFactory());
        });
        harness.scope->overrideWith(deviceProxyLinkProvider, makeControllerProxyLink);
    }

    // The LAN on its fixed port with one paired device and remote access as given.
    void startHost(bool remoteOn, std::optional<QString> library = std::nullopt) {
        // The device list and the settings are prepared before the LAN starts. The refresh at the
        // end is run to completion, so a test can assert the remote status right after this call.
        storeDevices({paired(device, 1, "Ada's phone")});
        HostSettings settings;
        settings.lanPort = kRemotePicturePort;
        settings.remoteEnabled = remoteOn;
        settings.libraryFolder = std::move(library);
        startLan(settings);
        test::runTask(harness.scope->read(remoteAccessProvider).refresh());
    }

    // Builds a fresh shell in a window of 1280 by 800 at the origin and opens the given page. In
    // these tests page 3 is the connection to another host and page 4 the settings.
    HostShell* shell(Brightness brightness, int pageIndex) {
        QWidget* parent = root({1280, 800}, brightness);
        auto* layout = new QVBoxLayout(parent);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* built = new HostShell(*harness.scope, parent);
        layout->addWidget(built);
        parent->move(0, 0);
        parent->show();
        // Parks the pointer outside the window, so that no widget is pictured in its hover look.
        QCursor::setPos(1990, 1390);
        built->selectPage(pageIndex);
        QApplication::processEvents();
        return built;
    }
    static void settle() {
        // processEvents() alone does not carry out deleteLater() requests made at this loop level,
        // so they are sent explicitly; otherwise replaced widgets could linger in the picture.
        // Several rounds are made because handling one event can post the next.
        for (int i = 0; i < 3; ++i) {
            QApplication::processEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }
    void expectPictures(const QString& name, int pageIndex, const std::function<void(HostShell*)>& arrange) {
        // The theme is the only difference between the two rounds: "connect-page-unpaired" is
        // compared as "connect-page-unpaired-light" and "connect-page-unpaired-dark". Each round
        // has its own shell, so arrange runs twice and must not rely on what it did to the first.
        for (const Brightness brightness : {Brightness::light, Brightness::dark}) {
            const QString full =
                name + (brightness == Brightness::dark ? QStringLiteral("-dark") : QStringLiteral("-light"));
            SCOPED_TRACE(full.toStdString());
            HostShell* built = shell(brightness, pageIndex);
            arrange(built);
            settle();
            test::expectLooksLike(built->window(), full);
        }
    }
    // The page scrolled until the widget of that key shows whole.
    static void scrollTo(HostShell* shell, const char* key) {
        // Searches the current page only, so a widget with the same name on another page is not
        // picked up.
        settle();
        auto* target = shell->currentPage()->findChild<QWidget*>(QString::fromLatin1(key));
        ASSERT_NE(target, nullptr);
        // Climbs to the nearest enclosing scroll area and stops there. Without one the widget is
        // left where it is.
        for (QWidget* up = target->parentWidget(); up; up = up->parentWidget()) {
            if (auto* scroll = qobject_cast<QScrollArea*>(up)) {
                // Once the column has its height and the scroll bar its range.
                ASSERT_TRUE(test::spinUntil([&] {
                    // Scrolls again on each try, since a position computed before the layout is
                    // final would be off. The try succeeds once the visible part is as large as
                    // the widget, so the target has to fit in the viewport.
                    scroll->ensureWidgetVisible(target, 0, 24);
                    return target->visibleRegion().boundingRect().size() == target->size();
                }));
                break;
            }
        }
    }
    // The Connections tab scrolled to the remote access card.
    static void showRemoteCard(HostShell* shell) {
        // The section is on the Connections tab, so the tab must be selected before scrolling can
        // bring it into view.
        shell->findChild<SettingsPage*>()->selectTab(SettingsTab::connections);
        scrollTo(shell, "remote-section");
    }
    // Below the host's section, once that shows its rows.
    static void showProxyCard(HostShell* shell) {
        QWidget* page = shell->currentPage();
        // Waits for the layout, not just for the widgets. The proxy card must start at or below
        // the end of the host's section: with that section at y 100 and 200 high, at 300 or more.
        // The section must also be over four times as high as the unpair button, so with a
        // 32-pixel button over 128, which shows that its rows have been laid out.
        ASSERT_TRUE(test::spinUntil([&] {
            auto* unpair = page->findChild<QWidget*>(QStringLiteral("unpair"));
            auto* link = page->findChild<QWidget*>(QStringLiteral("host-link-section"));
            auto* proxy = page->findChild<QWidget*>(QStringLiteral("proxy-section"));
            return unpair && unpair->isVisible() && link && proxy &&
                   proxy->mapTo(page, QPoint()).y() > link->mapTo(page, QPoint()).y() + link->height() - 1 &&
                   link->height() > unpair->height() * 4;
        }));
        scrollTo(shell, "proxy-section");
    }

    // This process's device controller paired with its own LAN host.
    void pairWithOwnHost() {
        // Needs startHost() first, because the controller connects to the LAN port over loopback.
        // The steps depend on each other: the host opens pairing and thereby has a code, the
        // controller finishes loading, the code is used, and the link is awaited before
        // information is requested over it.
        lan().startPairing(false);
        ASSERT_TRUE(lan().state().pairing);
        DeviceController& chat = harness.scope->read(deviceControllerProvider);
        ASSERT_TRUE(test::spinUntil([&] { return chat.state().loaded; }));
        const std::optional<LinkProblem> problem =
            test::runTask(chat.pair(QStringLiteral("127.0.0.1:%1").arg(kRemotePicturePort), lan().state().pairing->code,
                                    QStringLiteral("Studio PC")));
        ASSERT_FALSE(problem);
        ASSERT_TRUE(test::spinUntil([&] { return chat.state().status == LinkStatus::connected; }));
        // The host's information in before the pictures, so that the page does not change under them.
        test::runTask(chat.refreshInfo());
        lan().clearPairingMessages();  // no "Paired with" toast over the pictures
    }
    void storeForwarding(bool enabled) {
        // The file is written before the controller's load is awaited, so running and portBusy can
        // be asserted on return. With enabled true the document begins
        // {"version":1,"enabled":true,"port":47263.
        const QString folder = harness.scope->read(deviceDirectoryProvider);
        QDir().mkpath(folder);
        test::runTask(harness.scope->read(configCipherProvider)
                          .write(QDir(folder).filePath(QStringLiteral("proxy.json")),
                                 R"({"version":1,"enabled":)" + std::string(enabled ? "true" : "false") +
                                     R"(,"port":)" + std::to_string(kForwardingPicturePort) +
                                     R"(,"key":"vb-abcdefghijklmnopqrstuvwxyz012345"})"));
        test::runTask(harness.scope->read(proxyControllerProvider).loadedForTesting());
    }

    std::shared_ptr<test::TakingBoard> board = std::make_shared<test::TakingBoard>();
    // The fixture is built anew for each test, so answers scripted here do not carry over. A test
    // sets them before startHost(), whose refresh uses the route.
    std::shared_ptr<test::ScriptedRouter> router = std::make_shared<test::ScriptedRouter>();
    test::TestDevice device;
};

TEST_F(RemoteScreenshots, RemoteCardPublishedWithASharedFolder) {
    QTemporaryDir dir;
    // The folder's name and its three files appear in the picture as "Family papers · 3 files", so
    // renaming the folder or adding a file changes the reference.
    const QString folder = QDir(dir.path()).filePath(QStringLiteral("Family papers"));
    ASSERT_TRUE(QDir().mkpath(folder));
    for (const char* name : {"insurance.pdf", "recipes.md", "school.txt"}) {
        QFile file(QDir(folder).filePath(QString::fromLatin1(name)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("text\n");
    }
    startHost(true, folder);
    ASSERT_EQ(harness.scope->read(remoteAccessProvider).state().status, RemoteStatus::published);
    expectPictures(QStringLiteral("remote-section-published"), 4, [](HostShell* built) {
        showRemoteCard(built);
        // The line shows the folder's path until the library has answered. That path lies in a
        // temporary directory with a random name, so a picture taken earlier would differ from run
        // to run.
        ASSERT_TRUE(test::spinUntil([&] {
            auto* line = built->findChild<QLabel*>(QStringLiteral("library-info"));
            return line && line->text() == QStringLiteral("Family papers · 3 files");
        }));
    });
}

TEST_F(RemoteScreenshots, RemoteCardUnreachableBehindCarrierGradeNat) {
    // Set before the host starts. The ending carrier_nat is the scope for which the card shows its
    // carrier-grade NAT text; an unreachable status also brings up the retry button.
    router->answers = {std::string("portmap:not_public:carrier_nat")};
    startHost(true);
    ASSERT_EQ(harness.scope->read(remoteAccessProvider).state().status, RemoteStatus::unreachable);
    expectPictures(QStringLiteral("remote-section-unreachable"), 4, showRemoteCard);
}

TEST_F(RemoteScreenshots, ConnectPageUnpaired) {
    startHost(false);
    // Waits until the controller has read its stored state, so the unpaired page is pictured and
    // not a page still loading. Nothing needs scrolling, hence the empty arrange.
    ASSERT_TRUE(test::spinUntil([&] { return harness.scope->read(deviceControllerProvider).state().loaded; }));
    expectPictures(QStringLiteral("connect-page-unpaired"), 3, [](HostShell*) {});
}

TEST_F(RemoteScreenshots, ConnectPagePairedWithTheForwardingApiOn) {
    startHost(false);
    pairWithOwnHost();
    storeForwarding(true);
    // Checked before the pictures, so that a server that failed to start is reported as such and
    // not as a difference in pixels.
    ASSERT_TRUE(harness.scope->read(proxyControllerProvider).state().running);
    expectPictures(QStringLiteral("connect-page-forwarding"), 3, showProxyCard);
}

TEST_F(RemoteScreenshots, ConnectPageWithTheForwardingPortHeld) {
    // Takes the port before forwarding is switched on and holds it to the end of the test, so the
    // controller finds it busy and the page keeps saying so while both pictures are taken.
    QTcpServer holder;
    ASSERT_TRUE(holder.listen(QHostAddress::LocalHost, kForwardingPicturePort));
    startHost(false);
    pairWithOwnHost();
    storeForwarding(true);
    ASSERT_TRUE(harness.scope->read(proxyControllerProvider).state().portBusy);
    expectPictures(QStringLiteral("connect-page-port-busy"), 3, showProxyCard);
}

TEST_F(RemoteScreenshots, TheCardAndThePageAreNamedAndReachable) {
    // Remote access is on because the card hides its details while it is off, and the paired link
    // gives the other page its full content. One shell serves both checks, with settle() before
    // each so that replaced widgets are gone.
    startHost(true);
    pairWithOwnHost();
    storeForwarding(true);
    HostShell* built = shell(Brightness::light, 4);
    showRemoteCard(built);
    settle();
    test::expectAccessible(built->findChild<QWidget*>(QStringLiteral("remote-section")));
    built->selectPage(3);
    settle();
    test::expectAccessible(built->findChild<QWidget*>(QStringLiteral("connect-other-page")));
}

}  // namespace
}  // namespace vorblen
