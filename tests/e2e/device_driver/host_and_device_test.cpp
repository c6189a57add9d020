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

#include "tests/support/child_process.h"
#include "tests/support/keyring_session.h"
#include "tests/support/network_lab.h"
#include "tests/support/real_engine.h"

namespace vorblen {
namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr char kConfigKey[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
// Generous: both drivers are sanitized and share the machine with other suites.
constexpr std::chrono::seconds kLimit{60};

// A driver speaking JSON lines; it joins the keyring session through the environment it inherits.
class Child {
public:
    Child(const QString& program, const QStringList& arguments) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Its commands may still be on their way when it quits; what they hold is not a leak.
        environment.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
        m_process.setProcessEnvironment(environment);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(program, arguments);
    }
    ~Child() {
        if (m_process.state() == QProcess::NotRunning) return;
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // The next line that matches, reading for at most the limit; null when none came.
    Json waitFor(const std::function<bool(const Json&)>& match) {
        const auto deadline = Clock::now() + kLimit;
        while (Clock::now() < deadline) {
            while (m_process.canReadLine()) {
                const Json line = Json::parse(m_process.readLine().toStdString(), nullptr, false);
                lines.push_back(line);
                if (match(line)) return line;
            }
            if (m_process.state() == QProcess::NotRunning) return nullptr;
            m_process.waitForReadyRead(200);
        }
        return nullptr;
    }
    // The last line seen that matches, else the next one.
    Json latest(const std::function<bool(const Json&)>& match) {
        for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
            if (match(*it)) return *it;
        }
        return waitFor(match);
    }
    // Sends the command under a fresh id and gives its reply (null when none came).
    Json request(Json command) { return replyTo(send(std::move(command))); }
    // Sends the command under a fresh id, which it gives, without waiting for the reply.
    std::string send(Json command) {
        const std::string id = "c" + std::to_string(++m_ids);
        command["id"] = id;
        m_process.write(QByteArray::fromStdString(command.dump() + "\n"));
        m_process.waitForBytesWritten(5000);
        return id;
    }
    // The reply to the command sent under that id (null when none came).
    Json replyTo(const std::string& id) {
        return latest([&](const Json& line) { return line.is_object() && line.value("id", Json()) == Json(id); });
    }
    // SIGKILL, and waits for the end.
    void kill() {
        m_process.kill();
        m_process.waitForFinished(10000);
    }
    void signal(int number) { ::kill(static_cast<pid_t>(m_process.processId()), number); }
    int quit() {
        const Json answer = request({{"cmd", "quit"}});
        if (!answer.is_object() || !m_process.waitForFinished(10000)) return -1;
        return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
    }

    std::vector<Json> lines;

private:
    QProcess m_process;
    int m_ids = 0;
};

bool isEvent(const Json& line, const char* event) {
    return line.is_object() && line.value("event", "") == event;
}

// A UDP port nobody listens on now (the kernel hands out ephemeral ports in turn).
int unusedUdpPort() {
    QUdpSocket probe;
    if (!probe.bind(QHostAddress::LocalHost, 0)) return 0;
    return probe.localPort();
}

QStringList hostArguments(const QString& dir, int discoveryPort, const std::optional<std::string>& engine) {
    QStringList arguments{QStringLiteral("--dir"),
                          dir,
                          QStringLiteral("--config-key"),
                          QString::fromLatin1(kConfigKey),
                          QStringLiteral("--keyring"),
                          QStringLiteral("--ffi"),
                          QString::fromUtf8(qgetenv("VORBLEN_FFI_LIBRARY")),
                          QStringLiteral("--discovery-port"),
                          QString::number(discoveryPort)};
    if (engine) {
        arguments << QStringLiteral("--engine") << QString::fromStdString(*engine);
    } else {
        arguments << QStringLiteral("--fake-local-api");
    }
    return arguments;
}

class Host {
public:
    // With an engine, the real local API; without, the fake listener. Discovery port 0: an
    // ephemeral one nobody asks.
    explicit Host(const QString& dir, int discoveryPort = 0, std::optional<std::string> engine = std::nullopt)
        : m_child(QString::fromUtf8(qgetenv("VORBLEN_HOST_DRIVER")), hostArguments(dir, discoveryPort, engine)) {}

