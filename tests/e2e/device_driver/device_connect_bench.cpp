// Connecting to a paired host through the device chat controller (connect until it is connected
// and shows the host's description) against the least the link does: one DeviceConnection::connect
// and one "host.info" call, to the same real host (host_driver in its own process, QUIC on
// loopback) in the same run. Medians of 20; prints figures and "device-connect ratio R".
#include <QDir>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/bridge/net.h"
#include "app/chat/device_controller.h"
#include "app/chat/testing/chat_vault.h"
#include "app/core/content_folders.h"
#include "app/core/hex.h"
#include "app/core/secret_store.h"
#include "app/device/host_channel.h"
#include "app/store/key_vault.h"
#include "tests/support/qt_loop.h"

namespace vorblen {
namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using test::runTask;
using test::spinUntil;

constexpr int kRounds = 20;
constexpr char kConfigKey[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Takes its values by copy, so sorting leaves the caller's round order alone. The list must not be
// empty, since the last line indexes into it.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    // For an even count this is the upper of the two middle values, not their mean: 20 rounds give
    // index 10, the eleventh smallest.
    return values[values.size() / 2];
}

double millisSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// host_driver on the fake local API with its secrets in memory, speaking JSON lines.
class HostProcess {
public:
    explicit HostProcess(const QString& dir) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Replaces any inherited ASAN_OPTIONS as a whole, but for the child process only.
        environment.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
        m_process.setProcessEnvironment(environment);
        // The child's stderr goes to the test's own, which leaves stdout to the JSON lines that
        // waitFor parses.
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QString::fromUtf8(qgetenv("VORBLEN_HOST_DRIVER")),
                        {QStringLiteral("--dir"), dir, QStringLiteral("--config-key"), QString::fromLatin1(kConfigKey),
                         QStringLiteral("--fake-local-api"), QStringLiteral("--ffi"),
                         QString::fromUtf8(qgetenv("VORBLEN_FFI_LIBRARY")), QStringLiteral("--discovery-port"),
                         QStringLiteral("0")});
    }
    // Also runs when a failed ASSERT leaves the test early. The test declares its temporary folder
    // before the host, so the process is ended before that folder is removed.
    ~HostProcess() {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    // Reads on until a line matches and drops the others for good, so waits must follow the order
    // of the host's output. Gives null after 60 seconds or once the process has ended. Text that
    // is not JSON reaches match as a discarded value, because parse is told not to throw.
    Json waitFor(const std::function<bool(const Json&)>& match) {
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        while (Clock::now() < deadline) {
            while (m_process.canReadLine()) {
                const Json line = Json::parse(m_process.readLine().toStdString(), nullptr, false);
                if (match(line)) return line;
            }
            // Checked only after the buffered lines are used up, so the last output of a host that
            // has exited is still matched.
            if (m_process.state() == QProcess::NotRunning) return nullptr;
            m_process.waitForReadyRead(100);
        }
        return nullptr;
    }
    // Numbers its requests "b1", "b2" and so on, and blocks until the reply with that id arrives.
    // Events printed in between are lost to later waits.
    Json command(Json command) {
        const std::string id = "b" + std::to_string(++m_ids);
        command["id"] = id;
        m_process.write(QByteArray::fromStdString(command.dump() + "\n"));
        m_process.waitForBytesWritten(5000);
        // The is_object test comes first because value() throws on other kinds. A line without an
        // id compares as null and never matches.
        return waitFor([&](const Json& line) { return line.is_object() && line.value("id", Json()) == Json(id); });
    }

private:
    QProcess m_process;
    int m_ids = 0;
};

// The texts are taken by value so that the coroutine keeps its own copies while it is suspended.
QCoro::Task<double> bareConnect(std::string identity, std::string hostKey, std::string address) {
    const auto start = Clock::now();
    auto connecting = DeviceConnection::connect({.identity = identity, .address = address, .hostKey = hostKey});
    auto connection = co_await std::move(connecting);
    NativeHostChannel channel(connection);
    auto asking = channel.call({"host.info", "{}"});
    const ChatAnswer answer = co_await std::move(asking);
    // Taken before the channel closes, so the figure covers connect and one answered call but no
    // teardown.
    const double took = millisSince(start);
    EXPECT_EQ(answer.status, 200);
    auto closing = channel.close();
    co_await std::move(closing);
    co_return took;
}

