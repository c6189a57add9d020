/*
 * Checks how HostConnection dials, probes, retries and drops its link to a host, with no real
 * network and with time that moves when a test advances it. The scripted native calls take queued
 * outcomes and record what was asked; the connection reaches them through providers overridden in
 * an AppScope, so overrides must be in place before make(). What the connection publishes lands in
 * the fixture's state, which it also reads back through its owner callbacks. Most cases script
 * outcomes, start a request, step the clock to just before and then onto a limit, and compare
 * dials, armed timers and state.
 */
#include "app/chat/host_connection.h"

#include <QDateTime>
#include <QTimeZone>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/bridge/native_exception.h"
#include "app/chat/chat_tool_kit.h"
#include "app/core/app_scope.h"
#include "app/core/async/completer.h"
#include "app/core/device_proxy_link.h"
#include "app/core/errors.h"
#include "tests/support/in_flight.h"
#include "tests/support/manual_time.h"
#include "tests/support/qt_loop.h"
#include "tests/support/scripted_host_channel.h"
#include "tests/support/unhandled_error_capture.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;
using test::ManualTime;
using test::ScriptedHostChannel;

const QString kHostKey = QString(64, QLatin1Char('b'));
const QString kHome = QStringLiteral("192.168.1.20:18251");
const std::string kFar = "203.0.113.5:18251";
// The two byte strings differ, so an identity passed where the ticket belongs, or the reverse,
// fails the comparison in the scripted connector.
const std::string kIdentity(32, '\x07');
const std::string kTicket(32, '\x11');

// The day ends up in the pairing time alone, so two pairings can differ in time as well as
// address. It must be a valid day of May.
HostLink pairing(const QString& address, int day) {
    return HostLink{address, kHostKey, QStringLiteral("Laptop"),
                    ChatTime(QDateTime(QDate(2024, 5, day), QTime(9, 0), QTimeZone::utc()))};
}

// A connection over a scripted host, at the address the connector gave it.
class ScriptedConnection final : public DeviceConnection {
public:
    // The layer count comes from the connector: 3 when a ticket was used, 2 when not. A test can
    // therefore tell from encryptionLayers() which kind of dial won.
    ScriptedConnection(std::shared_ptr<ScriptedHostChannel> host, std::string address, uint8_t layers)
        : host(std::move(host)), m_address(std::move(address)), m_layers(layers) {}
    std::string address() override { return m_address; }
    QCoro::Task<ChatAnswer> call(const HostCall& call) override { return host->call(call); }
    Stream<ChatChunk> chatStream(std::string_view body, bool stream) override { return host->chatStream(body, stream); }
    QCoro::Task<> close() override { return host->close(); }
    bool isClosed() override { return host->isClosed(); }
    uint8_t layers() override { return m_layers; }
    uint32_t rttMs() override { return 12; }

    // Shared with the test, which keeps its own pointer and can still read the asked methods and
    // the closed flag after the connection has let go.
    std::shared_ptr<ScriptedHostChannel> host;

private:
    std::string m_address;
    uint8_t m_layers;
};

// What one native connect gives: a host, or a failure; either after the gate opens when one is set.
struct Outcome {
    // Null means the attempt fails with the error below; otherwise the error is ignored.
    std::shared_ptr<ScriptedHostChannel> host;
    std::string error = "connect:timed out";
    // Tests queue a copy of the outcome and later complete the gate on their own copy, so this
    // relies on copies of a Completer sharing one state.
    std::optional<Completer<void>> gate;
};

// The gate starts unset. A test that wants a slow dial adds one with gate.emplace() before
// queueing the outcome.
Outcome reaches(std::shared_ptr<ScriptedHostChannel> host) {
    return Outcome{std::move(host), {}, {}};
}
Outcome fails(std::string error) {
    return Outcome{nullptr, std::move(error), {}};
}

// The parameters are taken by value so that they live in the coroutine frame. The connector's
// locals are gone by the time a gated attempt resumes, and references to them would dangle.
QCoro::Task<std::shared_ptr<DeviceConnection>> play(Outcome outcome, std::string address, uint8_t layers) {
    if (outcome.gate) {
        auto waiting = outcome.gate->future();
        co_await std::move(waiting);
    }
    // Decided after the gate, so a slow failure can be scripted as well as a slow success.
    if (!outcome.host) throw NativeException(QString::fromStdString(outcome.error));
    co_return std::make_shared<ScriptedConnection>(outcome.host, address, layers);
}

// The native calls, scripted per address; an address without a script does not answer.
struct ScriptedNative {
    // Outcomes are used from the front, one per dial. Two queued outcomes serve two dials; a third
    // dial to that address times out.
    std::map<std::string, std::deque<Outcome>> connects;
    std::deque<Outcome> connectFirsts;
    // The address a LAN search reports; unset means that the search finds nothing.
    std::optional<std::string> movedTo;
    std::vector<std::string> asked;  // "address" or "address +ticket"
    // One entry per connectFirst call, holding the addresses offered in that call.
    std::vector<std::vector<std::string>> firstAsked;
    int searches = 0;