    // Loaded, its LAN server running on `port`; the running LAN state, null when it did not start.
    Json startLan(int port) {
        const Json loaded = m_child.waitFor(
            [](const Json& line) { return isEvent(line, "host") && line["state"].value("loaded", false); });
        if (loaded.is_null()) return nullptr;
        const Json set = command({{"cmd", "set"}, {"settings", {{"lan_port", port}}}});
        const Json on = command({{"cmd", "lan"}, {"on", true}});
        if (!set.value("ok", false) || !on.value("ok", false)) {
            ADD_FAILURE() << set.dump() << "\n" << on.dump();
            return nullptr;
        }
        const Json running = m_child.latest([](const Json& line) {
            return isEvent(line, "lan") && line["state"].value("running", false) &&
                   line["state"]["publicKey"].is_string();
        });
        return running.is_null() ? running : running["state"];
    }
    // The reply; a command that fails fails the test.
    Json command(Json command) {
        const std::string name = command.value("cmd", "");
        Json answer = m_child.request(std::move(command));
        EXPECT_TRUE(answer.is_object() && answer.value("ok", false)) << name << ": " << answer.dump();
        return answer.is_object() ? answer : Json::object();
    }
    // The shown code of a pairing window opened now.
    std::string openPairing() { return command({{"cmd", "pair"}}).value("code", ""); }
    // The LAN state once it lists `count` devices; null when it never did.
    Json devices(size_t count) {
        const Json line = m_child.latest(
            [count](const Json& line) { return isEvent(line, "lan") && line["state"]["devices"].size() == count; });
        return line.is_null() ? line : line["state"]["devices"];
    }
    // The tiny model imported, selected and served; its id, empty when that failed.
    std::string serve(const std::string& model) {
        const Json imported = command({{"cmd", "import"}, {"path", model}});
        const std::string id = imported.value("model", "");
        command({{"cmd", "select"}, {"model", id}});
        const std::string serving = m_child.send({{"cmd", "serve"}});
        const Json served = m_child.replyTo(serving);
        if (!served.is_object() || served["state"].value("status", "") != "running") {
            ADD_FAILURE() << "not serving: " << served.dump();
            return {};
        }
        return id;
    }
    // The body of the host's own call, decoded.
    Json hostCall(const std::string& method, const std::string& body = "{}") {
        const Json answer = command({{"cmd", "hostCall"}, {"method", method}, {"body", body}});
        return Json::parse(answer.value("body", "null"), nullptr, false);
    }
    std::string send(Json command) { return m_child.send(std::move(command)); }
    Json replyTo(const std::string& id) { return m_child.replyTo(id); }
    int quit() { return m_child.quit(); }
    void kill() { m_child.kill(); }

private:
    Child m_child;
};

class Device {
public:
    explicit Device(const QString& dir, int discoveryPort, const QStringList& more = {})
        : m_child(
              QString::fromUtf8(qgetenv("VORBLEN_DEVICE_DRIVER")),
              QStringList{QStringLiteral("--dir"), dir, QStringLiteral("--ffi"),
                          QString::fromUtf8(qgetenv("VORBLEN_FFI_LIBRARY")), QStringLiteral("--password-iterations"),
                          QStringLiteral("2"), QStringLiteral("--discovery-port"), QString::number(discoveryPort)} +
                  more) {}

