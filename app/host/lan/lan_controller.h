// LanController owns the native host server through which paired devices reach this host: it
// starts the server while the host setting "lan_enabled" is on, keeps the host identity in the
// secret store, shows the server's port, public key and the computer's LAN addresses in LanState,
// and hands the server's notices on: host calls to its HostCalls (host_calls.h) and chats through
// the request ledger, the generation gate and the forward to the engine; the host's own chat
// reaches both too (LocalHostChannel). It owns the request ledger, the shared prompt library, the
// host calls and the queue listener registry.
//
// Guarantees: starts, stops and restarts run one after another on one chain; a failed step
// reaches its caller and blocks no later one. Every step checks after each wait that the
// controller still exists; a server started for a controller that went away is shut down at once.
// Every chat and call notice gets exactly one reply: 403 "Not paired" for a key that is not
// paired, 500 "Host error" when its handling throws.
// Only an absent or rejected identity is replaced: a secret store that cannot be read fails the
// start. No body, key or secret is logged or put into an error text here.
// Not guaranteed: that notices of a stopped server are answered (the server refuses them).
// Main thread only.
#pragma once

#include <QCoroTask>
#include <QDateTime>
#include <QMap>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/bridge/native_types.h"
#include "app/bridge/net.h"
#include "app/core/app_scope.h"
#include "app/core/async/shared_completer.h"
#include "app/core/async/stream.h"
#include "app/core/device_chat_forwarder.h"
#include "app/core/engine_session.h"
#include "app/core/field_change.h"
#include "app/core/host_answer.h"
#include "app/core/notifier.h"
#include "app/host/generation_gate.h"
#include "app/host/lan/host_calls.h"
#include "app/host/lan/paired_device.h"
#include "app/host/request_ledger.h"

class QTimer;

namespace vorblen {

class HostStore;
class OnlineDevicesHolder;
class SecretStore;
class SharedPromptLibrary;

enum class LanError { startFailed };

struct LanState {
    bool loaded = false;  // the paired devices and the prompt count are read
    bool running = false;
    std::optional<int> port;
    std::optional<std::string> publicKey;  // kept after a stop; cleared by an identity reset
    std::vector<PairedDevice> devices;     // stored order
    QStringList addresses;                 // the LAN IPv4 addresses, read at each start
    std::optional<PairingSession> pairing;
    std::optional<QString> pairingFailure;  // "expired" or the native code, such as "wrong_code"
    std::optional<QString> lastPaired;
    std::optional<LanError> error;
    int sharedPromptCount = 0;

    static constexpr int kDeviceSlots = 5;  // engine slots 1 to 5
    bool full() const { return devices.size() >= kDeviceSlots; }

    struct Changes {
        std::optional<bool> loaded{};
        std::optional<bool> running{};
        Change<int> port{};
        Change<std::string> publicKey{};
        std::optional<std::vector<PairedDevice>> devices{};
        std::optional<QStringList> addresses{};
        Change<PairingSession> pairing{};
        Change<QString> pairingFailure{};
        Change<QString> lastPaired{};
        Change<LanError> error{};
        std::optional<int> sharedPromptCount{};
    };
    LanState copyWith(const Changes& changes) const;

    bool operator==(const LanState&) const = default;
};

inline const QString kHostIdentitySecret = QStringLiteral("vorblen_host_identity_v1");
inline constexpr std::chrono::seconds kPairingLifetime{300};
inline constexpr std::chrono::milliseconds kPartialInterval{250};
inline constexpr std::chrono::seconds kOnlineDevicesInterval{2};

class LanController : public Notifier<LanState> {
    Q_OBJECT
public:
    using QueueListener = std::function<void(int position)>;

    // Reads the secret store and starts loading without waiting for it.
    explicit LanController(AppScope& scope);
    // Clears the ledger and shuts a running server down without waiting.
    ~LanController() override;

    // Stores "lan_enabled", then starts or stops the server.
    QCoro::Task<> setEnabled(bool on);
    // Closes and opens again a running server; nothing while stopped.
    QCoro::Task<> restart();
    // Opens the pairing window with a new code; nothing without a server or with every slot taken.
    // The flag: the interface language is Simplified Chinese.
    void startPairing(bool simplifiedChinese);
    void cancelPairing();
    LanState clearPairingMessages();
    // Forgets the device, shuts it out of the server and erases its engine slot; nothing for an
    // unknown key. A failed devices-file write still shuts it out, then reaches the caller.
    QCoro::Task<> removeDevice(QString keyHex);
    // A new host identity: every device unpaired, the shared prompts cleared; a running server
    // runs again with the new identity.
    QCoro::Task<> resetIdentity();

    // Device key hex -> the number the server reports; empty without a server.
    QMap<QString, int> onlineDevices() const;
    std::optional<uint16_t> ipv6Port() const;
    // Completes once the devices are read and, with "lan_enabled" on, the first start ended.
    QCoro::Task<> initializedForTesting();

