// host_driver and device_driver as child processes of one keyring session: a device pairs with a
// real host over QUIC on loopback, connects, finds its way back to a host that quit, was killed,
// moved or turned remote access on, and is refused once the host removes it; those cases run no
// engine. ServedHost's cases share one host serving setup's engine and tiny model and one paired
// device: the host's description, its shared prompts and this device as its unlock key.
#include <QCryptographicHash>
#include <QDir>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/device_driver/drivers.h"
#include "tests/support/child_process.h"
#include "tests/support/keyring_session.h"
#include "tests/support/network_lab.h"
#include "tests/support/real_engine.h"

namespace vorblen {
namespace {

using namespace drivers;

// The code with its leading number changed: the same shape, not the shown one.
std::string otherCode(std::string code) {
    if (code.empty()) return "00-a-b-00-c";
    code[0] = code[0] == '9' ? '1' : static_cast<char>(code[0] + 1);
    return code;
}

class HostAndDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_port = unusedUdpPort();
        ASSERT_NE(m_port, 0);
        m_address = "127.0.0.1:" + std::to_string(m_port);
    }

    QString hostDir() const { return QDir(m_dir.path()).filePath(QStringLiteral("host")); }
    QString deviceDir() const { return QDir(m_dir.path()).filePath(QStringLiteral("device")); }
    Json pairArguments(const std::string& code) const {
        return {{"address", m_address}, {"code", code}, {"name", "Phone"}};
    }

    // Pairs the device with the host, waits for the host's information, then kills the host: a
    // dead link that nothing resets. False when a step before the kill failed.
    bool pairThenKill(Device& device, Host& host) {
        const bool ready =
            device.loaded() && host.startLan(m_port).is_object() &&
            device.call("pair", pairArguments(host.openPairing())) == Json(nullptr) && device.connected().is_object() &&
            device.stateWhere([](const Json& state) { return state["info"].is_object(); }, 0).is_object();
        host.kill();
        return ready;
    }

    test::KeyringSession m_keyring;  // first: both drivers join it through the environment
    QTemporaryDir m_dir;
    int m_port = 0;
    std::string m_address;
};

TEST_F(HostAndDeviceTest, TheShownCodePairsAndTheLinkHasTwoEncryptionLayers) {
    Host host(hostDir());
    const Json lan = host.startLan(m_port);
    ASSERT_TRUE(lan.is_object());
    Device device(deviceDir(), unusedUdpPort());
    ASSERT_TRUE(device.loaded());

    EXPECT_EQ(device.call("pair", pairArguments(host.openPairing())), Json(nullptr));
    const Json connected = device.connected();
    ASSERT_TRUE(connected.is_object()) << "the device did not connect after pairing";
    EXPECT_EQ(connected["link"]["host_key"], lan["publicKey"]);
    EXPECT_EQ(device.call("encryptionLayers"), Json(2));

    const Json devices = host.devices(1);
    ASSERT_TRUE(devices.is_array()) << "the host does not list the device";
    EXPECT_EQ(devices[0].value("name", ""), "Phone");
    EXPECT_EQ(device.quit(), 0);
    EXPECT_EQ(host.quit(), 0);
}

TEST_F(HostAndDeviceTest, AHostStartedAgainKeepsItsKeyAndAdmitsThePairedDevice) {
    std::string hostKey;
    {
        Host host(hostDir());
        const Json lan = host.startLan(m_port);
        ASSERT_TRUE(lan.is_object());
        hostKey = lan.value("publicKey", "");
        Device device(deviceDir(), unusedUdpPort());
        ASSERT_TRUE(device.loaded());
        EXPECT_EQ(device.call("pair", pairArguments(host.openPairing())), Json(nullptr));
        ASSERT_TRUE(device.connected().is_object());
        EXPECT_EQ(device.quit(), 0);
        EXPECT_EQ(host.quit(), 0);
    }
    // The LAN goes on as soon as the host has loaded: before its device list was read, once.
    Host host(hostDir());
    const Json lan = host.startLan(m_port);
    ASSERT_TRUE(lan.is_object());
    EXPECT_EQ(lan.value("publicKey", ""), hostKey);
    Device device(deviceDir(), unusedUdpPort());
    ASSERT_TRUE(device.loaded());
    const size_t from = device.seen();
    device.call("connect");
    ASSERT_TRUE(device.connected(from).is_object()) << "the paired device was refused after the host's restart";
    EXPECT_EQ(device.call("encryptionLayers"), Json(2));
    EXPECT_EQ(device.quit(), 0);
    EXPECT_EQ(host.quit(), 0);
}

