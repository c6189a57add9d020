// The remote access card over the real controllers on a DHT of its own: the process enters the DHT
// lab before the Qt application and the library exist (tests/support/remote_net_lab.h), so the
// host's records go through the default address board to a swarm of bittorrent-dht nodes. The
// router is scripted and there is no public IPv6, so the mapped address is all that is published.
// The paired device is a device_peer child with a key of its own. Needs root; skips otherwise.
#include <QApplication>
#include <QDateTime>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/features/host/remote_section.h"
#include "app/host/lan/remote_access_controller.h"
#include "app/net/address_board.h"
#include "app/net/port_mapper.h"
#include "app/ui/app_theme.h"
#include "app/ui/setting_rows.h"
#include "tests/support/device_peer/device_peer_client.h"
#include "tests/support/host_screens.h"
#include "tests/support/qt_loop.h"
#include "tests/support/remote_net_lab.h"
#include "tests/support/remote_test_fixture.h"
#include "tests/support/run_task.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;
using test::runTask;
using test::spinUntil;

constexpr auto kDhtWork = 60s;  // a hang guard for puts in the swarm, never a measure

class RemoteSectionInTheSwarm : public test::HostScreensTest {
protected:
    void SetUp() override {
        if (!test::lab_problem().empty()) GTEST_SKIP() << test::lab_problem();
        swarm = std::make_unique<test::DhtRouterSwarm>();
        harness.scope->overrideWithValue<PortMapper>(portMapperProvider, test::scriptedMapper(router));
        harness.scope->overrideWithValue(publicIpv6Provider,
                                         std::make_shared<PublicIpv6>([] { return QStringList(); }));
    }

    void TearDown() override {
        if (harness.scope->isBuilt(addressBoardProvider)) harness.scope->read(addressBoardProvider).stop();
    }

    RemoteAccessController& remote() { return harness.scope->read(remoteAccessProvider); }

    RemoteSection* section() {
        QWidget* parent = root({760, 900});
        auto* layout = new QVBoxLayout(parent);
        auto* built = new RemoteSection(*harness.scope, parent);
        layout->addWidget(built);
        layout->addStretch(1);
        parent->show();
        settle();
        return built;
    }

