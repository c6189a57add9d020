/*
 * Runs the proxy controller against a real loopback listener, a fake cipher and a recording
 * keep-alive, and checks what it reports, saves and leaves listening. Each fixture test may first
 * write sealed settings, then builds a controller, which starts reading at once, and waits for
 * that read and the start it may cause before acting. Outcomes are read from three places: the
 * controller's state, the file read back through the cipher, and a log shared with every server
 * made. That log outlives the servers and the controller, so it still answers after either is
 * gone. Two tests need no fixture: one covers the parsing rules, the other the desktop defaults.
 */
#include "app/device/proxy_controller.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "app/core/async/completer.h"
#include "app/core/errors.h"
#include "tests/support/fake_config_cipher.h"
#include "tests/support/qt_loop.h"
#include "tests/support/unhandled_error_capture.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;
using test::runTask;
using test::spinUntil;

// What the factory made, for checks after the controller forgot a server.
struct ServerLog {
    // Filled on construction, not on binding, so a server whose port was taken is listed here too.
    // An empty list therefore proves that the factory was never called.
    std::vector<QString> keys;  // of every server made, in order
    // Goes up only after a successful bind and down only when a bound listener closes. A value of
    // 1 after a restart means that the old server was closed and the new one is bound.
    int listening = 0;          // servers bound right now
};

// Stands in for the loopback server: really binds 127.0.0.1, and yields a turn of the loop in
// start() as a real server may, so that overlapping operations can meet there.
class StandInServer final : public DeviceProxyServer {
public:
    StandInServer(DeviceProxyServerOptions options, std::shared_ptr<ServerLog> log)
        : m_options(std::move(options)), m_log(std::move(log)) {
        m_log->keys.push_back(m_options.key);
    }
    // Closing here covers a server dropped without stop(); after a stop() the call changes
    // nothing.
    ~StandInServer() override { close(); }

    // The zero timer completes the wait on a later turn of the event loop, so the caller is
    // suspended before the port is bound. A bind failure throws before the count goes up, and
    // close() then finds nothing listening, so the count stays right.
    QCoro::Task<> start() override {
        Completer<void> turn;
        QTimer::singleShot(0, [turn]() mutable { turn.complete(); });
        auto waiting = turn.future();
        co_await std::move(waiting);
        if (!m_listener.listen(QHostAddress::LocalHost, static_cast<quint16>(m_options.port))) {
            throw SocketError(QStringLiteral("Failed to create server socket: ") + m_listener.errorString());
        }
        ++m_log->listening;
    }
    QCoro::Task<> stop() override {
        close();
        co_return;
    }

private:
    // Runs from both stop() and the destructor. The isListening() check makes the second run do
    // nothing, so one server lowers the count once at most.
    void close() {
        if (!m_listener.isListening()) return;
        m_listener.close();
        --m_log->listening;
    }

    DeviceProxyServerOptions m_options;
    std::shared_ptr<ServerLog> m_log;
    QTcpServer m_listener;
};

// Reads wait until released: how a call can come before proxy.json has been read.
class HeldReadCipher final : public ConfigCipher {
public:
    explicit HeldReadCipher(std::shared_ptr<test::FakeConfigCipher> inner) : m_inner(std::move(inner)) {}
    // The inner read begins only after release(), so the caller sees the file as it is then, not
    // as it was when the read was asked for. Writes, seals and opens go straight through and are
    // not held.
    QCoro::Task<std::string> read(QString path) override {
        auto waiting = m_release.future();
        co_await std::move(waiting);
        auto reading = m_inner->read(path);
        co_return co_await std::move(reading);
    }
    QCoro::Task<> write(QString path, std::string text) override { return m_inner->write(path, text); }
    QCoro::Task<std::string> seal(QString label, std::string text) override { return m_inner->seal(label, text); }
    QCoro::Task<std::string> open(QString label, std::string bytes) override { return m_inner->open(label, bytes); }
    void release() { m_release.complete(); }

private:
    std::shared_ptr<test::FakeConfigCipher> m_inner;
    Completer<void> m_release;
};

// Keeps the callbacks so that a test can call them as the system would. An empty function means
// that none is installed or that it was taken back.
class RecordingKeepAlive final : public KeepAlive {
public:
    void setPauseCallback(std::function<void()> callback) override { pause = std::move(callback); }
    void setForegroundCallback(std::function<void()> callback) override { foreground = std::move(callback); }
    // Every call adds its show flag to the list, while the texts keep only the last pair, joined
    // as "on|paused".
    QCoro::Task<bool> setNotification(bool show, QString on, QString paused) override {
        notifications.push_back(show);
        texts = on + QLatin1Char('|') + paused;
        co_return true;
    }
    std::function<void()> pause;
    std::function<void()> foreground;
    std::vector<bool> notifications;
    QString texts;
};

