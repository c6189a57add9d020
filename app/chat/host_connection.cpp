/*
 * Keeps a channel to the paired host and runs calls over it. A call gets its channel from
 * ensureConnection, which hands out the open one, probes it first after a long silence, joins a
 * connect under way or starts an attempt over the home and far routes. Failures are sorted into a
 * LinkProblem, which decides about resending, retrying and what the published state says.
 * Coroutines that use members after a wait take a liveness token before it and ask it afterwards,
 * because the object may be gone by then. dropConnection raises m_generation, which keeps an
 * attempt still running from installing its channel.
 */
#include "app/chat/host_connection.h"

#include <QByteArray>
#include <algorithm>
#include <array>

#include "app/chat/chat_tool_kit.h"
#include "app/core/async/detach.h"
#include "app/core/async/timeout.h"
#include "app/core/device_proxy_link.h"
#include "app/core/discovery_port.h"
#include "app/core/errors.h"
#include "app/core/hex.h"
#include "app/device/race_home_and_far.h"
#include "app/device/remote_link.h"

namespace vorblen {

namespace {

using namespace std::chrono_literals;

// Times we chose.
constexpr auto kProbeAfterSilence = 20s;
constexpr auto kProbeLimit = 4s;
// A host call unanswered this long has its link probed: a host killed without a close leaves a
// link that would otherwise hold the call until the transport's idle timeout.
constexpr std::chrono::milliseconds kAnswerGrace = 2s;
constexpr auto kClosedWatchPeriod = 15s;
constexpr auto kHostSearchSpacing = 15s;
constexpr auto kRemoteLookupReuse = 30s;
constexpr std::chrono::milliseconds kFirstRetryDelay = 5s;
constexpr std::chrono::milliseconds kLongestRetryDelay = 60s;
constexpr std::chrono::milliseconds kLongestReconnectDelay = 8s;
constexpr int kMostReconnects = 20;

struct LinkErrorRule {
    const char* needle;
    // When set, the needle is looked for in the lower-cased error text, so the needle itself has
    // to be written in lower case to match.
    bool lowerCased;
    LinkProblem problem;
};

// In this order: the first match wins.
constexpr std::array kLinkErrorRules{
    LinkErrorRule{"refused:wrong_code", false, LinkProblem::wrongCode},
    LinkErrorRule{"refused:pairing_closed", false, LinkProblem::pairingClosed},
    LinkErrorRule{"refused:full", false, LinkProblem::full},
    LinkErrorRule{"refused:not_paired", false, LinkProblem::rejected},
    LinkErrorRule{"refused:unavailable", false, LinkProblem::notRunning},
    LinkErrorRule{"refused:ticket", false, LinkProblem::unreachable},
    LinkErrorRule{"address:", false, LinkProblem::badAddress},
    LinkErrorRule{"timed out", true, LinkProblem::unreachable},
    LinkErrorRule{"timeout", true, LinkProblem::unreachable},
    LinkErrorRule{"removed", true, LinkProblem::rejected},
    LinkErrorRule{"certificate", true, LinkProblem::rejected},
    LinkErrorRule{"handshake", true, LinkProblem::rejected},
    LinkErrorRule{"crypto", true, LinkProblem::rejected},
    LinkErrorRule{"connect:", false, LinkProblem::unreachable},
    LinkErrorRule{"connection:", false, LinkProblem::unreachable},
};

// The coroutine owns the channel until the close is over, so it can be detached and outlive the
// connection that let the channel go. Null is accepted, which lets callers pass an exchanged
// m_open without looking.
QCoro::Task<> closeIgnoringErrors(std::shared_ptr<HostChannel> channel) {
    if (!channel) co_return;
    try {
        auto closing = channel->close();
        co_await std::move(closing);
    } catch (...) {
        // A channel being let go: how its close went changes nothing.
    }
}

// Answers for the far route when the connection is already gone, without touching any member of
// it.
QCoro::Task<std::optional<std::shared_ptr<HostChannel>>> noFarChannel() {
    co_return std::nullopt;
}

QCoro::Task<ChatAnswer> askHostInfo(std::shared_ptr<HostChannel> channel) {
    // The call lives in the coroutine's frame until the answer has come, so the channel may refer
    // to it while it waits.
    const HostCall hostInfo{"host.info", "{}"};
    auto asking = channel->call(hostInfo);
    co_return co_await std::move(asking);
}

// Calls the host does not run once per request: when only the answer was lost, a second send
// would act again (an unlock secret the host already holds replaced, for one).
// A prompt added twice or a restore undone, likewise.
constexpr std::array<std::string_view, 5> kNotResent{"unlock.enroll", "unlock.grant", "prompts.put", "prompts.delete",
                                                     "prompts.restore"};

class LinkRemoteTickets final : public RemoteTickets {
public:
    explicit LinkRemoteTickets(std::shared_ptr<RemoteLink> link) : m_link(std::move(link)) {}
    QCoro::Task<std::optional<std::string>> ticket(QString hostKeyHex) override { return m_link->ticket(hostKeyHex); }
    QCoro::Task<bool> sync(std::shared_ptr<HostChannel> channel, QString hostKeyHex) override {
        return m_link->sync(std::move(channel), hostKeyHex);
    }
    QCoro::Task<std::vector<std::string>> resolve(QString hostKeyHex) override { return m_link->resolve(hostKeyHex); }
    QCoro::Task<> forget(QString hostKeyHex) override { return m_link->forget(hostKeyHex); }

private:
    std::shared_ptr<RemoteLink> m_link;
};

QCoro::Task<std::shared_ptr<DeviceConnection>> nativeConnect(const ConnectArgs& args) {
    return DeviceConnection::connect(args);
}
QCoro::Task<std::shared_ptr<DeviceConnection>> nativeConnectFirst(const ConnectFirstArgs& args) {
    return DeviceConnection::connectFirst(args);
}

}  // namespace

// A method not in the list counts as one that may be sent twice. A new host call that must not run
// twice for one request therefore has to be added to kNotResent.
bool mayResend(std::string_view method) {
    return std::find(kNotResent.begin(), kNotResent.end(), method) == kNotResent.end();
}

// The order of the rules decides mixed texts: "Handshake timed out" meets "timed out" before
// "handshake" and becomes unreachable, not rejected. The errors raised here as "connect:disposed"
// and "connect:not paired" count as unreachable through their prefix. A text without any needle
// gives failed, which is neither resent nor retried by the timer.
LinkProblem classifyLinkError(const QString& errorText) {
    const QString lower = errorText.toLower();
    for (const auto& rule : kLinkErrorRules) {
        const QString& text = rule.lowerCased ? lower : errorText;
        if (text.contains(QLatin1String(rule.needle))) return rule.problem;
    }
    return LinkProblem::failed;
}

LinkProblem classifyLinkError(const std::exception_ptr& error) {
    return classifyLinkError(errorText(error));
}

const Provider<DeviceConnector> deviceConnectorProvider{"deviceConnector", [](AppScope&) {
                                                            auto connector = std::make_shared<DeviceConnector>();
                                                            connector->connect = &nativeConnect;
                                                            connector->connectFirst = &nativeConnectFirst;
                                                            connector->findHost = &findHost;
                                                            connector->pairWithHost = &pairWithHost;
                                                            return connector;
                                                        }};

const Provider<RemoteTickets> remoteTicketsProvider{
    "remoteTickets", [](AppScope& scope) -> std::shared_ptr<RemoteTickets> {
        return std::make_shared<LinkRemoteTickets>(scope.shared(remoteLinkProvider));
    }};

const Provider<std::chrono::milliseconds> remoteHeadStartProvider{
    "remoteHeadStart", [](AppScope&) { return std::make_shared<std::chrono::milliseconds>(2500); }};

const Provider<std::chrono::milliseconds> reconnectWindowProvider{
    "reconnectWindow", [](AppScope&) { return std::make_shared<std::chrono::milliseconds>(120s); }};

const Provider<LinkWatch> linkWatchProvider{"linkWatch", [](AppScope&) { return std::make_shared<LinkWatch>(); }};

const Provider<LinkProbe> linkProbeProvider{"linkProbe",
                                            [](AppScope&) { return std::make_shared<LinkProbe>(&askHostInfo); }};

const Provider<TimerFactory> linkTimerFactoryProvider{
    "linkTimerFactory", [](AppScope&) { return std::make_shared<TimerFactory>(&makeQtTimer); }};

// ---- one connect attempt ----

struct HostConnection::Attempt {
    // The value of m_generation when the attempt began. A different value later means the
    // connection was dropped in between.
    uint64_t generation = 0;
    HostLink link;
    std::optional<std::string> startTicket;  // the far route's, even after the home route dropped it
    std::optional<std::string> ticket;       // what the home route sends now
};

// ---- a running request's watch ----

class HostConnection::RequestWatch : public std::enable_shared_from_this<RequestWatch> {
public:
    // The raw connection pointer is good only while the token holds, so each use after a wait asks
    // the token first. Whoever runs the request holds the watch, and letting go of it ends the
    // watching.
    RequestWatch(HostConnection* connection, std::shared_ptr<HostChannel> channel, WatchSchedule schedule)
        : connection(connection),
          alive(connection->m_guard.token()),
          channel(std::move(channel)),
          schedule(schedule),
          silence(schedule.every) {}

