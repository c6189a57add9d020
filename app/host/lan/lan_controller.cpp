/*
 * Runs the server that paired devices connect to and turns its notices into answers. Starts, stops
 * and restarts are queued through scheduleService so that two do not overlap, and init loads the
 * paired devices before it starts the server, if the setting asks for one. While a server runs,
 * readNotices passes its notices to onNotice, which gives each pairing, chat or call a task of its
 * own. A call goes to HostCalls; a chat goes through handleChat (request ledger), gateJob
 * (generation gate) and engineJob (engine). Code that touches the controller after an await checks
 * a QPointer first, since the controller may be gone by then.
 */
#include "app/host/lan/lan_controller.h"

#include <QHostAddress>
#include <QHostInfo>
#include <QNetworkAddressEntry>
#include <QNetworkInterface>
#include <QTimer>
#include <algorithm>
#include <exception>
#include <limits>
#include <optional>
#include <utility>

#include "app/bridge/native_exception.h"
#include "app/core/async/detach.h"
#include "app/core/discovery_port.h"
#include "app/core/hex.h"
#include "app/core/http_client.h"
#include "app/core/secret_store.h"
#include "app/host/device_chat_forward.h"
#include "app/host/host_controller.h"
#include "app/host/host_store.h"
#include "app/host/lan/online_devices.h"
#include "app/host/lan/remote_access_controller.h"
#include "app/host/lan/shared_prompt_library.h"
#include "app/host/reply_timing_bus.h"
#include "app/host/serving_host.h"
#include "app/pairing/pairing_code.h"

