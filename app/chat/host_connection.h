// The chat's link to its paired host: reuses a live connection (probing one that has been silent
// for 20 s), connects on the home route to the saved address or to the address at which the host
// answers a LAN search after it moved, races the remote route when the device holds a ticket,
// watches connections and long requests and drops dead ones, retries requests and reconnects
// after failures, makes host calls, keeps the remote ticket in step, and turns every link error
// into a LinkProblem. The controller that owns it keeps the state; this component reads and
// publishes it through its Owner hooks and never throws from connect, call or refreshInfo.
//
// The flavours that run locally (the host's own chat, an API source, the phone's engine) have no
// link: they get a channel from the owner's maker on first need, with no watch and no probe.
//
// Single-flight: the connect attempt, the probe and the ticket sync are shared by every caller
// that comes while one runs. dropConnection() raises the link generation, so a late attempt
// closes its channel and fails "connect:disposed". Every wait, age and limit comes from the
// scope's timer factory and steady clock. Main thread only.
#pragma once

#include <QCoroTask>
#include <QString>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/bridge/net.h"
#include "app/chat/device_state.h"
#include "app/chat/host_link.h"
#include "app/core/app_scope.h"
#include "app/core/async/liveness_guard.h"
#include "app/core/async/shared_completer.h"
#include "app/core/async/timer_seam.h"
#include "app/core/errors.h"
#include "app/core/steady_clock.h"
#include "app/device/host_channel.h"

namespace vorblen {

class KeepAlive;

// The first matching rule of one ordered table over the error's text form.
LinkProblem classifyLinkError(const QString& errorText);
LinkProblem classifyLinkError(const std::exception_ptr& error);

// False for the host calls that a lost answer must not send again.
bool mayResend(std::string_view method);

// The native calls of the link, replaceable as one.
struct DeviceConnector {
    std::function<QCoro::Task<std::shared_ptr<DeviceConnection>>(const ConnectArgs&)> connect;
    std::function<QCoro::Task<std::shared_ptr<DeviceConnection>>(const ConnectFirstArgs&)> connectFirst;
    std::function<QCoro::Task<std::optional<std::string>>(const FindHostArgs&)> findHost;
    std::function<QCoro::Task<std::string>(const PairWithHostArgs&)> pairWithHost;
};

extern const Provider<DeviceConnector> deviceConnectorProvider;

// What the connection uses of the remote link (RemoteLink by default).
class RemoteTickets {
public:
    virtual ~RemoteTickets() = default;
    virtual QCoro::Task<std::optional<std::string>> ticket(QString hostKeyHex) = 0;
    virtual QCoro::Task<bool> sync(std::shared_ptr<HostChannel> channel, QString hostKeyHex) = 0;
    virtual QCoro::Task<std::vector<std::string>> resolve(QString hostKeyHex) = 0;
    virtual QCoro::Task<> forget(QString hostKeyHex) = 0;
};

extern const Provider<RemoteTickets> remoteTicketsProvider;

struct LinkWatch {
    std::chrono::milliseconds every{8000};
    std::chrono::milliseconds timeout{5000};
};

using LinkProbe = std::function<QCoro::Task<ChatAnswer>(std::shared_ptr<HostChannel>)>;

// How long the home route runs alone before the remote route starts.
extern const Provider<std::chrono::milliseconds> remoteHeadStartProvider;
// How long a request keeps reconnecting after its first failure.
extern const Provider<std::chrono::milliseconds> reconnectWindowProvider;
extern const Provider<LinkWatch> linkWatchProvider;
// "host.info" with "{}" on the channel given.
extern const Provider<LinkProbe> linkProbeProvider;
extern const Provider<TimerFactory> linkTimerFactoryProvider;

// The owner's side: its state, and what only it may do.
struct HostConnectionOwner {
    std::function<const DeviceState&()> state;
    // Applied to the owner's state and announced.
    std::function<void(DeviceStateChange)> publish;
    // The device's identity secret.
    std::function<QCoro::Task<std::string>()> identity;
    // Writes the pairing record ("pairing.json" through the configuration cipher).
    std::function<QCoro::Task<>(HostLink)> savePairing;
    // False once the owner is disposed.
    std::function<bool()> alive;
    bool runsLocally = false;
    // The channel of a local flavour.
    std::function<std::shared_ptr<HostChannel>()> makeLocalChannel;
};

class HostConnection {
public:
    HostConnection(AppScope& scope, HostConnectionOwner owner);
    ~HostConnection();
    HostConnection(const HostConnection&) = delete;
    HostConnection& operator=(const HostConnection&) = delete;

    QCoro::Task<> connect();
    // Back in the foreground: the next retry comes soon, and a LAN search may run at once.
    QCoro::Task<> resume();
    QCoro::Task<> refreshInfo();

    std::optional<uint32_t> latencyMs();
    std::optional<int> encryptionLayers();
    std::optional<QString> connectedAddress();

