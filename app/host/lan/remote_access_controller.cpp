/*
 * Finds the addresses under which this host can be reached, then seals and publishes them for each
 * paired device. Timers, LAN changes, address changes and the settings actions all end in
 * refresh(), which sets m_rerun and joins or starts the one loop held in m_loop. Each pass of
 * refreshOnce reads the master, collects IPv6 addresses and a router mapping, lets
 * pickRecordCandidates choose, runs publishFor per device and sets the state. As the controller
 * can be destroyed during any wait, its coroutines test a QPointer before touching members again.
 */
#include "app/host/lan/remote_access_controller.h"

#include <QHostAddress>
#include <QNetworkAddressEntry>
#include <QNetworkInterface>
#include <QPointer>
#include <QSet>
#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <utility>

#include "app/bridge/remote.h"
#include "app/core/async/detach.h"
#include "app/core/async/main_loop.h"
#include "app/core/async/when_all.h"
#include "app/core/secret_store.h"
#include "app/host/host_controller.h"
#include "app/host/lan/lan_controller.h"
#include "app/net/address_board.h"
#include "app/net/port_mapper.h"
#include "app/net/remote_clock.h"

namespace vorblen {

namespace {

QString candidateKey(const std::string& address) {
    QString host = QString::fromStdString(address);
    if (host.startsWith(QLatin1Char('['))) {
        const qsizetype end = host.indexOf(QLatin1Char(']'));
        host = host.mid(1, end < 0 ? -1 : end - 1);
    }
    const QHostAddress parsed(host);
    if (parsed.protocol() == QAbstractSocket::IPv6Protocol) {
        const Q_IPV6ADDR bytes = parsed.toIPv6Address();
        return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(bytes.c), 8).toHex());
    }
    return QString::fromStdString(address);
}

std::string ipv6Candidate(const QString& address, uint16_t port) {
    return QStringLiteral("[%1]:%2").arg(address).arg(port).toStdString();
}

int64_t unixSeconds(AppScope& scope) {
    const auto now = scope.read(remoteClockProvider)();
    return std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
}

// Resumes on a later turn of the main loop.
QCoro::Task<> nextTurn() {
    SharedCompleter<void> turn;
    detail::postToMainLoop([turn]() mutable { turn.complete(); });
    auto waiting = turn.future();
    co_await std::move(waiting);
}

// Holds its own reference to the mapper, so a detached call can finish after the controller is
// gone.
QCoro::Task<> unmapQuietly(std::shared_ptr<PortMapper> mapper, uint16_t port) {
    try {
        auto unmapping = mapper->unmap(port);
        co_await std::move(unmapping);
    } catch (const std::exception&) {
        // The router lets the lease run out.
    }
}

}  // namespace

QStringList publicIpv6Addresses() {
    QStringList found;
    try {
        for (const QNetworkInterface& interface : QNetworkInterface::allInterfaces()) {
            for (const QNetworkAddressEntry& entry : interface.addressEntries()) {
                const QHostAddress address = entry.ip();
                if (address.protocol() != QAbstractSocket::IPv6Protocol) continue;
                QString text = address.toString();
                // The zone is cut off before the scope test, so "fe80::1%eth0" is classified as
                // "fe80::1".
                const qsizetype zone = text.indexOf(QLatin1Char('%'));
                if (zone >= 0) text.truncate(zone);
                if (addressScope(text.toStdString()) == AddressScope::global) found.push_back(text);
            }
        }
    } catch (const std::exception&) {
        // The addresses kept so far.
    }
    return found;
}

bool remoteActive(AppScope& scope) {
    const auto& settings = scope.read(hostControllerProvider).state().settings;
    return settings && settings->remoteEnabled;
}

// A failing read throws before the length test, so an unreadable store cannot lead to a new master
// that would void the issued tickets. The new master is returned after its write has completed; if
// the write fails, the caller gets the error and no master.
QCoro::Task<std::optional<std::string>> readRemoteMaster(AppScope& scope, bool create) {
    std::shared_ptr<SecretStore> secrets = scope.shared(secretStoreProvider);
    auto reading = secrets->read(kRemoteMasterSecret);
    const std::optional<std::string> stored = co_await std::move(reading);
    if (stored && stored->size() == kRemoteMasterBytes) co_return stored;
    if (!create) co_return std::nullopt;
    std::string master = remoteNewMaster();
    auto writing = secrets->write(kRemoteMasterSecret, master);
    co_await std::move(writing);
    co_return master;
}