TEST_F(HostAndDeviceTest, AWrongCodeIsWrongCodeAndNothingIsPaired) {
    Host host(hostDir());
    ASSERT_TRUE(host.startLan(m_port).is_object());
    Device device(deviceDir(), unusedUdpPort());
    ASSERT_TRUE(device.loaded());

    EXPECT_EQ(device.call("pair", pairArguments(otherCode(host.openPairing()))), Json("wrongCode"));
    const Json state = device.call("state")["device"];
    EXPECT_EQ(state["status"], "unpaired");
    EXPECT_EQ(state["link"], Json(nullptr));
    EXPECT_TRUE(host.devices(0).is_array());
    EXPECT_EQ(device.quit(), 0);
    EXPECT_EQ(host.quit(), 0);
}

TEST_F(HostAndDeviceTest, TheShownCodeAfterTheWindowClosedIsPairingClosed) {
    Host host(hostDir());
    ASSERT_TRUE(host.startLan(m_port).is_object());
    Device device(deviceDir(), unusedUdpPort());
    ASSERT_TRUE(device.loaded());

    const std::string code = host.openPairing();
    host.command({{"cmd", "cancelPairing"}});
    EXPECT_EQ(device.call("pair", pairArguments(code)), Json("pairingClosed"));
    EXPECT_EQ(device.call("state")["device"]["status"], "unpaired");
    EXPECT_TRUE(host.devices(0).is_array());
    EXPECT_EQ(device.quit(), 0);
    EXPECT_EQ(host.quit(), 0);
}

TEST_F(HostAndDeviceTest, RemovedOnTheHostTheDeviceIsRejected) {
    Host host(hostDir());
    ASSERT_TRUE(host.startLan(m_port).is_object());
    Device device(deviceDir(), unusedUdpPort());
    ASSERT_TRUE(device.loaded());
    ASSERT_EQ(device.call("pair", pairArguments(host.openPairing())), Json(nullptr));
    ASSERT_TRUE(device.connected().is_object());
    const Json devices = host.devices(1);
    ASSERT_TRUE(devices.is_array());

    host.command({{"cmd", "removeDevice"}, {"key", devices[0].value("key", "")}});
    ASSERT_TRUE(host.devices(0).is_array());
    const size_t from = device.seen();
    device.call("connect");
    // The problem stays while a new connect is under way; the refusal settles it.
    const Json refused = device.stateWhere(
        [](const Json& state) {
            return state.value("problem", Json()) == Json("rejected") && state.value("status", "") != "connecting";
        },
        from);
    ASSERT_TRUE(refused.is_object()) << "the removed device was not refused";
    // Refused on the link it had or at the door of a new one: never shown as connected.
    EXPECT_EQ(refused.value("status", ""), "idle") << refused.dump();
    for (const Json& seen : device.statesSince(from)) {
        EXPECT_FALSE(seen.value("status", "") == "connected" && seen.value("problem", Json()) == Json("rejected"))
            << seen.dump();
    }
    EXPECT_EQ(device.call("encryptionLayers"), Json(nullptr));
    // No retry of its own; asked again, the host refuses again.
    const size_t again = device.seen();
    device.call("connect");
    const Json state = device.call("state")["device"];
    EXPECT_EQ(state.value("problem", Json()), Json("rejected"));
    EXPECT_EQ(state.value("status", ""), "idle");
    for (const Json& seen : device.statesSince(again)) EXPECT_NE(seen.value("status", ""), "connected");
    EXPECT_EQ(device.quit(), 0);
    EXPECT_EQ(host.quit(), 0);
}