    QCoro::Task<std::shared_ptr<HostChannel>> ensureConnection();
    // The answer, or none when the host could not be asked (the problem is then published).
    // After an unreachable failure the call is tried once more, unless it had gone out and its
    // method is one mayResend refuses: the host may have acted and only its answer been lost.
    QCoro::Task<std::optional<ChatAnswer>> call(QString method, std::string body);
    // For tools that must not touch the screens: fails with LibraryFailure 409
    // "library_host_changed" once the pairing is no longer `link`'s.
    QCoro::Task<ChatAnswer> callQuietly(HostLink link, QString method, std::string body);
    QCoro::Task<std::shared_ptr<HostChannel>> probe(std::shared_ptr<HostChannel> channel);
    QCoro::Task<> dropFailed(std::shared_ptr<HostChannel> channel);
    // Forgets the channel and the attempt in flight, raises the generation and closes the channel.
    QCoro::Task<> dropConnection();
    QCoro::Task<> syncRemoteTicket();
    QCoro::Task<> ensureTicket();
    void scheduleRetry();
    void cancelRetry();
    // The host answered: a streamed chunk, a request that went through.
    void noteTraffic();
    bool samePairing(const std::optional<HostLink>& link) const;
    // Cancels the timers and closes the channel; nothing is published afterwards.
    void dispose();

    // Runs inside the keep-alive hold (the first run in flight starts it, the last one to end stops
    // it); the closed-connection watch stays away meanwhile.
    template <typename T>
    QCoro::Task<T> holding(std::function<QCoro::Task<T>()> run);
    // Runs with probes of the channel while it is silent; two missed probes drop it.
    template <typename T>
    QCoro::Task<T> watched(std::shared_ptr<HostChannel> channel,
                           std::function<QCoro::Task<T>(std::shared_ptr<HostChannel>)> run);
    // Runs on a connection, reconnecting and running again while the link is unreachable: waits
    // of 0.5, 1, 2, 4, 8, 8 ... s, at most 21 tries, none after the window has passed.
    template <typename T>
    QCoro::Task<T> withReconnect(std::function<QCoro::Task<T>(std::shared_ptr<HostChannel>)> run);

    int heldCount() const { return m_heldCount; }
    // False once this connection is gone: for the channels made over it.
    LivenessToken token() const { return m_guard.token(); }

private:
    struct Attempt;
    class RequestWatch;
    class Held;
    struct ReconnectTries {
        std::chrono::milliseconds delay{500};
        std::optional<std::chrono::steady_clock::time_point> since;
        int attempts = 0;
    };

    bool live() const;
    std::chrono::steady_clock::time_point now() const { return m_clock(); }
    void publish(DeviceStateChange change);
    QCoro::Task<std::shared_ptr<HostChannel>> attempt(uint64_t generation, HostLink link);
    QCoro::Task<std::shared_ptr<HostChannel>> homeRoute(std::shared_ptr<Attempt> attempt);
    QCoro::Task<std::optional<std::shared_ptr<HostChannel>>> farRoute(std::shared_ptr<Attempt> attempt);
    QCoro::Task<std::shared_ptr<HostChannel>> open(std::shared_ptr<Attempt> attempt, QString address);
    QCoro::Task<std::optional<QString>> findMovedHost(HostLink link);
    QCoro::Task<std::vector<std::string>> findRemoteHost(HostLink link);
    QCoro::Task<std::shared_ptr<HostChannel>> runProbe(std::shared_ptr<HostChannel> channel);
    QCoro::Task<> runTicketSync();
    void watchClosed();
    void closedWatchTick();
    void retryFired();
    struct WatchSchedule {
        std::chrono::milliseconds every;    // the tick, and the silence that makes a tick probe
        std::chrono::milliseconds timeout;  // of one probe
        int missesToDrop;                   // missed probes in a row that drop the channel
    };
    std::shared_ptr<RequestWatch> startWatch(std::shared_ptr<HostChannel> channel);
    std::shared_ptr<RequestWatch> startWatch(std::shared_ptr<HostChannel> channel, WatchSchedule schedule);
    // The watch of one host call: a call left unanswered for a moment probes its link, and a
    // missed probe drops it, so that the call fails as unreachable at once.
    std::shared_ptr<RequestWatch> watchCall(std::shared_ptr<HostChannel> channel);
    void holdStarted();
    void holdEnded();
    // The wait before the next try, or none when the error goes to the caller.
    std::optional<std::chrono::milliseconds> nextReconnectWait(ReconnectTries& tries,
                                                               const std::exception_ptr& failure);
    void reconnectSucceeded();
    // A channel the host closed or refused this device on is of no more use: it is forgotten at
    // once, so that a refused device never reads as connected. Whether the status should now
    // turn from connected to idle.
    bool forgetEnded(const std::shared_ptr<HostChannel>& channel, LinkProblem problem);
    // A request that gives up: forgets its channel as above and publishes idle.
    void requestFailed(const std::shared_ptr<HostChannel>& channel, const std::exception_ptr& failure);

