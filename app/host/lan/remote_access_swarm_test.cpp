// The remote access controller on a DHT of its own: the process enters the DHT lab before the Qt
// application and the library exist (tests/support/remote_net_lab.h), so the host's records go
// through the default address board to a swarm of bittorrent-dht nodes, and a device in this
// process looks them up through the same library with its remote link. The router is scripted,
// or Debian's miniupnpd in a router namespace joined to the lab. Needs root; skips otherwise.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/bridge/remote.h"
#include "app/device/host_channel.h"
#include "app/device/remote_link.h"
#include "app/host/lan/remote_access_controller.h"
#include "app/net/address_board.h"
#include "app/net/port_mapper.h"
#include "tests/support/memory_secret_store.h"
#include "tests/support/remote_net_lab.h"
#include "tests/support/remote_test_fixture.h"
#include "tests/support/router_lab.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;
using test::addressesOf;
using test::lab_problem;  // SKIP_WITHOUT_LAB names it unqualified
using test::runTask;
using test::TestDevice;

int64_t secondsOf(std::chrono::system_clock::time_point time) {
    return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

constexpr auto kDhtWork = 60s;  // a hang guard for lookups and puts in the swarm, never a measure

// A paired device away from home: its own secret store and board, the host's clock.
struct FarDevice {
    explicit FarDevice(const RemoteClock& clock) : link(secrets, std::make_shared<DhtAddressBoard>(), clock) {}

    TestDevice identity;
    std::shared_ptr<test::MemorySecretStore> secrets = std::make_shared<test::MemorySecretStore>();
    RemoteLink link;
};

class RemoteSwarmTest : public test::RemoteBench {
protected:
    void SetUp() override {
        if (!lab_problem().empty()) GTEST_SKIP() << lab_problem();
        swarm = std::make_unique<test::DhtRouterSwarm>();
    }

    void TearDown() override {
        if (harness.scope->isBuilt(addressBoardProvider)) harness.scope->read(addressBoardProvider).stop();
    }

    RemoteClock deviceClock() {
        return [this] { return clock; };
    }

    // Fetches the ticket over the home link, as the device does while it is at home.
    bool syncAtHome(FarDevice& device) {
        auto channel = std::make_shared<NativeHostChannel>(connect(device.identity));
        const bool stored = runTask(device.link.sync(channel, hostKeyHex()));
        runTask(channel->close());
        return stored;
    }

    std::vector<std::string> resolve(FarDevice& device) { return runTask(device.link.resolve(hostKeyHex()), kDhtWork); }

    // The default board and mapper act only while the test runner's marker is away.
    const test::UnguardedRemoteNet unguarded;
    std::unique_ptr<test::DhtRouterSwarm> swarm;
};

// The board is the default one; the router a scripted one.
class RemoteInTheSwarm : public RemoteSwarmTest {
protected:
    RemoteInTheSwarm() {
        harness.scope->overrideWithValue<PortMapper>(portMapperProvider, test::scriptedMapper(router));
    }

    std::shared_ptr<test::ScriptedRouter> router = std::make_shared<test::ScriptedRouter>();
};

TEST_F(RemoteInTheSwarm, APairedDeviceResolvesExactlyThePublishedCandidates) {
    FarDevice device(deviceClock());
    FarDevice second(deviceClock());
    startRemote(false, {paired(device.identity, 1), paired(second.identity, 2)});
    EXPECT_FALSE(syncAtHome(device)) << "no ticket while remote access is off";

    runTask(remote().setEnabled(true), kDhtWork);
    const RemoteState state = remote().state();
    ASSERT_EQ(state.status, RemoteStatus::published) << testing::PrintToString(state);
    EXPECT_EQ(state.publishedCount, 2);
    const std::vector<std::string> published = addressesOf(state.candidates);
    EXPECT_EQ(published, (std::vector<std::string>{"81.2.69.160:40000", direct("2a01:4f8:c17:1::10")}));

    for (FarDevice* far : {&device, &second}) {
        ASSERT_TRUE(syncAtHome(*far));
        EXPECT_EQ(resolve(*far), published);
        // Stored in the swarm, not only known to the library's own node: the other
        // implementation finds today's item and checks its signature.
        const std::string ticket = *runTask(far->link.ticket(hostKeyHex()));
        const std::string today = remoteLookupKeys(ticket, secondsOf(clock)).at(0);
        const nlohmann::json theirs = swarm->ask({{"op", "get"}, {"key", hexOf(today).toStdString()}});
        EXPECT_EQ(theirs.value("valid", false), true) << theirs.dump();
    }
}

// Nodes refuse a put whose sequence does not rise: two refreshes in one clock second, and one
// after the clock went back, must each replace the record the device finds.
TEST_F(RemoteInTheSwarm, RefreshesInOneClockSecondAndAfterTheClockWentBackReachTheDevice) {
    FarDevice device(deviceClock());
    startRemote(true, {paired(device.identity, 1)});
    ASSERT_EQ(remote().state().status, RemoteStatus::published);
    ASSERT_TRUE(syncAtHome(device));
    ASSERT_EQ(resolve(device), addressesOf(remote().state().candidates));

    struct Step {
        const char* name;
        const char* address;
        std::chrono::seconds clockMove;
    };
    const Step steps[] = {{"the same second", "2a01:4f8:c17:2::20", 0s},
                          {"the clock a minute back", "2a01:4f8:c17:3::30", -60s}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        clock += step.clockMove;
        ipv6 = {QString::fromLatin1(step.address)};
        runTask(remote().refresh(), kDhtWork);
        const RemoteState state = remote().state();
        ASSERT_EQ(state.status, RemoteStatus::published) << testing::PrintToString(state);
        EXPECT_EQ(resolve(device), (std::vector<std::string>{"81.2.69.160:40000", direct(step.address)}));
    }
}

TEST_F(RemoteInTheSwarm, RevokedTicketsOpenNothingPublishedLaterAFreshTicketDoes) {
    FarDevice device(deviceClock());
    startRemote(true, {paired(device.identity, 1)});
    ASSERT_TRUE(syncAtHome(device));
    const std::vector<std::string> before = resolve(device);
    ASSERT_EQ(before, addressesOf(remote().state().candidates));
    const std::optional<std::string> oldTicket = runTask(device.link.ticket(hostKeyHex()));

    ipv6 = {QStringLiteral("2a01:4f8:c17:4::40")};
    runTask(remote().revokeTickets(), kDhtWork);
    ASSERT_EQ(remote().state().status, RemoteStatus::published);
    const std::vector<std::string> after = addressesOf(remote().state().candidates);
    ASSERT_NE(after, before);
    EXPECT_EQ(resolve(device), before) << "the old ticket still opens only what was published under it";

    ASSERT_TRUE(syncAtHome(device));
    EXPECT_NE(runTask(device.link.ticket(hostKeyHex())), oldTicket);
    EXPECT_EQ(resolve(device), after);
}

// The real router mapper at miniupnpd: the host side of the router lab is this process's lab.
class RemoteAtARouter : public RemoteSwarmTest {
protected:
    void SetUp() override {
        RemoteSwarmTest::SetUp();
        if (IsSkipped()) return;
        if (!std::filesystem::exists(test::kMiniupnpd)) {
            GTEST_SKIP() << test::kMiniupnpd << " is not installed (miniupnpd-nftables)";
        }
        router = std::make_unique<test::RouterLab>(test::RouterLab::HostSide::thisProcess);
        if (!router->made()) GTEST_SKIP() << "cannot make a network namespace for the router";
    }

    std::unique_ptr<test::RouterLab> router;
};

TEST_F(RemoteAtARouter, TheServerPortIsMappedForTheLeasePublishedAndReleasedWhenTurnedOff) {
    ASSERT_TRUE(router->wire(test::kPublicWan));
    ASSERT_TRUE(router->start_miniupnpd(false));
    FarDevice device(deviceClock());
    startRemote(true, {paired(device.identity, 1)});
    const RemoteState state = remote().state();
    ASSERT_EQ(state.status, RemoteStatus::published) << testing::PrintToString(state);
    ASSERT_FALSE(state.candidates.empty());
    EXPECT_EQ(state.candidates[0].kind, RemoteCandidateKind::mappedIpv4);
    EXPECT_EQ(state.candidates[0].address.substr(0, 11), "198.20.0.2:") << state.candidates[0].address;
    const std::vector<std::string> forwards = router->forwards();
    ASSERT_EQ(forwards.size(), 1u);
    const std::string target = "dnat ip to 192.168.77.2:" + std::to_string(*lan().state().port);
    EXPECT_NE(forwards[0].find(target), std::string::npos) << forwards[0];
    // The router grants the two-hour lease asked for: renewal stays on the half hour.
    EXPECT_TRUE(refreshTimer().active);
    EXPECT_EQ(refreshTimer().delay, kRemoteRefreshInterval);

    ASSERT_TRUE(syncAtHome(device));
    EXPECT_EQ(resolve(device), addressesOf(state.candidates));

    runTask(remote().setEnabled(false));
    EXPECT_EQ(remote().state(), RemoteState{});
    EXPECT_TRUE(router->forwards().empty()) << "turning it off released the mapping";
}

// miniupnpd with a reserved WAN address refuses the mapping; without IPv6 nothing is left.
TEST_F(RemoteAtARouter, ARefusingRouterLeavesItUnreachableWithTheClassifiedFailure) {
    ASSERT_TRUE(router->wire({"100.64.0.2/24", "100.64.0.1"}));
    ASSERT_TRUE(router->start_miniupnpd(true));
    ipv6.clear();
    TestDevice device;
    startRemote(true, {paired(device, 1)});
    const RemoteState state = remote().state();
    EXPECT_EQ(state.status, RemoteStatus::unreachable) << testing::PrintToString(state);
    EXPECT_TRUE(state.candidates.empty());
    ASSERT_TRUE(state.mappingFailure);
    EXPECT_EQ(state.mappingFailure->problem(), RemoteProblem::refused) << state.mappingFailure->text().toStdString();
    EXPECT_TRUE(router->forwards().empty());
    EXPECT_TRUE(refreshTimer().active) << "tried again later";
}

}  // namespace
}  // namespace vorblen