    void start() {
        // The callback captures a plain pointer: a shared one would let the watch keep itself
        // alive through its own timer.
        timer = connection->m_timers([this] { tick(); });
        timer->start(schedule.every, true);
    }

    void tick() {
        // One probe runs at a time, and a watch whose channel has been replaced has nothing left
        // to judge.
        if (!alive || probing || channel != connection->m_open) return;
        // Any answer on the link counts as a sign of life, not just one to the watched request,
        // because m_lastTraffic is shared by the whole connection.
        if (connection->now() - connection->m_lastTraffic < silence) return;
        probing = true;
        detach(probeOnce(weak_from_this()), QStringLiteral("probing a quiet request"));
    }

    // Static and given a weak pointer, so a probe still under way does not keep the watch of a
    // finished request alive. What is needed after the wait is copied out first.
    static QCoro::Task<> probeOnce(std::weak_ptr<RequestWatch> weak) {
        auto self = weak.lock();
        if (!self) co_return;
        HostConnection* connection = self->connection;
        const LivenessToken alive = self->alive;
        const auto channel = self->channel;
        // The error text has to contain "timeout": that word makes classifyLinkError answer
        // unreachable, and only then is a miss counted below.
        auto probing = withTimeout(connection->m_probe(channel), self->schedule.timeout,
                                   QStringLiteral("link probe timeout"), connection->m_timers);
        self.reset();  // the watch ends with its request, not with its probe
        // The error is carried out of the handler because co_await is not allowed inside a catch
        // block. The same pattern returns in the connect, probe and call code.
        std::exception_ptr failure;
        try {
            co_await std::move(probing);
        } catch (...) {
            failure = std::current_exception();
        }
        // The watch is gone when the request ended during the probe, and the token is off when the
        // connection itself is gone. In either case the result matters to nobody.
        self = weak.lock();
        if (!self || !alive) co_return;
        self->probing = false;
        if (!failure) {
            connection->m_lastTraffic = connection->now();
            self->misses = 0;
            // The host is there and only slow: from now on it is watched like a request.
            self->silence = std::max(self->silence, connection->m_linkWatch.every);
            co_return;
        }
        // An error of another kind is not the silence being looked for, so the count of misses in
        // a row starts again.
        if (classifyLinkError(failure) != LinkProblem::unreachable) {
            self->misses = 0;
            co_return;
        }
        if (++self->misses < self->schedule.missesToDrop) co_return;
        // From here on the local copies are enough, so the watch may end while the channel is
        // being closed.
        self.reset();
        auto dropping = connection->dropFailed(channel);
        co_await std::move(dropping);
    }