    static void settle() {
        QApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    template <typename T = QWidget>
    static T* find(QWidget* in, const char* key) {
        return in->findChild<T*>(QString::fromLatin1(key));
    }

    static bool shown(QWidget* widget) { return widget && widget->isVisibleTo(widget->window()); }

    // The device_peer child's own key, stored as a paired device.
    void pairPeer() {
        const std::string key = QByteArray::fromHex(QByteArray::fromStdString(peer.key())).toStdString();
        storeDevices({PairedDevice{key, QStringLiteral("Peer"), QDateTime::currentDateTime(), 1}});
    }

    QString statusText(RemoteSection* built) { return find<QLabel>(built, "remote-status")->text(); }

    // The default board acts only while the test runner's marker is away.
    const test::UnguardedRemoteNet unguarded;
    std::unique_ptr<test::DhtRouterSwarm> swarm;
    std::shared_ptr<test::ScriptedRouter> router = std::make_shared<test::ScriptedRouter>();
    test::DevicePeer peer;
};

TEST_F(RemoteSectionInTheSwarm, TurningItOnShowsTheWorkMutedThenThePublishedCount) {
    pairPeer();
    startLan();
    RemoteSection* built = section();
    auto* toggle = find<SwitchRow>(built, "remote-access");
    ASSERT_NE(toggle, nullptr);
    ASSERT_TRUE(toggle->appSwitch()->isEnabled());
    QTest::mouseClick(toggle->appSwitch(), Qt::LeftButton);

    // While the swarm takes the records: the working text, muted, and only the revoke button.
    ASSERT_TRUE(spinUntil([&] { return remote().state().status == RemoteStatus::working; }));
    settle();
    auto* status = find<QLabel>(built, "remote-status");
    ASSERT_TRUE(shown(status));
    EXPECT_EQ(status->text(), QStringLiteral("Finding addresses and publishing…"));
    EXPECT_EQ(status->palette().color(QPalette::WindowText), appThemeOf(built).colors.muted);
    EXPECT_TRUE(shown(find(built, "remote-revoke")));
    EXPECT_FALSE(shown(find(built, "remote-retry")));

    ASSERT_TRUE(spinUntil([&] { return remote().state().status != RemoteStatus::working; }, kDhtWork));
    settle();
    ASSERT_EQ(remote().state().status, RemoteStatus::published) << testing::PrintToString(remote().state());
    EXPECT_EQ(status->text(), QStringLiteral("Published for 1 devices"));
    EXPECT_EQ(status->palette().color(QPalette::WindowText), appThemeOf(built).colors.muted);
    EXPECT_TRUE(shown(find(built, "remote-revoke")));
    EXPECT_FALSE(shown(find(built, "remote-retry")));
    EXPECT_TRUE(host().state().settings->remoteEnabled);
}

TEST_F(RemoteSectionInTheSwarm, WithoutAPairedDeviceItSaysSoAndPublishesNoRecord) {
    startLan();
    RemoteSection* built = section();
    QTest::mouseClick(find<SwitchRow>(built, "remote-access")->appSwitch(), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return remote().state().status == RemoteStatus::needsDevice; }, kDhtWork));
    settle();
    EXPECT_EQ(statusText(built), QStringLiteral("No paired devices"));
    // The route is still found for a device paired later; only the records wait.
    EXPECT_EQ(test::addressesOf(remote().state().candidates), std::vector<std::string>{"81.2.69.160:40000"});
    EXPECT_EQ(remote().state().publishedCount, 0);
    EXPECT_FALSE(shown(find(built, "remote-retry")));
}

TEST_F(RemoteSectionInTheSwarm, WithTheLocalNetworkOffItAsksForItFirst) {
    pairPeer();
    HostSettings settings;
    settings.remoteEnabled = true;
    startLan(settings, false);
    runTask(remote().refresh());
    RemoteSection* built = section();
    ASSERT_EQ(remote().state().status, RemoteStatus::needsLan) << testing::PrintToString(remote().state());
    EXPECT_EQ(statusText(built), QStringLiteral("Turn on the local network service first"));
    EXPECT_TRUE(find<SwitchRow>(built, "remote-access")->appSwitch()->value());
}

// Each mapping failure the router gives, with no IPv6 left, on the live card in the error colour.
TEST_F(RemoteSectionInTheSwarm, EachMappingFailureShowsItsUnreachableText) {
    pairPeer();
    HostSettings settings;
    settings.remoteEnabled = true;
    startLan(settings);
    RemoteSection* built = section();
    struct Case {
        const char* failure;
        const char* text;
    };
    const Case cases[] = {
        {"portmap:not_public:carrier_nat",
         "The router is behind carrier-grade NAT (CGNAT). No direct route was found."},
        {"portmap:not_public:private", "The router has no public external address. No direct route was found."},
        {"portmap:no_gateway", "No default gateway was found. Check the host’s network connection."},
        {"portmap:refused", "The router refused the port mapping request."},
        {"portmap:timeout", "The router did not respond to the port mapping request in time."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failure);
        router->answers = {std::string(c.failure)};
        runTask(remote().refresh(), kDhtWork);
        settle();
        ASSERT_EQ(remote().state().status, RemoteStatus::unreachable) << testing::PrintToString(remote().state());
        EXPECT_EQ(statusText(built), QString::fromUtf8(c.text));
        EXPECT_EQ(find<QLabel>(built, "remote-status")->palette().color(QPalette::WindowText), appThemeOf(built).error);
        EXPECT_TRUE(shown(find(built, "remote-retry")));
    }
}

}  // namespace
}  // namespace vorblen
