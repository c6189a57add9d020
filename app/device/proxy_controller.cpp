/*
 * Keeps the settings of a local proxy in an enciphered file, runs the server they ask for and
 * publishes both as ProxyState. The constructor starts load(), which completes m_loaded once
 * settings exist and m_settled once the first start is over. Operations that touch the server or
 * the file take a turn from m_turns and hold it to their end, so they never overlap. After a wait
 * they check a liveness token before touching members, because the controller may have been
 * destroyed meanwhile.
 */
#include "app/device/proxy_controller.h"

#include <QDir>
#include <QPointer>
#include <QRegularExpression>
#include <deque>

#include <nlohmann/json.hpp>

#include "app/core/async/completer.h"
#include "app/core/async/detach.h"
#include "app/core/content_folders.h"
#include "app/core/errors.h"
#include "app/core/local_key.h"

namespace vorblen {

namespace {

using Json = nlohmann::ordered_json;

constexpr int kMinPort = 1024;
constexpr int kMaxPort = 65535;
constexpr char kFileName[] = "proxy.json";

// The whole text must match: "vb-" and at least 16 letters, digits, '_' or '-', so 19 characters
// or more.
bool isProxyKey(const QString& key) {
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("vb-[A-Za-z0-9_-]{16,}")));
    return pattern.match(key).hasMatch();
}

// Asks for a new key on every call. Nothing is written here, so that key reaches the file only
// with a later save().
ProxySettings defaults() {
    return ProxySettings{.enabled = false, .port = ProxySettings::kDefaultPort, .key = newLocalKey()};
}

// Owns the server while stop() runs and destroys it afterwards. It uses nothing of the controller,
// so it can finish after the controller is gone.
QCoro::Task<> stopAndDrop(std::unique_ptr<DeviceProxyServer> server) {
    auto stopping = server->stop();
    co_await std::move(stopping);
}

}  // namespace

QString proxyBaseUrl(const ProxySettings& settings) {
    return QStringLiteral("http://127.0.0.1:%1/v1").arg(settings.port);
}

ProxySettings proxySettingsFromJson(const std::string& text) {
    // Parsing without exceptions: damaged text gives a discarded value, which is not an object,
    // and so the defaults.
    const Json root = Json::parse(text, nullptr, false);
    ProxySettings settings = defaults();
    if (!root.is_object()) return settings;
    // Each field is judged alone, and a missing or unfit one keeps its default:
    // {"enabled":true,"port":80} turns the proxy on at the default port, as 80 is below 1024.
    if (const auto enabled = root.find("enabled"); enabled != root.end() && enabled->is_boolean()) {
        settings.enabled = enabled->get<bool>();
    }
    if (const auto port = root.find("port"); port != root.end() && port->is_number_integer()) {
        // Read as 64 bits and checked before narrowing; 4294968320 cut to 32 bits would pass as
        // port 1024.
        const auto value = port->get<int64_t>();
        if (value >= kMinPort && value <= kMaxPort) settings.port = static_cast<int>(value);
    }
    if (const auto key = root.find("key"); key != root.end() && key->is_string()) {
        const QString text = QString::fromStdString(key->get<std::string>());
        if (isProxyKey(text)) settings.key = text;
    }
    return settings;
}

std::string proxySettingsToJson(const ProxySettings& settings) {
    Json root = Json::object();
    root["version"] = 1;
    root["enabled"] = settings.enabled;
    root["port"] = settings.port;
    root["key"] = settings.key.toStdString();
    return root.dump();
}

ProxyController::ProxyController(ProxyControllerDeps deps, QObject* parent)
    : Notifier<ProxyState>(ProxyState{}, parent), m_deps(std::move(deps)) {
    if (m_deps.background && m_deps.keepAlive) {
        // The callbacks may be called after the controller is gone; the QPointer is null by then
        // and they do nothing.
        QPointer self = this;
        m_deps.keepAlive->setPauseCallback([self] {
            if (self) detach(self->pause(), QStringLiteral("device proxy pause"));
        });
        m_deps.keepAlive->setForegroundCallback([self] {
            if (self) detach(self->resume(), QStringLiteral("device proxy resume"));
        });
    }
    detach(load(), QStringLiteral("device proxy start-up"));
}