// What a local program's forward answers when the host refuses the device and when it is gone.
TEST_F(HostAndDeviceTest, AForwardAnswers403OnceTheHostRemovedTheDeviceAnd502WhenTheHostIsGone) {
    Host host(hostDir());
    ASSERT_TRUE(host.startLan(m_port).is_object());
    Device device(deviceDir(), unusedUdpPort());
    ASSERT_TRUE(device.loaded());
    ASSERT_EQ(device.call("pair", pairArguments(host.openPairing())), Json(nullptr));
    ASSERT_TRUE(device.connected().is_object());
    const Json devices = host.devices(1);
    ASSERT_TRUE(devices.is_array());
    const std::string body =
        Json{{"model", "vorblen"}, {"messages", Json::array({{{"role", "user"}, {"content", "Hi"}}})}}.dump();
    const auto errorOf = [](const Json& answer) {
        return Json::parse(answer.value("text", ""), nullptr, false)["error"];
    };

    host.command({{"cmd", "removeDevice"}, {"key", devices[0].value("key", "")}});
    ASSERT_TRUE(host.devices(0).is_array());
    const Json refused = device.call("forwardRaw", {{"body", body}});
    EXPECT_EQ(refused.value("status", 0), 403) << refused.dump();
    EXPECT_EQ(errorOf(refused), (Json{{"message", "Vorblen host: rejected"}, {"type", "vorblen_error"}}));

    EXPECT_EQ(host.quit(), 0);
    const Json gone = device.call("forwardRaw", {{"body", body}}, std::chrono::seconds(120));
    EXPECT_EQ(gone.value("status", 0), 502) << gone.dump();
    EXPECT_EQ(errorOf(gone), (Json{{"message", "Vorblen host: unreachable"}, {"type", "vorblen_error"}}));
    EXPECT_EQ(device.call("state")["device"].value("problem", Json()), Json("unreachable"));
    EXPECT_EQ(device.quit(), 0);
}

TEST_F(HostAndDeviceTest, TheHostBackAfterAQuitIsFoundAgainByTheDeviceItself) {
    Device device(deviceDir(), unusedUdpPort());
    ASSERT_TRUE(device.loaded());
    {
        Host host(hostDir());
        ASSERT_TRUE(host.startLan(m_port).is_object());
        ASSERT_EQ(device.call("pair", pairArguments(host.openPairing())), Json(nullptr));
        ASSERT_TRUE(device.connected().is_object());
        const size_t quitAt = device.seen();
        EXPECT_EQ(host.quit(), 0);
        const Json lost =
            device.stateWhere([](const Json& state) { return state.value("status", "") != "connected"; }, quitAt);
        ASSERT_TRUE(lost.is_object()) << "the device did not notice the host had gone";
    }
    const size_t from = device.seen();
    Host host(hostDir());
    ASSERT_TRUE(host.startLan(m_port).is_object());
    // Nobody asks the device: its watch and its retries bring it back.
    ASSERT_TRUE(device.connected(from).is_object()) << "the device did not reconnect by itself";
    EXPECT_EQ(device.call("encryptionLayers"), Json(2));
    EXPECT_EQ(device.quit(), 0);
    EXPECT_EQ(host.quit(), 0);
}

// A killed host sends no close, and its device holds on to the dead link. The host started again
// on its port resets that link at the call's first packet, and the call goes again on a new one.
TEST_F(HostAndDeviceTest, AfterTheHostWasKilledAndStartedAgainTheNextCallAnswers) {
    Device device(deviceDir(), unusedUdpPort());
    ASSERT_TRUE(device.loaded());
    {
        Host host(hostDir());
        ASSERT_TRUE(host.startLan(m_port).is_object());
        ASSERT_EQ(device.call("pair", pairArguments(host.openPairing())), Json(nullptr));
        ASSERT_TRUE(device.connected().is_object());
        host.kill();
    }
    Host host(hostDir());
    ASSERT_TRUE(host.startLan(m_port).is_object());
    const size_t from = device.seen();
    device.call("refreshInfo");
    const Json state = device.call("state")["device"];
    EXPECT_EQ(state.value("status", ""), "connected") << state.dump();
    EXPECT_EQ(state.value("problem", Json()), Json(nullptr)) << state.dump();
    EXPECT_TRUE(state["info"].is_object()) << state.dump();
    EXPECT_TRUE(device.connected(from).is_object());
    EXPECT_EQ(device.quit(), 0);
    EXPECT_EQ(host.quit(), 0);
}

