// The remote access controller over the real native library and the LAN controller's real host
// server: tickets and records are the library's, the board is a recording one that refuses a
// sequence that does not rise (as DHT nodes do), the router mapper the real one over a scripted
// router, the clock and both timers driven by hand.
#include "app/host/lan/remote_access_controller.h"

#include <gtest/gtest.h>

#include "app/bridge/remote.h"
#include "app/core/async/completer.h"
#include "app/core/async/detach.h"
#include "app/core/hex.h"
#include "app/net/address_board.h"
#include "app/net/port_mapper.h"
#include "app/net/remote_clock.h"
#include "tests/support/remote_test_fixture.h"
#include "tests/support/unhandled_error_capture.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;
using test::mapped;
using test::runTask;
using test::spinUntil;
using test::TestDevice;
using test::v6;

// In the first case three addresses share the prefix ending in 1:2, so the third of them falls
// out, while the mapped one moves from last place to first. The cut to six follows that move: of
// the seven in the second case it is the last IPv6 address, 2a01:6::1, that is dropped, not the
// mapped one.
TEST(RecordCandidates, MappedFirstTwoPerPrefixAtMostSix) {
    struct Case {
        const char* name;
        std::vector<RemoteCandidate> collected;
        std::vector<RemoteCandidate> chosen;
    };
    const Case cases[] = {
        {"two of a prefix, the mapped one first",
         {v6("[2a01:4f8:1:2::1]:9"), v6("[2a01:4f8:1:2::2]:9"), v6("[2a01:4f8:1:2::3]:9"), v6("[2a01:4f8:1:3::1]:9"),
          mapped("81.2.69.160:4000")},
         {mapped("81.2.69.160:4000"), v6("[2a01:4f8:1:2::1]:9"), v6("[2a01:4f8:1:2::2]:9"), v6("[2a01:4f8:1:3::1]:9")}},
        {"seven usable cut to six",
         {v6("[2a01:1::1]:9"), v6("[2a01:2::1]:9"), v6("[2a01:3::1]:9"), v6("[2a01:4::1]:9"), v6("[2a01:5::1]:9"),
          v6("[2a01:6::1]:9"), mapped("81.2.69.160:4000")},
         {mapped("81.2.69.160:4000"), v6("[2a01:1::1]:9"), v6("[2a01:2::1]:9"), v6("[2a01:3::1]:9"),
          v6("[2a01:4::1]:9"), v6("[2a01:5::1]:9")}},
        {"texts that are no IPv6 address key by themselves",
         {v6("host:1"), v6("host:1"), v6("host:1"), v6("other:2")},
         {v6("host:1"), v6("host:1"), v6("other:2")}},
        {"none", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pickRecordCandidates(c.collected), c.chosen);
    }
}

// Keeps what was published; refuses a record whose sequence does not rise, as nodes do.
class RecordingBoard final : public AddressBoard {
public:
    // The call is counted before any wait, so a test can spin on calls to learn that a publication
    // has reached the hold. A throw leaves newest and published as they were, which is why
    // published holds accepted records only.
    QCoro::Task<> publish(RemoteSealed record) override {
        ++calls;
        if (hold) {
            // The coroutine waits on a future of its own, because the tests reset hold right after
            // completing it.
            auto waiting = hold->future();
            co_await std::move(waiting);
        }
        // Calls count from 1, so the default failCall of 0 matches none.
        if (failCall == calls) throw RemoteNetFailure(RemoteProblem::timeout, QStringLiteral("dht:timeout"));
        // Sequences are compared per public key, and an equal one is refused too: after 5 is
        // accepted, another 5 is stale and 6 passes.
        auto found = newest.find(record.publicKey);
        if (found != newest.end() && found->second.seq >= record.seq) {
            throw RemoteNetFailure(RemoteProblem::stale, QStringLiteral("dht:stale"));
        }
        newest[record.publicKey] = record;
        published.push_back(record);
    }
    QCoro::Task<std::optional<RemoteSealed>> lookup(std::string) override { co_return std::nullopt; }
    void stop() override { ++stops; }

    std::vector<RemoteSealed> published;
    std::map<std::string, RemoteSealed> newest;
    // While this is set, a publication stops at it until the test completes it. The tests use that
    // to act in the middle of a refresh.
    std::optional<Completer<void>> hold;
    int calls = 0;
    int failCall = 0;
    int stops = 0;
};