    HostConnection* connection;
    LivenessToken alive;
    std::shared_ptr<HostChannel> channel;
    WatchSchedule schedule;
    std::chrono::milliseconds silence;  // how long the link must be quiet before a tick probes
    std::unique_ptr<SeamTimer> timer;
    bool probing = false;
    int misses = 0;
};

// ---- the component ----

HostConnection::HostConnection(AppScope& scope, HostConnectionOwner owner)
    : m_owner(std::move(owner)),
      m_timers(scope.read(linkTimerFactoryProvider)),
      m_clock(scope.read(steadyClockProvider)),
      m_connector(scope.shared(deviceConnectorProvider)),
      m_hold(scope.shared(keepAliveProvider)),
      m_discoveryPort(scope.read(discoveryPortProvider)),
      m_headStart(scope.read(remoteHeadStartProvider)),
      m_reconnectWindow(scope.read(reconnectWindowProvider)),
      m_linkWatch(scope.read(linkWatchProvider)),
      m_probe(scope.read(linkProbeProvider)),
      m_lastTraffic(m_clock()),
      m_retryDelay(kFirstRetryDelay) {
    // The local flavours never reach the remote link, so they do not build it.
    if (!m_owner.runsLocally) m_remote = scope.shared(remoteTicketsProvider);
}

HostConnection::~HostConnection() {
    dispose();
}

// This asks more than the liveness token. The token says that the object still exists, while
// live() also wants it not disposed and its owner, if it gave an alive check, still there.
bool HostConnection::live() const {
    return !m_disposed && (!m_owner.alive || m_owner.alive());
}

// A change for an owner that is gone is dropped silently, so callers need not ask before
// publishing.
void HostConnection::publish(DeviceStateChange change) {
    if (live()) m_owner.publish(std::move(change));
}

void HostConnection::noteTraffic() {
    m_lastTraffic = now();
}

// May run twice, since the destructor calls it after an explicit call too. The flag is set first,
// so nothing that follows can schedule a retry or publish.
void HostConnection::dispose() {
    if (m_disposed) return;
    m_disposed = true;
    cancelRetry();
    if (m_closedWatch) m_closedWatch->stop();
    if (auto taken = std::exchange(m_open, nullptr)) {
        detach(closeIgnoringErrors(std::move(taken)), QStringLiteral("closing the host channel"));
    }
}

QCoro::Task<std::shared_ptr<HostChannel>> HostConnection::ensureConnection() {
    // The local flavours must return before the rest: m_remote is null for them, and attempt()
    // uses it without a check.
    if (m_owner.runsLocally) {
        if (!m_open) {
            m_open = m_owner.makeLocalChannel();
            const auto& state = m_owner.state();
            // Publishes only when the state would really change.
            if (state.status != LinkStatus::connected || state.problem) {
                DeviceStateChange change;
                change.status = LinkStatus::connected;
                change.problem = std::nullopt;
                publish(std::move(change));
            }
        }
        // A copy: co_return moves from what it is given.
        auto channel = m_open;
        co_return channel;
    }
    if (m_open && !m_open->isClosed()) {
        // A link quiet for 19 s is handed out as it is, one quiet for 20 s must answer a probe
        // first. The caller then gets the same channel back or a newly connected one.
        if (!m_pendingConnect && now() - m_lastTraffic >= kProbeAfterSilence) {
            auto probing = probe(m_open);
            co_return co_await std::move(probing);
        }
        auto channel = m_open;
        co_return channel;
    }
    const auto link = m_owner.state().link;
    if (!link) throw StateError(QStringLiteral("connect:not paired"));
    if (!m_pendingConnect) {
        // An attempt clears m_pendingConnect itself when it ends. One that ended before coming
        // back here has already done so, and storing it now would let later callers join its old
        // result instead of connecting anew.
        auto started = share(attempt(m_generation, *link));
        // An attempt that is over already has nothing left to share.
        if (!started.isCompleted()) m_pendingConnect = started;
        auto settled = started.future();
        co_return co_await std::move(settled);
    }
    // Callers that arrive during a connect wait for the same attempt and get the same channel or
    // the same error.
    auto joined = m_pendingConnect->future();
    co_return co_await std::move(joined);
}

QCoro::Task<std::shared_ptr<HostChannel>> HostConnection::attempt(uint64_t generation, HostLink link) {
    const LivenessToken alive = m_guard.token();
    {
        DeviceStateChange change;
        change.status = LinkStatus::connecting;
        publish(std::move(change));
    }
    std::shared_ptr<HostChannel> channel;
    std::exception_ptr failure;
    try {
        auto reading = m_remote->ticket(link.hostKey);
        const auto ticket = co_await std::move(reading);
        if (!alive) throw StateError(QStringLiteral("connect:disposed"));
        auto tries = std::make_shared<Attempt>();
        tries->generation = generation;
        tries->link = link;
        tries->startTicket = ticket;
        tries->ticket = ticket;
        // The far route needs a ticket, so without one there is nothing to race.
        if (!ticket) {
            auto homing = homeRoute(tries);
            channel = co_await std::move(homing);
        } else {
            RaceRoutes<std::shared_ptr<HostChannel>> routes;
            routes.home = [this, tries] { return homeRoute(tries); };
            // The race may start this route after the connection is gone, so the token is asked
            // before any member is used.
            routes.far = [this, tries, alive] { return alive ? farRoute(tries) : noFarChannel(); };
            routes.headStart = m_headStart;
            // An unreachable home address speaks for the far route. A refusal or a failed
            // handshake is an answer and does not.
            routes.shouldTryFar = [](const std::exception_ptr& error) {
                return classifyLinkError(error) == LinkProblem::unreachable;
            };
            // Closes a channel that the race delivers but does not use. It captures nothing, so it
            // can run after the connection has ended.
            routes.discard = [](std::shared_ptr<HostChannel> surplus) {
                detach(closeIgnoringErrors(std::move(surplus)), QStringLiteral("closing a surplus channel"));
            };
            routes.timers = m_timers;
            auto racing = raceHomeAndFar(std::move(routes));
            channel = co_await std::move(racing);
        }
        // The wait may have outlived the pairing. An attempt begun in generation 3 that finishes
        // after dropConnection made it 4 closes its channel here and fails, instead of installing
        // it for the new state.
        if (!alive || !live() || m_generation != generation) {
            auto closing = closeIgnoringErrors(std::exchange(channel, nullptr));
            co_await std::move(closing);
            throw StateError(QStringLiteral("connect:disposed"));
        }
        // The channel is in place before the state says connected, so whoever reacts to that state
        // with a call finds it.
        m_open = channel;
        m_lastTraffic = now();
        watchClosed();
        DeviceStateChange change;
        change.status = LinkStatus::connected;
        change.problem = std::nullopt;
        publish(std::move(change));
        m_pendingConnect.reset();
        co_return channel;
    } catch (...) {
        failure = std::current_exception();
    }
    // An attempt from an older generation must leave both alone: the state and m_pendingConnect
    // may by now belong to a newer attempt.
    if (alive && m_generation == generation) {
        DeviceStateChange change;
        change.status = LinkStatus::idle;
        change.problem = classifyLinkError(failure);
        publish(std::move(change));
        m_pendingConnect.reset();
    }
    std::rethrow_exception(failure);
}

QCoro::Task<std::shared_ptr<HostChannel>> HostConnection::open(std::shared_ptr<Attempt> attempt, QString address) {
    const LivenessToken alive = m_guard.token();
    auto identifying = m_owner.identity();
    const std::string identity = co_await std::move(identifying);
    if (!alive) throw StateError(QStringLiteral("connect:disposed"));
    const std::string hostKey = bytesOfHex(attempt->link.hostKey);
    const std::string addressText = address.toStdString();
    // The arguments hold only a view of the ticket, so this copy has to last until the connect has
    // finished. It also stays untouched if the shared attempt's ticket is reset.
    const std::optional<std::string> ticket = attempt->ticket;
    ConnectArgs args{.identity = identity, .address = addressText, .hostKey = hostKey};
    if (ticket) args.ticket = std::string_view(*ticket);
    auto connecting = m_connector->connect(args);
    auto connection = co_await std::move(connecting);
    co_return std::make_shared<NativeHostChannel>(std::move(connection));
}

// Makes up to three tries: the paired address with the ticket if there is one, the same address
// without it when the host refused the ticket, and last an address found by searching. Each later
// try needs its own kind of failure, and when the search brings nothing the caller gets the last
// connect error.
QCoro::Task<std::shared_ptr<HostChannel>> HostConnection::homeRoute(std::shared_ptr<Attempt> attempt) {
    const LivenessToken alive = m_guard.token();
    std::shared_ptr<HostChannel> channel;
    std::exception_ptr failure;
    try {
        auto opening = open(attempt, attempt->link.address);
        channel = co_await std::move(opening);
    } catch (...) {
        failure = std::current_exception();
    }
    if (channel) co_return channel;
    if (!alive) std::rethrow_exception(failure);
    // Asked by its text and before the classification, because classifyLinkError turns
    // "refused:ticket" into plain unreachable and the difference would be lost.
    if (attempt->ticket && errorText(failure).contains(QLatin1String("refused:ticket"))) {
        // The host no longer knows this ticket: forget it and go in without one.
        attempt->ticket.reset();
        try {
            auto forgetting = m_remote->forget(attempt->link.hostKey);
            co_await std::move(forgetting);
        } catch (...) {
            // A ticket that could not be deleted is refused again next time and deleted then.
        }
        if (!alive) std::rethrow_exception(failure);
        try {
            auto opening = open(attempt, attempt->link.address);
            channel = co_await std::move(opening);
        } catch (...) {
            failure = std::current_exception();
        }
        if (channel) co_return channel;
        if (!alive) std::rethrow_exception(failure);
    }
    // Searching helps only against an address where nobody answers. With another failure, such as
    // a wrong code, the host would not be found anywhere better.
    if (classifyLinkError(failure) != LinkProblem::unreachable) std::rethrow_exception(failure);
    auto finding = findMovedHost(attempt->link);
    const auto moved = co_await std::move(finding);
    if (!alive || !moved) std::rethrow_exception(failure);
    auto opening = open(attempt, *moved);
    channel = co_await std::move(opening);
    // The channel is returned whatever becomes of the record, but a new address is saved only for
    // the pairing this attempt was started for.
    if (alive && live() && m_generation == attempt->generation) {
        const HostLink updated = attempt->link.withAddress(*moved);
        bool saved = false;
        try {
            auto saving = m_owner.savePairing(updated);
            co_await std::move(saving);
            saved = true;
        } catch (...) {
            // The link works; the record keeps the old address and the next search finds it again.
            reportUnhandledError(QStringLiteral("saving the moved host's address"), std::current_exception());
        }
        // Asked again because saving was a wait too: after a dropConnection in the meantime,
        // publishing this link would put the old pairing back into the state.
        if (saved && alive && live() && m_generation == attempt->generation) {
            DeviceStateChange change;
            change.link = updated;
            publish(std::move(change));
        }
    }
    co_return channel;
}

// An empty result means there was no route to try, an exception that the connect was tried and
// failed. It uses startTicket because the home route, which runs beside it, may reset the other
// one.
QCoro::Task<std::optional<std::shared_ptr<HostChannel>>> HostConnection::farRoute(std::shared_ptr<Attempt> attempt) {
    const LivenessToken alive = m_guard.token();
    if (!attempt->startTicket) co_return std::nullopt;
    auto finding = findRemoteHost(attempt->link);
    const auto addresses = co_await std::move(finding);
    if (!alive || addresses.empty()) co_return std::nullopt;
    auto identifying = m_owner.identity();
    const std::string identity = co_await std::move(identifying);
    if (!alive) co_return std::nullopt;
    const std::string hostKey = bytesOfHex(attempt->link.hostKey);
    const std::string ticket = *attempt->startTicket;
    const ConnectFirstArgs args{.identity = identity, .addresses = addresses, .hostKey = hostKey, .ticket = ticket};
    auto connecting = m_connector->connectFirst(args);
    auto connection = co_await std::move(connecting);
    co_return std::make_shared<NativeHostChannel>(std::move(connection));
}

// Gives nothing when the last search is too recent, when the search fails or finds no host, and
// when it finds the address already known.
QCoro::Task<std::optional<QString>> HostConnection::findMovedHost(HostLink link) {
    const LivenessToken alive = m_guard.token();
    // A search at 0 s blocks one at 10 s and allows one at 15 s. The time is noted before the
    // wait, so a second caller cannot start a search beside the first, and resume() clears it.
    if (m_lastHostSearch && now() - *m_lastHostSearch < kHostSearchSpacing) co_return std::nullopt;
    m_lastHostSearch = now();
    std::optional<std::string> found;
    try {
        const std::string hostKey = bytesOfHex(link.hostKey);
        const std::string lastAddress = link.address.toStdString();
        const FindHostArgs args{.hostKey = hostKey, .lastAddress = lastAddress, .discoveryPort = m_discoveryPort};
        auto searching = m_connector->findHost(args);
        found = co_await std::move(searching);
    } catch (...) {
        found.reset();
    }
    if (!alive || !found) co_return std::nullopt;
    const QString address = QString::fromStdString(*found);
    // This address has just failed, so trying it again would bring nothing.
    if (address == link.address) co_return std::nullopt;
    co_return address;
}

QCoro::Task<std::vector<std::string>> HostConnection::findRemoteHost(HostLink link) {
    const LivenessToken alive = m_guard.token();
    if (m_remoteLookupAt && now() - *m_remoteLookupAt < kRemoteLookupReuse) {
        auto reused = m_remoteLookupKey == link.hostKey ? m_remoteAddresses : std::vector<std::string>{};
        co_return reused;
    }
    m_remoteLookupAt = now();
    m_remoteLookupKey = link.hostKey;
    std::vector<std::string> addresses;
    try {
        auto resolving = m_remote->resolve(link.hostKey);
        addresses = co_await std::move(resolving);
    } catch (...) {
        addresses.clear();
    }
    if (!alive) co_return addresses;
    // An empty list is remembered as well, so a failed lookup is not repeated before the reuse
    // time of 30 s is over.
    m_remoteAddresses = addresses;
    co_return addresses;
}

// Callers that arrive during a probe share its outcome, so a quiet link gets one probe and, if it
// is dead, one reconnect. As with a connect, a probe that is already over is not stored.
QCoro::Task<std::shared_ptr<HostChannel>> HostConnection::probe(std::shared_ptr<HostChannel> channel) {
    if (!m_pendingProbe) {
        auto started = share(runProbe(std::move(channel)));
        if (!started.isCompleted()) m_pendingProbe = started;
        auto settled = started.future();
        co_return co_await std::move(settled);
    }
    auto joined = m_pendingProbe->future();
    co_return co_await std::move(joined);
}

QCoro::Task<std::shared_ptr<HostChannel>> HostConnection::runProbe(std::shared_ptr<HostChannel> channel) {
    const LivenessToken alive = m_guard.token();
    bool answered = false;
    try {
        auto probing = withTimeout(m_probe(channel), kProbeLimit, QStringLiteral("probe timeout"), m_timers);
        co_await std::move(probing);
        answered = true;
    } catch (...) {
        // Any error counts as no answer here, unlike in RequestWatch, which counts only
        // unreachable ones.
        answered = false;
    }
    if (!alive) throw StateError(QStringLiteral("connect:disposed"));
    if (answered) {
        m_lastTraffic = now();
        m_pendingProbe.reset();
        co_return channel;
    }
    std::shared_ptr<HostChannel> fresh;
    std::exception_ptr failure;
    try {
        // The old channel must be out of m_open before ensureConnection is asked. Otherwise that
        // call would see an open but quiet link, join the pending probe, which is this one, and
        // wait for itself.
        auto dropping = dropFailed(channel);
        co_await std::move(dropping);
        if (!alive) throw StateError(QStringLiteral("connect:disposed"));
        auto ensuring = ensureConnection();
        fresh = co_await std::move(ensuring);
    } catch (...) {
        failure = std::current_exception();
    }
    if (alive) m_pendingProbe.reset();
    if (failure) std::rethrow_exception(failure);
    co_return fresh;
}

void HostConnection::watchClosed() {
    // One timer serves every later channel too, since its tick looks at whatever m_open holds at
    // that moment.
    if (m_closedWatch) return;
    m_closedWatch = m_timers([this] { closedWatchTick(); });
    m_closedWatch->start(kClosedWatchPeriod, true);
}

void HostConnection::closedWatchTick() {
    // While a hold runs, or a connect or probe is pending, the link is already in use or being
    // seen to, and a second reconnect from here would get in its way.
    if (!m_open || m_owner.runsLocally || !live() || m_heldCount != 0 || m_pendingConnect || m_pendingProbe) return;
    if (!m_open->isClosed()) return;
    detach(closeIgnoringErrors(std::exchange(m_open, nullptr)), QStringLiteral("closing an ended channel"));
    if (m_owner.state().status == LinkStatus::connected) {
        DeviceStateChange change;
        change.status = LinkStatus::idle;
        publish(std::move(change));
    }
    detach(connect(), QStringLiteral("reconnecting after the link ended"));
}

QCoro::Task<> HostConnection::connect() {
    if (!m_owner.state().link) co_return;
    const LivenessToken alive = m_guard.token();
    // Tells a failed connect from an error after it. If only refreshing the info went wrong, the
    // link is up and no retry may be scheduled.
    bool connected = false;
    try {
        auto ensuring = ensureConnection();
        co_await std::move(ensuring);
        connected = true;
        if (!alive || !live()) co_return;
        cancelRetry();
        m_retryDelay = kFirstRetryDelay;
        auto refreshing = refreshInfo();
        co_await std::move(refreshing);
        if (!alive || !live()) co_return;
        detach(syncRemoteTicket(), QStringLiteral("syncing the remote ticket"));
    } catch (...) {
        // Errors end here: the state says what went wrong.
    }
    if (connected || !alive || !live()) co_return;
    // A failed attempt has published its problem before its error arrives here, so the state can
    // be asked. A refusal starts no timer, as repeating the connect by itself is meant for a host
    // that cannot be reached.
    if (m_owner.state().problem == LinkProblem::unreachable) scheduleRetry();
}

// Starts over without the brakes: the waiting retry is cancelled, the delay goes back to 5 s, and
// the host search may run at once even if one was made a moment ago.
QCoro::Task<> HostConnection::resume() {
    cancelRetry();
    m_retryDelay = kFirstRetryDelay;
    m_lastHostSearch.reset();
    auto connecting = connect();
    co_await std::move(connecting);
}

void HostConnection::scheduleRetry() {
    // With a retry already waiting, a second request changes neither its time nor the delay, so
    // several failing calls do not lengthen the wait.
    if (!m_owner.state().link || m_retryPending || m_disposed) return;
    if (!m_retryTimer) m_retryTimer = m_timers([this] { retryFired(); });
    m_retryPending = true;
    m_retryTimer->start(m_retryDelay, false);
    // The delay is raised after the start, so repeated failures wait 5, 10, 20, 40, 60 and then
    // again 60 s. A successful connect() sets it back.
    m_retryDelay = std::min(m_retryDelay * 2, kLongestRetryDelay);
}

void HostConnection::cancelRetry() {
    if (m_retryTimer) m_retryTimer->stop();
    m_retryPending = false;
}

void HostConnection::retryFired() {
    // Cleared before connecting, so that this connect can schedule the next retry if it fails too.
    m_retryPending = false;
    if (live()) detach(connect(), QStringLiteral("reconnecting to the host"));
}

QCoro::Task<> HostConnection::refreshInfo() {
    const LivenessToken alive = m_guard.token();
    auto calling = call(QStringLiteral("host.info"), "{}");
    const auto answer = co_await std::move(calling);
    if (!answer || !alive || !live()) co_return;
    // With exceptions turned off, broken JSON gives a discarded value, which is replaced by null
    // before HostInfo reads it. An unreadable answer thus still ends in a published info.
    const auto body = nlohmann::ordered_json::parse(answer->text, nullptr, false);
    HostInfo info = HostInfo::fromJson(body.is_discarded() ? nlohmann::ordered_json() : body);
    const bool remote = info.remote;
    DeviceStateChange change;
    change.info = std::move(info);
    publish(std::move(change));
    // Detached, so the refresh does not wait for the ticket.
    if (remote && !m_owner.runsLocally) detach(ensureTicket(), QStringLiteral("fetching the remote ticket"));
}

QCoro::Task<> HostConnection::ensureTicket() {
    const LivenessToken alive = m_guard.token();
    const auto link = m_owner.state().link;
    if (!link || m_owner.runsLocally) co_return;
    std::optional<std::string> held;
    try {
        auto reading = m_remote->ticket(link->hostKey);
        held = co_await std::move(reading);
    } catch (...) {
        co_return;  // cannot tell: try again at the next connect
    }
    // A ticket already held is left as it is. connect() is the one that syncs regardless of it.
    if (held || !alive || !live()) co_return;
    auto syncing = syncRemoteTicket();
    co_await std::move(syncing);
}

QCoro::Task<> HostConnection::syncRemoteTicket() {
    // connect() and ensureTicket() can both ask shortly after a connect, and the second then joins
    // the running sync instead of starting another.
    if (!m_pendingTicketSync) {
        auto started = share(runTicketSync());
        if (!started.isCompleted()) m_pendingTicketSync = started;
        auto settled = started.future();
        co_await std::move(settled);
        co_return;
    }
    auto joined = m_pendingTicketSync->future();
    co_await std::move(joined);
}

QCoro::Task<> HostConnection::runTicketSync() {
    const LivenessToken alive = m_guard.token();
    const auto link = m_owner.state().link;
    if (!m_owner.runsLocally && link && m_open && live()) {
        try {
            auto syncing = m_remote->sync(m_open, link->hostKey);
            co_await std::move(syncing);
        } catch (...) {
            // Tried again at the next connect.
        }
    }
    // Reached after a failed sync too, because its errors end above. A sync left standing here
    // would be joined by all later ones.
    if (alive) m_pendingTicketSync.reset();
}

QCoro::Task<> HostConnection::dropFailed(std::shared_ptr<HostChannel> channel) {
    // Two calls may fail on the same channel. The first removes it, and the second, coming with
    // the old pointer, must not close the channel opened since.
    if (!channel || channel != m_open) co_return;
    // Taken out before the wait, so that nobody is handed the channel while it closes.
    m_open.reset();
    auto closing = closeIgnoringErrors(std::move(channel));
    co_await std::move(closing);
}

// The result says whether the caller has to publish idle, not whether the channel was let go: it
// is false as well when the state was no longer connected.
bool HostConnection::forgetEnded(const std::shared_ptr<HostChannel>& channel, LinkProblem problem) {
    if (!channel || channel != m_open || m_owner.runsLocally) return false;
    // A refusal such as "refused:full" on a channel still open leaves it in use. A rejected
    // pairing ends even an open one, and a closed one goes with any problem.
    if (problem != LinkProblem::rejected && !channel->isClosed()) return false;
    detach(closeIgnoringErrors(std::exchange(m_open, nullptr)), QStringLiteral("closing an ended channel"));
    return m_owner.state().status == LinkStatus::connected;
}

void HostConnection::requestFailed(const std::shared_ptr<HostChannel>& channel, const std::exception_ptr& failure) {
    if (!live() || !forgetEnded(channel, classifyLinkError(failure))) return;
    DeviceStateChange change;
    change.status = LinkStatus::idle;
    publish(std::move(change));
}

// All three changes come before the wait. A caller arriving during the close finds no channel and
// no attempt to join, and an attempt still running finds its generation outdated.
QCoro::Task<> HostConnection::dropConnection() {
    auto taken = std::exchange(m_open, nullptr);
    m_pendingConnect.reset();
    ++m_generation;
    auto closing = closeIgnoringErrors(std::move(taken));
    co_await std::move(closing);
}

// Gives nothing on failure, after publishing the problem. There are at most two rounds: if the
// link breaks after sending, "host.info" goes out again on a new channel, while "prompts.put" is
// reported as failed. If the connect itself failed, even "prompts.put" gets its second round.
QCoro::Task<std::optional<ChatAnswer>> HostConnection::call(QString method, std::string body) {
    const LivenessToken alive = m_guard.token();
    const std::string methodText = method.toStdString();
    for (int round = 0;; ++round) {
        std::shared_ptr<HostChannel> channel;
        std::optional<ChatAnswer> answer;
        std::exception_ptr failure;
        bool sent = false;
        try {
            auto ensuring = ensureConnection();
            channel = co_await std::move(ensuring);
            // Set before the call is made, so an error from here on counts as possibly delivered,
            // even if nothing reached the host.
            sent = true;
            const HostCall hostCall{methodText, body};
            // The watch lasts as long as this block, so it ends with the answer or the error. The
            // local flavours get none.
            const auto watch = watchCall(channel);
            auto calling = channel->call(hostCall);
            answer = co_await std::move(calling);
        } catch (...) {
            failure = std::current_exception();
        }
        // Members are out of reach now, but an answer that did arrive is still handed over.
        if (!alive) co_return answer;
        if (answer) {
            m_lastTraffic = now();
            co_return answer;
        }
        const LinkProblem problem = classifyLinkError(failure);
        // Nothing went out when the connect failed: trying again cannot make the host act twice.
        if (round == 0 && problem == LinkProblem::unreachable && (!sent || mayResend(methodText))) {
            // After a failed connect the channel is null, which dropFailed accepts.
            auto dropping = dropFailed(channel);
            co_await std::move(dropping);
            if (!alive) co_return std::nullopt;
            continue;
        }
        if (live()) {
            DeviceStateChange change;
            change.problem = problem;
            // Problem and idle go out in one change, so no state in between shows the new problem
            // on a link still called connected.
            if (forgetEnded(channel, problem)) change.status = LinkStatus::idle;
            publish(std::move(change));
            if (problem == LinkProblem::unreachable && !m_owner.runsLocally) scheduleRetry();
        }
        co_return std::nullopt;
    }
}

// The address is left out on purpose: it changes when a moved host is found, and that is still the
// same pairing. The pairing time tells a renewed pairing with the same host from the old one.
bool HostConnection::samePairing(const std::optional<HostLink>& link) const {
    if (!link || !live()) return false;
    const auto& current = m_owner.state().link;
    return current && current->hostKey == link->hostKey && current->pairedAt == link->pairedAt;
}

// Throws its failure instead of publishing it, and is bound to the pairing it was started for. If
// that is replaced at any point, the caller gets the 409 below and never an answer from the other
// host. The connecting itself still shows in the state.
QCoro::Task<ChatAnswer> HostConnection::callQuietly(HostLink link, QString method, std::string body) {
    const LivenessToken alive = m_guard.token();
    const std::string methodText = method.toStdString();
    const std::optional<HostLink> pairing = link;
    bool retried = false;
    while (alive && samePairing(pairing)) {
        std::shared_ptr<HostChannel> channel;
        std::optional<ChatAnswer> answer;
        std::exception_ptr failure;
        try {
            auto ensuring = ensureConnection();
            channel = co_await std::move(ensuring);
            // Connecting may have taken a while, and a request meant for the old host must not be
            // sent to a new one.
            if (!alive || !samePairing(pairing)) break;
            const HostCall hostCall{methodText, body};
            const auto watch = watchCall(channel);
            auto calling = channel->call(hostCall);
            answer = co_await std::move(calling);
        } catch (...) {
            failure = std::current_exception();
        }
        // A changed pairing wins over the error.
        if (!alive || !samePairing(pairing)) break;
        if (answer) {
            m_lastTraffic = now();
            co_return std::move(*answer);
        }
        // One resend at most, and here a method from kNotResent gets none, whether or not the
        // first try went out.
        if (!retried && classifyLinkError(failure) == LinkProblem::unreachable && mayResend(methodText)) {
            retried = true;
            auto dropping = dropFailed(channel);
            co_await std::move(dropping);
            continue;
        }
        std::rethrow_exception(failure);
    }
    throw LibraryFailure(409, QStringLiteral("library_host_changed"));
}

std::optional<uint32_t> HostConnection::latencyMs() {
    if (!m_open || m_open->isClosed()) return std::nullopt;
    try {
        return m_open->rttMs();
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<int> HostConnection::encryptionLayers() {
    // No channel, or one of another type, casts to null and gives no value.
    const auto native = std::dynamic_pointer_cast<NativeHostChannel>(m_open);
    if (!native || native->isClosed()) return std::nullopt;
    try {
        return native->connection()->layers();
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<QString> HostConnection::connectedAddress() {
    const auto native = std::dynamic_pointer_cast<NativeHostChannel>(m_open);
    if (!native || native->isClosed()) return std::nullopt;
    try {
        return QString::fromStdString(native->connection()->address());
    } catch (...) {
        return std::nullopt;
    }
}

std::shared_ptr<HostConnection::RequestWatch> HostConnection::startWatch(std::shared_ptr<HostChannel> channel) {
    // Two probes in a row must go unanswered before the channel is dropped, so a single lost one
    // does not cut off a long request.
    return startWatch(std::move(channel), WatchSchedule{m_linkWatch.every, m_linkWatch.timeout, 2});
}

std::shared_ptr<HostConnection::RequestWatch> HostConnection::startWatch(std::shared_ptr<HostChannel> channel,
                                                                         WatchSchedule schedule) {
    if (m_owner.runsLocally) return nullptr;
    auto watch = std::make_shared<RequestWatch>(this, std::move(channel), schedule);
    watch->start();
    return watch;
}

// On a link that was already quiet, the tick after 2 s probes, and 4 s without an answer drop the
// channel, about 6 s after the call began.
std::shared_ptr<HostConnection::RequestWatch> HostConnection::watchCall(std::shared_ptr<HostChannel> channel) {
    // One probe of the silent-link kind decides: a link whose host does not answer it is dead.
    return startWatch(std::move(channel), WatchSchedule{kAnswerGrace, kProbeLimit, 1});
}

void HostConnection::holdStarted() {
    // Holds may overlap, so they are counted: the first one starts the keep-alive and the last one
    // to end stops it.
    if (++m_heldCount == 1) m_hold->startHold();
}

void HostConnection::holdEnded() {
    // An end without a start is ignored, which keeps the count from going below zero.
    if (m_heldCount == 0) return;
    if (--m_heldCount == 0) m_hold->stopHold();
}

std::optional<std::chrono::milliseconds> HostConnection::nextReconnectWait(ReconnectTries& tries,
                                                                           const std::exception_ptr& failure) {
    // Takes the reconnecting mark back if it was shown, and gives the empty result that tells the
    // caller to stop.
    const auto giveUp = [this] {
        if (m_owner.state().reconnecting) {
            DeviceStateChange change;
            change.reconnecting = false;
            publish(std::move(change));
        }
        return std::nullopt;
    };
    // Only an unreachable host is worth waiting for. Any other failure ends the tries at once.
    if (!live() || classifyLinkError(failure) != LinkProblem::unreachable) return giveUp();
    if (!tries.since) tries.since = now();
    ++tries.attempts;
    // The 20th failure still gets a wait and the 21st does not. The window is measured from the
    // first failure, so slow tries can use it up well before that count.
    if (tries.attempts > kMostReconnects || now() - *tries.since >= m_reconnectWindow) return giveUp();
    if (!m_owner.state().reconnecting) {
        DeviceStateChange change;
        change.reconnecting = true;
        publish(std::move(change));
    }
    const auto wait = tries.delay;
    // The wait handed out is the one before doubling: with 3 s to begin with, the waits are 3, 6,
    // 8 and again 8 s.
    tries.delay = std::min(tries.delay * 2, kLongestReconnectDelay);
    return wait;
}

void HostConnection::reconnectSucceeded() {
    m_lastTraffic = now();
    if (live() && m_owner.state().reconnecting) {
        DeviceStateChange change;
        change.reconnecting = false;
        publish(std::move(change));
    }
}

// ---- the library's channel ----

ReconnectingChannel::ReconnectingChannel(HostConnection* connection, LivenessToken alive, HostLink link)
    : m_connection(connection), m_alive(std::move(alive)), m_link(std::move(link)) {}

QCoro::Task<ChatAnswer> ReconnectingChannel::call(const HostCall& call) {
    // The connection is a plain pointer, so the token has to be asked before it is used. A
    // connection that is gone looks to the caller like a changed host.
    if (!m_alive) throw LibraryFailure(409, QStringLiteral("library_host_changed"));
    auto calling = m_connection->callQuietly(
        m_link, QString::fromUtf8(call.method.data(), static_cast<int>(call.method.size())), std::string(call.body));
    co_return co_await std::move(calling);
}

Stream<ChatChunk> ReconnectingChannel::chatStream(std::string_view, bool) {
    StreamProducer<ChatChunk> producer;
    // The stream is taken before the failure is set, so the reader gets the error from the stream
    // instead of an exception from this call.
    auto items = producer.stream();
    producer.fail(UnsupportedError(QStringLiteral("library channel")));
    return items;
}

// There is nothing to close: the real channel belongs to HostConnection, where other calls use it
// too.
QCoro::Task<> ReconnectingChannel::close() {
    co_return;
}

bool ReconnectingChannel::isClosed() {
    // A lost link does not count as closed, because the next call connects again. Only the end of
    // the connection object does.
    return !m_alive;
}

}  // namespace vorblen