// A killed host that stays away: the dead link answers nothing, and nothing resets it. The call
// fails as unreachable on the probe of its silent link, well before the transport would give up
// on it (the driver's wait for the reply is shorter than that).
TEST_F(HostAndDeviceTest, AfterTheHostWasKilledForGoodTheNextCallFailsAsUnreachable) {
    Device device(deviceDir(), unusedUdpPort());
    Host host(hostDir());
    ASSERT_TRUE(pairThenKill(device, host));

    device.call("refreshInfo");
    const Json state = device.call("state")["device"];
    EXPECT_EQ(state.value("problem", Json()), Json("unreachable")) << state.dump();
    EXPECT_EQ(state.value("status", ""), "idle") << state.dump();
    EXPECT_EQ(device.call("encryptionLayers"), Json(nullptr));
    EXPECT_EQ(device.quit(), 0);
}

// A local program's forward on the dead link of a host killed for good: the request watch's probes
// go unanswered and drop the link, and the forward answers 502 well before the transport's idle
// timeout would have ended it (the driver's wait is shorter than that).
TEST_F(HostAndDeviceTest, AForwardToAHostKilledForGoodAnswersUnreachable) {
    Device device(deviceDir(), unusedUdpPort());
    Host host(hostDir());
    ASSERT_TRUE(pairThenKill(device, host));

    const std::string body =
        Json{{"model", "vorblen"}, {"messages", Json::array({{{"role", "user"}, {"content", "Hi"}}})}}.dump();
    const Json gone = device.call("forwardRaw", {{"body", body}}, std::chrono::seconds(100));
    EXPECT_EQ(gone.value("status", 0), 502) << gone.dump();
    EXPECT_EQ(Json::parse(gone.value("text", ""), nullptr, false)["error"],
              (Json{{"message", "Vorblen host: unreachable"}, {"type", "vorblen_error"}}));
    EXPECT_EQ(device.call("state")["device"].value("problem", Json()), Json("unreachable"));
    EXPECT_EQ(device.quit(), 0);
}

// The DHT and the router stay out of reach (the test guard blocks both): the ticket comes over
// the home link, and the next connection is sealed a third time with it.
TEST_F(HostAndDeviceTest, WithRemoteAccessOnTheTicketIsSyncedAndTheNextConnectionHasThreeLayers) {
    Host host(hostDir());
    ASSERT_TRUE(host.startLan(m_port).is_object());
    host.command({{"cmd", "remote"}, {"on", true}});
    {
        Device device(deviceDir(), unusedUdpPort());
        ASSERT_TRUE(device.loaded());
        ASSERT_EQ(device.call("pair", pairArguments(host.openPairing())), Json(nullptr));
        const Json remote = device.stateWhere(
            [](const Json& state) { return state["info"].is_object() && state["info"].value("remote", false); }, 0);
        ASSERT_TRUE(remote.is_object()) << "the host did not report remote access";
        EXPECT_EQ(device.call("encryptionLayers"), Json(2));
        bool held = false;
        for (int i = 0; i < 100 && !held; ++i) held = device.call("remoteTicket") == Json(true);
        ASSERT_TRUE(held) << "no ticket was synced";
        EXPECT_EQ(device.quit(), 0);
    }
    Device device(deviceDir(), unusedUdpPort());
    ASSERT_TRUE(device.loaded());
    device.call("connect");
    EXPECT_EQ(device.call("encryptionLayers"), Json(3));
    EXPECT_EQ(device.quit(), 0);
    EXPECT_EQ(host.quit(), 0);
}

// In a network namespace of the test's own: the host moves to another port on its LAN address,
// the device finds it by the broadcast search and keeps the new address.
class MovedHostTest : public ::testing::Test {
protected:
    MovedHostTest() : m_lab(test::enter_network_lab()) {}
    void SetUp() override {
        if (!m_lab.empty()) GTEST_SKIP() << m_lab;
        m_keyring = std::make_unique<test::KeyringSession>();
    }

    std::string m_lab;  // first: the keyring and both drivers start inside the namespace
    std::unique_ptr<test::KeyringSession> m_keyring;
    QTemporaryDir m_dir;
};