ProxyController::~ProxyController() {
    if (m_deps.background && m_deps.keepAlive) {
        m_deps.keepAlive->setPauseCallback({});
        m_deps.keepAlive->setForegroundCallback({});
    }
    // A destructor cannot wait, so the server moves into a detached task that stops it.
    if (m_server) detach(stopAndDrop(std::move(m_server)), QStringLiteral("device proxy stop"));
}

QString ProxyController::filePath() const {
    return QDir(m_deps.deviceDirectory).filePath(QLatin1String(kFileName));
}

QCoro::Task<> ProxyController::loadedForTesting() const {
    return m_settled.future();
}

QCoro::Task<> ProxyController::load() {
    const LivenessToken alive = m_guard.token();
    auto entering = m_turns.take();
    // Held until load() returns, so an operation that comes during start-up waits until the first
    // server start is over.
    const TurnQueue::Turn turn = co_await std::move(entering);
    ProxySettings settings;
    try {
        auto reading = m_deps.cipher->read(filePath());
        const std::string text = co_await std::move(reading);
        if (!alive) co_return;
        settings = proxySettingsFromJson(text);
    } catch (...) {
        // Missing, sealed under another key or damaged: the defaults, and the next save replaces it.
        if (!alive) co_return;
        settings = defaults();
    }
    setState(ProxyState{.settings = settings, .running = false, .portBusy = false, .paused = false});
    // Completed before the server starts: setEnabled() and regenerateKey() can already change the
    // settings, but wait for the turn before they act on them.
    m_loaded.complete();
    try {
        if (settings.enabled) {
            auto starting = startServer();
            co_await std::move(starting);
        }
    } catch (...) {
        // Completed on failure too, or whoever waits in loadedForTesting() would wait forever. The
        // error still goes on to the detached task.
        if (alive) m_settled.complete();
        throw;
    }
    if (alive) m_settled.complete();
}

QCoro::Task<> ProxyController::save(ProxySettings settings) {
    if (!QDir().mkpath(m_deps.deviceDirectory)) {
        throw FileSystemError(QStringLiteral("Cannot create the device folder"), m_deps.deviceDirectory);
    }
    auto writing = m_deps.cipher->write(filePath(), proxySettingsToJson(settings));
    co_await std::move(writing);
}

QCoro::Task<> ProxyController::setEnabled(bool enabled) {
    const LivenessToken alive = m_guard.token();
    auto loading = m_loaded.future();
    co_await std::move(loading);
    if (!alive) co_return;
    ProxySettings settings = *state().settings;
    settings.enabled = enabled;
    // Published before the turn is taken, so listeners see the new choice at once, while running
    // still tells what the server does.
    setState(ProxyState{.settings = settings, .running = state().running, .portBusy = false, .paused = false});

    auto entering = m_turns.take();
    const TurnQueue::Turn turn = co_await std::move(entering);
    if (!alive) co_return;
    // A later call may have changed the settings while this one waited: act on the newest.
    auto saving = save(*state().settings);
    co_await std::move(saving);
    if (!alive) co_return;
    // Compares the wanted state with the real one instead of using the argument. If "on" and then
    // "off" are both waiting for a turn, the first to run already sees "off", finds no server and
    // starts nothing.
    if (state().settings->enabled && !m_server) {
        auto starting = startServer();
        co_await std::move(starting);
    } else if (!state().settings->enabled && m_server) {
        auto stopping = stopServer();
        co_await std::move(stopping);
    }
}

QCoro::Task<> ProxyController::regenerateKey() {
    const LivenessToken alive = m_guard.token();
    auto loading = m_loaded.future();
    co_await std::move(loading);
    if (!alive) co_return;
    ProxySettings settings = *state().settings;
    settings.key = newLocalKey();
    setState(ProxyState{.settings = settings, .running = state().running, .portBusy = false, .paused = false});

    auto entering = m_turns.take();
    const TurnQueue::Turn turn = co_await std::move(entering);
    if (!alive) co_return;
    auto saving = save(*state().settings);
    co_await std::move(saving);
    if (!alive) co_return;
    // Restarts only when the server runs with another key than the newest. If two calls wait
    // together, the first restarts with the second's key and the second finds nothing left to do.
    if (m_server && m_serverKey != state().settings->key) {
        auto stopping = stopServer();
        co_await std::move(stopping);
        if (!alive) co_return;
        auto starting = startServer();
        co_await std::move(starting);
    }
}

