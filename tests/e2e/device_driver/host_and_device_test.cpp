// host_driver and device_driver as child processes of one keyring session: a device pairs with a
// real host over QUIC on loopback, connects, and is refused once the host removes it. No engine
// runs: none of this needs a served model.
#include <QDir>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/keyring_session.h"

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
    Json request(Json command) {
        const std::string id = "c" + std::to_string(++m_ids);
        command["id"] = id;
        m_process.write(QByteArray::fromStdString(command.dump() + "\n"));
        m_process.waitForBytesWritten(5000);
        return waitFor([&](const Json& line) { return line.value("id", Json()) == Json(id); });
    }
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

class Host {
public:
    explicit Host(const QString& dir)
        : m_child(QString::fromUtf8(qgetenv("VORBLEN_HOST_DRIVER")),
                  {QStringLiteral("--dir"), dir, QStringLiteral("--config-key"), QString::fromLatin1(kConfigKey),
                   QStringLiteral("--fake-local-api"), QStringLiteral("--keyring"), QStringLiteral("--ffi"),
                   QString::fromUtf8(qgetenv("VORBLEN_FFI_LIBRARY")), QStringLiteral("--discovery-port"),
                   QStringLiteral("0")}) {}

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
    int quit() { return m_child.quit(); }

private:
    Child m_child;
};

class Device {
public:
    explicit Device(const QString& dir, int discoveryPort)
        : m_child(QString::fromUtf8(qgetenv("VORBLEN_DEVICE_DRIVER")),
                  {QStringLiteral("--dir"), dir, QStringLiteral("--ffi"),
                   QString::fromUtf8(qgetenv("VORBLEN_FFI_LIBRARY")), QStringLiteral("--password-iterations"),
                   QStringLiteral("2"), QStringLiteral("--discovery-port"), QString::number(discoveryPort)}) {}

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
    const Json refused =
        device.stateWhere([](const Json& state) { return state.value("problem", Json()) == Json("rejected"); }, from);
    ASSERT_TRUE(refused.is_object()) << "the removed device was not refused";
    EXPECT_EQ(device.call("encryptionLayers"), Json(nullptr));
    EXPECT_EQ(device.quit(), 0);
    EXPECT_EQ(host.quit(), 0);
}

}  // namespace
}  // namespace vorblen