class RemoteTest : public test::RemoteBench {
protected:
    // The board and the router have their initialisers below and so exist before this body runs.
    // The overrides are in place before a test body can start the controller.
    RemoteTest() {
        AppScope& scope = *harness.scope;
        scope.overrideWithValue<AddressBoard>(addressBoardProvider, board);
        scope.overrideWithValue<PortMapper>(portMapperProvider, test::scriptedMapper(router));
    }

    // What the device's ticket opens in the newest record published under it.
    std::vector<RemoteCandidate> opened(const std::string& ticket) {
        const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock.time_since_epoch()).count();
        std::vector<RemoteCandidate> found;
        // Records are tried in the order they were accepted and a later opening replaces an
        // earlier one, so the last record the ticket opens wins. The result is empty when it opens
        // none.
        for (const RemoteSealed& record : board->published) {
            try {
                found = remoteOpen({.ticket = ticket, .record = record, .now = now});
            } catch (const std::exception&) {
                // Sealed for another ticket.
            }
        }
        return found;
    }

    std::shared_ptr<RecordingBoard> board = std::make_shared<RecordingBoard>();
    std::shared_ptr<test::ScriptedRouter> router = std::make_shared<test::ScriptedRouter>();
};

TEST_F(RemoteTest, TurningItOnStartsTheServerWithAMasterAndPublishesWhatTheDeviceOpens) {
    TestDevice device;
    startRemote(false, {paired(device, 1)});
    EXPECT_EQ(remote().state().status, RemoteStatus::off);
    // A master exists only once remote access has been turned on, so before that there is nothing
    // to derive a ticket from.
    EXPECT_FALSE(master());
    EXPECT_EQ(ticketOverTheLink(device), "");  // remote_off

    runTask(remote().setEnabled(true));
    ASSERT_TRUE(master());
    EXPECT_EQ(master()->size(), kRemoteMasterBytes);
    const RemoteState state = remote().state();
    EXPECT_EQ(state.status, RemoteStatus::published);
    EXPECT_EQ(state.publishedCount, 1);
    ASSERT_TRUE(lan().ipv6Port());
    const std::string direct = "[2a01:4f8:c17:1::10]:" + std::to_string(*lan().ipv6Port());
    // The mapped candidate carries the router's outside port, the direct one the server's own IPv6
    // port, which is known only once the server runs.
    EXPECT_EQ(state.candidates, (std::vector<RemoteCandidate>{mapped("81.2.69.160:40000"), v6(direct.c_str())}));
    EXPECT_TRUE(refreshTimer().active);
    EXPECT_EQ(refreshTimer().delay, kRemoteRefreshInterval);  // a 7,200 s lease keeps it
    EXPECT_TRUE(addressTimer().active);

    const std::string ticket = ticketOverTheLink(device);
    ASSERT_EQ(ticket.size(), 32u);
    // A ticket follows entirely from the master, the host key and the device key. The same three
    // inputs give the same ticket here as over the link, and a new master changes it.
    EXPECT_EQ(
        ticket,
        remoteTicket({.master = *master(), .hostKey = *lan().state().publicKey, .deviceKey = device.keys.publicKey}));
    EXPECT_EQ(opened(ticket), state.candidates);
}

TEST_F(RemoteTest, TurningItOffReleasesTheMappingStopsTheBoardAndLeavesNoTimer) {
    TestDevice device;
    startRemote(true, {paired(device, 1)});
    ASSERT_EQ(remote().state().status, RemoteStatus::published);
    const int port = *lan().state().port;
    runTask(remote().setEnabled(false));
    // Comparing with a default state covers the candidates, the count and both failures at once:
    // nothing of the published state may stay behind.
    EXPECT_EQ(remote().state(), RemoteState{});
    EXPECT_EQ(router->unmaps, 1);
    EXPECT_EQ(board->stops, 1);
    EXPECT_TRUE(lan().state().running);
    // The LAN server must not be restarted by this: devices at home go on using the same port.
    EXPECT_EQ(*lan().state().port, port);
    EXPECT_FALSE(refreshTimer().active);
    EXPECT_FALSE(addressTimer().active);
}