TEST(DeviceConnectBench, ControllerConnectAgainstABareConnectAndOneCall) {
    test::ChatVault vault;  // binds the native library
    QTemporaryDir dir;
    QUdpSocket probe;
    ASSERT_TRUE(probe.bind(QHostAddress::LocalHost, 0));
    // Port 0 made the system pick a free UDP port. It is read before close(), which resets it, and
    // then given to the host.
    const int port = probe.localPort();
    probe.close();
    HostProcess host(QDir(dir.path()).filePath(QStringLiteral("host")));
    ASSERT_FALSE(host.waitFor([](const Json& line) {
                         // The event name is tested first: only "host" lines are looked up for
                         // "state", which must exist for a const lookup.
                         return line.value("event", "") == "host" && line["state"].value("loaded", false);
                     })
                     .is_null());
    ASSERT_TRUE(host.command({{"cmd", "set"}, {"settings", {{"lan_port", port}}}}).value("ok", false));
    ASSERT_TRUE(host.command({{"cmd", "lan"}, {"on", true}}).value("ok", false));
    const Json code = host.command({{"cmd", "pair"}});
    ASSERT_TRUE(code.value("ok", false)) << code.dump();

    // Each call gives a new controller over the same vault, secrets and folder, so later scopes
    // find the pairing that the first one stored.
    const auto makeScope = [&] {
        auto scope = std::make_unique<AppScope>();
        scope->overrideWithValue(keyVaultProvider, vault.vault);
        scope->overrideWithValue<SecretStore>(secretStoreProvider, vault.secrets);
        scope->overrideWithValue(deviceDirectoryProvider, std::make_shared<QString>(vault.chatDirectory()));
        return scope;
    };
    const std::string address = "127.0.0.1:" + std::to_string(port);
    {
        auto scope = makeScope();
        DeviceController& device = scope->read(deviceControllerProvider);
        ASSERT_TRUE(spinUntil([&] { return device.state().loaded; }));
        ASSERT_EQ(runTask(device.pair(QString::fromStdString(address), QString::fromStdString(code.value("code", "")),
                                      QStringLiteral("Bench"))),
                  std::nullopt);
        // The scope may go only after the host's description has arrived, which ends the pairing's
        // work before the rounds start.
        ASSERT_TRUE(spinUntil([&] { return device.state().info.has_value(); }));
    }
    const auto identity = runTask(vault.secrets->read(QStringLiteral("pnmezmu_kmbafm_yblkvqdu_q6")));
    ASSERT_TRUE(identity);

    std::vector<double> controller;
    std::vector<double> bare;
    std::string hostKey;
    // Both kinds of connect alternate within a round, so a slow spell of the machine weighs on
    // both medians.
    for (int round = 0; round < kRounds; ++round) {
        auto scope = makeScope();
        DeviceController& device = scope->read(deviceControllerProvider);
        // Waited for before the clock starts, so loading the stored state is not part of the
        // figure.
        ASSERT_TRUE(spinUntil([&] { return device.state().loaded; }));
        ASSERT_TRUE(device.state().link);
        hostKey = bytesOfHex(device.state().link->hostKey);
        const auto start = Clock::now();
        runTask(device.connect());
        controller.push_back(millisSince(start));
        // Checked without spinning the loop again: connect() must already have brought both the
        // status and the description when its task ends, or the two figures would not cover the
        // same work.
        ASSERT_EQ(device.state().status, LinkStatus::connected);
        ASSERT_TRUE(device.state().info);
        // The controller goes before the bare connect starts, and its teardown counts in neither
        // figure.
        scope.reset();
        bare.push_back(runTask(bareConnect(*identity, hostKey, address)));
    }
    const double controllerMs = median(controller);
    const double bareMs = median(bare);
    std::printf("figure device_connect_controller_ms %.3f\n", controllerMs);
    std::printf("figure device_connect_bare_ms %.3f\n", bareMs);
    // Above 1 the controller is slower: medians of 12 ms and 8 ms would print 1.500. No limit is
    // asserted, so a high ratio does not fail the test.
    std::printf("figure device_connect_ratio %.3f\n", controllerMs / bareMs);
    std::printf("device-connect ratio %.3f\n", controllerMs / bareMs);
    EXPECT_TRUE(host.command({{"cmd", "quit"}}).is_object());
}

}  // namespace
}  // namespace vorblen
