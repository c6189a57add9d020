// Remote access: lets paired devices reach this host from outside the home network. For every
// paired device the host seals a record of its reachable addresses under that device's ticket
// and publishes it on the address board; the device fetches its ticket with "remote.ticket",
// looks the record up and dials an address from it. The controller picks the addresses (public
// IPv6 addresses of the server's IPv6 listener, a router-mapped IPv4 port), holds the router
// mapping, renews everything on its timers and reports a RemoteState for the settings page.
// Every ticket derives from the master secret in the secret store; replacing it revokes them all.
//
// Guarantees: at most one refresh runs; refresh calls during a run collapse into one more run.
// After every wait a refresh checks that it is still the current one (controller alive, no newer
// request, remote access on, the same server port) and otherwise stops without touching the
// state. A secret store that cannot be read fails the refresh (and the server start) and never
// makes a new master: only an absent or wrong-length value does. Mapping and publishing failures
// are classified into the state; unmapping and board-stop failures are ignored. Record sequences
// only ever rise, also for two refreshes in one second or a clock set back. No master, ticket or
// identity is logged or put into the state.
// Not guaranteed: that a published record reaches any particular DHT node.
// Main thread only.
#pragma once

#include <QCoroTask>
#include <QStringList>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/bridge/native_types.h"
#include "app/core/app_scope.h"
#include "app/core/async/shared_completer.h"
#include "app/core/async/timer_seam.h"
#include "app/core/notifier.h"
#include "app/net/remote_net_failure.h"

namespace vorblen {

class AddressBoard;
class LanController;
class PortMapper;

// In this order: the screens rely on it.
enum class RemoteStatus { off, needsLan, working, unreachable, publishFailed, needsDevice, published };

struct RemoteState {
    RemoteStatus status = RemoteStatus::off;
    std::vector<RemoteCandidate> candidates = {};  // chosen by the last refresh
    int publishedCount = 0;
    std::optional<RemoteNetFailure> mappingFailure = {};  // shown with unreachable
    std::optional<RemoteNetFailure> publishFailure = {};  // the first of the last refresh
    bool operator==(const RemoteState&) const = default;
};

inline const QString kRemoteMasterSecret = QStringLiteral("vorblen_remote_master_v1");
inline constexpr size_t kRemoteMasterBytes = 32;
inline constexpr std::chrono::seconds kRemoteRefreshInterval{1800};
inline constexpr std::chrono::seconds kRemoteAddressCheckInterval{120};
inline constexpr std::chrono::seconds kRemoteRecordLifetime{10800};
inline constexpr size_t kMaxRecordCandidates = 6;

// The controller's timers: on QTimers, or fired by hand in tests.
inline const Provider<TimerFactory> remoteTimerFactoryProvider{
    "remoteTimerFactory", [](AppScope&) { return std::make_shared<TimerFactory>(&makeQtTimer); }};

// The host's public IPv6 addresses, without zone; the addresses found before an error.
QStringList publicIpv6Addresses();
using PublicIpv6 = std::function<QStringList()>;
inline const Provider<PublicIpv6> publicIpv6Provider{
    "publicIpv6", [](AppScope&) { return std::make_shared<PublicIpv6>(&publicIpv6Addresses); }};

// The "remote_enabled" host setting; false without settings.
bool remoteActive(AppScope& scope);
// The stored master when it is 32 bytes; otherwise none, or with `create` a new one, stored.
// A secret store that cannot be read fails.
QCoro::Task<std::optional<std::string>> readRemoteMaster(AppScope& scope, bool create = false);
// The master the host server starts with: created when missing while remote access is on,
// none while it is off.
QCoro::Task<std::optional<std::string>> remoteMasterForServer(AppScope& scope);
// The device's 32-byte ticket; none while remote access is off or no master exists (never
// creates one).
QCoro::Task<std::optional<std::string>> remoteTicketFor(AppScope& scope, std::string hostKey, std::string deviceKey);
// Every mapped IPv4 candidate first, then the others with at most two per /64 prefix (or per
// address text when it is no IPv6 address), cut to six.
std::vector<RemoteCandidate> pickRecordCandidates(const std::vector<RemoteCandidate>& collected);

class RemoteAccessController : public Notifier<RemoteState> {
    Q_OBJECT
public:
    // Listens to the LAN controller's running flag and devices, and refreshes once right after
    // the current task.
    explicit RemoteAccessController(AppScope& scope);
    // Stops both timers and releases the router mapping without waiting.
    ~RemoteAccessController() override;

    // Asks for a refresh; completes when the loop carrying it ends (with a refresh's error).
    QCoro::Task<> refresh();
    // Stores "remote_enabled"; off also stops the address board. The server opens again with or
    // without the master, then a refresh runs.
    QCoro::Task<> setEnabled(bool on);
    // A new master: every ticket issued so far opens nothing published later.
    QCoro::Task<> revokeTickets();

    int runsForTesting() const { return m_runs; }

private:
    QCoro::Task<> loop();
    QCoro::Task<> refreshOnce();
    static QCoro::Task<std::optional<RemoteNetFailure>> publishFor(std::shared_ptr<AddressBoard> board,
                                                                   std::string deviceKey, std::string hostKey,
                                                                   std::string master,
                                                                   std::vector<RemoteCandidate> candidates,
                                                                   int64_t sequence, int64_t expiry);
    QCoro::Task<> releaseMapping();
    void checkAddresses();
    void onLanChanged();
    void startTimers();
    void stopTimers();
    // "current" of a refresh: alive is checked by the caller.
    bool current(std::optional<int> port) const;

    AppScope& m_scope;
    LanController& m_lan;
    std::shared_ptr<PortMapper> m_mapper;
    std::unique_ptr<SeamTimer> m_refreshTimer;
    std::unique_ptr<SeamTimer> m_addressTimer;
    std::optional<SharedCompleter<void>> m_loop;
    bool m_rerun = false;
    std::optional<uint16_t> m_mappedPort;
    int64_t m_lastSequence = 0;
    bool m_lanRunning = false;
    std::vector<std::string> m_lanDevices;  // keys, to see a change of the paired devices
    int m_runs = 0;
};

inline const Provider<RemoteAccessController> remoteAccessProvider{
    "remoteAccess", [](AppScope& scope) { return std::make_shared<RemoteAccessController>(scope); }};

}  // namespace vorblen