TEST_F(RemoteTest, AStoppedServerNeedsTheLanAndNoDeviceStillChoosesCandidates) {
    storeDevices({});
    HostSettings settings;
    settings.remoteEnabled = true;
    startLan(settings, false);
    runTask(remote().refresh());
    EXPECT_EQ(remote().state().status, RemoteStatus::needsLan);
    EXPECT_FALSE(refreshTimer().active);
    EXPECT_FALSE(addressTimer().active);
    EXPECT_EQ(router->maps, 0);

    runTask(lan().setEnabled(true));  // the LAN's change refreshes
    // The refresh set off by the LAN's change is not part of the awaited setEnabled, so its
    // outcome has to be spun for.
    ASSERT_TRUE(spinUntil([&] { return remote().state().status == RemoteStatus::needsDevice; }));
    // The two are the mapped address and the direct IPv6 one. They are chosen even though there is
    // no device to publish them for.
    EXPECT_EQ(remote().state().candidates.size(), 2u);
    EXPECT_EQ(remote().state().publishedCount, 0);
    EXPECT_TRUE(board->published.empty());
}

TEST_F(RemoteTest, AMappingFailureIsClassifiedAndWithoutOtherCandidatesUnreachable) {
    router->answers = {std::string("portmap:no_gateway"), std::string("portmap:no_gateway")};
    // Both sources must be empty for unreachable: with an IPv6 address left there would still be a
    // direct candidate.
    ipv6.clear();
    TestDevice device;
    startRemote(true, {paired(device, 1)});
    const RemoteState state = remote().state();
    EXPECT_EQ(state.status, RemoteStatus::unreachable);
    EXPECT_TRUE(state.candidates.empty());
    ASSERT_TRUE(state.mappingFailure);
    EXPECT_EQ(state.mappingFailure->problem(), RemoteProblem::noGateway);
    EXPECT_TRUE(refreshTimer().active);  // tried again later
}

TEST_F(RemoteTest, TheRouterLeaseSetsTheNextRefresh) {
    struct Case {
        const char* name;
        uint32_t lease;
        std::chrono::milliseconds least;
        std::chrono::milliseconds most;
    };
    // Half the lease counts, with the half-hour as ceiling: 40 s gives 20 s, while 7,200 s would
    // give 3,600 s and is held to 1,800 s. For 600 s a range is accepted, with half the lease, 300
    // s, as its upper end.
    const Case cases[] = {{"600 s: half, less the publishing", 600, 30s, 300s},
                          {"40 s: half", 40, 20s, 20s},
                          {"7,200 s: the half-hour", 7200, 1800s, 1800s}};
    TestDevice device;
    startRemote(true, {paired(device, 1)});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        router->standing.lifetimeSecs = c.lease;
        runTask(remote().refresh());
        EXPECT_TRUE(refreshTimer().active);
        EXPECT_GE(refreshTimer().delay, c.least);
        EXPECT_LE(refreshTimer().delay, c.most);
    }
}

TEST_F(RemoteTest, TheAddressCheckRefreshesOnlyWhenTheIpv6AddressesChanged) {
    TestDevice device;
    startRemote(true, {paired(device, 1)});
    const int runs = remote().runsForTesting();
    addressTimer().fire();
    // A refresh begun by mistake would run on the event loop, so it gets some time to show up in
    // the count.
    test::spinFor(20ms);
    EXPECT_EQ(remote().runsForTesting(), runs);

    ipv6 = {QStringLiteral("2a01:4f8:c17:2::20")};
    addressTimer().fire();
    ASSERT_TRUE(spinUntil([&] { return remote().runsForTesting() == runs + 1; }));
    // The run count does not say that the run's result is in the state yet. Awaiting one more
    // refresh gives a finished state to read.
    runTask(remote().refresh());
    const std::string direct = "[2a01:4f8:c17:2::20]:" + std::to_string(*lan().ipv6Port());
    // The mapped candidate comes first, so the direct address is the last one.
    EXPECT_EQ(remote().state().candidates.back(), v6(direct.c_str()));
}