TEST_F(MovedHostTest, AHostThatMovedIsFoundByDiscoveryAndItsAddressSaved) {
    const int discovery = unusedUdpPort();
    const int first = unusedUdpPort();
    const int second = unusedUdpPort();
    ASSERT_TRUE(discovery && first && second && first != second);
    const QString hostDir = QDir(m_dir.path()).filePath(QStringLiteral("host"));
    const QString deviceDir = QDir(m_dir.path()).filePath(QStringLiteral("device"));
    const std::string lan = test::kLabLanAddress;
    const std::string moved = lan + ":" + std::to_string(second);

    Host host(hostDir, discovery);
    ASSERT_TRUE(host.startLan(first).is_object());
    {
        Device device(deviceDir, discovery);
        ASSERT_TRUE(device.loaded());
        const Json paired = device.call(
            "pair", {{"address", lan + ":" + std::to_string(first)}, {"code", host.openPairing()}, {"name", "Phone"}});
        ASSERT_EQ(paired, Json(nullptr));
        ASSERT_TRUE(device.connected().is_object());
        EXPECT_EQ(device.quit(), 0);
    }
    host.command({{"cmd", "lan"}, {"on", false}});
    host.command({{"cmd", "set"}, {"settings", {{"lan_port", second}}}});
    host.command({{"cmd", "lan"}, {"on", true}});
    {
        Device device(deviceDir, discovery);
        ASSERT_TRUE(device.loaded());
        device.call("connect");
        const Json state = device.call("state")["device"];
        EXPECT_EQ(state.value("status", ""), "connected") << state.dump();
        EXPECT_EQ(state["link"].value("address", ""), moved);
        EXPECT_EQ(device.call("connectedAddress"), Json(moved));
        EXPECT_EQ(device.quit(), 0);
    }
    // Saved: a new start begins at the new address.
    Device device(deviceDir, discovery);
    ASSERT_TRUE(device.loaded());
    EXPECT_EQ(device.call("state")["device"]["link"].value("address", ""), moved);
    EXPECT_EQ(device.quit(), 0);
    EXPECT_EQ(host.quit(), 0);
}

// ---- one host serving the real engine, one paired device, for the whole suite ----

struct ServedHostShared {
    test::KeyringSession keyring;  // first: both drivers join it through the environment
    QTemporaryDir dir;
    std::unique_ptr<Host> host;
    std::unique_ptr<Device> device;
    Json lan;
    std::string modelId;
    std::string deviceKey;
    bool ready = false;
};

class ServedHost : public SharedHostAndDevice<ServedHostShared> {
protected:
    static void SetUpTestSuite() {
        const auto engine = test::realEngine();
        if (!engine) return;  // each case skips, or fails where the engine is required
        s_shared = std::make_unique<ServedHostShared>();
        ServedHostShared& shared = *s_shared;
        const int port = unusedUdpPort();
        shared.host = std::make_unique<Host>(QDir(shared.dir.path()).filePath(QStringLiteral("host")), 0,
                                             HostEngine{engine->server});
        shared.lan = shared.host->startLan(port);
        if (!shared.lan.is_object()) return;
        shared.modelId = shared.host->serveModel(engine->model);
        shared.device =
            std::make_unique<Device>(QDir(shared.dir.path()).filePath(QStringLiteral("device")), unusedUdpPort());
        if (!shared.device->loaded()) return;
        const Json paired = shared.device->call("pair", {{"address", "127.0.0.1:" + std::to_string(port)},
                                                         {"code", shared.host->openPairing()},
                                                         {"name", "Phone"}});
        if (paired != Json(nullptr) || !shared.device->connected().is_object()) return;
        const Json devices = shared.host->devices(1);
        if (devices.is_array()) shared.deviceKey = devices[0].value("key", "");
        shared.ready = !shared.modelId.empty() && !shared.deviceKey.empty();
    }
    const std::string& hostKey() { return s_shared->lan["publicKey"].get_ref<const std::string&>(); }

    // The device's unlock secret for this host as the keyring holds it, decoded; empty when none.
    std::string storedUnlockSecret() {
        const auto found = test::run_process(
            {"secret-tool", "lookup", "user", "vorblen_host_unlock_v1_" + hostKey(), "server", "Vorblen"});
        if (found.exit_code != 0) return {};
        return QByteArray::fromBase64(QByteArray::fromStdString(found.out).trimmed()).toStdString();
    }
};

std::string sha256Hex(const std::string& bytes) {
    return QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Sha256).toHex().toStdString();
}

