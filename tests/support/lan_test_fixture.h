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
#include "app/engine/llama_server_process.h"
#include "app/host/images/image_controller.h"
#include "app/host/lan/host_calls.h"
#include "app/host/lan/lan_controller.h"
#include "app/store/content_store.h"
#include "app/store/key_vault.h"
#include "app/store/phone_key_broker.h"
#include "app/store/unlock_method.h"
#include "tests/support/chosen_session_host.h"
#include "tests/support/engine_test_helpers.h"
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

    std::optional<ChatChunk> last() const;
    std::vector<ChatChunk> partials() const;
    std::vector<uint32_t> positions() const;
};

QCoro::Task<> collectChat(Stream<ChatChunk> stream, std::shared_ptr<ChatLog> log);

int freeUdpPort();

QByteArray sseEvent(const Json& event);
QByteArray sseDelta(const std::string& content);

// The fake engine started as the host starts its engine; chats answer with scripted events.
struct ScriptedEngine {
    FakeLlamaServer fake;
    LlamaServerProcess process;
    EngineSession session;

    ScriptedEngine();
    ~ScriptedEngine();

    // Every chat streams `tokens` one-word deltas, `delayMs` apart, then a final event and [DONE].
    void script(int tokens, int delayMs) const;
    int chats() const;
};

class LanTest : public ::testing::Test {
protected:
    LanTest();
    ~LanTest() override;

    static QCoro::Task<> settledAtOnce();

    std::shared_ptr<KeyVault> makeVault();

    PairedDevice paired(const TestDevice& device, int slot, const char* name = "Phone") const;
    void storeDevices(std::vector<PairedDevice> devices);

    // Stored settings with the LAN on a free port, then the controller, loaded and started.
    void startLan(HostSettings settings = {}, bool enabled = true);

    LanController& lan() { return harness.scope->read(lanControllerProvider); }
    // The skills the host shares: "skills" in the host folder, empty until a test fills it.
    QString skillsFolder() const;
    // The chat content folders in the test's folder and the vault's real content store over them
    // (erase and decoy seeding act on files); before the vault or any folder is read.
    void useContentFolders();
    std::string address();

    std::shared_ptr<DeviceConnection> connect(const TestDevice& device);
    static ChatAnswer call(DeviceConnection& connection, const std::string& method, const std::string& body = "{}");

    // Starts a chat and gathers it in the background.
    static std::shared_ptr<ChatLog> chat(HostChannel& channel, const std::string& body, bool stream);
    static std::shared_ptr<ChatLog> chat(DeviceConnection& connection, const std::string& body, bool stream);
    static bool finished(const std::shared_ptr<ChatLog>& log);

    HostHarness harness;
    std::shared_ptr<FakeImageHost> imageHost = std::make_shared<FakeImageHost>();
    FakeSdServer sd;
    std::shared_ptr<MemorySecretStore> vaultSecrets = std::make_shared<MemorySecretStore>();
    // When set before the vault is built, its secrets go there (the system keyring) instead.
    std::shared_ptr<SecretStore> vaultSecretStore;
    std::optional<EngineSession> session;
    std::function<QCoro::Task<>()> settledHook;
    // How long the vault's phone method waits for a phone; set before the vault is first read.
    std::chrono::milliseconds phoneWait = 60s;
    // Unlock methods of the vault besides the phone's (or in its place); set before the vault is first read.
    UnlockMethods vaultMethods;
    bool realContent = false;
};

}  // namespace vorblen::test