TEST_F(RemoteTest, MastersOfTheWrongLengthCountAsMissing) {
    // One byte too few and one too many: a check for a minimum length alone would let the second
    // pass.
    for (const size_t length : {size_t{31}, size_t{33}}) {
        SCOPED_TRACE(length);
        runTask(harness.secrets->write(kRemoteMasterSecret, std::string(length, 'm')));
        HostSettings settings;
        settings.remoteEnabled = true;
        // The scope lives through both passes of the loop, so the LAN controller is started in the
        // first one only.
        if (!harness.scope->isBuilt(lanControllerProvider)) {
            startLan(settings, false);
        }
        // This has to come before remoteMasterForServer, while the master of the wrong length is
        // still the stored one.
        EXPECT_FALSE(runTask(remoteTicketFor(*harness.scope, std::string(32, 'h'), std::string(32, 'd'))));
        const auto made = runTask(remoteMasterForServer(*harness.scope));
        ASSERT_TRUE(made);
        EXPECT_EQ(made->size(), kRemoteMasterBytes);
        EXPECT_EQ(master(), made);
    }
}

// A failed read must not pass for a missing master. A new master written over a good one would
// make the tickets of the paired devices worthless.
TEST_F(RemoteTest, AnUnreadableSecretStoreFailsTheRefreshAndTheStartAndMakesNoMaster) {
    HostSettings settings;
    settings.remoteEnabled = true;
    storeDevices({});
    startLan(settings, false);
    harness.secrets->failOn(test::MemorySecretStore::Operation::Read);
    EXPECT_THROW(runTask(remote().refresh()), SecretStoreError);
    EXPECT_THROW(runTask(lan().setEnabled(true)), std::exception);
    harness.secrets->clearFailure(test::MemorySecretStore::Operation::Read);
    EXPECT_FALSE(master());
    EXPECT_FALSE(lan().state().running);
}

TEST_F(RemoteTest, OneOfTwoDevicesFailingIsPublishFailedWithCountOne) {
    TestDevice first;
    TestDevice second;
    board->failCall = 3;  // the second device of the second refresh
    startRemote(true, {paired(first, 1), paired(second, 2)});
    ASSERT_EQ(remote().state().status, RemoteStatus::published);
    runTask(remote().refresh());
    const RemoteState state = remote().state();
    EXPECT_EQ(state.status, RemoteStatus::publishFailed);
    // One device's failure does not end the refresh: the other's record still goes out and is
    // counted, and the failure is kept in the state beside that count.
    EXPECT_EQ(state.publishedCount, 1);
    ASSERT_TRUE(state.publishFailure);
    EXPECT_EQ(state.publishFailure->problem(), RemoteProblem::timeout);
}

TEST_F(RemoteTest, FiveRefreshCallsDuringARunGiveOneMoreRun) {
    TestDevice device;
    startRemote(true, {paired(device, 1)});
    const int runs = remote().runsForTesting();
    board->hold.emplace();
    auto first = remote().refresh();
    // The first call was the publication of startRemote. The second shows that this refresh is now
    // waiting at the hold.
    ASSERT_TRUE(spinUntil([&] { return board->calls == 2; }));
    std::vector<QCoro::Task<>> more;
    // QCoro tasks start when called, so all five requests are made while the first run is still
    // held. The runTask calls below only wait for them.
    for (int i = 0; i < 5; ++i) more.push_back(remote().refresh());
    board->hold->complete();
    board->hold.reset();
    runTask(std::move(first));
    for (auto& task : more) runTask(std::move(task));
    // One run is the held one, the other serves all five later calls together. Joining the held
    // run would not do, since it may have read its inputs before they were made.
    EXPECT_EQ(remote().runsForTesting(), runs + 2);
}

TEST_F(RemoteTest, TwoRefreshesInOneClockSecondBothReachTheBoard) {
    TestDevice device;
    startRemote(true, {paired(device, 1)});
    const std::string ticket = ticketOverTheLink(device);
    // The clock has not moved since the first publication, so the bare clock second as sequence
    // would be refused as stale.
    runTask(remote().refresh());
    ipv6 = {QStringLiteral("2a01:4f8:c17:3::30")};
    runTask(remote().refresh());
    clock -= 60s;  // and a clock set back
    runTask(remote().refresh());
    EXPECT_EQ(remote().state().status, RemoteStatus::published);
    // One record comes from startRemote and three from the refreshes, so none was refused.
    ASSERT_EQ(board->published.size(), 4u);
    EXPECT_EQ(opened(ticket), remote().state().candidates);
}