TEST_F(ServedHost, InfoNamesTheServedModel) {
    const size_t from = device().seen();
    device().call("refreshInfo");
    const Json info =
        device().stateWhere([](const Json& state) { return state["info"].value("running", false); }, from)["info"];
    ASSERT_TRUE(info.is_object());
    EXPECT_EQ(info.value("model_id", ""), s_shared->modelId);
    EXPECT_TRUE(info["model"].is_string() && !info["model"].get<std::string>().empty()) << info.dump();
    EXPECT_TRUE(info["context"].is_number_integer()) << info.dump();
}

TEST_F(ServedHost, ThePromptCallsChangeTheHostsLibrary) {
    const auto hostPrompts = [&] { return host().hostCall("prompts.list")["prompts"]; };
    ASSERT_EQ(device().call("savePrompt", {{"name", "Tutor"}, {"description", "d"}, {"system", "Be kind."}}),
              Json(true));
    Json prompts = hostPrompts();
    ASSERT_EQ(prompts.size(), 1u) << prompts.dump();
    const std::string id = prompts[0].value("id", "");
    EXPECT_EQ(prompts[0].value("system", ""), "Be kind.");

    EXPECT_EQ(
        device().call("savePrompt", {{"id", id}, {"name", "Tutor"}, {"description", "d"}, {"system", "Be brief."}}),
        Json(true));
    EXPECT_EQ(hostPrompts()[0].value("system", ""), "Be brief.");
    EXPECT_EQ(device().call("restorePrompt", {{"id", id}}), Json(true));
    EXPECT_EQ(hostPrompts()[0].value("system", ""), "Be kind.");
    // The device's list is the host's, read again after each change.
    const Json held = device().call("promptsAndSkills");
    ASSERT_EQ(held["prompts"].size(), 1u);
    EXPECT_EQ(held["prompts"][0].value("system", ""), "Be kind.");

    EXPECT_EQ(device().call("deletePrompt", {{"id", id}}), Json(true));
    EXPECT_TRUE(hostPrompts().empty());
    EXPECT_EQ(device().call("deletePrompt", {{"id", id}}), Json(false));
}

TEST_F(ServedHost, AnEnrolmentTheHostDoesNotAwaitIsRefusedAndLeavesNoSecret) {
    const Json status = device().call("hostKeyStatus");
    EXPECT_EQ(status.value("supported", false), true) << status.dump();
    EXPECT_EQ(status.value("waiting", Json()), Json(nullptr));
    EXPECT_EQ(device().call("enrollAsHostKey"), Json(false));
    EXPECT_EQ(storedUnlockSecret(), "");
    EXPECT_EQ(device().call("grantHostUnlock"), Json(false));
}

TEST_F(ServedHost, WhileTheHostWaitsTheDeviceEnrollsAndLaterGrantsTheSameSecret) {
    const std::string enrolment =
        host().send({{"cmd", "phoneWait"}, {"key", s_shared->deviceKey}, {"purpose", "enroll"}, {"timeout_ms", 60000}});
    Json status = Json::object();
    for (int i = 0; i < 100 && status.value("waiting", Json()) != Json("enroll"); ++i) {
        status = device().call("hostKeyStatus");
    }
    ASSERT_EQ(status.value("waiting", Json()), Json("enroll")) << status.dump();
    EXPECT_EQ(device().call("enrollAsHostKey"), Json(true));
    const Json enrolled = host().replyTo(enrolment);
    ASSERT_TRUE(enrolled.value("ok", false)) << enrolled.dump();
    const std::string stored = storedUnlockSecret();
    ASSERT_EQ(stored.size(), 32u);
    EXPECT_EQ(enrolled.value("sha256", ""), sha256Hex(stored));

    const std::string unlock =
        host().send({{"cmd", "phoneWait"}, {"key", s_shared->deviceKey}, {"purpose", "unlock"}, {"timeout_ms", 60000}});
    for (int i = 0; i < 100 && status.value("waiting", Json()) != Json("unlock"); ++i) {
        status = device().call("hostKeyStatus");
    }
    ASSERT_EQ(status.value("waiting", Json()), Json("unlock")) << status.dump();
    EXPECT_EQ(device().call("grantHostUnlock"), Json(true));
    const Json granted = host().replyTo(unlock);
    ASSERT_TRUE(granted.value("ok", false)) << granted.dump();
    EXPECT_EQ(granted.value("sha256", ""), sha256Hex(stored));
}

}  // namespace
}  // namespace vorblen