QCoro::Task<std::optional<std::string>> remoteMasterForServer(AppScope& scope) {
    if (!remoteActive(scope)) co_return std::nullopt;
    auto reading = readRemoteMaster(scope, true);
    co_return co_await std::move(reading);
}

QCoro::Task<std::optional<std::string>> remoteTicketFor(AppScope& scope, std::string hostKey, std::string deviceKey) {
    if (!remoteActive(scope)) co_return std::nullopt;
    auto reading = readRemoteMaster(scope);
    const std::optional<std::string> master = co_await std::move(reading);
    if (!master) co_return std::nullopt;
    co_return remoteTicket(RemoteTicketArgs{.master = *master, .hostKey = hostKey, .deviceKey = deviceKey});
}

// With one mapped address and three IPv6 addresses from one /64, the result is the mapped one
// followed by the first two of the three. Because mapped addresses come first, the cut to the
// maximum drops IPv6 candidates before them.
std::vector<RemoteCandidate> pickRecordCandidates(const std::vector<RemoteCandidate>& collected) {
    std::vector<RemoteCandidate> chosen;
    for (const RemoteCandidate& candidate : collected) {
        if (candidate.kind == RemoteCandidateKind::mappedIpv4) chosen.push_back(candidate);
    }
    std::map<QString, int> perKey;
    for (const RemoteCandidate& candidate : collected) {
        if (candidate.kind == RemoteCandidateKind::mappedIpv4) continue;
        int& count = perKey[candidateKey(candidate.address)];
        if (count >= 2) continue;
        ++count;
        chosen.push_back(candidate);
    }
    if (chosen.size() > kMaxRecordCandidates) chosen.resize(kMaxRecordCandidates);
    return chosen;
}

RemoteAccessController::RemoteAccessController(AppScope& scope)
    : Notifier<RemoteState>(RemoteState{}),
      m_scope(scope),
      m_lan(scope.read(lanControllerProvider)),
      m_mapper(scope.shared(portMapperProvider)) {
    const TimerFactory& timers = scope.read(remoteTimerFactoryProvider);
    m_refreshTimer = timers([this] { detach(refresh(), QStringLiteral("RemoteAccess.timer")); });
    m_addressTimer = timers([this] { checkAddresses(); });
    // Running flag and keys are recorded before connecting, so the first change signal is compared
    // with the state the controller started from.
    m_lanRunning = m_lan.state().running;
    for (const PairedDevice& device : m_lan.state().devices) m_lanDevices.push_back(device.key);
    connect(&m_lan, &LanController::changed, this, &RemoteAccessController::onLanChanged);
    // The first refresh waits for a later turn, and the controller may be destroyed before then;
    // the QPointer makes the posted call do nothing in that case.
    QPointer self = this;
    detail::postToMainLoop([self] {
        if (self) detach(self->refresh(), QStringLiteral("RemoteAccess.build"));
    });
}

RemoteAccessController::~RemoteAccessController() {
    stopTimers();
    if (m_mappedPort) {
        detach(unmapQuietly(m_mapper, *m_mappedPort), QStringLiteral("RemoteAccess.dispose"));
    }
}

void RemoteAccessController::onLanChanged() {
    const LanState& lan = m_lan.state();
    std::vector<std::string> keys;
    for (const PairedDevice& device : lan.devices) keys.push_back(device.key);
    // The LAN state also changes for reasons that do not matter here. Without this test each such
    // change would cost a router request and a publication.
    if (lan.running == m_lanRunning && keys == m_lanDevices) return;
    m_lanRunning = lan.running;
    m_lanDevices = std::move(keys);
    detach(refresh(), QStringLiteral("RemoteAccess.lan"));
}