TEST_F(RemoteTest, RevokedTicketsOpenNothingPublishedLater) {
    TestDevice device;
    startRemote(true, {paired(device, 1)});
    const std::string old = ticketOverTheLink(device);
    ASSERT_FALSE(opened(old).empty());
    const auto oldMaster = master();
    runTask(remote().revokeTickets());
    EXPECT_NE(master(), oldMaster);
    ASSERT_EQ(remote().state().status, RemoteStatus::published);
    // The old ticket can still open what was published under it, so only the newest record is
    // tried with it.
    const RemoteSealed newest = board->published.back();
    EXPECT_THROW(remoteOpen({.ticket = old, .record = newest, .now = 1'800'000'000}), std::exception);
    const std::string fresh = ticketOverTheLink(device);
    EXPECT_NE(fresh, old);
    EXPECT_EQ(opened(fresh), remote().state().candidates);
}

TEST_F(RemoteTest, DisposalReleasesTheMappingAndWorkEndingLaterChangesNothing) {
    TestDevice device;
    startRemote(true, {paired(device, 1)});
    const int unmaps = router->unmaps;
    {
        auto own = std::make_unique<RemoteAccessController>(*harness.scope);
        // The fixture's controller has already published for this device on the same board. A
        // second controller starting at the same clock second would have its first record refused
        // as stale.
        clock += 10s;  // its own sequences start from the clock
        runTask(own->refresh());
        EXPECT_EQ(own->state().status, RemoteStatus::published);
        const int calls = board->calls;
        board->hold.emplace();
        // The detached task outlives the block: the controller is destroyed at the closing brace
        // while its publication still waits at the hold.
        detach(own->refresh(), QStringLiteral("test refresh"));
        ASSERT_TRUE(spinUntil([&] { return board->calls > calls; }));
    }
    // The destructor cannot wait for the router, so the release is seen only after the event loop
    // has run.
    ASSERT_TRUE(spinUntil([&] { return router->unmaps == unmaps + 1; }));
    board->hold->complete();
    board->hold.reset();
    test::spinFor(20ms);  // the publication ends for a controller that is gone
    EXPECT_EQ(router->unmaps, unmaps + 1);
}

QStringList& remoteLog() {
    // Qt takes a plain function as message handler, which can capture nothing, so the lines are
    // kept in a static.
    static QStringList lines;
    return lines;
}

void captureRemoteMessage(QtMsgType, const QMessageLogContext&, const QString& message) {
    remoteLog() << message;
}

TEST_F(RemoteTest, NoMasterTicketOrIdentityReachesTheLogOrTheUnhandledErrors) {
    test::UnhandledErrorCapture unhandled;
    // Installed before remote access starts, so messages of the first refresh are caught too, and
    // put back before the expectations are checked.
    const QtMessageHandler previous = qInstallMessageHandler(captureRemoteMessage);
    TestDevice first;
    TestDevice second;
    // Together with the router's answer below, this makes both the mapping and a publication fail,
    // so the texts of those failures are searched as well.
    board->failCall = 2;
    router->answers = {std::string("portmap:no_gateway")};
    startRemote(true, {paired(first, 1), paired(second, 2)});
    const std::string ticket = ticketOverTheLink(first);
    harness.secrets->failOn(test::MemorySecretStore::Operation::Read);
    refreshTimer().fire();  // a detached refresh that fails
    test::spinFor(50ms);
    harness.secrets->clearFailure(test::MemorySecretStore::Operation::Read);
    qInstallMessageHandler(previous);

    const std::string identity = *harness.secrets->value(kHostIdentitySecret);
    // Master and tickets are raw bytes, which would show up in a log in an encoded form, so the
    // search is for their hex and, for the master, base64 too.
    const std::vector<std::string> secrets = {hexOf(*master()).toStdString(), hexOf(ticket).toStdString(),
                                              hexOf(identity).toStdString(),
                                              QByteArray::fromStdString(*master()).toBase64().toStdString()};
    QStringList seen = remoteLog();
    for (const auto& error : unhandled.errors()) seen << error.context + u' ' + error.text;
    for (const QString& line : seen) {
        for (const std::string& secret : secrets) {
            EXPECT_FALSE(line.contains(QString::fromStdString(secret))) << line.toStdString();
        }
    }
}

}  // namespace
}  // namespace vorblen