// Port 0 lets the system choose a free port. The probe closes on return, which releases the number
// for the server a test is about to start.
int freeLoopbackPort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// A refused connection falls back to UnconnectedState, so waiting for either state ends the wait
// early instead of using up the 5 seconds. The second check then tells a connection from a
// refusal.
bool accepts(int port) {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port));
    return spinUntil(
               [&] {
                   return socket.state() == QAbstractSocket::ConnectedState ||
                          socket.state() == QAbstractSocket::UnconnectedState;
               },
               5s) &&
           socket.state() == QAbstractSocket::ConnectedState;
}

// Controllers are locals of the tests, so they are destroyed before the folder, cipher, log and
// keep-alive held here.
class ProxyControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_folder.isValid());
        m_port = freeLoopbackPort();
    }

    QString deviceFolder() const { return m_folder.filePath(QStringLiteral("device")); }
    QString proxyFile() const { return QDir(deviceFolder()).filePath(QStringLiteral("proxy.json")); }

    // The device folder is not there at first, so it is made before the write. This must run
    // before make(), because the controller reads the file as soon as it is built.
    void writeSettings(const std::string& json) {
        QDir().mkpath(deviceFolder());
        runTask(m_cipher->write(proxyFile(), json));
    }
    // Parsing replaces an invalid key with a new one on every call, so a match with the
    // controller's key also shows that the stored key was valid.
    ProxySettings fileSettings() { return proxySettingsFromJson(runTask(m_cipher->read(proxyFile()))); }

    // Without a cipher the fixture's own is used. The factory holds its own reference to the log,
    // so every server made by any controller of this test reports to the same one.
    std::unique_ptr<ProxyController> make(std::shared_ptr<ConfigCipher> cipher = nullptr, bool background = false) {
        auto controller = std::make_unique<ProxyController>(ProxyControllerDeps{
            .cipher = cipher ? cipher : m_cipher,
            .deviceDirectory = deviceFolder(),
            .link = makeMissingDeviceProxyLink(),
            .serverFactory =
                [log = m_log](DeviceProxyServerOptions options) {
                    return std::make_unique<StandInServer>(std::move(options), log);
                },
            .keepAlive = m_keepAlive,
            .background = background,
            .notificationTexts = [] { return std::pair(QStringLiteral("on"), QStringLiteral("paused")); },
        });
        return controller;
    }

    // The port is the one picked for this test, which lets a test hold it beforehand or connect to
    // it afterwards.
    std::string enabledJson() const {
        return R"({"version":1,"enabled":true,"port":)" + std::to_string(m_port) +
               R"(,"key":"vb-abcdefghijklmnopqrstuvwxyz012345"})";
    }

    QTemporaryDir m_folder;
    int m_port = 0;
    std::shared_ptr<test::FakeConfigCipher> m_cipher = std::make_shared<test::FakeConfigCipher>();
    std::shared_ptr<ServerLog> m_log = std::make_shared<ServerLog>();
    std::shared_ptr<RecordingKeepAlive> m_keepAlive = std::make_shared<RecordingKeepAlive>();
};

