// The LAN controller's test bench: a real host controller in its own scope (HostHarness), the
// real native library, the server bound to 127.0.0.1 on a free port, paired devices as real
// identities that connect over QUIC in this process, the image controller over the fake image
// server, a real key vault with the phone method, and the serving endpoint the test chooses.
#pragma once

#include <QDateTime>
#include <QUdpSocket>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/bridge/native_lib.h"
#include "app/bridge/net.h"
#include "app/core/async/stream.h"
#include "app/core/discovery_port.h"
#include "app/core/hex.h"
#include "app/device/host_channel.h"
#include "app/engine/engine_test_helpers.h"
#include "app/engine/llama_server_process.h"
#include "app/host/images/image_controller.h"
#include "app/host/lan/host_calls.h"
#include "app/host/lan/lan_controller.h"
#include "app/store/content_store.h"
#include "app/store/key_vault.h"
#include "app/store/phone_key_broker.h"
#include "tests/support/chosen_session_host.h"
#include "tests/support/fake_image_host.h"
#include "tests/support/fake_llama_server.h"
#include "tests/support/fake_sd_server.h"
#include "tests/support/host_harness.h"
#include "tests/support/memory_secret_store.h"
#include "tests/support/qt_loop.h"

namespace vorblen::test {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// A device identity; its key goes into devices.json when the test pairs it.
struct TestDevice {
    IdentityKeys keys = generateIdentity();
    QString hex() const { return hexOf(keys.publicKey); }
};

// What one streamed or whole chat delivered, in order.
struct ChatLog {
    std::vector<ChatChunk> chunks;
    std::vector<std::chrono::steady_clock::time_point> arrivals;
    bool ended = false;

    std::optional<ChatChunk> last() const {
        if (chunks.empty() || !chunks.back().done) return std::nullopt;
        return chunks.back();
    }
    std::vector<ChatChunk> partials() const {
        std::vector<ChatChunk> found;
        for (const ChatChunk& chunk : chunks) {
            if (!chunk.done && !chunk.queued) found.push_back(chunk);
        }
        return found;
    }
    std::vector<uint32_t> positions() const {
        std::vector<uint32_t> found;
        for (const ChatChunk& chunk : chunks) {
            if (chunk.queued) found.push_back(*chunk.queued);
        }
        return found;
    }
};

inline QCoro::Task<> collectChat(Stream<ChatChunk> stream, std::shared_ptr<ChatLog> log) {
    while (true) {
        auto next = stream.next();
        std::optional<ChatChunk> chunk = co_await std::move(next);
        if (!chunk) break;
        log->chunks.push_back(std::move(*chunk));
        log->arrivals.push_back(std::chrono::steady_clock::now());
    }
    log->ended = true;
}

inline int freeUdpPort() {
    QUdpSocket socket;
    if (!socket.bind(QHostAddress::LocalHost, 0)) return 0;
    return socket.localPort();
}

inline QByteArray sseEvent(const Json& event) {
    return "data: " + QByteArray::fromStdString(event.dump()) + "\n\n";
}

inline QByteArray sseDelta(const std::string& content) {
    return sseEvent({{"choices", {{{"index", 0}, {"delta", {{"content", content}}}}}}});
}

// The fake engine started as the host starts its engine; chats answer with scripted events.
struct ScriptedEngine {
    FakeLlamaServer fake;
    LlamaServerProcess process;
    EngineSession session;

    ScriptedEngine() {
        session = runTask(process.start(2048, fake.executable(), QStringLiteral("m-00000000000000ab"),
                                        QStringLiteral("/models/tiny.gguf"), oneThread()));
    }
    ~ScriptedEngine() { runTask(process.stop()); }

    // Every chat streams `tokens` one-word deltas, `delayMs` apart, then a final event and [DONE].
    void script(int tokens, int delayMs) const {
        Json chunks = Json::array();
        for (int i = 0; i < tokens; ++i)
            chunks.push_back(sseDelta("w" + std::to_string(i) + " ").toBase64().toStdString());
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

    int chats() const {
        int found = 0;
        for (auto& request : fake.events("request")) {
            if (request["path"] == "/v1/chat/completions") ++found;
        }
        return found;
    }
};

class LanTest : public ::testing::Test {
protected:
    LanTest() {
        if (!NativeLib::instance().isInitialized()) {  // once per process; a suite may run whole
            runTask(NativeLib::instance().init(NativeLibOptions{QString::fromUtf8(VORBLEN_FFI_LIBRARY), nullptr}));
        }
        AppScope& scope = *harness.scope;
        scope.overrideWithValue(lanBindProvider, std::make_shared<LanBind>([](int port) {
                                    return QStringLiteral("127.0.0.1:%1").arg(port);
                                }));
        scope.overrideWithValue(discoveryPortProvider, std::make_shared<uint16_t>(0));
        scope.overrideWithValue(imageHostProvider, std::static_pointer_cast<ImageHost>(imageHost));
        scope.overrideWithValue(bundledImageEngineProvider, std::make_shared<std::optional<QString>>(sd.executable()));
        scope.overrideWith(servingHostProvider, [this](AppScope& scope) -> std::shared_ptr<ServingHost> {
            return std::make_shared<ChosenSessionHost>(
                [this] { return session; },
                [this]() -> QCoro::Task<> { return settledHook ? settledHook() : settledAtOnce(); },
                hostControllerServingHost(scope));
        });
        scope.overrideWith(keyVaultProvider, [this](AppScope&) { return makeVault(); });
    }