// The flag is set before the loop is looked at, so a running loop sees the request when its
// current pass ends. Three calls during one pass therefore cause one further pass, not three. The
// completer is copied because the loop resets m_loop before its waiters resume.
QCoro::Task<> RemoteAccessController::refresh() {
    m_rerun = true;
    if (!m_loop) {
        m_loop = share(loop());
    }
    const SharedCompleter<void> running = *m_loop;
    auto waiting = running.future();
    co_await std::move(waiting);
}

QCoro::Task<> RemoteAccessController::loop() {
    QPointer self = this;
    // The wait also lets refresh() store the shared loop in m_loop before this body can reset it;
    // QCoro tasks start running as soon as they are called.
    auto turn = nextTurn();  // the loop starts right after the task that asked for it
    co_await std::move(turn);
    try {
        while (true) {
            if (!self) co_return;
            // Nothing is awaited between this test and the reset, so on the main thread no request
            // can fall in between and be lost.
            if (!m_rerun) {
                m_loop.reset();
                co_return;
            }
            m_rerun = false;
            ++m_runs;
            auto once = refreshOnce();
            co_await std::move(once);
        }
    } catch (...) {
        // Clearing m_loop lets the next refresh() start a new loop; otherwise later calls would
        // join the failed one and get its old error.
        if (self) m_loop.reset();
        throw;
    }
}

// Tells a pass whether its work still counts. A newer request makes it stop early, since the loop
// starts again with fresh values; a changed port would make its addresses point to the wrong
// place.
bool RemoteAccessController::current(std::optional<int> port) const {
    const LanState& lan = m_lan.state();
    return !m_rerun && remoteActive(m_scope) && lan.running && lan.port == port;
}

void RemoteAccessController::startTimers() {
    m_refreshTimer->start(kRemoteRefreshInterval, false);
    m_addressTimer->start(kRemoteAddressCheckInterval, true);
}

void RemoteAccessController::stopTimers() {
    m_refreshTimer->stop();
    m_addressTimer->stop();
}