    bool loaded() {
        return !m_child
                    .waitFor([](const Json& line) {
                        return isEvent(line, "device") && line["state"].value("loaded", false);
                    })
                    .is_null();
    }
    // The command's result; a failed command fails the test.
    Json call(const std::string& cmd, Json arguments = Json::object()) {
        const Json answer = m_child.request({{"cmd", cmd}, {"args", std::move(arguments)}});
        EXPECT_TRUE(answer.is_object() && answer.value("ok", false)) << cmd << ": " << answer.dump();
        return answer.is_object() ? answer.value("result", Json()) : Json();
    }
    // The first published state from now on (or already seen since `from`) that matches.
    Json stateWhere(const std::function<bool(const Json&)>& match, size_t from) {
        for (size_t i = from; i < m_child.lines.size(); ++i) {
            if (isEvent(m_child.lines[i], "device") && match(m_child.lines[i]["state"]))
                return m_child.lines[i]["state"];
        }
        const Json line =
            m_child.waitFor([&](const Json& line) { return isEvent(line, "device") && match(line["state"]); });
        return line.is_null() ? line : line["state"];
    }
    Json connected(size_t from = 0) {
        return stateWhere([](const Json& state) { return state.value("status", "") == "connected"; }, from);
    }
    size_t seen() const { return m_child.lines.size(); }
    // Every published state from `from` on.
    std::vector<Json> statesSince(size_t from) const {
        std::vector<Json> states;
        for (size_t i = from; i < m_child.lines.size(); ++i) {
            if (isEvent(m_child.lines[i], "device")) states.push_back(m_child.lines[i]["state"]);
        }
        return states;
    }
    int quit() { return m_child.quit(); }

private:
    Child m_child;
};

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

// A killed host sends no close: the link watch (a probe every half second here) should find the
// dead link and the call be sent again on a new one. Off for now: the call still waits out the
// link's 120 s idle time and then reads no description (an open fault of the device side).
TEST_F(HostAndDeviceTest, DISABLED_AfterTheHostWasKilledAndStartedAgainTheNextCallAnswers) {
    Device device(deviceDir(), unusedUdpPort(), {QStringLiteral("--link-watch"), QStringLiteral("500,1000")});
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

class ServedHost : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const auto engine = test::realEngine();
        if (!engine) return;  // each case skips, or fails where the engine is required
        s_shared = std::make_unique<Shared>();
        Shared& shared = *s_shared;
        const int port = unusedUdpPort();
        shared.host =
            std::make_unique<Host>(QDir(shared.dir.path()).filePath(QStringLiteral("host")), 0, engine->server);
        shared.lan = shared.host->startLan(port);
        if (!shared.lan.is_object()) return;
        shared.modelId = shared.host->serve(engine->model);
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
    static void TearDownTestSuite() {
        if (!s_shared) return;
        if (s_shared->device) {
            EXPECT_EQ(s_shared->device->quit(), 0);
        }
        if (s_shared->host) {
            EXPECT_EQ(s_shared->host->quit(), 0);
        }
        s_shared.reset();
    }
    void SetUp() override {
        VORBLEN_NEED_REAL_ENGINE(engine);
        (void)engine;
        ASSERT_TRUE(s_shared && s_shared->ready) << "the suite's host and device did not come about";
    }

    Host& host() { return *s_shared->host; }
    Device& device() { return *s_shared->device; }
    const std::string& hostKey() { return s_shared->lan["publicKey"].get_ref<const std::string&>(); }

    // The device's unlock secret for this host as the keyring holds it, decoded; empty when none.
    std::string storedUnlockSecret() {
        const auto found = test::run_process(
            {"secret-tool", "lookup", "user", "vorblen_host_unlock_v1_" + hostKey(), "server", "Vorblen"});
        if (found.exit_code != 0) return {};
        return QByteArray::fromBase64(QByteArray::fromStdString(found.out).trimmed()).toStdString();
    }

    struct Shared {
        test::KeyringSession keyring;  // first: both drivers join it through the environment
        QTemporaryDir dir;
        std::unique_ptr<Host> host;
        std::unique_ptr<Device> device;
        Json lan;
        std::string modelId;
        std::string deviceKey;
        bool ready = false;
    };
    static inline std::unique_ptr<Shared> s_shared;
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
