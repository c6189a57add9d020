/*
 * Assembles a LAN host inside the test process and gives tests the steps to drive it. The LanTest
 * constructor registers overrides in the harness's scope, several of them as functions that read
 * the fixture's members, so a test sets those members before the object concerned is built.
 * startLan stores the settings, loads the controller and waits for it; address and connect then
 * rely on the port and key in its state. Chats run detached through collectChat into a shared
 * ChatLog, which finished watches while turning the event loop.
 */
#include "tests/support/lan_test_fixture.h"

#include <QNetworkProxy>

#include "app/chat/tools/skill_library.h"
#include "app/core/async/detach.h"
#include "app/core/content_folders.h"
#include "app/host/host_store.h"
#include "app/host/lan/remote_access_controller.h"
#include "tests/support/real_native_lib.h"

namespace vorblen::test {

// Gives the closing chunk only: nullopt while the log is empty or its newest chunk is not marked
// done.
std::optional<ChatChunk> ChatLog::last() const {
    if (chunks.empty() || !chunks.back().done) return std::nullopt;
    return chunks.back();
}

std::vector<ChatChunk> ChatLog::partials() const {
    std::vector<ChatChunk> found;
    for (const ChatChunk& chunk : chunks) {
        if (!chunk.done && !chunk.queued) found.push_back(chunk);
    }
    return found;
}

// The queue positions in order of arrival; partials leaves these chunks out.
std::vector<uint32_t> ChatLog::positions() const {
    std::vector<uint32_t> found;
    for (const ChatChunk& chunk : chunks) {
        if (chunk.queued) found.push_back(*chunk.queued);
    }
    return found;
}

// Both parameters are taken by value because the coroutine outlives the call that starts it. If
// the stream throws, ended stays false, so the log does not pass for a finished chat.
QCoro::Task<> collectChat(Stream<ChatChunk> stream, std::shared_ptr<ChatLog> log) {
    while (true) {
        auto next = stream.next();
        std::optional<ChatChunk> chunk = co_await std::move(next);
        if (!chunk) break;
        log->chunks.push_back(std::move(*chunk));
        // One time per chunk: arrivals[i] belongs to chunks[i].
        log->arrivals.push_back(std::chrono::steady_clock::now());
    }
    log->ended = true;
}

// Port 0 lets the system choose; the number is read before the socket closes and frees it. Returns
// 0 when the bind fails.
int freeUdpPort() {
    QUdpSocket socket;
    // A bind asks Qt for the system proxy, and Qt's proxy lookup starts a thread of its own that
    // now and then outlives the program's end and shows as a leak; a loopback probe needs no proxy.
    socket.setProxy(QNetworkProxy::NoProxy);
    if (!socket.bind(QHostAddress::LocalHost, 0)) return 0;
    return socket.localPort();
}

// The blank line ends the event: sseDelta("hi") gives data:
// {"choices":[{"index":0,"delta":{"content":"hi"}}]} followed by two newlines.
QByteArray sseEvent(const Json& event) {
    return "data: " + QByteArray::fromStdString(event.dump()) + "\n\n";
}

QByteArray sseDelta(const std::string& content) {
    return sseEvent({{"choices", {{{"index", 0}, {"delta", {{"content", content}}}}}}});
}

ScriptedEngine::ScriptedEngine() {
    // Waits for the start to finish, so session is usable as soon as the object exists. The fake
    // is declared before the process, so its executable is there to be started.
    session = runTask(process.start(2048, fake.executable(), QStringLiteral("m-00000000000000ab"),
                                    QStringLiteral("/models/tiny.gguf"), oneThread()));
}

ScriptedEngine::~ScriptedEngine() {
    // Stops the process while both members are still alive; the fake is destroyed last.
    runTask(process.stop());
}

void ScriptedEngine::script(int tokens, int delayMs) const {
    // Each chunk is a whole event in base64. script(2, 50) makes four: "w0 ", "w1 ", the final
    // event with predicted_n 2, and [DONE]. The reported speed is a fixed 100, whatever delayMs
    // says.
    Json chunks = Json::array();
    for (int i = 0; i < tokens; ++i) chunks.push_back(sseDelta("w" + std::to_string(i) + " ").toBase64().toStdString());
    Json last = {{"choices", {{{"index", 0}, {"delta", Json::object()}, {"finish_reason", "stop"}}}},
                 {"timings", {{"predicted_n", tokens}, {"predicted_per_second", 100.0}}}};
    chunks.push_back(sseEvent(last).toBase64().toStdString());
    chunks.push_back(QByteArray("data: [DONE]\n\n").toBase64().toStdString());
    fake.setFaults({{"chatScript",
                     {{"status", 200},
                      {"contentType", "text/event-stream"},
                      {"chunks", chunks},
                      {"delayMs", delayMs},
                      {"end", "end"}}}});
}

int ScriptedEngine::chats() const {
    int found = 0;
    for (auto& request : fake.events("request")) {
        if (request["path"] == "/v1/chat/completions") ++found;
    }
    return found;
}

LanTest::LanTest() {
    initRealNativeLib();
    AppScope& scope = *harness.scope;
    scope.overrideWithValue(
        lanBindProvider, std::make_shared<LanBind>([](int port) { return QStringLiteral("127.0.0.1:%1").arg(port); }));
    scope.overrideWithValue(discoveryPortProvider, std::make_shared<uint16_t>(0));
    scope.overrideWithValue(imageHostProvider, std::static_pointer_cast<ImageHost>(imageHost));
    scope.overrideWithValue(bundledImageEngineProvider, std::make_shared<std::optional<QString>>(sd.executable()));
    // The two lambdas look at session and settledHook when they are called, so a test can set or
    // change them after the scope is set up.
    scope.overrideWith(servingHostProvider, [this](AppScope& scope) -> std::shared_ptr<ServingHost> {
        return std::make_shared<ChosenSessionHost>(
            [this] { return session; },
            [this]() -> QCoro::Task<> { return settledHook ? settledHook() : settledAtOnce(); },
            hostControllerServingHost(scope));
    });
    // Runs makeVault when the scope builds the vault, which is why the vault members have to be
    // set before that.
    scope.overrideWith(keyVaultProvider, [this](AppScope&) { return makeVault(); });
    // The host's shared skills as the program has them, from a skills folder of the test's own.
    scope.overrideWithValue(skillsDirectoryProvider, std::make_shared<QString>(skillsFolder()));
    scope.overrideWith(sharedSkillSourceProvider, [](AppScope& scope) {
        return std::make_shared<SharedSkillSource>(librarySharedSkillSource(scope));
    });
}

void LanTest::useContentFolders() {
    AppScope& scope = *harness.scope;
    for (const auto& [provider, name] :
         {std::pair{&deviceDirectoryProvider, "device"}, std::pair{&localChatDirectoryProvider, "host-chat"},
          std::pair{&phoneChatDirectoryProvider, "phone-chat"}}) {
        scope.overrideWithValue(*provider, std::make_shared<QString>(harness.dir.filePath(QString::fromLatin1(name))));
    }
    // makeVault looks at this flag once, so setting it has no effect on a vault that already
    // exists.
    realContent = true;
}

QString LanTest::skillsFolder() const {
    return harness.dir.filePath(QStringLiteral("skills"));
}

LanTest::~LanTest() {
    AppScope& scope = *harness.scope;
    // Each isBuilt check keeps the teardown from building a controller just to shut it down.
    if (scope.isBuilt(lanControllerProvider)) {
        try {
            runTask(lan().setEnabled(false));
        } catch (const std::exception&) {
            // A test that broke the settings store: disposal still shuts the server down.
        }
    }
    // The LAN going off starts a remote access refresh detached; one awaited here ends with it.
    if (scope.isBuilt(remoteAccessProvider)) {
        try {
            runTask(scope.read(remoteAccessProvider).refresh());
        } catch (...) {
            // An exception leaving a destructor would end the program, so a failed refresh is
            // reported instead.
            reportUnhandledError(QStringLiteral("test: remote access refresh"), std::current_exception());
        }
    }
    if (scope.isBuilt(imageControllerProvider)) runTask(scope.read(imageControllerProvider).stop());
}

// A task that is complete from the start: the default when no settledHook is set, and the vault's
// delay between attempts.
QCoro::Task<> LanTest::settledAtOnce() {
    co_return;
}

std::shared_ptr<KeyVault> LanTest::makeVault() {
    KeyVault::Services services;
    // A store set by the test wins over the in-memory one.
    services.secrets = vaultSecretStore ? vaultSecretStore : vaultSecrets;
    services.directory = harness.dir.filePath(QStringLiteral("security"));
    // A low count keeps password derivation quick in tests.
    services.passwordIterations = 2;
    services.content =
        std::make_shared<ContentStore>(realContent ? appContentStore(*harness.scope) : inertContentStore());
    auto methods = std::make_shared<UnlockMethods>();
    (*methods)[slot_kind::kPhone] =
        std::make_shared<PhoneUnlock>(harness.scope->shared(phoneKeyBrokerProvider), phoneWait);
    // Copied in after the phone method, so an entry under the same kind replaces it.
    for (const auto& [kind, method] : vaultMethods) (*methods)[kind] = method;
    services.methods = methods;
    // Ignores the requested seconds, so repeated unlock attempts cost a test no real time.
    services.attemptDelay = [](std::chrono::seconds) -> QCoro::Task<> { return settledAtOnce(); };
    return std::make_shared<KeyVault>(std::move(services));
}

// Carries only the device's public key, with the current time as the time of pairing.
PairedDevice LanTest::paired(const TestDevice& device, int slot, const char* name) const {
    return PairedDevice{device.keys.publicKey, QString::fromUtf8(name), QDateTime::currentDateTime(), slot};
}

void LanTest::storeDevices(std::vector<PairedDevice> devices) {
    // A separate store on the harness's folder and cipher; runTask returns once the save has
    // ended, so a controller loaded afterwards can find the devices.
    HostStore store(harness.dir.path(), harness.cipher);
    runTask(store.saveDevices(std::move(devices)));
}

// The enabled argument overrides settings.lanEnabled. A port left at the default is swapped for a
// free one, so tests don't collide on it, while any other port is kept. The settings must be
// stored before the harness loads them.
void LanTest::startLan(HostSettings settings, bool enabled) {
    settings.lanEnabled = enabled;
    if (settings.lanPort == kDefaultLanPort) settings.lanPort = freeUdpPort();
    harness.storeSettings(settings);
    harness.loaded();
    runTask(lan().initializedForTesting());
}

std::string LanTest::address() {
    // Needs a running server: the port is dereferenced without a check.
    return "127.0.0.1:" + std::to_string(*lan().state().port);
}

std::shared_ptr<DeviceConnection> LanTest::connect(const TestDevice& device) {
    // Like the port, the public key must already be in the controller's state, so call startLan
    // first.
    const std::string host = *lan().state().publicKey;
    const std::string where = address();
    return runTask(DeviceConnection::connect({.identity = device.keys.secret, .address = where, .hostKey = host}));
}

ChatAnswer LanTest::call(DeviceConnection& connection, const std::string& method, const std::string& body) {
    // Blocks until the answer is there, unlike chat, which returns at once.
    return runTask(connection.call({.method = method, .body = body}));
}

std::shared_ptr<ChatLog> LanTest::chat(HostChannel& channel, const std::string& body, bool stream) {
    auto log = std::make_shared<ChatLog>();
    // The coroutine and the caller share the log, so it keeps filling after this returns and stays
    // valid if the test drops its copy.
    detach(collectChat(channel.chatStream(body, stream), log), QStringLiteral("test chat"));
    return log;
}

std::shared_ptr<ChatLog> LanTest::chat(DeviceConnection& connection, const std::string& body, bool stream) {
    auto log = std::make_shared<ChatLog>();
    detach(collectChat(connection.chatStream(body, stream), log), QStringLiteral("test chat"));
    return log;
}

bool LanTest::finished(const std::shared_ptr<ChatLog>& log) {
    // The chat advances only while the loop turns, which spinUntil does between looks at the flag.
    return spinUntil([&] { return log->ended; });
}

}  // namespace vorblen::test