    ~LanTest() override {
        AppScope& scope = *harness.scope;
        if (scope.isBuilt(lanControllerProvider)) {
            try {
                runTask(lan().setEnabled(false));
            } catch (const std::exception&) {
                // A test that broke the settings store: disposal still shuts the server down.
            }
        }
        if (scope.isBuilt(imageControllerProvider)) runTask(scope.read(imageControllerProvider).stop());
    }

    static QCoro::Task<> settledAtOnce() { co_return; }

    std::shared_ptr<KeyVault> makeVault() {
        KeyVault::Services services;
        services.secrets = vaultSecrets;
        services.directory = harness.dir.filePath(QStringLiteral("security"));
        services.passwordIterations = 2;
        services.content = std::make_shared<ContentStore>(inertContentStore());
        auto methods = std::make_shared<UnlockMethods>();
        (*methods)[slot_kind::kPhone] = std::make_shared<PhoneUnlock>(harness.scope->shared(phoneKeyBrokerProvider),
                                                                      std::chrono::milliseconds(60s));
        services.methods = methods;
        services.attemptDelay = [](std::chrono::seconds) -> QCoro::Task<> { return settledAtOnce(); };
        return std::make_shared<KeyVault>(std::move(services));
    }

    PairedDevice paired(const TestDevice& device, int slot, const char* name = "Phone") const {
        return PairedDevice{device.keys.publicKey, QString::fromUtf8(name), QDateTime::currentDateTime(), slot};
    }

    void storeDevices(std::vector<PairedDevice> devices) {
        HostStore store(harness.dir.path(), harness.cipher);
        runTask(store.saveDevices(std::move(devices)));
    }

    // Stored settings with the LAN on a free port, then the controller, loaded and started.
    void startLan(HostSettings settings = {}, bool enabled = true) {
        settings.lanEnabled = enabled;
        if (settings.lanPort == kDefaultLanPort) settings.lanPort = freeUdpPort();
        harness.storeSettings(settings);
        harness.loaded();
        runTask(lan().initializedForTesting());
    }

    LanController& lan() { return harness.scope->read(lanControllerProvider); }
    std::string address() { return "127.0.0.1:" + std::to_string(*lan().state().port); }

    std::shared_ptr<DeviceConnection> connect(const TestDevice& device) {
        const std::string host = *lan().state().publicKey;
        const std::string where = address();
        return runTask(DeviceConnection::connect({.identity = device.keys.secret, .address = where, .hostKey = host}));
    }

    static ChatAnswer call(DeviceConnection& connection, const std::string& method, const std::string& body = "{}") {
        return runTask(connection.call({.method = method, .body = body}));
    }

    // Starts a chat and gathers it in the background.
    static std::shared_ptr<ChatLog> chat(HostChannel& channel, const std::string& body, bool stream) {
        auto log = std::make_shared<ChatLog>();
        detach(collectChat(channel.chatStream(body, stream), log), QStringLiteral("test chat"));
        return log;
    }
    static std::shared_ptr<ChatLog> chat(DeviceConnection& connection, const std::string& body, bool stream) {
        auto log = std::make_shared<ChatLog>();
        detach(collectChat(connection.chatStream(body, stream), log), QStringLiteral("test chat"));
        return log;
    }
    static bool finished(const std::shared_ptr<ChatLog>& log) {
        return spinUntil([&] { return log->ended; });
    }

    HostHarness harness;
    std::shared_ptr<FakeImageHost> imageHost = std::make_shared<FakeImageHost>();
    FakeSdServer sd;
    std::shared_ptr<MemorySecretStore> vaultSecrets = std::make_shared<MemorySecretStore>();
    std::optional<EngineSession> session;
    std::function<QCoro::Task<>()> settledHook;
};

}  // namespace vorblen::test