    // A host call as hostCalls() answers it; device: the key hex or "local", caller: the name it
    // writes shared prompts under, local: the host's own chat.
    QCoro::Task<HostAnswer> handleCall(QString device, QString method, QString body, QString caller,
                                       bool local = false);
    // The entry of every chat; device: the key hex or "local".
    QCoro::Task<HostAnswer> handleChat(QString device, QString body, QueueListener onQueued, int slot,
                                       ChatDeltaSink onDelta = {});

    HostCalls& hostCalls() { return m_calls; }
    SharedPromptLibrary& prompts() { return *m_prompts; }
    RequestLedger& ledger() { return m_ledger; }
    int listenerCountForTesting() const { return static_cast<int>(m_listeners.size() + m_positions.size()); }

private:
    struct Subscription;

    // Service chain.
    QCoro::Task<> init();
    QCoro::Task<> start();
    QCoro::Task<> stop();
    QCoro::Task<> scheduleService(std::function<QCoro::Task<>()> step);
    QCoro::Task<> openServer();
    QCoro::Task<> closeServer();
    QCoro::Task<> restartStep();
    QCoro::Task<std::string> identity();
    QCoro::Task<> readNotices(std::shared_ptr<Subscription> subscription);
    void onNotice(HostNotice notice, std::shared_ptr<HostServer> server);
    void refreshOnlineDevices();

    // Pairing and devices.
    QCoro::Task<> paired(std::string key, QString name);
    // Never fails: a stopped, refusing or failing engine leaves the slot as it is.
    QCoro::Task<> eraseSlot(int slot);
    void pairingExpired();
    void publish(const LanState::Changes& changes) { setState(state().copyWith(changes)); }

    // Notices of calls and chats.
    QCoro::Task<> call(HostNotice notice, std::shared_ptr<HostServer> server);
    QCoro::Task<> chat(HostNotice notice, std::shared_ptr<HostServer> server);
    std::optional<PairedDevice> pairedDevice(const std::string& key) const;

    // Chats.
    QCoro::Task<HostAnswer> gateJob(QString body, int slot, ChatDeltaSink onDelta, int maxReplyTokens,
                                    GenerationGate::OnQueued report, std::optional<QString> listenerKey);
    QCoro::Task<HostAnswer> engineJob(QString body, int slot, ChatDeltaSink onDelta, int maxReplyTokens,
                                      std::shared_ptr<GenerationGate::Ticket> ticket);
    void removeListener(const QString& key, quint64 registration);

    AppScope& m_scope;
    std::shared_ptr<SecretStore> m_secrets;
    std::shared_ptr<SharedPromptLibrary> m_prompts;
    std::shared_ptr<OnlineDevicesHolder> m_online;
    std::shared_ptr<HostStore> m_store;
    std::shared_ptr<HostServer> m_server;
    std::shared_ptr<Subscription> m_subscription;
    QTimer* m_pairingTimer = nullptr;
    QTimer* m_onlineTimer = nullptr;
    SharedCompleter<void> m_chain;  // the last step appended; completes however it ends
    SharedCompleter<void> m_initialized;
    SharedCompleter<void> m_devicesRead;  // the stored list is in the state (or could not be read)
    RequestLedger m_ledger;
    HostCalls m_calls;  // over m_ledger and m_prompts
    // The queue listener registry, keyed by device key text, "/" and request id.
    struct Listener {
        quint64 registration = 0;
        QueueListener report;
    };
    std::map<QString, Listener> m_listeners;
    std::map<QString, int> m_positions;  // the last non-zero position of a waiting request
    quint64 m_nextRegistration = 0;
};

inline const Provider<LanController> lanControllerProvider{
    "lanController", [](AppScope& scope) { return std::make_shared<LanController>(scope); }};

// The computer's host name as the system reports it.
QString systemHostName();
inline const Provider<QString> hostNameProvider{"hostName",
                                                [](AppScope&) { return std::make_shared<QString>(systemHostName()); }};

// The computer's IPv4 addresses in interface order, without loopback and 169.254.*; empty when
// the listing fails.
using LanAddresses = std::function<QCoro::Task<QStringList>()>;
QCoro::Task<QStringList> lanAddresses();
inline const Provider<LanAddresses> lanAddressesProvider{
    "lanAddresses", [](AppScope&) { return std::make_shared<LanAddresses>(&lanAddresses); }};

// A LAN port -> the server's bind address, "0.0.0.0:" and the port.
using LanBind = std::function<QString(int port)>;
inline const Provider<LanBind> lanBindProvider{
    "lanBind", [](AppScope&) {
        return std::make_shared<LanBind>([](int port) { return QStringLiteral("0.0.0.0:%1").arg(port); });
    }};

inline const Provider<std::chrono::seconds> pairingLifetimeProvider{
    "pairingLifetime", [](AppScope&) { return std::make_shared<std::chrono::seconds>(kPairingLifetime); }};

}  // namespace vorblen