    HostConnectionOwner m_owner;
    TimerFactory m_timers;
    SteadyClock m_clock;
    std::shared_ptr<DeviceConnector> m_connector;
    std::shared_ptr<RemoteTickets> m_remote;
    std::shared_ptr<KeepAlive> m_hold;
    uint16_t m_discoveryPort;
    std::chrono::milliseconds m_headStart;
    std::chrono::milliseconds m_reconnectWindow;
    LinkWatch m_linkWatch;
    LinkProbe m_probe;

    std::shared_ptr<HostChannel> m_open;
    std::optional<SharedCompleter<std::shared_ptr<HostChannel>>> m_pendingConnect;
    uint64_t m_generation = 0;
    std::chrono::steady_clock::time_point m_lastTraffic;
    std::optional<SharedCompleter<std::shared_ptr<HostChannel>>> m_pendingProbe;
    std::unique_ptr<SeamTimer> m_closedWatch;
    std::unique_ptr<SeamTimer> m_retryTimer;
    bool m_retryPending = false;
    std::chrono::milliseconds m_retryDelay;
    int m_heldCount = 0;
    std::optional<std::chrono::steady_clock::time_point> m_lastHostSearch;
    std::optional<std::chrono::steady_clock::time_point> m_remoteLookupAt;
    QString m_remoteLookupKey;
    std::vector<std::string> m_remoteAddresses;
    std::optional<SharedCompleter<void>> m_pendingTicketSync;
    bool m_disposed = false;
    LivenessGuard m_guard;
};

// A channel for the host's library client: calls go through callQuietly under the pairing it was
// made for; chats are not offered.
class ReconnectingChannel final : public HostChannel {
public:
    ReconnectingChannel(HostConnection* connection, LivenessToken alive, HostLink link);

    QCoro::Task<ChatAnswer> call(const HostCall& call) override;
    // Fails with UnsupportedError "library channel".
    Stream<ChatChunk> chatStream(std::string_view body, bool stream) override;
    QCoro::Task<> close() override;
    bool isClosed() override;

private:
    HostConnection* m_connection;
    LivenessToken m_alive;
    HostLink m_link;
};

// ---- templates ----

class HostConnection::Held {
public:
    explicit Held(HostConnection* connection) : m_connection(connection), m_alive(connection->m_guard.token()) {
        m_connection->holdStarted();
    }
    ~Held() {
        if (m_alive) m_connection->holdEnded();
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

private:
    HostConnection* m_connection;
    LivenessToken m_alive;
};

template <typename T>
QCoro::Task<T> HostConnection::holding(std::function<QCoro::Task<T>()> run) {
    const Held held(this);
    auto running = run();
    co_return co_await std::move(running);
}

template <typename T>
QCoro::Task<T> HostConnection::watched(std::shared_ptr<HostChannel> channel,
                                       std::function<QCoro::Task<T>(std::shared_ptr<HostChannel>)> run) {
    // Stops with this frame, whether the run succeeded or failed.
    const auto watch = startWatch(channel);
    auto running = run(channel);
    co_return co_await std::move(running);
}

template <typename T>
QCoro::Task<T> HostConnection::withReconnect(std::function<QCoro::Task<T>(std::shared_ptr<HostChannel>)> run) {
    const LivenessToken alive = m_guard.token();
    // Begun with one host, never finished on another (one begun unpaired may go to any).
    const std::optional<HostLink> pairing = m_owner.state().link;
    ReconnectTries tries;
    for (bool resend = false;; resend = true) {
        if (resend && pairing && !samePairing(pairing)) throw StateError(QStringLiteral("pairing changed"));
        std::shared_ptr<HostChannel> channel;
        std::optional<T> result;
        std::exception_ptr failure;
        try {
            auto ensuring = ensureConnection();
            channel = co_await std::move(ensuring);
            // The window restarts after every successful connect.
            tries.since.reset();
            auto running = watched<T>(channel, run);
            result.emplace(co_await std::move(running));
        } catch (...) {
            failure = std::current_exception();
        }
        if (!alive) {
            if (result) co_return std::move(*result);
            std::rethrow_exception(failure);
        }
        if (result) {
            reconnectSucceeded();
            co_return std::move(*result);
        }
        const auto wait = nextReconnectWait(tries, failure);
        if (!wait) {
            requestFailed(channel, failure);
            std::rethrow_exception(failure);
        }
        auto dropping = dropFailed(channel);
        co_await std::move(dropping);
        if (!alive) std::rethrow_exception(failure);
        Completer<void> waited;
        auto timer = m_timers([waited]() mutable { waited.complete(); });
        timer->start(*wait, false);
        auto waiting = waited.future();
        co_await std::move(waiting);
        if (!alive) std::rethrow_exception(failure);
    }
}

}  // namespace vorblen