    // The lambdas hold a pointer to this object, so it must stay where it is while a connector is
    // in use. The fixture keeps to this by assigning a new value into the same member.
    DeviceConnector connector() {
        DeviceConnector connector;
        connector.connect = [this](const ConnectArgs& args) {
            // Secrets reach the native call and nothing else.
            EXPECT_EQ(std::string(args.identity), kIdentity);
            const std::string address(args.address);
            // Recorded before the outcome plays, so a dial that fails or still waits at its gate
            // counts too.
            asked.push_back(address + (args.ticket ? " +ticket" : ""));
            auto& queue = connects[address];
            // The outcome is copied out before the pop, which would destroy the queue's front
            // element. An address seen for the first time gets an empty queue from the map and so
            // times out.
            Outcome next = queue.empty() ? fails("connect:timed out") : queue.front();
            if (!queue.empty()) queue.pop_front();
            return play(std::move(next), address, args.ticket ? 3 : 2);
        };
        connector.connectFirst = [this](const ConnectFirstArgs& args) {
            EXPECT_EQ(std::string(args.ticket), kTicket);
            firstAsked.emplace_back(args.addresses.begin(), args.addresses.end());
            Outcome next = connectFirsts.empty() ? fails("connect:timed out") : connectFirsts.front();
            if (!connectFirsts.empty()) connectFirsts.pop_front();
            // The first address offered is reported as the one that answered. The list must not be
            // empty, since front() has no element to return then.
            return play(std::move(next), args.addresses.front(), 3);
        };
        connector.findHost = [this](const FindHostArgs&) {
            ++searches;
            return ready(movedTo);
        };
        return connector;
    }

    // A coroutine taking its value by copy, so the answer is fixed when the search is made: a
    // later change to movedTo does not alter it.
    static QCoro::Task<std::optional<std::string>> ready(std::optional<std::string> value) { co_return value; }
};

// An in-memory ticket store. A test sets the ticket and the far addresses directly and reads the
// counters afterwards.
class FakeTickets final : public RemoteTickets {
public:
    std::optional<std::string> held;
    std::vector<std::string> addresses;
    int resolves = 0;
    int syncs = 0;
    int forgets = 0;

    QCoro::Task<std::optional<std::string>> ticket(QString) override { co_return held; }
    QCoro::Task<bool> sync(std::shared_ptr<HostChannel>, QString) override {
        ++syncs;
        // Reports success exactly when a ticket is held; syncing never creates one here.
        co_return held.has_value();
    }
    QCoro::Task<std::vector<std::string>> resolve(QString) override {
        ++resolves;
        co_return addresses;
    }
    QCoro::Task<> forget(QString) override {
        ++forgets;
        // Clearing the ticket makes the next ticket() call come back empty, so a dial after a
        // refusal goes out without one.
        held.reset();
        co_return;
    }
};

QCoro::Task<std::string> testIdentity() {
    co_return kIdentity;
}
QCoro::Task<> nothing() {
    co_return;
}

// Holding the channel by value keeps it alive while the answer is awaited. The call object is a
// named local for the same reason: call() takes it by reference, and the coroutine frame keeps it
// until the end.
QCoro::Task<ChatAnswer> askSlow(std::shared_ptr<HostChannel> channel) {
    const HostCall slow{"chat.slow", "{}"};
    auto asking = channel->call(slow);
    co_return co_await std::move(asking);
}

QCoro::Task<ChatAnswer> askInfo(std::shared_ptr<HostChannel> channel) {
    const HostCall info{"host.info", "{}"};
    auto asking = channel->call(info);
    co_return co_await std::move(asking);
}

class HostConnectionTest : public ::testing::Test {
protected:
    void SetUp() override { fresh(); }

    // A new scope, host and state: for each case of a table.
    void fresh() {
        // The old connection goes first: it was built on the scope, clock and connector that are
        // replaced below.
        connection.reset();
        time.settle();
        native = ScriptedNative();
        tickets = std::make_shared<FakeTickets>();
        scope = std::make_unique<AppScope>();
        scope->overrideWithValue(linkTimerFactoryProvider, std::make_shared<TimerFactory>(time.timers()));
        scope->overrideWithValue(steadyClockProvider, std::make_shared<SteadyClock>(time.clock()));
        // Taken after native was reset, and its lambdas point at that member, so scripts a test
        // adds later are still seen.
        scope->overrideWithValue(deviceConnectorProvider, std::make_shared<DeviceConnector>(native.connector()));
        scope->overrideWithValue(remoteTicketsProvider, std::static_pointer_cast<RemoteTickets>(tickets));
        state = DeviceState();
        // The starting point is a device paired with the home address but not connected. Tests
        // that need another start change state before make().
        state.link = pairing(kHome, 1);
        state.status = LinkStatus::idle;
    }

    void TearDown() override {
        connection.reset();
        time.settle();
    }

    // Builds the connection from the current scope and state. The owner callbacks refer back to
    // the fixture, so it must outlive the connection.
    HostConnection& make(bool runsLocally = false) {
        HostConnectionOwner owner;
        // Returns the live state by reference, so a test that assigns to it changes what the
        // connection reads next, as a pairing change would.
        owner.state = [this]() -> const DeviceState& { return state; };
        // Merges a partial change into the state, leaving the fields the change does not set.
        owner.publish = [this](DeviceStateChange change) { state = state.copyWith(std::move(change)); };
        owner.identity = &testIdentity;
        owner.savePairing = [this](HostLink link) {
            saved.push_back(link);
            return nothing();
        };
        owner.alive = [] { return true; };
        owner.runsLocally = runsLocally;
        owner.makeLocalChannel = [this] {
            ++localChannels;
            return std::static_pointer_cast<HostChannel>(local);
        };
        connection = std::make_unique<HostConnection>(*scope, std::move(owner));
        return *connection;
    }