namespace vorblen {

// Keeps a notice stream together with its server. The reading task holds it too, so a notice still
// under way is answered by the server that delivered it, even after m_server was replaced.
struct LanController::Subscription {
    Subscription(Stream<HostNotice> stream, std::shared_ptr<HostServer> from)
        : notices(std::move(stream)), server(std::move(from)) {}
    Stream<HostNotice> notices;
    std::shared_ptr<HostServer> server;  // the one that delivers these notices
};

namespace {

// Completes its link of the service chain on every way out of a step.
struct ChainLink {
    // A constructor of its own: clang 14 makes no aggregate from parentheses (optional's emplace).
    explicit ChainLink(SharedCompleter<void> link) : done(std::move(link)) {}
    SharedCompleter<void> done;
    // Copies of a SharedCompleter share their completion, so completing this copy releases whoever
    // waits on the one kept in the controller.
    ~ChainLink() { done.complete(); }
};

// A server whose controller is gone: shut it down, then stop listening to it.
QCoro::Task<> shutDownOrphan(std::shared_ptr<HostServer> server, std::shared_ptr<Stream<HostNotice>> notices) {
    if (server) {
        auto shutting = server->shutdown();
        co_await std::move(shutting);
    }
    if (notices) notices->cancel();
}

HostAnswer notPaired() {
    return {403, errorBody(host_call::kNotPaired, host_call::kVorblenError)};
}

// Fits a status into the 16 bits of the wire: 200 stays 200, -1 becomes 0 and 70000 becomes 65535
// instead of wrapping round to 4464.
uint16_t wireStatus(int status) {
    return static_cast<uint16_t>(std::clamp(status, 0, 65535));
}

// Not JSON gives null.
Json decodedOrNull(const QString& body) {
    // The arguments switch off both the callback and exceptions: text that is no JSON gives a
    // "discarded" value, which is turned into null so that callers have one case to handle.
    Json decoded = Json::parse(body.toStdString(), nullptr, false);
    return decoded.is_discarded() ? Json() : decoded;
}

// The co_return is not reached, but it makes this a coroutine, so the error is thrown where the
// task is awaited and not out of the call that creates it.
QCoro::Task<HostAnswer> controllerGone() {
    throw StateError(QStringLiteral("LAN controller is gone"));
    co_return HostAnswer{};
}

}  // namespace

// The keepOr fields can be left alone or replaced. The applyTo fields are optional themselves and
// can also be emptied: a change with .port = std::nullopt clears the port, while a change that
// does not mention port leaves it as it is.
LanState LanState::copyWith(const Changes& changes) const {
    LanState next = *this;
    next.loaded = keepOr(changes.loaded, loaded);
    next.running = keepOr(changes.running, running);
    next.port = changes.port.applyTo(port);
    next.publicKey = changes.publicKey.applyTo(publicKey);
    next.devices = keepOr(changes.devices, devices);
    next.addresses = keepOr(changes.addresses, addresses);
    next.pairing = changes.pairing.applyTo(pairing);
    next.pairingFailure = changes.pairingFailure.applyTo(pairingFailure);
    next.lastPaired = changes.lastPaired.applyTo(lastPaired);
    next.error = changes.error.applyTo(error);
    next.sharedPromptCount = keepOr(changes.sharedPromptCount, sharedPromptCount);
    return next;
}

// The callbacks given to m_calls read and publish this controller's state when a call needs it, so
// they always see the latest key and count.
LanController::LanController(AppScope& scope)
    : Notifier<LanState>(LanState{}),
      m_scope(scope),
      m_secrets(scope.shared(secretStoreProvider)),
      m_prompts(std::make_shared<SharedPromptLibrary>(m_secrets)),
      m_online(scope.shared(onlineDevicesProvider)),
      m_pairingTimer(new QTimer(this)),
      m_onlineTimer(new QTimer(this)),
      m_ledger(RequestLedger::kRetention, RequestLedger::kPerDeviceLimit),
      m_calls(scope, m_ledger, m_prompts,
              HostCalls::Lan{.publicKey = [this] { return state().publicKey; },
                             .sharedPromptCount = [this] { return state().sharedPromptCount; },
                             .sharedPromptsCounted = [this](int count) { publish({.sharedPromptCount = count}); }}) {
    m_pairingTimer->setSingleShot(true);
    connect(m_pairingTimer, &QTimer::timeout, this, &LanController::pairingExpired);
    m_onlineTimer->setInterval(kOnlineDevicesInterval);
    connect(m_onlineTimer, &QTimer::timeout, this, &LanController::refreshOnlineDevices);
    // Nothing runs yet, so the chain begins completed; otherwise the first scheduled step would
    // wait forever.
    m_chain.complete();
    detach(init(), QStringLiteral("LanController.init"));
}

// A destructor cannot await, so the server's shutdown goes on in a detached task. That task owns
// the server and the stream and uses nothing of this object.
LanController::~LanController() {
    m_ledger.clear();
    m_pairingTimer->stop();
    m_onlineTimer->stop();
    m_online->clear();
    // Taken out of the members first, so that the detached shutdown holds them and they outlive
    // the controller.
    auto server = std::exchange(m_server, nullptr);
    auto subscription = std::exchange(m_subscription, nullptr);
    std::shared_ptr<Stream<HostNotice>> notices;
    if (subscription) {
        // The reader holds the subscription too; cancelling through this handle ends its read.
        notices = std::shared_ptr<Stream<HostNotice>>(subscription, &subscription->notices);
    }
    if (server) {
        detach(shutDownOrphan(std::move(server), std::move(notices)), QStringLiteral("LanController.dispose"));
    } else if (notices) {
        notices->cancel();
    }
}

QCoro::Task<> LanController::initializedForTesting() {
    auto waiting = m_initialized.future();
    co_await std::move(waiting);
}

// Loads the devices and the prompt count, publishes them, and then starts the server if the
// setting is on. A failure to count prompts is tolerated, but a failure to read the devices ends
// init before anything is published.
QCoro::Task<> LanController::init() {
    QPointer self = this;
    const ChainLink initialized{m_initialized};
    // Before the list's publication, not init's end: init's own start waits in openServer.
    std::optional<ChainLink> devicesRead;
    devicesRead.emplace(m_devicesRead);
    HostController& host = m_scope.read(hostControllerProvider);
    auto ready = host.ready();
    co_await std::move(ready);
    if (!self) co_return;
    m_store = host.store();
    auto loading = m_store->loadDevices();
    std::vector<PairedDevice> devices = co_await std::move(loading);
    if (!self) co_return;
    int count = 0;
    try {
        auto counting = m_prompts->count();
        count = co_await std::move(counting);
    } catch (const std::exception&) {
        // The library answers its own calls with the store's failure; the count stays 0.
    }
    if (!self) co_return;
    publish({.loaded = true, .devices = std::move(devices), .sharedPromptCount = count});
    // Released after the publication, so that a waiting openServer finds the list, and before the
    // start below. If setEnabled(true) came during loading, its openServer holds the service chain
    // while it waits for this; the start below queues behind it, so releasing this only at the end
    // of init would leave both waiting for each other.
    devicesRead.reset();
    const auto& settings = host.state().settings;
    if (settings && settings->lanEnabled) {
        try {
            auto starting = start();
            co_await std::move(starting);
        } catch (const std::exception&) {
            // The state shows startFailed; nobody else waits for this start.
        }
    }
}

// The setting is stored before the server follows it: if storing fails, the error goes to the
// caller and the server stays as it was.
QCoro::Task<> LanController::setEnabled(bool on) {
    QPointer self = this;
    HostController& host = m_scope.read(hostControllerProvider);
    HostController::SettingsTransform transform = [on](const HostSettings& settings) {
        return settings.copyWith({.lanEnabled = on});
    };
    auto storing = host.updateSettings(std::move(transform));
    co_await std::move(storing);
    if (!self) co_return;
    auto step = on ? start() : stop();
    co_await std::move(step);
}

QCoro::Task<> LanController::restart() {
    // Goes through the chain as one step, so no other start or stop can slip in between its
    // closing and its opening.
    return scheduleService([this] { return restartStep(); });
}

QCoro::Task<> LanController::start() {
    return scheduleService([this] { return openServer(); });
}

QCoro::Task<> LanController::stop() {
    return scheduleService([this] { return closeServer(); });
}

// Runs service steps one at a time, in the order they were asked for. Each call puts its own
// completer at the end of the chain and waits for the one before: with start, stop, start, the
// second start waits for the stop, which waits for the first start. A step's error goes to its own
// caller, and the next step runs all the same.
QCoro::Task<> LanController::scheduleService(std::function<QCoro::Task<>()> step) {
    QPointer self = this;
    const SharedCompleter<void> previous = m_chain;
    const SharedCompleter<void> mine;
    // Set before the first await, so that a call made while this one waits queues behind it and
    // not beside it.
    m_chain = mine;
    const ChainLink link{mine};
    auto waiting = previous.future();
    co_await std::move(waiting);
    if (!self) co_return;
    auto running = step();
    co_await std::move(running);
}

// Calls closeServer and openServer directly. stop() and start() would queue behind this very step,
// which would then wait for itself. Without a running server a restart does nothing.
QCoro::Task<> LanController::restartStep() {
    QPointer self = this;
    if (!m_server) co_return;
    auto closing = closeServer();
    co_await std::move(closing);
    if (!self) co_return;
    auto opening = openServer();
    co_await std::move(opening);
}

// Starts a server with the stored identity, the remote master if there is one, and the keys of the
// paired devices. It must run as a step of the service chain. With a server already running it
// does nothing; a failure is cleaned up, shown as startFailed and thrown on to the caller.
QCoro::Task<> LanController::openServer() {
    if (m_server) co_return;
    QPointer self = this;
    if (!state().loaded) {
        // A server started from an empty list would refuse every paired device.
        auto reading = m_devicesRead.future();
        co_await std::move(reading);
        if (!self) co_return;
        // Looked at again, because the wait for the device list gave other code a chance to run.
        if (m_server) co_return;
    }
    std::exception_ptr failure;
    try {
        const auto& loaded = m_scope.read(hostControllerProvider).state().settings;
        // A copy, because the state that the reference points into may change during the awaits
        // below.
        const HostSettings settings = loaded ? *loaded : HostSettings{};
        auto reading = identity();
        const std::string secret = co_await std::move(reading);
        if (!self) co_return;
        auto mastering = remoteMasterForServer(m_scope);
        const std::optional<std::string> master = co_await std::move(mastering);
        if (!self) co_return;
        const std::string bind = m_scope.read(lanBindProvider)(settings.lanPort).toStdString();
        std::vector<std::string> allowed;
        for (const PairedDevice& device : state().devices) allowed.push_back(device.key);
        HostServerStartArgs args{
            .identity = secret, .bind = bind, .allowed = allowed, .discoveryPort = m_scope.read(discoveryPortProvider)};
        // A view of master, which stays in this coroutine's frame until the start has finished.
        if (master) args.remoteMaster = std::string_view(*master);
        auto starting = HostServer::start(args);
        std::shared_ptr<HostServer> server = co_await std::move(starting);
        // The controller went while the server was starting, so its destructor could not know of
        // this server; it is shut down here.
        if (!self) {
            detach(shutDownOrphan(std::move(server), nullptr), QStringLiteral("LanController.orphan"));
            co_return;
        }
        // Kept and listened to before the addresses are read, so that a device that connects early
        // is answered even though the state does not show running yet.
        m_server = server;
        m_subscription = std::make_shared<Subscription>(server->notices(), server);
        detach(readNotices(m_subscription), QStringLiteral("LanController.notices"));
        auto listing = m_scope.read(lanAddressesProvider)();
        QStringList addresses = co_await std::move(listing);
        if (!self) co_return;
        if (m_server != server) co_return;  // closed while the addresses were read
        publish({.running = true,
                 .port = static_cast<int>(server->port()),
                 .publicKey = server->publicKey(),
                 .addresses = std::move(addresses),
                 .error = std::nullopt});
        // The timer's first tick comes a whole interval later; this fills the list of online
        // devices at once.
        refreshOnlineDevices();
        m_onlineTimer->start();
        co_return;
    } catch (...) {
        // Kept for later, since C++ allows no co_await inside a catch block and closeServer has to
        // be awaited.
        failure = std::current_exception();
    }
    // With the controller gone there is nothing to close here: its destructor has already taken
    // the server.
    if (!self) std::rethrow_exception(failure);
    try {
        auto closing = closeServer();
        co_await std::move(closing);
    } catch (...) {
        // The start's failure is the one to report.
    }
    // Published after closeServer, which has cleared the port and the pairing but leaves the error
    // field alone.
    if (self) publish({.running = false, .error = LanError::startFailed});
    std::rethrow_exception(failure);
}

// Undoes openServer and also works with no server, which is how a failed start uses it. The state
// is brought up to date even if the shutdown fails; that error is thrown at the end.
QCoro::Task<> LanController::closeServer() {
    QPointer self = this;
    m_pairingTimer->stop();
    m_onlineTimer->stop();
    m_online->clear();
    // Taken out before the await, so that call() and chat() find no server during the shutdown and
    // start nothing new.
    auto server = std::exchange(m_server, nullptr);
    auto subscription = std::exchange(m_subscription, nullptr);
    std::exception_ptr failure;
    if (server) {
        try {
            auto shutting = server->shutdown();
            co_await std::move(shutting);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (subscription) subscription->notices.cancel();
    if (self) publish({.running = false, .port = std::nullopt, .pairing = std::nullopt});
    if (failure) std::rethrow_exception(failure);
}

// Gives the stored identity's secret if the library accepts it, and otherwise makes a new one. The
// new secret is returned only after it was written, so the server does not run with an identity
// that would be lost at the next start.
QCoro::Task<std::string> LanController::identity() {
    QPointer self = this;
    // A store that cannot be read fails here: the stored identity must not be replaced blindly.
    auto reading = m_secrets->read(kHostIdentitySecret);
    const std::optional<std::string> stored = co_await std::move(reading);
    if (stored) {
        try {
            (void)identityPublicKey(*stored);
            co_return *stored;
        } catch (const NativeException&) {
            // Rejected by the library: replaced below; devices paired with it pair again.
        }
    }
    // Also checked before generating: without the controller, m_secrets cannot be used for the
    // write.
    if (!self) throw StateError(QStringLiteral("LAN controller is gone"));
    const IdentityKeys keys = generateIdentity();
    auto writing = m_secrets->write(kHostIdentitySecret, keys.secret);
    co_await std::move(writing);
    co_return keys.secret;
}

// Ends when the stream has no more notices, as after cancel(), or when the controller is gone. It
// holds the subscription by value, so the stream outlives closeServer's own handle.
QCoro::Task<> LanController::readNotices(std::shared_ptr<Subscription> subscription) {
    QPointer self = this;
    while (true) {
        auto next = subscription->notices.next();
        std::optional<HostNotice> notice = co_await std::move(next);
        if (!notice || !self) co_return;
        onNotice(std::move(*notice), subscription->server);
    }
}

// Pairings, chats and calls run as detached tasks, so a chat that takes minutes does not hold up
// the notices behind it. The server goes along with chats and calls as the one to reply to.
void LanController::onNotice(HostNotice notice, std::shared_ptr<HostServer> server) {
    switch (notice.kind) {
        case HostNoticeKind::paired:
            detach(paired(std::move(notice.deviceKey), QString::fromStdString(notice.deviceName)),
                   QStringLiteral("LanController.paired"));
            break;
        case HostNoticeKind::pairingFailed:
            // Otherwise the timer would fire later and replace this reason with "expired".
            m_pairingTimer->stop();
            publish({.pairing = std::nullopt, .pairingFailure = QString::fromStdString(notice.detail)});
            break;
        case HostNoticeKind::chat:
            detach(chat(std::move(notice), std::move(server)), QStringLiteral("LanController.chat"));
            break;
        case HostNoticeKind::call:
            detach(call(std::move(notice), std::move(server)), QStringLiteral("LanController.call"));
            break;
    }
}

// Gives a copy, so the caller's device stays valid across awaits even if the list changes
// meanwhile.
std::optional<PairedDevice> LanController::pairedDevice(const std::string& key) const {
    const QString hex = hexOf(key);
    for (const PairedDevice& device : state().devices) {
        if (device.keyHex() == hex) return device;
    }
    return std::nullopt;
}

// Answers one host call. An unknown key gets 403 and a throwing service gets 500, so the device
// does not wait in vain for a reply. After the await nothing of the controller is touched, which
// is why there is no QPointer here.
QCoro::Task<> LanController::call(HostNotice notice, std::shared_ptr<HostServer> server) {
    if (!m_server) co_return;
    const std::optional<PairedDevice> device = pairedDevice(notice.deviceKey);
    HostAnswer answer;
    if (!device) {
        answer = notPaired();
    } else {
        try {
            auto answering = m_calls.answer(QString::fromStdString(notice.method), QString::fromStdString(notice.body),
                                            HostCalls::Caller::device(*device));
            answer = co_await std::move(answering);
        } catch (...) {
            answer = HostCalls::hostError();
        }
    }
    const std::string body = answer.body.toStdString();
    server->reply({.id = notice.id, .status = wireStatus(answer.status), .body = body});
}

// Answers one chat, either in one piece or with partials while it runs. In both cases the final
// reply carries the whole answer and goes to the server that delivered the notice.
QCoro::Task<> LanController::chat(HostNotice notice, std::shared_ptr<HostServer> server) {
    if (!m_server) co_return;
    const std::optional<PairedDevice> device = pairedDevice(notice.deviceKey);
    if (!device) {
        const std::string body = notPaired().body.toStdString();
        server->reply({.id = notice.id, .status = 403, .body = body});
        co_return;
    }
    QPointer self = this;
    const int64_t id = notice.id;
    // Queue reports go to the server running now, and are dropped while none runs.
    QueueListener listener = [self, id](int position) {
        if (!self || !self->m_server) return;
        // The wire takes an unsigned position, so a negative one is sent as 0 and does not wrap
        // round to a huge number.
        self->m_server->queued({.id = id, .position = static_cast<uint32_t>(std::max(position, 0))});
    };
    const HostCalls::Caller caller = HostCalls::Caller::device(*device);
    const QString body = QString::fromStdString(notice.body);
    HostAnswer answer;
    if (!notice.stream) {
        try {
            auto handling = handleChat(caller.key, body, std::move(listener), caller.slot);
            answer = co_await std::move(handling);
        } catch (...) {
            answer = HostCalls::hostError();
        }
    } else {
        struct Pending {
            QString content;
            QString reasoning;
        };
        // Shared by the timer, which empties it, and the delta sink, which the running job may
        // keep longer than this coroutine lives.
        auto pending = std::make_shared<Pending>();
        QTimer flush;
        flush.setInterval(kPartialInterval);
        // Deltas gathered since the last tick go out as one partial; a quiet tick sends nothing.
        QObject::connect(&flush, &QTimer::timeout, &flush, [pending, server, id] {
            if (pending->content.isEmpty() && pending->reasoning.isEmpty()) return;
            const std::string content = pending->content.toStdString();
            const std::string reasoning = pending->reasoning.toStdString();
            server->partial({.id = id, .content = content, .reasoning = reasoning});
            pending->content.clear();
            pending->reasoning.clear();
        });
        flush.start();
        // Only gathers text, so many small deltas become one message per tick: "Hel" and "lo"
        // within one interval go out as "Hello".
        ChatDeltaSink onDelta = [pending](const QString& content, const QString& reasoning) {
            pending->content += content;
            pending->reasoning += reasoning;
        };
        try {
            auto handling = handleChat(caller.key, body, std::move(listener), caller.slot, std::move(onDelta));
            answer = co_await std::move(handling);
        } catch (...) {
            answer = HostCalls::hostError();
        }
        // No last flush: the final body holds the whole message.
        flush.stop();
    }
    const std::string text = answer.body.toStdString();
    server->reply({.id = id, .status = wireStatus(answer.status), .body = text});
}

// The entry for callers that bring their own key and name. Unlike call(), it lets a service's
// error through to the caller and does not turn it into a 500.
QCoro::Task<HostAnswer> LanController::handleCall(QString device, QString method, QString body, QString caller,
                                                  bool local) {
    HostCalls::Caller from{.kind = local ? HostCalls::Caller::Kind::host : HostCalls::Caller::Kind::device,
                           .key = std::move(device),
                           .name = std::move(caller)};
    return m_calls.answer(std::move(method), std::move(body), std::move(from));
}

// Runs a chat through the request ledger, so that a repeat with the same request id shares the
// first one's answer. Queue reports are kept per device and request id, and a repeat takes them
// over. A body without a request id has no entry, and its reports go straight to the caller's
// listener.
QCoro::Task<HostAnswer> LanController::handleChat(QString device, QString body, QueueListener onQueued, int slot,
                                                  ChatDeltaSink onDelta) {
    QPointer self = this;
    const std::optional<QString> requestId = RequestLedger::idOf(body);
    std::optional<QString> key;
    quint64 registration = 0;
    if (requestId) {
        // The device is part of the key, so equal request ids of two devices do not share reports:
        // "ab/77" and "cd/77" are two entries.
        key = device + u'/' + *requestId;
        // Tells successive owners of one key apart. If a repeat registered as 2 after the first
        // got 1, removeListener(key, 1) finds 2 and leaves the repeat's entry alone.
        registration = ++m_nextRegistration;
        m_listeners[*key] = Listener{registration, onQueued};
        if (const auto remembered = m_positions.find(*key); remembered != m_positions.end() && onQueued) {
            onQueued(remembered->second);
        }
    }
    GenerationGate::OnQueued report;
    if (!key) {
        report = onQueued;
    } else {
        // A repeat of the request takes over the reports and learns the last position at once.
        report = [self, listenerKey = *key](int position) {
            if (!self) return;
            // Position 0 is passed on but not remembered, so a later repeat is not told of a place
            // in the queue that is over.
            if (position == 0) {
                self->m_positions.erase(listenerKey);
            } else {
                self->m_positions[listenerKey] = position;
            }
            const auto current = self->m_listeners.find(listenerKey);
            if (current == self->m_listeners.end() || !current->second.report) return;
            // A copy, because the listener may change the map and would otherwise destroy the
            // function while it runs.
            const QueueListener listener = current->second.report;
            listener(position);
        };
    }
    const auto& settings = m_scope.read(hostControllerProvider).state().settings;
    // Read when the chat arrives, so a change of the setting during its wait in the queue does not
    // affect it.
    const int limit = settings ? settings->maxReplyTokens : kDefaultMaxReplyTokens;
    // Holds the sink and slot of the request that starts the job. A repeat that joins it gets the
    // final answer, while the partials go on to the first one's sink.
    RequestLedger::Job job = [this, body, slot, onDelta, limit, report, key] {
        return gateJob(body, slot, onDelta, limit, report, key);
    };
    auto running = m_ledger.run(device, requestId, std::move(job));
    std::exception_ptr failure;
    HostAnswer answer;
    try {
        answer = co_await std::move(running);
    } catch (...) {
        // Kept so that the listener is removed after a failure too, before the error goes on.
        failure = std::current_exception();
    }
    // A repeat answered from a finished entry ran no gate job, which would have removed its key.
    if (self && key) removeListener(*key, registration);
    if (failure) std::rethrow_exception(failure);
    co_return answer;
}

// Removes the key only while it still belongs to this registration; a newer request with the same
// id keeps its listener and its position.
void LanController::removeListener(const QString& key, quint64 registration) {
    const auto found = m_listeners.find(key);
    if (found == m_listeners.end() || found->second.registration != registration) return;
    m_listeners.erase(found);
    m_positions.erase(key);
}

// Waits for the chat's turn at the generation gate and runs engineJob there. The gate gets an
// estimate of the request's tokens; a body that is no JSON is estimated as null and still goes on,
// so that its answer comes from the forwarding.
QCoro::Task<HostAnswer> LanController::gateJob(QString body, int slot, ChatDeltaSink onDelta, int maxReplyTokens,
                                               GenerationGate::OnQueued report, std::optional<QString> listenerKey) {
    QPointer self = this;
    const int tokens = estimateRequestTokens(decodedOrNull(body));
    std::shared_ptr<GenerationGate> gate = m_scope.shared(generationGateProvider);
    GenerationGate::Body<HostAnswer> work = [self, body, slot, onDelta,
                                             maxReplyTokens](std::shared_ptr<GenerationGate::Ticket> ticket) {
        // The turn may come long after the request, when the controller is already gone.
        if (!self) return controllerGone();
        return self->engineJob(body, slot, onDelta, maxReplyTokens, std::move(ticket));
    };
    auto running = gate->run<HostAnswer>(slot, tokens, std::move(work), std::move(report));
    std::exception_ptr failure;
    HostAnswer answer;
    try {
        answer = co_await std::move(running);
    } catch (...) {
        failure = std::current_exception();
    }
    if (self && listenerKey) {
        // Removed here whatever its registration: the job is over, so there is no more queue
        // position to report to a first request or a repeat.
        m_listeners.erase(*listenerKey);
        m_positions.erase(*listenerKey);
    }
    if (failure) std::rethrow_exception(failure);
    co_return answer;
}

// Runs while the chat holds its turn at the gate. It sends the body to the engine and reports the
// measured speed to the timing bus, under the model's name, and to the gate's ticket.
QCoro::Task<HostAnswer> LanController::engineJob(QString body, int slot, ChatDeltaSink onDelta, int maxReplyTokens,
                                                 std::shared_ptr<GenerationGate::Ticket> ticket) {
    QPointer self = this;
    std::shared_ptr<ServingHost> serving = m_scope.shared(servingHostProvider);
    std::shared_ptr<ReplyTimingBus> timings = m_scope.shared(replyTimingBusProvider);
    auto settling = serving->settled();
    co_await std::move(settling);
    if (!self) throw StateError(QStringLiteral("LAN controller is gone"));
    // Read after the wait for settled(), and copied, so that the forwarding and the timing's model
    // name refer to the same session.
    const std::optional<EngineSession> session = serving->session();
    const std::optional<QString> alias = session ? std::optional<QString>(session->model) : std::nullopt;
    ReplyTimingSink sink = [timings, alias, ticket](const ReplyTiming& timing) {
        if (alias) timings->add(*alias, timing);
        // predictedN has 64 bits and the ticket takes an int, so a larger count is cut to the int
        // maximum instead of overflowing.
        ticket->reportSpeed(static_cast<int>(std::min<qint64>(timing.predictedN, std::numeric_limits<int>::max())),
                            timing.predictedPerSecond);
    };
    // Without a delta sink the reply is fetched in one piece; with one it is streamed.
    if (!onDelta) {
        auto forwarding = forwardDeviceChat(session, body, maxReplyTokens, std::move(sink), slot);
        co_return co_await std::move(forwarding);
    }
    StreamingForwardOptions options;
    options.maxReplyTokens = maxReplyTokens;
    options.onTimings = std::move(sink);
    auto forwarding = forwardDeviceChatStreaming(session, body, std::move(onDelta), slot, std::move(options));
    co_return co_await std::move(forwarding);
}

// Opens pairing on the server and shows the code. Nothing happens without a running server or when
// the device list is full. Messages of an earlier pairing are cleared, so that the page shows only
// this one.
void LanController::startPairing(bool simplifiedChinese) {
    if (!m_server || state().full()) return;
    const QString code = newPairingCode(simplifiedChinese);
    const std::chrono::seconds lifetime = m_scope.read(pairingLifetimeProvider);
    // The server gets the normalized code, while the page shows the code as generated. The server,
    // the timer and the shown end time all use one lifetime, so with 120 seconds all three run out
    // together.
    m_server->openPairing(normalizePairingCode(code.toStdString()), static_cast<uint32_t>(lifetime.count()));
    m_pairingTimer->start(lifetime);
    publish({.pairing = PairingSession{code, QDateTime::currentDateTime().addSecs(lifetime.count())},
             .pairingFailure = std::nullopt,
             .lastPaired = std::nullopt});
}

// Closes the pairing without a failure message, unlike pairingExpired, since the user ended it.
void LanController::cancelPairing() {
    m_pairingTimer->stop();
    if (m_server) m_server->closePairing();
    publish({.pairing = std::nullopt});
}

LanState LanController::clearPairingMessages() {
    publish({.pairingFailure = std::nullopt, .lastPaired = std::nullopt});
    return state();
}

void LanController::pairingExpired() {
    publish({.pairing = std::nullopt, .pairingFailure = QStringLiteral("expired")});
}

// Records a device the server has paired. A known key is replaced and not added twice: with A on
// slot 1 and B on slot 2, pairing A again gives B, then A, still on slot 1.
QCoro::Task<> LanController::paired(std::string key, QString name) {
    // The pairing is done, so the timer must not report it as expired.
    m_pairingTimer->stop();
    std::optional<int> slot;
    std::vector<PairedDevice> devices;
    for (const PairedDevice& device : state().devices) {
        if (device.key == key) {
            slot = device.slot;  // pairing again keeps the slot
        } else {
            devices.push_back(device);
        }
    }
    if (!slot) slot = freeDeviceSlot(devices);
    // Without a slot nothing is recorded: the device's chats and calls are then refused.
    if (!slot) co_return;
    const QString trimmed = name.trimmed();
    // A name of spaces only is stored as "?", so the page has something to show for the device.
    const QString stored = trimmed.isEmpty() ? QStringLiteral("?") : trimmed;
    devices.push_back(PairedDevice{std::move(key), stored, QDateTime::currentDateTime(), *slot});
    publish({.devices = devices, .pairing = std::nullopt, .lastPaired = stored});
    auto saving = m_store->saveDevices(std::move(devices));
    co_await std::move(saving);
}

// Takes a device out of the list, the store, the server's allowed keys and the ledger, and then
// erases its engine slot. An unknown key changes nothing. If saving fails, the device is still
// shut out of the running server, and the error goes to the caller before the slot is erased.
QCoro::Task<> LanController::removeDevice(QString keyHex) {
    QPointer self = this;
    std::optional<PairedDevice> removed;
    std::vector<PairedDevice> others;
    for (const PairedDevice& device : state().devices) {
        if (!removed && device.keyHex() == keyHex) {
            removed = device;
        } else {
            others.push_back(device);
        }
    }
    if (!removed) co_return;
    publish({.devices = others});
    std::exception_ptr failure;
    try {
        auto saving = m_store->saveDevices(others);
        co_await std::move(saving);
    } catch (...) {
        // The page already shows it gone: it must not stay admitted while the write failed.
        failure = std::current_exception();
    }
    if (!self) co_return;
    if (m_server) {
        std::vector<std::string> keys;
        for (const PairedDevice& device : others) keys.push_back(device.key);
        // The running server got its allowed keys at the start, so it has to be told; otherwise it
        // would admit the device until the next start.
        m_server->setAllowed(keys);
    }
    m_ledger.forget(keyHex);
    if (failure) std::rethrow_exception(failure);
    auto erasing = eraseSlot(removed->slot);
    co_await std::move(erasing);
}

// Asks the engine to drop what it cached for the slot, so that the next device on this slot does
// not start from the removed one's chat. Failing is no error for the caller.
QCoro::Task<> LanController::eraseSlot(int slot) {
    const std::optional<EngineSession> session = m_scope.read(servingHostProvider).session();
    if (!session || session->url) co_return;  // only the host's own engine keeps device slots
    HttpClient client;
    try {
        HttpRequest request;
        request.method = "POST";
        request.url = QUrl(QStringLiteral("http://127.0.0.1:%1/slots/%2?action=erase").arg(session->port).arg(slot));
        request.headers.push_back({"authorization", "Bearer " + session->token.toUtf8()});
        auto exchange = client.start(std::move(request));
        auto heading = exchange->head();
        (void)co_await std::move(heading);
        // The body is read to its end, so that the exchange is finished before the client goes out
        // of scope.
        auto reading = exchange->discardBody();
        co_await std::move(reading);
    } catch (const std::exception&) {
        // A stopped, refusing or failing engine keeps the slot's cache; the removal stands.
    }
}

// Gives the host a new identity: it stops the server, deletes the secret, and clears the devices
// with their ledger entries and slots as well as the shared prompts. If a server ran before, it
// starts one again, and identity() then makes the new key. An error on the way ends the reset
// there and goes to the caller.
QCoro::Task<> LanController::resetIdentity() {
    QPointer self = this;
    if (!m_store) throw StateError(QStringLiteral("The paired devices are not loaded yet"));
    // Noted before stop(), which empties m_server.
    const bool wasRunning = m_server != nullptr;
    auto stopping = stop();
    co_await std::move(stopping);
    if (!self) co_return;
    auto removing = m_secrets->remove(kHostIdentitySecret);
    co_await std::move(removing);
    if (!self) co_return;
    // A copy, since the state's list may change while the slots are erased one after another.
    const std::vector<PairedDevice> devices = state().devices;
    for (const PairedDevice& device : devices) {
        m_ledger.forget(device.keyHex());
        auto erasing = eraseSlot(device.slot);
        co_await std::move(erasing);
        if (!self) co_return;
    }
    auto clearing = m_prompts->clear();
    co_await std::move(clearing);
    if (!self) co_return;
    publish({.publicKey = std::nullopt, .devices = std::vector<PairedDevice>{}, .sharedPromptCount = 0});
    auto saving = m_store->saveDevices({});
    co_await std::move(saving);
    if (!self || !wasRunning) co_return;
    auto starting = start();
    co_await std::move(starting);
}

// Maps each online device's key, in hex, to the value the server gives for it. Without a server,
// or when asking it fails, the map is empty, so the timer's refresh does not throw.
QMap<QString, int> LanController::onlineDevices() const {
    QMap<QString, int> online;
    if (!m_server) return online;
    try {
        for (const OnlineDevice& device : m_server->onlineDevices()) {
            online.insert(hexOf(device.deviceKey), static_cast<int>(device.value));
        }
    } catch (const std::exception&) {
        return {};
    }
    return online;
}

std::optional<uint16_t> LanController::ipv6Port() const {
    if (!m_server) return std::nullopt;
    try {
        return m_server->ipv6Port();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void LanController::refreshOnlineDevices() {
    m_online->set(onlineDevices());
}

QString systemHostName() {
    return QHostInfo::localHostName();
}

// Collects the computer's IPv4 addresses that other devices on the network can try. Loopback is
// left out, as it reaches only the computer itself, and so are link-local addresses, which a
// system gives itself when it gets none from the network.
QCoro::Task<QStringList> lanAddresses() {
    QStringList addresses;
    for (const QNetworkInterface& interface : QNetworkInterface::allInterfaces()) {
        for (const QNetworkAddressEntry& entry : interface.addressEntries()) {
            const QHostAddress address = entry.ip();
            if (address.protocol() != QAbstractSocket::IPv4Protocol || address.isLoopback()) continue;
            const QString text = address.toString();
            if (text.startsWith(QLatin1String("169.254."))) continue;
            addresses.push_back(text);
        }
    }
    co_return addresses;
}

}  // namespace vorblen