QCoro::Task<> RemoteAccessController::refreshOnce() {
    QPointer self = this;
    std::shared_ptr<PortMapper> mapper = m_mapper;
    stopTimers();
    if (!remoteActive(m_scope)) {
        auto releasing = releaseMapping();
        co_await std::move(releasing);
        if (self) setState(RemoteState{});
        co_return;
    }
    // Port and key are copied before the first wait. The port copy is what current() later
    // compares with the live one.
    const std::optional<int> port = m_lan.state().port;
    const std::optional<std::string> hostKey = m_lan.state().publicKey;
    auto reading = readRemoteMaster(m_scope);
    const std::optional<std::string> master = co_await std::move(reading);
    if (!self || m_rerun || !remoteActive(m_scope)) co_return;
    if (!m_lan.state().running || !port || !hostKey || !master) {
        auto releasing = releaseMapping();
        co_await std::move(releasing);
        if (self) setState(RemoteState{.status = RemoteStatus::needsLan});
        co_return;
    }
    // m_mappedPort holds a single port, so the old mapping has to be released before a new one
    // takes its place, or it would stay open on the router.
    if (m_mappedPort && *m_mappedPort != *port) {
        auto releasing = releaseMapping();
        co_await std::move(releasing);
        if (!self) co_return;
    }
    if (!current(port)) co_return;
    // The previous candidates stay in the state while work goes on. The timers start before
    // mapping and publishing, so a pass that ends as unreachable is still tried again.
    setState(RemoteState{.status = RemoteStatus::working, .candidates = state().candidates});
    startTimers();

    std::vector<RemoteCandidate> collected;
    if (const std::optional<uint16_t> listener = m_lan.ipv6Port()) {
        for (const QString& address : m_scope.read(publicIpv6Provider)()) {
            collected.push_back({RemoteCandidateKind::ipv6Direct, ipv6Candidate(address, *listener)});
        }
    }
    if (!current(port)) co_return;
    const auto lanPort = static_cast<uint16_t>(*port);
    std::optional<RemoteNetFailure> mappingFailure;
    std::optional<std::string> external;
    try {
        auto mapping = mapper->map(lanPort);
        external = co_await std::move(mapping);
    } catch (...) {
        // A failed mapping does not end the pass: IPv6 addresses may be enough to publish, and the
        // failure goes into the state.
        mappingFailure = RemoteNetFailure::of(std::current_exception());
    }
    // The mapping was granted after the controller went away, so its destructor could not know of
    // it. It is released here through the local mapper reference.
    if (!self) {
        if (external) detach(unmapQuietly(mapper, lanPort), QStringLiteral("RemoteAccess.orphan"));
        co_return;
    }
    if (external) {
        collected.push_back({RemoteCandidateKind::mappedIpv4, *external});
        // Recorded before the check below, so that a mapping made by an outdated pass is still
        // known and can be released later.
        m_mappedPort = lanPort;
    }
    if (!current(port)) co_return;

    const std::vector<RemoteCandidate> chosen = pickRecordCandidates(collected);
    const auto startedAt = std::chrono::steady_clock::now();
    if (chosen.empty()) {
        setState(RemoteState{.status = RemoteStatus::unreachable, .mappingFailure = mappingFailure});
        co_return;
    }
    const int64_t now = unixSeconds(m_scope);
    // Nodes refuse a record whose sequence is not above the stored one: two refreshes in one
    // second, or a clock set back, must still publish.
    const int64_t sequence = std::max(now, m_lastSequence + 1);
    m_lastSequence = sequence;
    const int64_t expiry = now + kRemoteRecordLifetime.count();
    std::shared_ptr<AddressBoard> board = m_scope.shared(addressBoardProvider);
    // A copy, because the paired devices may change during the wait; the count further down has to
    // be compared with the list that was published for.
    const std::vector<PairedDevice> devices = m_lan.state().devices;
    std::vector<QCoro::Task<std::optional<RemoteNetFailure>>> publishing;
    for (const PairedDevice& device : devices) {
        publishing.push_back(publishFor(board, device.key, *hostKey, *master, chosen, sequence, expiry));
    }
    auto gathering = whenAll(std::move(publishing));
    const std::vector<std::optional<RemoteNetFailure>> results = co_await std::move(gathering);
    if (!self || !current(port)) co_return;

    if (auto* router = dynamic_cast<RouterPortMapper*>(mapper.get()); router && router->mapping()) {
        const uint32_t lease = router->mapping()->lifetimeSecs;
        // The mapping is renewed at half its lease when that comes before the normal interval.
        // Lease seconds times 500 are half the lease in milliseconds: 600 s give 300 s, less the
        // time spent publishing, so 280 s after 20 s. The floor keeps slow publishing from causing
        // an immediate rerun; it is 30 s, or half the lease if that is shorter, as with 20 s for a
        // 40 s lease.
        const std::chrono::milliseconds half{static_cast<int64_t>(lease) * 500};
        if (lease > 0 && half < kRemoteRefreshInterval) {
            const auto elapsed =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - startedAt);
            const std::chrono::milliseconds floor = std::min<std::chrono::milliseconds>(half, std::chrono::seconds(30));
            m_refreshTimer->stop();
            m_refreshTimer->start(std::max(half - elapsed, floor), false);
        }
    }
    int count = 0;
    std::optional<RemoteNetFailure> firstFailure;
    for (const auto& result : results) {
        if (!result) {
            ++count;
        } else if (!firstFailure) {
            firstFailure = result;
        }
    }
    RemoteStatus status = RemoteStatus::publishFailed;
    // No devices must be tested first: zero published out of zero would otherwise count as
    // published. With two of three published the status is publishFailed and publishedCount is 2.
    if (devices.empty()) {
        status = RemoteStatus::needsDevice;
    } else if (count == static_cast<int>(devices.size())) {
        status = RemoteStatus::published;
    }
    setState(RemoteState{.status = status,
                         .candidates = chosen,
                         .publishedCount = count,
                         .mappingFailure = mappingFailure,
                         .publishFailure = firstFailure});
}