    // Answers host.info from the start, since both connect() and the probe ask it. A test makes a
    // host go silent by adding the method to heldMethods.
    static std::shared_ptr<ScriptedHostChannel> host() {
        auto channel = std::make_shared<ScriptedHostChannel>();
        channel->calls["host.info"] = ChatAnswer{200, R"({"running":true})"};
        return channel;
    }

    // Runs ensureConnection() to its end and returns the channel; a failed attempt comes out as an
    // exception.
    std::shared_ptr<HostChannel> connected() {
        auto ensuring = connection->ensureConnection();
        return test::runTask(std::move(ensuring));
    }

    test::UnhandledErrorCapture unhandled;  // a probe that timed out fails later, when its channel closes
    ManualTime time;
    ScriptedNative native;
    std::unique_ptr<AppScope> scope;
    std::shared_ptr<FakeTickets> tickets = std::make_shared<FakeTickets>();
    DeviceState state;
    std::vector<HostLink> saved;
    std::shared_ptr<ScriptedHostChannel> local = host();
    int localChannels = 0;
    // Declared last, so it is destroyed before the scope, clock and scripts it works with.
    std::unique_ptr<HostConnection> connection;
};

// A message can fit two rules, and then their order decides. "connect:TLS Handshake failed" is a
// rejection, but "connect:handshake timed out" also names a timeout and counts as unreachable,
// which a later retry may cure.
TEST(ClassifyLinkError, TakesTheFirstMatchingRule) {
    struct Case {
        const char* name;
        std::exception_ptr error;
        LinkProblem problem;
    };
    const Case cases[] = {
        {"not paired yet", std::make_exception_ptr(StateError("connect:not paired")), LinkProblem::unreachable},
        {"a late attempt", std::make_exception_ptr(StateError("connect:disposed")), LinkProblem::unreachable},
        {"host full", std::make_exception_ptr(NativeException("refused:full")), LinkProblem::full},
        {"wrong code", std::make_exception_ptr(NativeException("refused:wrong_code")), LinkProblem::wrongCode},
        {"pairing closed", std::make_exception_ptr(NativeException("refused:pairing_closed")),
         LinkProblem::pairingClosed},
        {"not paired any more", std::make_exception_ptr(NativeException("refused:not_paired")), LinkProblem::rejected},
        {"host not serving", std::make_exception_ptr(NativeException("refused:unavailable")), LinkProblem::notRunning},
        {"ticket refused", std::make_exception_ptr(NativeException("refused:ticket")), LinkProblem::unreachable},
        {"address", std::make_exception_ptr(NativeException("address:bad port")), LinkProblem::badAddress},
        {"failed handshake", std::make_exception_ptr(NativeException("connect:TLS Handshake failed")),
         LinkProblem::rejected},
        {"a timeout beats the handshake", std::make_exception_ptr(NativeException("connect:handshake timed out")),
         LinkProblem::unreachable},
        {"our own time limit", std::make_exception_ptr(TimeoutError("probe timeout")), LinkProblem::unreachable},
        {"certificate", std::make_exception_ptr(NativeException("connection:Certificate mismatch")),
         LinkProblem::rejected},
        {"device removed", std::make_exception_ptr(NativeException("connection:device Removed")),
         LinkProblem::rejected},
        {"lost link", std::make_exception_ptr(NativeException("connection:closed")), LinkProblem::unreachable},
        {"unrelated", std::make_exception_ptr(FormatError("not json")), LinkProblem::failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(classifyLinkError(c.error), c.problem);
    }
}

TEST_F(HostConnectionTest, TwoCallersShareOneAttempt) {
    // The gate holds the dial open so that the second caller arrives while the first is still
    // connecting.
    Outcome gated = reaches(host());
    gated.gate.emplace();
    native.connects[kHome.toStdString()].push_back(gated);
    make();
    auto first = test::startInFlight(connection->ensureConnection());
    auto second = test::startInFlight(connection->ensureConnection());
    EXPECT_EQ(state.status, LinkStatus::connecting);
    gated.gate->complete();
    ASSERT_TRUE(test::spinUntil([&] { return first->done && second->done; }));
    ASSERT_TRUE(first->value && second->value);
    // Both get the same channel object, from a single dial. One outcome was queued, so a second
    // dial would have timed out.
    EXPECT_EQ(*first->value, *second->value);
    EXPECT_EQ(native.asked.size(), 1u);
    EXPECT_EQ(state.status, LinkStatus::connected);
    EXPECT_EQ(connection->connectedAddress(), kHome);
    EXPECT_EQ(connection->encryptionLayers(), 2);
}

TEST_F(HostConnectionTest, ProbesAConnectionSilentForTwentySeconds) {
    struct Case {
        const char* name;
        std::chrono::milliseconds silence;
        bool hostAnswers;
        size_t probes;
        bool sameChannel;
    };
    const Case cases[] = {
        {"19 s: handed out as is", 19s, true, 0, true},
        {"20 s: probed first", 20s, true, 1, true},
        {"20 s and the probe gets no answer: a fresh attempt", 20s, false, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        auto first = host();
        if (!c.hostAnswers) first->heldMethods.insert("host.info");
        // The second host is needed in the last case, where the unanswered probe leads to a new
        // dial.
        native.connects[kHome.toStdString()] = {reaches(first), reaches(host())};
        make();
        const auto opened = connected();
        time.advance(c.silence);
        // Started without waiting, because the probe in the last case ends when the clock moves,
        // which a blocking run here would prevent.
        auto again = test::startInFlight(connection->ensureConnection());
        // The probe's 4 s limit.
        time.advance(4s);
        ASSERT_TRUE(test::spinUntil([&] { return again->done; }));
        ASSERT_TRUE(again->value);
        // ensureConnection() itself asks the host nothing, so the count is the number of probes: 0
        // after 19 s, 1 after 20 s.
        EXPECT_EQ(first->askedMethods.size(), c.probes);
        EXPECT_EQ(*again->value == opened, c.sameChannel);
        // A link whose probe failed is closed when it is replaced, not left open beside the new
        // one.
        EXPECT_EQ(first->isClosed(), !c.sameChannel);
        connection.reset();
    }
}

TEST_F(HostConnectionTest, RetriesAnUnreachableHostOnALadderThatResumeResets) {
    make();
    // connect() reports the failure through the state and does not throw, unlike
    // ensureConnection().
    test::runTask(connection->connect());
    EXPECT_EQ(state.problem, LinkProblem::unreachable);
    EXPECT_EQ(state.status, LinkStatus::idle);
    // The wait doubles from 5 s to 40 s; the next step would be 80 s but is capped at 60 s and
    // stays there.
    const std::chrono::milliseconds ladder[] = {5s, 10s, 20s, 40s, 60s, 60s, 60s};
    size_t attempts = native.asked.size();
    for (const auto wait : ladder) {
        SCOPED_TRACE(wait.count());
        ASSERT_EQ(time.armed(wait), 1);
        // One millisecond short of the wait nothing may be dialed; the last one brings exactly one
        // attempt.
        time.advance(wait - 1ms);
        EXPECT_EQ(native.asked.size(), attempts);
        time.advance(1ms);
        EXPECT_EQ(native.asked.size(), attempts + 1);
        attempts = native.asked.size();
    }
    // Back in the foreground right after a try: a LAN search runs at once and the ladder restarts.
    const int searches = native.searches;
    test::runTask(connection->resume());
    EXPECT_EQ(native.asked.size(), attempts + 1);
    // The last try of the loop ran at this same moment, so this search is not held back by the 15
    // s limit that applies to ordinary attempts.
    EXPECT_EQ(native.searches, searches + 1);
    EXPECT_EQ(time.armed(5s), 1);
    // The pending 60 s timer must be gone, or two retry timers would run side by side.
    EXPECT_EQ(time.armed(60s), 0);

    // Once the host answers, the ladder is gone.
    native.connects[kHome.toStdString()].push_back(reaches(host()));
    time.advance(5s);
    EXPECT_EQ(state.status, LinkStatus::connected);
    EXPECT_EQ(state.problem, std::nullopt);
    ASSERT_TRUE(state.info);
    EXPECT_TRUE(state.info->running);
    // 10 s would be the next step after the 5 s just used, so finding none armed shows that
    // success ended the ladder.
    EXPECT_EQ(time.armed(10s), 0);
}

TEST_F(HostConnectionTest, TheFarRouteStartsAfterTheHeadStartAndTheLaterHomeChannelIsClosed) {
    tickets->held = kTicket;
    tickets->addresses = {kFar};
    // Kept apart so the test can see what happens to this channel when it arrives too late.
    auto homeHost = host();
    Outcome slowHome = reaches(homeHost);
    slowHome.gate.emplace();
    native.connects[kHome.toStdString()].push_back(slowHome);
    native.connectFirsts.push_back(reaches(host()));
    make();
    auto connecting = test::startInFlight(connection->ensureConnection());
    // The head start is 2.5 s: at 2499 ms the far route has not been asked, and 1 ms later it is.
    time.advance(2499ms);
    EXPECT_TRUE(native.firstAsked.empty());
    time.advance(1ms);
    ASSERT_TRUE(test::spinUntil([&] { return connecting->done; }));
    ASSERT_TRUE(connecting->value);
    EXPECT_EQ(connection->connectedAddress(), QString::fromStdString(kFar));
    EXPECT_EQ(connection->encryptionLayers(), 3);
    // The home route carries the ticket too once one is held.
    EXPECT_EQ(native.asked, std::vector<std::string>{kHome.toStdString() + " +ticket"});

    // The home dial succeeds after the far route has won. Its channel must be closed, and the
    // address in use must stay the far one.
    slowHome.gate->complete();
    ASSERT_TRUE(test::spinUntil([&] { return homeHost->isClosed(); }));
    EXPECT_EQ(connection->connectedAddress(), QString::fromStdString(kFar));
}

TEST_F(HostConnectionTest, AHomeRouteThatTimesOutStartsTheFarRouteAtOnce) {
    struct Case {
        const char* name;
        std::vector<std::string> farAddresses;
        std::optional<QString> address;  // none: the attempt fails
    };
    const Case cases[] = {
        {"the far route connects", {kFar}, QString::fromStdString(kFar)},
        {"the far route finds no address: the home route's error", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        tickets->held = kTicket;
        tickets->addresses = c.farAddresses;
        // Queued in both cases. If the far route were dialed without an address, it would connect
        // and the second case would notice.
        native.connectFirsts = {reaches(host())};
        make();
        // No time passes: nothing waits for the head start.
        auto connecting = test::startInFlight(connection->ensureConnection());
        ASSERT_TRUE(test::spinUntil([&] { return connecting->done; }));
        EXPECT_EQ(native.firstAsked.size(), c.farAddresses.empty() ? 0u : 1u);
        if (c.address) {
            ASSERT_TRUE(connecting->value);
            EXPECT_EQ(connection->connectedAddress(), c.address);
        } else {
            ASSERT_TRUE(connecting->error);
            // With no far address to try, the caller sees the home route's own error, not one
            // about the missing addresses.
            EXPECT_EQ(errorText(connecting->error), QStringLiteral("NativeException(connect:timed out)"));
            EXPECT_EQ(state.problem, LinkProblem::unreachable);
            EXPECT_EQ(state.status, LinkStatus::idle);
        }
        connection.reset();
    }
}

TEST_F(HostConnectionTest, ARefusedTicketIsForgottenAndTheHomeAddressTriedWithoutIt) {
    tickets->held = kTicket;
    // The first outcome answers the dial with the ticket, the second the dial without it. Both
    // happen inside one ensureConnection(), so the caller sees no failure.
    native.connects[kHome.toStdString()] = {fails("refused:ticket"), reaches(host())};
    make();
    const auto channel = connected();
    ASSERT_TRUE(channel);
    EXPECT_EQ(tickets->forgets, 1);
    EXPECT_EQ(native.asked, (std::vector<std::string>{kHome.toStdString() + " +ticket", kHome.toStdString()}));
    EXPECT_EQ(connection->encryptionLayers(), 2);
}

TEST_F(HostConnectionTest, AMovedHostIsSavedAndPublishedAndSearchedForAtMostEveryFifteenSeconds) {
    // The home address has no script, so the dial there times out, the search finds the new
    // address and that one is dialed.
    native.movedTo = "192.168.1.44:18251";
    native.connects["192.168.1.44:18251"] = {reaches(host())};
    make();
    connected();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].address, QStringLiteral("192.168.1.44:18251"));
    // A move changes the address alone; the pairing time is carried over.
    EXPECT_EQ(saved[0].pairedAt, pairing(kHome, 1).pairedAt);
    ASSERT_TRUE(state.link);
    EXPECT_EQ(state.link->address, QStringLiteral("192.168.1.44:18251"));

    // The host moves on and nothing answers: one search per 15 s, however often we try.
    state.link = pairing(kHome, 1);
    test::runTask(connection->dropConnection());
    native.movedTo.reset();
    // Lets the limit set by the first search run out, so that the next attempt may search again.
    time.advance(15s);
    const int searches = native.searches;
    // The tries come 0, 5 and 10 s after the wait. The first searches, and the other two fall
    // within its 15 s.
    for (int i = 0; i < 3; ++i) {
        auto ensuring = connection->ensureConnection();
        EXPECT_THROW(test::runTask(std::move(ensuring)), NativeException);
        time.advance(5s);
    }
    EXPECT_EQ(native.searches, searches + 1);
    EXPECT_EQ(saved.size(), 1u);
}

TEST_F(HostConnectionTest, UnpairingDuringAnAttemptClosesItsChannelOnArrival) {
    auto arriving = host();
    Outcome gated = reaches(arriving);
    gated.gate.emplace();
    native.connects[kHome.toStdString()].push_back(gated);
    make();
    // The dial is now waiting at its gate, so the unpairing below overtakes it.
    auto connecting = test::startInFlight(connection->ensureConnection());
    // What a pairing change does: drop the connection, publish no pairing.
    test::runTask(connection->dropConnection());
    DeviceStateChange unpaired;
    unpaired.link = std::nullopt;
    unpaired.status = LinkStatus::unpaired;
    state = state.copyWith(std::move(unpaired));
    gated.gate->complete();
    ASSERT_TRUE(test::spinUntil([&] { return connecting->done; }));
    ASSERT_TRUE(connecting->error);
    // The waiting caller is told that its attempt was dropped, although the dial itself succeeded.
    EXPECT_EQ(errorText(connecting->error), QStringLiteral("Bad state: connect:disposed"));
    EXPECT_TRUE(arriving->isClosed());
    EXPECT_EQ(state.status, LinkStatus::unpaired);
    // A result from before the unpairing must not write a problem or a connected status over the
    // new state.
    EXPECT_EQ(state.problem, std::nullopt);
    EXPECT_EQ(connection->connectedAddress(), std::nullopt);
}

TEST_F(HostConnectionTest, TwoMissedProbesDropASilentRequestWhichIsSentAgainHalfASecondLater) {
    auto silent = host();
    // Both the request and the probe stay unanswered, so the link looks dead and not just slow.
    silent->heldMethods = {"chat.slow", "host.info"};
    auto answering = host();
    answering->calls["chat.slow"] = ChatAnswer{200, R"({"ok":true})"};
    native.connects[kHome.toStdString()] = {reaches(silent), reaches(answering)};
    make();
    // Passed as a function because it is run again for a new try, each time with the channel of
    // the current connection.
    std::function<QCoro::Task<ChatAnswer>(std::shared_ptr<HostChannel>)> run = &askSlow;
    auto request = test::startInFlight(connection->withReconnect(run));
    time.advance(7999ms);
    EXPECT_EQ(silent->askedMethods, std::vector<std::string>{"chat.slow"});
    time.advance(1ms);  // the first tick with 8 s of silence: a probe
    EXPECT_EQ(silent->askedMethods.size(), 2u);
    time.advance(8s);  // it timed out; the next tick probes again and that one times out too
    time.advance(5s);
    EXPECT_TRUE(silent->isClosed());
    // Set between the drop and the resend, and cleared once the request succeeds.
    EXPECT_TRUE(state.reconnecting);
    EXPECT_TRUE(answering->askedMethods.empty());
    // The first resend delay is 500 ms: nothing has been sent at 499 ms, and 1 ms later the
    // request goes out on the second connection.
    time.advance(499ms);
    EXPECT_TRUE(answering->askedMethods.empty());
    time.advance(1ms);
    ASSERT_TRUE(test::spinUntil([&] { return request->done; }));
    ASSERT_TRUE(request->value);
    EXPECT_EQ(request->value->status, 200);
    EXPECT_EQ(answering->askedMethods, std::vector<std::string>{"chat.slow"});
    EXPECT_FALSE(state.reconnecting);
    EXPECT_EQ(time.armed(8s), 0);  // the watch ended with its request
}

TEST_F(HostConnectionTest, AnUnreachableRequestStopsAtTwentyOneTriesOrTheWindow) {
    struct Case {
        const char* name;
        std::chrono::milliseconds window;
        size_t tries;
    };
    const Case cases[] = {
        // Tries at 0, 0.5, 1.5, 3.5, 7.5 s and then every 8 s: the one at 127.5 s is the last.
        {"the 120 s window ends it", 120s, 20},
        {"the count ends it", 1h, 21},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        // Must come before make(), like the other overrides.
        scope->overrideWithValue(reconnectWindowProvider, std::make_shared<std::chrono::milliseconds>(c.window));
        make();
        std::function<QCoro::Task<ChatAnswer>(std::shared_ptr<HostChannel>)> run = &askSlow;
        auto request = test::startInFlight(connection->withReconnect(run));
        // Steps of 500 ms match the shortest delay. 400 of them cover 200 s, beyond the 21st try
        // at 135.5 s, and the bound keeps a request that never ends from hanging the test.
        for (int step = 0; step < 400 && !request->done; ++step) time.advance(500ms);
        ASSERT_TRUE(request->done);
        ASSERT_TRUE(request->error);
        EXPECT_EQ(classifyLinkError(request->error), LinkProblem::unreachable);
        // A failed try adds one entry: nothing is scripted for the home address, and the search
        // finds no other one to dial.
        EXPECT_EQ(native.asked.size(), c.tries);
        EXPECT_FALSE(state.reconnecting);
        connection.reset();
    }
}

TEST_F(HostConnectionTest, ACallWithTheHostDownRetriesOnceSilentlyThenPublishesTheProblem) {
    make();
    auto calling = connection->call(QStringLiteral("host.info"), "{}");
    const auto answer = test::runTask(std::move(calling));
    EXPECT_EQ(answer, std::nullopt);
    // The first dial and one silent retry; the problem is published after the second failure.
    EXPECT_EQ(native.asked.size(), 2u);
    EXPECT_EQ(state.problem, LinkProblem::unreachable);
    // The failed call also starts the retry ladder at its first step, so the device keeps trying
    // without a new call.
    EXPECT_EQ(time.armed(5s), 1);
}

// A host killed without a close leaves a link that carries nothing: a call on it must not wait
// for the transport's idle timeout. A host that is only slow answers the probe and keeps its call.
TEST_F(HostConnectionTest, AnUnansweredCallProbesItsLinkAndADeadOneFailsTheCallAsUnreachable) {
    struct Case {
        const char* name;
        bool quiet;        // through the library's quiet path
        bool hostAnswers;  // the probe
    };
    const Case cases[] = {
        {"dead link", false, false},
        {"dead link, quiet call", true, false},
        {"slow host", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        auto linked = host();
        linked->heldMethods = {"prompts.list"};
        native.connects[kHome.toStdString()] = {reaches(linked)};  // nothing answers a new dial
        make();
        test::runTask(connection->connect());
        ASSERT_EQ(state.status, LinkStatus::connected);
        // Held back until after connect(), which needs host.info answered to reach the connected
        // state.
        if (!c.hostAnswers) linked->heldMethods.insert("host.info");  // the host dies here
        // connect() has already asked the host something, so the counts below are taken relative
        // to this.
        const size_t before = linked->askedMethods.size();
        std::shared_ptr<test::InFlight<std::optional<ChatAnswer>>> call;
        std::shared_ptr<test::InFlight<ChatAnswer>> quiet;
        if (c.quiet) {
            quiet = test::startInFlight(connection->callQuietly(*state.link, QStringLiteral("prompts.list"), "{}"));
        } else {
            call = test::startInFlight(connection->call(QStringLiteral("prompts.list"), "{}"));
        }
        const auto done = [&] { return c.quiet ? quiet->done : call->done; };
        // The probe goes out 2 s after the call: at 1999 ms the host has seen just the call
        // itself.
        time.advance(1999ms);
        EXPECT_EQ(linked->askedMethods.size(), before + 1);  // an answer may take a moment
        time.advance(1ms);
        ASSERT_TRUE(test::spinUntil([&] { return linked->askedMethods.size() == before + 2; }));
        EXPECT_EQ(linked->askedMethods.back(), "host.info");
        time.advance(4s);  // the probe's limit
        if (c.hostAnswers) {
            // The host answered its probe, so its call may go on waiting well past the probe's
            // limit and the link stays up.
            time.advance(20s);
            EXPECT_FALSE(done());
            EXPECT_FALSE(linked->isClosed());
            EXPECT_EQ(state.status, LinkStatus::connected);
            EXPECT_EQ(state.problem, std::nullopt);
            // Ends the call that is still waiting before the next case replaces the host and the
            // scripts.
            connection.reset();
            continue;
        }
        ASSERT_TRUE(test::spinUntil(done));
        EXPECT_TRUE(linked->isClosed());
        if (c.quiet) {
            ASSERT_TRUE(quiet->error);
            // A quiet call throws its error to the caller; the ordinary one below returns nothing
            // and publishes the problem.
            EXPECT_EQ(classifyLinkError(quiet->error), LinkProblem::unreachable);
        } else {
            ASSERT_TRUE(call->value);
            EXPECT_FALSE(call->value->has_value());
            EXPECT_EQ(state.problem, LinkProblem::unreachable);
            EXPECT_EQ(state.status, LinkStatus::idle);
            EXPECT_EQ(time.armed(5s), 1);
        }
        connection.reset();
    }
}

TEST_F(HostConnectionTest, AQuietCallUnderAChangedPairingFailsWithoutTouchingTheScreen) {
    auto library = host();
    library->heldMethods = {"library.tool"};
    native.connects[kHome.toStdString()] = {reaches(library)};
    make();
    // A copy, because the pairing in the state is replaced while the call is running.
    const HostLink before = *state.link;
    auto calling = test::startInFlight(connection->callQuietly(before, QStringLiteral("library.tool"), "{}"));
    // The request must have reached the host first; otherwise the change would meet a call that
    // was not yet sent.
    ASSERT_TRUE(test::spinUntil([&] { return !library->askedMethods.empty(); }));
    // Paired with another host meanwhile.
    DeviceStateChange other;
    other.link = pairing(QStringLiteral("192.168.1.30:18251"), 2);
    state = state.copyWith(std::move(other));
    // Taken after the new pairing is in place, so the checks at the end compare against what the
    // screen shows for the other host.
    const DeviceState shown = state;
    test::runTask(connection->dropConnection());
    ASSERT_TRUE(test::spinUntil([&] { return calling->done; }));
    ASSERT_TRUE(calling->error);
    try {
        std::rethrow_exception(calling->error);
    } catch (const LibraryFailure& failure) {
        // The caller learns that the host changed, not that a connection was lost, though dropping
        // the link is what ended the call.
        EXPECT_EQ(failure.status(), 409);
        EXPECT_EQ(failure.type(), QStringLiteral("library_host_changed"));
    } catch (...) {
        ADD_FAILURE() << "not a library failure: " << errorText(calling->error).toStdString();
    }
    EXPECT_EQ(state.problem, shown.problem);
    EXPECT_EQ(state.status, shown.status);
    // A quiet failure must not start the retry ladder either.
    EXPECT_EQ(time.armed(5s), 0);
}

TEST_F(HostConnectionTest, AClosedConnectionFoundByTheWatchIsReplaced) {
    auto first = host();
    native.connects[kHome.toStdString()] = {reaches(first), reaches(host())};
    make();
    test::runTask(connection->connect());
    first->endByHost();
    // No request is made in these 15 s, so the second dial comes from the connection's own watch.
    time.advance(15s);
    EXPECT_EQ(native.asked.size(), 2u);
    EXPECT_EQ(state.status, LinkStatus::connected);
    EXPECT_NE(connected(), nullptr);
}

// Removed on the host while connected: the call fails on the link the host closed. The device
// reads refused and idle, never refused and connected, and does not try again by itself.
TEST_F(HostConnectionTest, ACallRefusedOnAnOpenLinkLeavesTheDeviceIdleAndRejected) {
    struct Case {
        const char* name;
        bool closedFirst;  // the close reached the device before the call failed
    };
    for (const Case c : {Case{"closed first", true}, Case{"failed first", false}}) {
        SCOPED_TRACE(c.name);
        fresh();
        auto removed = host();
        removed->failingMethods["prompts.list"] = "connection:closed by the host (removed)";
        // The queue allows for the longer path: one good dial, then a refusal for the call and
        // another for the connect that follows.
        native.connects[kHome.toStdString()] = {reaches(removed), fails("refused:not_paired"),
                                                fails("refused:not_paired")};
        make();
        test::runTask(connection->connect());
        ASSERT_EQ(state.status, LinkStatus::connected);
        // Closed first, the call finds no usable link, dials again and is refused. Otherwise it
        // fails on the open link with the host's "removed" message. Both must end in the same
        // state.
        if (c.closedFirst) removed->endByHost();
        const auto answer = test::runTask(connection->call(QStringLiteral("prompts.list"), "{}"));
        EXPECT_EQ(answer, std::nullopt);
        EXPECT_EQ(state.problem, LinkProblem::rejected);
        EXPECT_EQ(state.status, LinkStatus::idle);
        EXPECT_EQ(connection->encryptionLayers(), std::nullopt);
        // A rejection arms no retry, unlike an unreachable host: trying again cannot help until
        // the device is paired anew.
        EXPECT_EQ(time.armed(5s), 0);
        // The next connect meets the refusal at the door (as the call did, when the close came
        // first).
        test::runTask(connection->connect());
        EXPECT_EQ(state.problem, LinkProblem::rejected);
        EXPECT_EQ(state.status, LinkStatus::idle);
        // Closed first gives three dials: the opening one, the call's and the last connect's.
        // Failed first gives two, because the call never dialed.
        EXPECT_EQ(native.asked.size(), c.closedFirst ? 3u : 2u);
        connection.reset();
    }
}

// Records the order of starts and stops, so a double start or an early stop shows up in the list.
class CountingKeepAlive final : public KeepAlive {
public:
    void setPauseCallback(std::function<void()>) override {}
    void setForegroundCallback(std::function<void()>) override {}
    QCoro::Task<bool> setNotification(bool, QString, QString) override { co_return false; }
    void startHold() override { events.push_back("start"); }
    void stopHold() override { events.push_back("stop"); }
    std::vector<std::string> events;
};

// The completer is copied into the coroutine frame, and the test opens the gate through its own
// copy.
QCoro::Task<int> waitFor(Completer<void> gate, bool fail) {
    auto waiting = gate.future();
    co_await std::move(waiting);
    if (fail) throw NativeException(QStringLiteral("connection:lost"));
    co_return 1;
}

TEST_F(HostConnectionTest, TheFirstHeldRequestStartsTheHoldAndTheLastToEndStopsItAlsoOnFailure) {
    auto keepAlive = std::make_shared<CountingKeepAlive>();
    scope->overrideWithValue<KeepAlive>(keepAliveProvider, keepAlive);
    make();
    Completer<void> first;
    Completer<void> second;
    // This one fails and ends first, which shows that a failure releases its share of the hold
    // just as a success does.
    std::function<QCoro::Task<int>()> runFirst = [first] { return waitFor(first, true); };
    std::function<QCoro::Task<int>()> runSecond = [second] { return waitFor(second, false); };
    auto failing = test::startInFlight(connection->holding<int>(runFirst));
    auto passing = test::startInFlight(connection->holding<int>(runSecond));
    // The count went from 0 to 1 to 2, and the hold starts on the first step alone.
    EXPECT_EQ(keepAlive->events, std::vector<std::string>{"start"});
    EXPECT_EQ(connection->heldCount(), 2);
    first.complete();
    ASSERT_TRUE(test::spinUntil([&] { return failing->done; }));
    EXPECT_TRUE(failing->error);
    // One request is still held, so the failure of the other brings the count to 1 and must not
    // stop the hold.
    EXPECT_EQ(keepAlive->events, std::vector<std::string>{"start"});
    second.complete();
    ASSERT_TRUE(test::spinUntil([&] { return passing->done; }));
    EXPECT_EQ(keepAlive->events, (std::vector<std::string>{"start", "stop"}));
    EXPECT_EQ(connection->heldCount(), 0);
}

TEST_F(HostConnectionTest, ALocalFlavourGetsItsChannelAtOnceWithoutWatchOrProbe) {
    // Neither the missing pairing nor the old problem may keep a local channel from being handed
    // out, and the problem is cleared on success.
    state.link.reset();
    state.problem = LinkProblem::failed;
    make(true);
    const auto channel = connected();
    EXPECT_EQ(channel, std::static_pointer_cast<HostChannel>(local));
    EXPECT_EQ(state.status, LinkStatus::connected);
    EXPECT_EQ(state.problem, std::nullopt);
    // Longer than the 20 s of silence after which a remote link would be probed first.
    time.advance(30s);
    std::function<QCoro::Task<ChatAnswer>(std::shared_ptr<HostChannel>)> ask = &askInfo;
    auto asking = connection->withReconnect(ask);
    const auto answer = test::runTask(std::move(asking));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(time.armed(8s), 0);
    // The single entry is the request itself; a probe would have added a second host.info.
    EXPECT_EQ(local->askedMethods, std::vector<std::string>{"host.info"});
    // The channel made for the first caller is used again for the request.
    EXPECT_EQ(localChannels, 1);
    EXPECT_TRUE(native.asked.empty());
}

}  // namespace
}  // namespace vorblen