QCoro::Task<> ProxyController::resume() {
    const LivenessToken alive = m_guard.token();
    auto loading = m_loaded.future();
    co_await std::move(loading);
    if (!alive) co_return;
    auto entering = m_turns.take();
    const TurnQueue::Turn turn = co_await std::move(entering);
    if (!alive) co_return;
    // Starts only what a pause stopped. A start that failed on a busy port leaves paused false, so
    // coming to the foreground does not try it again.
    if (state().settings->enabled && !m_server && state().paused) {
        auto starting = startServer();
        co_await std::move(starting);
    }
}

// Does not wait for m_loaded: load() asked for its turn in the constructor, so this one comes
// after it. Unlike stopServer(), it ends with paused set and leaves the notification alone.
QCoro::Task<> ProxyController::pause() {
    const LivenessToken alive = m_guard.token();
    auto entering = m_turns.take();
    const TurnQueue::Turn turn = co_await std::move(entering);
    if (!alive) co_return;
    if (auto server = std::move(m_server)) {
        auto stopping = stopAndDrop(std::move(server));
        co_await std::move(stopping);
    }
    if (!alive) co_return;
    setState(ProxyState{.settings = state().settings, .running = false, .portBusy = false, .paused = true});
}

// Runs inside the gate, with no server kept.
QCoro::Task<> ProxyController::startServer() {
    const LivenessToken alive = m_guard.token();
    // A copy, because the settings in the state may change while the server starts; the port and
    // key used must stay those of one moment.
    const ProxySettings settings = *state().settings;
    std::unique_ptr<DeviceProxyServer> server = m_deps.serverFactory(DeviceProxyServerOptions{
        .port = settings.port, .key = settings.key, .link = m_deps.link, .bodyLimit = kDeviceProxyBodyLimit});
    try {
        auto starting = server->start();
        co_await std::move(starting);
    } catch (const SocketError&) {
        if (!alive) co_return;
        // Takes the settings from the state, not from the copy, so a change made during the start
        // is not undone. Only a SocketError counts as a busy port; other errors go to the caller.
        setState(ProxyState{.settings = state().settings, .running = false, .portBusy = true, .paused = false});
        co_return;
    }
    if (!alive) {
        // The destructor saw no m_server while this one was starting, so it has to be stopped
        // here.
        auto stopping = stopAndDrop(std::move(server));
        co_await std::move(stopping);
        co_return;
    }
    m_server = std::move(server);
    // The key the server was given, which may already be older than the one in the state;
    // regenerateKey() compares the two.
    m_serverKey = settings.key;
    setState(ProxyState{.settings = state().settings, .running = true, .portBusy = false, .paused = false});
    auto posting = postNotification(true);
    co_await std::move(posting);
}

QCoro::Task<> ProxyController::stopServer() {
    const LivenessToken alive = m_guard.token();
    // Moved out before the wait, so m_server is empty from here on, even while the old server is
    // still stopping.
    if (auto server = std::move(m_server)) {
        m_serverKey.clear();
        auto stopping = stopAndDrop(std::move(server));
        co_await std::move(stopping);
    }
    if (!alive) co_return;
    setState(ProxyState{.settings = state().settings, .running = false, .portBusy = false, .paused = false});
    auto posting = postNotification(false);
    co_await std::move(posting);
}

QCoro::Task<> ProxyController::postNotification(bool show) {
    if (!m_deps.background || !m_deps.keepAlive) co_return;
    // Without a text source both texts are empty strings.
    auto [on, paused] = m_deps.notificationTexts ? m_deps.notificationTexts() : std::pair<QString, QString>();
    auto posting = m_deps.keepAlive->setNotification(show, std::move(on), std::move(paused));
    co_await std::move(posting);
}

// Takes the dependencies from the scope. notificationTexts is left empty, so a controller made
// here posts its notifications with empty texts.
std::shared_ptr<ProxyController> makeProxyController(AppScope& scope) {
    return std::make_shared<ProxyController>(ProxyControllerDeps{
        .cipher = scope.shared(configCipherProvider),
        .deviceDirectory = scope.read(deviceDirectoryProvider),
        .link = scope.shared(deviceProxyLinkProvider),
        .serverFactory = scope.read(deviceProxyServerFactoryProvider),
        .keepAlive = scope.shared(keepAliveProvider),
        .background = scope.read(proxyBackgroundProvider),
        .notificationTexts = {},
    });
}

}  // namespace vorblen