// Takes its arguments by value, so the coroutine owns them across the wait. Failures are returned,
// not thrown, so that one device's failure does not hide the results of the others.
QCoro::Task<std::optional<RemoteNetFailure>> RemoteAccessController::publishFor(std::shared_ptr<AddressBoard> board,
                                                                                std::string deviceKey,
                                                                                std::string hostKey, std::string master,
                                                                                std::vector<RemoteCandidate> candidates,
                                                                                int64_t sequence, int64_t expiry) {
    // Touches no member: the controller may go away while the board works.
    try {
        const std::string ticket =
            remoteTicket(RemoteTicketArgs{.master = master, .hostKey = hostKey, .deviceKey = deviceKey});
        RemoteSealed record = remoteSeal(
            RemoteSealArgs{.ticket = ticket, .candidates = candidates, .expiry = expiry, .sequence = sequence});
        auto publishing = board->publish(std::move(record));
        co_await std::move(publishing);
    } catch (...) {
        co_return RemoteNetFailure::of(std::current_exception());
    }
    co_return std::nullopt;
}

QCoro::Task<> RemoteAccessController::releaseMapping() {
    if (!m_mappedPort) co_return;
    // The port is cleared before the wait, so a destructor running meanwhile does not release the
    // same mapping again.
    const uint16_t port = *std::exchange(m_mappedPort, std::nullopt);
    auto unmapping = unmapQuietly(m_mapper, port);
    co_await std::move(unmapping);
}

// Works out what a refresh would choose now, from the mapped addresses already in the state and
// the current IPv6 addresses, without asking the router. Using the same choice as refreshOnce
// means that an extra address beyond the limits causes no refresh. During a loop it does nothing,
// since that pass collects addresses itself.
void RemoteAccessController::checkAddresses() {
    if (m_loop) return;
    const std::optional<uint16_t> listener = m_lan.ipv6Port();
    if (!listener) return;
    QStringList addresses;
    try {
        addresses = m_scope.read(publicIpv6Provider)();
    } catch (const std::exception&) {
        // A failed lookup says nothing about the addresses, so it is not taken as a change.
        return;
    }
    std::vector<RemoteCandidate> collected;
    for (const RemoteCandidate& candidate : state().candidates) {
        if (candidate.kind == RemoteCandidateKind::mappedIpv4) collected.push_back(candidate);
    }
    for (const QString& address : addresses) {
        collected.push_back({RemoteCandidateKind::ipv6Direct, ipv6Candidate(address, *listener)});
    }
    // Sets are compared, so the same addresses in another order cause no refresh.
    std::set<std::string> now;
    for (const RemoteCandidate& candidate : state().candidates) now.insert(candidate.address);
    std::set<std::string> chosen;
    for (const RemoteCandidate& candidate : pickRecordCandidates(collected)) chosen.insert(candidate.address);
    if (now != chosen) detach(refresh(), QStringLiteral("RemoteAccess.addresses"));
}

// The setting has to be stored first, because the restart and the refresh both depend on it
// through remoteActive.
QCoro::Task<> RemoteAccessController::setEnabled(bool on) {
    QPointer self = this;
    HostController& host = m_scope.read(hostControllerProvider);
    HostController::SettingsTransform transform = [on](const HostSettings& settings) {
        return settings.copyWith({.remoteEnabled = on});
    };
    auto storing = host.updateSettings(std::move(transform));
    co_await std::move(storing);
    if (!self) co_return;
    if (!on) m_scope.read(addressBoardProvider).stop();  // the host's DHT node; never fails
    auto restarting = m_lan.restart();
    co_await std::move(restarting);
    if (!self) co_return;
    auto refreshing = refresh();
    co_await std::move(refreshing);
}

// The order matters: the refresh reads the master without creating one, so before the restart it
// would find none and report needsLan.
QCoro::Task<> RemoteAccessController::revokeTickets() {
    QPointer self = this;
    std::shared_ptr<SecretStore> secrets = m_scope.shared(secretStoreProvider);
    auto removing = secrets->remove(kRemoteMasterSecret);
    co_await std::move(removing);
    if (!self) co_return;
    auto restarting = m_lan.restart();  // opening the server makes the new master
    co_await std::move(restarting);
    if (!self) co_return;
    auto refreshing = refresh();
    co_await std::move(refreshing);
}

}  // namespace vorblen