TEST(ProxySettings, ReadRules) {
    const QString good = QStringLiteral("vb-abcdefghijklmnopqrstuvwxyz012345");
    struct Case {
        const char* name;
        const char* json;
        bool enabled;
        int port;
        // False when the key must be replaced by a new one, whether it was missing or invalid.
        bool keepsKey;
    };
    // Each field falls back by itself: port 80 becomes 18252 while enabled and the key are kept,
    // and a key that is too short leaves enabled true. 1024 is the lowest port accepted, and 65536
    // is one past the highest possible.
    const Case cases[] = {
        {"all given", R"({"version":1,"enabled":true,"port":20000,"key":"vb-abcdefghijklmnopqrstuvwxyz012345"})", true,
         20000, true},
        {"port 80", R"({"enabled":true,"port":80,"key":"vb-abcdefghijklmnopqrstuvwxyz012345"})", true, 18252, true},
        {"port above 65535", R"({"port":65536})", false, 18252, false},
        {"port not an integer", R"({"port":20000.5})", false, 18252, false},
        {"lowest port", R"({"port":1024})", false, 1024, false},
        {"enabled not a bool", R"({"enabled":1,"key":"vb-abcdefghijklmnopqrstuvwxyz012345"})", false, 18252, true},
        {"a 10-character key", R"({"enabled":true,"key":"vb-abcdefghij"})", true, 18252, false},
        {"a key with a newline after it", "{\"key\":\"vb-abcdefghijklmnopqrstuvwxyz012345\\n\"}", false, 18252, false},
        {"root not an object", R"([true,20000])", false, 18252, false},
        {"not JSON", "enabled", false, 18252, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ProxySettings settings = proxySettingsFromJson(c.json);
        EXPECT_EQ(settings.enabled, c.enabled);
        EXPECT_EQ(settings.port, c.port);
        if (c.keepsKey) {
            EXPECT_EQ(settings.key, good);
        } else {
            // A new key has 35 characters: "vb-" and 32 more. For the key with a newline after it,
            // the inequality shows that the key is replaced and not trimmed to the valid part.
            EXPECT_NE(settings.key, good);
            EXPECT_TRUE(settings.key.startsWith(QLatin1String("vb-")) && settings.key.size() == 35)
                << settings.key.toStdString();
        }
    }
    EXPECT_EQ(proxyBaseUrl(proxySettingsFromJson(R"({"port":20000})")), QStringLiteral("http://127.0.0.1:20000/v1"));
}

// Loading replaces a key that is too short in memory only; the file changes with the first save.
// Turning off a proxy that is already off still saves, and that is what writes the new key here.
TEST_F(ProxyControllerTest, AReplacedKeyStaysInTheFileUntilTheNextSave) {
    writeSettings(R"({"version":1,"enabled":false,"port":20000,"key":"vb-abcdefghij"})");
    auto controller = make();
    runTask(controller->loadedForTesting());
    const QString fresh = controller->state().settings->key;
    EXPECT_NE(fresh, QStringLiteral("vb-abcdefghij"));
    // The closing quote in the search text makes it match the 10-character key alone, not a longer
    // key that begins the same way.
    EXPECT_NE(runTask(m_cipher->read(proxyFile())).find("vb-abcdefghij\""), std::string::npos);

    runTask(controller->setEnabled(false));
    EXPECT_EQ(fileSettings().key, fresh);
    EXPECT_EQ(fileSettings().port, 20000);
}

TEST_F(ProxyControllerTest, AFileReadAsEnabledStartsTheServer) {
    writeSettings(enabledJson());
    auto controller = make();
    runTask(controller->loadedForTesting());
    EXPECT_TRUE(controller->state().running);
    EXPECT_FALSE(controller->state().portBusy);
    EXPECT_TRUE(accepts(m_port));
    // One entry, equal to the key in the file: a single server was made, and with the stored key.
    EXPECT_EQ(m_log->keys, std::vector<QString>{QStringLiteral("vb-abcdefghijklmnopqrstuvwxyz012345")});
}

TEST_F(ProxyControllerTest, ABusyPortIsReportedAndClearedByTheNextStart) {
    writeSettings(enabledJson());
    // Takes the port before the controller exists, so the start tried during loading is the one
    // that fails.
    auto holder = std::make_unique<QTcpServer>();
    ASSERT_TRUE(holder->listen(QHostAddress::LocalHost, static_cast<quint16>(m_port)));

    auto controller = make();
    runTask(controller->loadedForTesting());
    EXPECT_FALSE(controller->state().running);
    EXPECT_TRUE(controller->state().portBusy);
    EXPECT_TRUE(controller->state().settings->enabled);  // kept, so the next start tries again

    // Frees the port. The controller does not notice this by itself in the test; the off and on
    // calls bring about the new start that clears portBusy.
    holder.reset();
    runTask(controller->setEnabled(false));
    runTask(controller->setEnabled(true));
    EXPECT_TRUE(controller->state().running);
    EXPECT_FALSE(controller->state().portBusy);
    EXPECT_EQ(m_log->listening, 1);
}

// The empty log shows that renewing a key makes no server while the proxy is off.
TEST_F(ProxyControllerTest, RenewingTheKeyWhileStoppedChangesOnlyFileAndState) {
    auto controller = make();
    runTask(controller->loadedForTesting());
    const QString before = controller->state().settings->key;
    runTask(controller->regenerateKey());
    const QString after = controller->state().settings->key;
    EXPECT_NE(after, before);
    EXPECT_EQ(fileSettings().key, after);
    EXPECT_FALSE(controller->state().running);
    EXPECT_TRUE(m_log->keys.empty());
}

TEST_F(ProxyControllerTest, RenewingTheKeyWhileRunningRestartsWithTheNewKey) {
    writeSettings(enabledJson());
    auto controller = make();
    runTask(controller->loadedForTesting());
    ASSERT_TRUE(controller->state().running);
    runTask(controller->regenerateKey());
    const QString key = controller->state().settings->key;
    // The first entry is the server started by the load, the second the one made for the renewed
    // key. Both use the same port, so the second can bind only once the first has closed.
    ASSERT_EQ(m_log->keys.size(), 2u);
    EXPECT_EQ(m_log->keys.back(), key);
    EXPECT_EQ(fileSettings().key, key);
    EXPECT_TRUE(controller->state().running);
    EXPECT_EQ(m_log->listening, 1);
    EXPECT_TRUE(accepts(m_port));
}

// Overlapping operations once left the first server listening, unreferenced, and the state
// saying the port was busy.
TEST_F(ProxyControllerTest, OverlappingStartsLeaveOneServer) {
    auto controller = make();
    runTask(controller->loadedForTesting());
    // A QCoro task starts running when it is called, not when it is awaited, so all three
    // operations are under way before runTask waits for the first.
    auto first = controller->setEnabled(true);
    auto second = controller->setEnabled(true);
    auto renewal = controller->regenerateKey();
    runTask(std::move(first));
    runTask(std::move(second));
    runTask(std::move(renewal));
    EXPECT_TRUE(controller->state().running);
    EXPECT_FALSE(controller->state().portBusy);
    EXPECT_EQ(m_log->listening, 1);
    EXPECT_EQ(m_log->keys.back(), controller->state().settings->key);

    // Operations take effect in the order of the calls, so the last one decides: off, on, off must
    // end with no listener and with enabled false in the file.
    auto off = controller->setEnabled(false);
    auto on = controller->setEnabled(true);
    auto offAgain = controller->setEnabled(false);
    runTask(std::move(off));
    runTask(std::move(on));
    runTask(std::move(offAgain));
    EXPECT_FALSE(controller->state().running);
    EXPECT_EQ(m_log->listening, 0);
    EXPECT_FALSE(fileSettings().enabled);
}

TEST_F(ProxyControllerTest, DisposalStopsTheServer) {
    writeSettings(enabledJson());
    auto controller = make();
    runTask(controller->loadedForTesting());
    ASSERT_TRUE(controller->state().running);
    // The count is checked with no turn of the event loop in between, so the listener must be
    // closed by the time the destructor returns. Binding the port again confirms that it is free.
    controller.reset();
    EXPECT_EQ(m_log->listening, 0);
    QTcpServer again;
    EXPECT_TRUE(again.listen(QHostAddress::LocalHost, static_cast<quint16>(m_port)));
}

TEST_F(ProxyControllerTest, ASystemPauseStopsItAndTheForegroundStartsItAgain) {
    writeSettings(enabledJson());
    auto controller = make(nullptr, true);
    runTask(controller->loadedForTesting());
    ASSERT_TRUE(controller->state().running);
    ASSERT_TRUE(m_keepAlive->pause && m_keepAlive->foreground);

    // The callback returns nothing to await, so the test turns the loop until the state shows the
    // result. By the time paused is set, running must already be false and the listener closed.
    m_keepAlive->pause();
    ASSERT_TRUE(spinUntil([&] { return controller->state().paused; }, 5s));
    EXPECT_FALSE(controller->state().running);
    EXPECT_EQ(m_log->listening, 0);

    m_keepAlive->foreground();
    ASSERT_TRUE(spinUntil([&] { return controller->state().running; }, 5s));
    EXPECT_FALSE(controller->state().paused);
    EXPECT_EQ(m_log->listening, 1);
    // Both posts ask to show the notification; a pause must not add a false, which would take it
    // down.
    EXPECT_EQ(m_keepAlive->notifications, (std::vector<bool>{true, true}));
    EXPECT_EQ(m_keepAlive->texts, QStringLiteral("on|paused"));

    // The keep-alive outlives the controller, so callbacks left in it would reach a destroyed
    // object. Both must be empty after disposal.
    controller.reset();
    EXPECT_FALSE(m_keepAlive->pause);
    EXPECT_FALSE(m_keepAlive->foreground);
}

TEST_F(ProxyControllerTest, WithoutTheBackgroundFlagNothingIsInstalledOrPosted) {
    writeSettings(enabledJson());
    auto controller = make();
    runTask(controller->loadedForTesting());
    EXPECT_FALSE(m_keepAlive->pause);
    EXPECT_TRUE(m_keepAlive->notifications.empty());
}

// Both calls are made while the read is held. Had they worked from the defaults, the file would
// end up with port 18252 instead of this test's port.
TEST_F(ProxyControllerTest, CallsBeforeTheReadWaitForIt) {
    writeSettings(R"({"version":1,"enabled":false,"port":)" + std::to_string(m_port) +
                  R"(,"key":"vb-abcdefghijklmnopqrstuvwxyz012345"})");
    auto held = std::make_shared<HeldReadCipher>(m_cipher);
    auto controller = make(held);
    auto enabling = controller->setEnabled(true);
    auto renewal = controller->regenerateKey();
    // Gives the loop time in which a call that did not wait would have set the settings. Awaiting
    // loadedForTesting() here would never finish, because the read is not released yet.
    test::spinFor(20ms);
    EXPECT_FALSE(controller->state().settings.has_value());
    held->release();
    runTask(std::move(enabling));
    runTask(std::move(renewal));
    const ProxySettings saved = fileSettings();
    EXPECT_TRUE(saved.enabled);
    EXPECT_EQ(saved.port, m_port);  // read first, so the file's port was kept
    EXPECT_NE(saved.key, QStringLiteral("vb-abcdefghijklmnopqrstuvwxyz012345"));
    EXPECT_TRUE(controller->state().running);
}

TEST_F(ProxyControllerTest, SaveFailuresReachTheCallerWithoutTheKey) {
    // Declared before the controller so that it also outlives it. It must stay empty: the failure
    // goes to the caller and is not reported a second time as unhandled.
    test::UnhandledErrorCapture unhandled;
    auto controller = make();
    runTask(controller->loadedForTesting());
    const QString key = controller->state().settings->key;
    // Set after the load, so that only the saves fail. The empty server log further down shows
    // that setEnabled(true) saves before it makes a server.
    m_cipher->setKeyFailing(true);
    QString text;
    try {
        runTask(controller->setEnabled(true));
    } catch (const std::exception& error) {
        text = errorText(error);
    }
    // This also fails when nothing was thrown, because the text is then still empty.
    EXPECT_TRUE(text.contains(QLatin1String("configuration key unavailable"))) << text.toStdString();
    EXPECT_FALSE(text.contains(key));
    EXPECT_FALSE(controller->state().running);
    EXPECT_TRUE(m_log->keys.empty());
    try {
        runTask(controller->regenerateKey());
        ADD_FAILURE() << "the renewal did not fail";
    } catch (const std::exception& error) {
        EXPECT_FALSE(errorText(error).contains(controller->state().settings->key));
    }
    EXPECT_TRUE(unhandled.errors().empty());
}

TEST_F(ProxyControllerTest, AnUnreadableFileGivesDefaultsAndTheNextSaveReplacesIt) {
    QDir().mkpath(deviceFolder());
    QFile file(proxyFile());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // Only the start of the sealed bytes is written, 14 at most, so the file cannot be opened. The
    // full text says enabled with another port, so the defaults checked below cannot have come
    // from it.
    file.write(m_cipher->sealedBytes(QStringLiteral("proxy.json"), enabledJson()).substr(0, 14).c_str());
    file.close();

    auto controller = make();
    runTask(controller->loadedForTesting());
    ASSERT_TRUE(controller->state().settings.has_value());
    EXPECT_FALSE(controller->state().settings->enabled);
    EXPECT_EQ(controller->state().settings->port, 18252);
    EXPECT_FALSE(controller->state().running);

    runTask(controller->setEnabled(false));
    // Compares all three fields, the key included, so the file must hold the very key that was
    // made when loading failed.
    EXPECT_EQ(fileSettings(), *controller->state().settings);
}

// With nothing overridden in the scope, the keep-alive answers false, while the server factory and
// the link throw a StateError that says what is not available.
TEST(ProxyControllerDesktop, FlagsAreOffAndTheDefaultsFailClearly) {
    AppScope scope;
    EXPECT_FALSE(scope.read(phoneProxyAvailableProvider));
    EXPECT_FALSE(scope.read(proxyBackgroundProvider));
    EXPECT_FALSE(runTask(scope.read(keepAliveProvider).setNotification(true, QStringLiteral("on"), {})));
    try {
        (void)scope.read(deviceProxyServerFactoryProvider)(DeviceProxyServerOptions{});
        ADD_FAILURE() << "the missing factory made a server";
    } catch (const StateError& error) {
        EXPECT_TRUE(errorText(error).contains(QLatin1String("device proxy server not available")));
    }
    try {
        runTask(scope.read(deviceProxyLinkProvider).forwardRaw(QStringLiteral("{}"), {}, nullptr));
        ADD_FAILURE() << "the missing link answered";
    } catch (const StateError& error) {
        EXPECT_TRUE(errorText(error).contains(QLatin1String("forwardRaw")));
    }
}

}  // namespace
}  // namespace vorblen
