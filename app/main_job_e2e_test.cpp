// The main job of a new user, in the window: the program's own root and scope on a private desktop
// session with a keyring, clicked at through its keyed controls on Xvfb. Import the tiny model,
// serve it with the real engine, turn the local API on and ask it with the `openai` client, then
// pair a device in a process of its own with the code the page shows and remove it again. Each
// step leaves a picture "main-job-<n>-<step>" in the screens output folder (not compared: the key,
// the ports and the addresses differ on every run).
#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QCursor>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QNetworkProxy>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QUdpSocket>
#include <QWindow>
#include <memory>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include "app/bridge/native_lib.h"
#include "app/core/app_scope.h"
#include "app/core/pickers.h"
#include "app/engine/llama_server_process.h"
#include "app/host/host_controller.h"
#include "app/host/host_store.h"
#include "app/host/lan/lan_controller.h"
#include "app/host/lan/remote_access_controller.h"
#include "app/host/serving_controller.h"
#include "app/l10n/app_localizations.h"
#include "app/models/local_model.h"
#include "app/models/model_check.h"
#include "app/ui/copy_row.h"
#include "app/ui/setting_rows.h"
#include "app/ui/toast.h"
#include "app/vorblen_app.h"
#include "tests/support/async_process.h"
#include "tests/support/before_application.h"
#include "tests/support/child_process.h"
#include "tests/support/device_peer/device_peer_client.h"
#include "tests/support/keyring_session.h"
#include "tests/support/qt_loop.h"
#include "tests/support/real_engine.h"
#include "tests/support/screens.h"

namespace vorblen {
namespace {

using nlohmann::json;
using test::spinUntil;
using namespace std::chrono_literals;

const bool kMainJobOnXvfb = test::runBeforeApplication(&test::useXvfb);

class KeptRoot : public AppHost {
public:
    void setRoot(QWidget* given) override { root.reset(static_cast<VorblenApp*>(given)); }
    std::unique_ptr<VorblenApp> root;
};

int freeUdpPortForLan() {
    QUdpSocket socket;
    socket.setProxy(QNetworkProxy::NoProxy);
    if (!socket.bind(QHostAddress::LocalHost, 0)) return 0;
    return socket.localPort();
}

const AppLocalizations& english() {
    return lookupAppLocalizations(AppLocale(QStringLiteral("en")));
}

QStringList labelsOf(QWidget* widget) {
    QStringList texts;
    for (QLabel* label : widget->findChildren<QLabel*>()) texts << label->text();
    return texts;
}

// The peer's answer under the tag, taken once: spinUntil asks its predicate again at the end.
std::optional<json> answerOf(test::DevicePeer& peer, const std::string& tag) {
    std::optional<json> line;
    spinUntil([&] {
        if (!line) line = peer.try_answer(tag);
        return line.has_value();
    });
    return line;
}

// The program's root over its own scope, on a private session with a keyring, in a window of
// 1100 x 760 on Xvfb; the host on free ports, the file picker answering the tiny model and the
// real engine. One window per process: the session and the native binding are made once.
class ProgramWindow : public ::testing::Test {
protected:
    // Widgets a render replaced go first, so that a lookup by key finds only what is shown.
    static void settle() {
        QApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QApplication::processEvents();
    }

    template <typename W = QWidget>
    W* shown(const QString& key) {
        W* found = nullptr;
        const bool there = spinUntil(
            [&] {
                settle();
                found = nullptr;
                for (W* widget : m_host.root->findChildren<W*>(key)) {
                    if (widget->isVisible()) found = widget;
                }
                return found != nullptr;
            },
            30s);
        EXPECT_TRUE(there) << "no shown " << key.toStdString();
        return found;
    }

    void click(const QString& key) {
        auto* button = shown<QWidget>(key);
        ASSERT_NE(button, nullptr) << key.toStdString();
        QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center());
    }

    void picture(const QString& family, const char* step) {
        settle();
        test::recordScreen(m_host.root.get(),
                           QStringLiteral("%1-%2-%3").arg(family).arg(++m_step).arg(QLatin1String(step)));
    }

    // Starts the program's entry with the test's stand-ins and shows its window.
    void open(const test::RealEngine& engine) {
        tiny = QString::fromStdString(engine.model);
        NativeLib::instance().setExecutableDirForTesting(QFileInfo(QStringLiteral(VORBLEN_FFI_LIBRARY)).absolutePath());
        // Free ports instead of the fixed defaults: other programs on this machine may hold those.
        apiPort = pickFreeLoopbackPort();
        lanPort = freeUdpPortForLan();
        ASSERT_GT(lanPort, 0);
        const QString folder = defaultHostDirectory();
        ASSERT_TRUE(QDir().mkpath(folder));
        QFile settings(QDir(folder).filePath(QStringLiteral("settings.json")));
        ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
        settings.write(
            QByteArray::fromStdString(json{{"version", 1}, {"local_api_port", apiPort}, {"lan_port", lanPort}}.dump()));
        settings.close();

        test::runTask(appMain({}, m_host, [this, server = QString::fromStdString(engine.server)](AppScope& scope) {
            auto pickers = std::make_shared<Pickers>();
            pickers->files = [this](QStringList, QString title, bool) -> QCoro::Task<QStringList> {
                pickerTitles << title;
                co_return QStringList{tiny};
            };
            scope.overrideWithValue(pickersProvider, pickers);
            scope.overrideWithValue(engineExecutableProvider, std::make_shared<std::optional<QString>>(server));
        }));
        ASSERT_NE(m_host.root, nullptr);
        m_host.root->setGeometry(0, 0, 1100, 760);
        m_host.root->show();
        QCursor::setPos(1990, 1390);
        ASSERT_TRUE(spinUntil([&] { return m_host.root->windowHandle() && m_host.root->windowHandle()->isExposed(); }));
    }

    // Import through the page and serve the model; answers it.
    LocalModel importAndServe() {
        click(QStringLiteral("models-import"));
        EXPECT_TRUE(spinUntil([&] { return host().state().models.size() == 1; }));
        if (host().state().models.empty()) return {};
        const LocalModel added = host().state().models.front();
        click(QStringLiteral("start-serving"));
        EXPECT_TRUE(spinUntil([&] { return host().state().status == EngineStatus::running; }, 300s))
            << "the engine did not start";
        return added;
    }

    // The LAN service off first, as a user would before quitting: its server's shutdown then ends
    // inside the test instead of being left to the scope's disposal.
    void TearDown() override {
        if (m_host.root && scope().isBuilt(lanControllerProvider)) {
            test::runTask(lan().initializedForTesting());
            test::runTask(lan().setEnabled(false));
        }
        if (m_host.root && scope().isBuilt(remoteAccessProvider)) {
            test::runTask(scope().read(remoteAccessProvider).refresh());
        }
        if (m_host.root && host().state().status != EngineStatus::stopped) {
            test::runTask(host().stopServing());
        }
    }

    HostController& host() { return m_host.root->scope().read(hostControllerProvider); }
    LanController& lan() { return m_host.root->scope().read(lanControllerProvider); }
    QWidget& window() { return *m_host.root; }
    AppScope& scope() { return m_host.root->scope(); }
    QWidget* toastContext() { return m_host.root->navigator(); }

    QString tiny;
    int apiPort = 0;
    int lanPort = 0;
    QStringList pickerTitles;

private:
    // First: nothing may reach the session bus before the private session is in place.
    test::KeyringSession m_keyring;
    KeptRoot m_host;
    int m_step = 0;
};

class MainJob : public ProgramWindow {
protected:
    void picture(const char* step) { ProgramWindow::picture(QStringLiteral("main-job"), step); }
};

TEST_F(MainJob, ImportServeShareOverTheLocalApiAndPairADevice) {
    ASSERT_TRUE(kMainJobOnXvfb);
    VORBLEN_NEED_REAL_ENGINE(engine);
    open(engine);
    if (HasFatalFailure()) return;

    // A new user lands on the Models page, with nothing in it yet.
    ASSERT_NE(shown(QStringLiteral("models-page")), nullptr);
    ASSERT_NE(shown(QStringLiteral("models-empty")), nullptr);
    picture("first-start");

    click(QStringLiteral("models-import"));
    ASSERT_TRUE(spinUntil([&] { return host().state().models.size() == 1; }));
    const LocalModel added = host().state().models.front();
    EXPECT_EQ(pickerTitles.size(), 1);
    ASSERT_TRUE(spinUntil([&] { return test::shownToastText(toastContext()) == QStringLiteral("Added tiny"); }))
        << test::shownToastText(toastContext()).toStdString();
    auto* radio = shown<QAbstractButton>(QStringLiteral("model-radio-") + added.id);
    ASSERT_NE(radio, nullptr);
    EXPECT_TRUE(radio->isChecked());
    picture("imported");

    click(QStringLiteral("start-serving"));
    ASSERT_TRUE(spinUntil([&] {
        settle();
        return host().state().status != EngineStatus::stopped;
    }));
    if (host().state().status == EngineStatus::starting) {
        EXPECT_NE(shown(QStringLiteral("service-progress")), nullptr);
        picture("starting");
    }
    ASSERT_TRUE(spinUntil([&] { return host().state().status == EngineStatus::running; }, 300s))
        << "the engine did not start";
    auto* name = shown<QLabel>(QStringLiteral("running-model-name"));
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->text(), added.name);
    auto* placement = shown(QStringLiteral("running-placement"));
    ASSERT_NE(placement, nullptr);
    EXPECT_EQ(placement->accessibleName(), QStringLiteral("CPU"));
    picture("running");

    // Settings → Connections → the local API.
    click(QStringLiteral("sidebar-settings"));
    click(QStringLiteral("settings-tab-connections"));
    auto* apiSwitch = shown<SwitchRow>(QStringLiteral("local-api-switch"));
    ASSERT_NE(apiSwitch, nullptr);
    picture("connections");
    QTest::mouseClick(apiSwitch->appSwitch(), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return host().state().localApiRunning; })) << "the local API did not start";
    auto* url = shown<CopyRow>(QStringLiteral("local-api-url"));
    ASSERT_NE(url, nullptr);
    const QString baseUrl = url->shownText();
    EXPECT_EQ(baseUrl, QStringLiteral("http://127.0.0.1:%1/v1").arg(apiPort));
    auto* key = shown<CopyRow>(QStringLiteral("local-api-key"));
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->shownText(), QString(16, QChar(0x2022)));
    picture("local-api-on");
    click(QStringLiteral("local-api-key-copy"));
    const QString stored = host().state().settings->localApiKey;
    ASSERT_TRUE(spinUntil([&] { return QGuiApplication::clipboard()->text() == stored; }))
        << QGuiApplication::clipboard()->text().toStdString();
    const QString copied = QGuiApplication::clipboard()->text();
    click(QStringLiteral("local-api-key-visibility"));
    key = shown<CopyRow>(QStringLiteral("local-api-key"));
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->shownText(), copied);
    // The page scrolls as a user would to see the key.
    for (QWidget* up = key->parentWidget(); up; up = up->parentWidget()) {
        if (auto* area = qobject_cast<QScrollArea*>(up)) {
            area->ensureWidgetVisible(key);
            break;
        }
    }
    picture("key-shown");

    // A local program with the shown address and the copied key gets the engine's answer.
    const json asked{
        {"baseUrl", baseUrl.toStdString()},
        {"apiKey", copied.toStdString()},
        {"ops",
         json::array({json{{"op", "models"}},
                      json{{"op", "chat"},
                           {"body", json{{"model", added.name.toStdString()},
                                         {"messages", json::array({json{{"role", "user"}, {"content", "Say hi."}}})},
                                         {"max_tokens", 8}}}}})}};
    const auto run = test::runPeerWhileServing(QStringLiteral("openai_local_api_peer.mjs"),
                                               QByteArray::fromStdString(asked.dump()), 600s);
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    const json answers = json::parse(run.out.toStdString(), nullptr, false);
    ASSERT_TRUE(answers.is_array() && answers.size() == 2) << run.out.toStdString();
    ASSERT_FALSE(answers[0].contains("error")) << answers[0].dump();
    bool listed = false;
    for (const json& model : answers[0].value("data", json::array())) {
        if (model.value("id", "") == added.name.toStdString()) listed = true;
    }
    EXPECT_TRUE(listed) << answers[0].dump();
    ASSERT_FALSE(answers[1].contains("error")) << answers[1].dump();
    ASSERT_FALSE(answers[1].value("choices", json::array()).empty()) << answers[1].dump();
    EXPECT_EQ(answers[1]["choices"][0]["message"].value("role", ""), "assistant");
    EXPECT_GT(answers[1]["usage"].value("completion_tokens", 0), 0) << answers[1].dump();

    // Devices → the LAN service → pairing.
    click(QStringLiteral("sidebar-devices"));
    ASSERT_NE(shown(QStringLiteral("devices-lan-off")), nullptr);
    picture("devices-off");
    click(QStringLiteral("enable-lan"));
    ASSERT_TRUE(spinUntil([&] { return lan().state().running; })) << "the LAN service did not start";
    click(QStringLiteral("pair-device"));
    auto* code = shown<QLabel>(QStringLiteral("pairing-code"));
    ASSERT_NE(code, nullptr);
    ASSERT_TRUE(lan().state().pairing.has_value());
    const QString shownCode = code->text();
    EXPECT_EQ(shownCode, lan().state().pairing->code);
    const QStringList addresses = lan().state().addresses;
    for (int i = 0; i < addresses.size(); ++i) {
        auto* line = shown<QLabel>(QStringLiteral("pairing-address-%1").arg(i));
        ASSERT_NE(line, nullptr);
        EXPECT_EQ(line->text(), QStringLiteral("%1:%2").arg(addresses[i]).arg(lanPort));
    }
    picture("pairing");

    // The device types the shown code; this machine may have no LAN address, so it dials loopback.
    test::DevicePeer peer;
    const std::string where = "127.0.0.1:" + std::to_string(lanPort);
    const std::string pairTag =
        peer.send({{"op", "pair"}, {"address", where}, {"code", shownCode.toStdString()}, {"name", "Peer"}});
    const std::optional<json> paired = answerOf(peer, pairTag);
    ASSERT_TRUE(paired.has_value());
    ASSERT_FALSE(paired->contains("error")) << paired->dump();
    const std::string hostKey = paired->value("host_key", "");
    ASSERT_TRUE(spinUntil([&] { return test::shownToastText(toastContext()) == QStringLiteral("Paired with Peer"); }))
        << test::shownToastText(toastContext()).toStdString();
    const QString rowKey = QStringLiteral("device-row-") + QString::fromStdString(peer.key());
    ASSERT_NE(shown(rowKey), nullptr);
    auto* count = shown<QLabel>(QStringLiteral("devices-count"));
    ASSERT_NE(count, nullptr);
    EXPECT_EQ(count->text(), QStringLiteral("1 of 5 paired"));
    picture("paired");

    // While paired, the device's session is admitted.
    const std::string firstTag = peer.send({{"op", "connect"}, {"address", where}, {"host_key", hostKey}});
    const std::optional<json> first = answerOf(peer, firstTag);
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(first->contains("conn")) << first->dump();
    const std::string closeTag = peer.send({{"op", "close"}, {"conn", first->at("conn")}});
    ASSERT_TRUE(answerOf(peer, closeTag).has_value());

    click(QStringLiteral("remove-device-") + QString::fromStdString(peer.key()));
    picture("remove-asked");
    click(QStringLiteral("remove-device-confirm"));
    ASSERT_TRUE(spinUntil([&] { return lan().state().devices.empty(); }));
    ASSERT_NE(shown(QStringLiteral("devices-empty")), nullptr);
    picture("removed");

    // The removed device's next connect is refused.
    const std::string againTag = peer.send({{"op", "connect"}, {"address", where}, {"host_key", hostKey}});
    const std::optional<json> again = answerOf(peer, againTag);
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(again->contains("error")) << again->dump();

    // Back on Models: stop serving, and the engine is gone before the window goes.
    click(QStringLiteral("sidebar-models"));
    click(QStringLiteral("stop-serving"));
    ASSERT_TRUE(spinUntil([&] { return host().state().status == EngineStatus::stopped; }));
    ASSERT_NE(shown(QStringLiteral("start-serving")), nullptr);
    picture("stopped");
}

// The engine killed while it serves: the page says so and offers to start again.
class EngineKilledOnScreen : public ProgramWindow {};

TEST_F(EngineKilledOnScreen, TheModelsPageShowsTheEngineExitedAndStopped) {
    ASSERT_TRUE(kMainJobOnXvfb);
    VORBLEN_NEED_REAL_ENGINE(engine);
    open(engine);
    if (HasFatalFailure()) return;
    importAndServe();
    ASSERT_EQ(host().state().status, EngineStatus::running);
    ASSERT_NE(shown(QStringLiteral("running-card")), nullptr);
    auto* server = dynamic_cast<LlamaServerProcess*>(&scope().read(ownedModelServerProvider));
    ASSERT_NE(server, nullptr);
    const qint64 pid = server->processIdForTesting();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
    ASSERT_TRUE(spinUntil([&] { return host().state().status == EngineStatus::stopped; }));
    auto* banner = shown(QStringLiteral("models-error"));
    ASSERT_NE(banner, nullptr);
    EXPECT_TRUE(labelsOf(banner).contains(english().errorEngineExited()))
        << labelsOf(banner).join(QLatin1Char('|')).toStdString();
    EXPECT_NE(shown(QStringLiteral("start-serving")), nullptr);
    EXPECT_EQ(window().findChild<QWidget*>(QStringLiteral("running-card")), nullptr);
    picture(QStringLiteral("engine-killed"), "stopped");
}

// The local API's port held by another program: the switch stays on and Models names the port.
class PortHeldOnScreen : public ProgramWindow {};

TEST_F(PortHeldOnScreen, TheSwitchStaysOnAndModelsNamesThePort) {
    ASSERT_TRUE(kMainJobOnXvfb);
    VORBLEN_NEED_REAL_ENGINE(engine);
    open(engine);
    if (HasFatalFailure()) return;
    QTcpServer holder;
    holder.setProxy(QNetworkProxy::NoProxy);
    ASSERT_TRUE(holder.listen(QHostAddress::LocalHost, static_cast<quint16>(apiPort)));

    click(QStringLiteral("sidebar-settings"));
    click(QStringLiteral("settings-tab-connections"));
    auto* apiSwitch = shown<SwitchRow>(QStringLiteral("local-api-switch"));
    ASSERT_NE(apiSwitch, nullptr);
    QTest::mouseClick(apiSwitch->appSwitch(), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return host().state().error == HostError::portInUse; }));
    EXPECT_TRUE(host().state().settings->localApiEnabled);
    EXPECT_FALSE(host().state().localApiRunning);
    apiSwitch = shown<SwitchRow>(QStringLiteral("local-api-switch"));
    ASSERT_NE(apiSwitch, nullptr);
    EXPECT_TRUE(apiSwitch->appSwitch()->value());
    picture(QStringLiteral("port-held"), "switch-on");

    click(QStringLiteral("sidebar-models"));
    auto* banner = shown(QStringLiteral("models-error"));
    ASSERT_NE(banner, nullptr);
    const QString expected = english().errorPortInUse(apiPort);
    EXPECT_TRUE(expected.contains(QString::number(apiPort)));
    EXPECT_TRUE(labelsOf(banner).contains(expected)) << labelsOf(banner).join(QLatin1Char('|')).toStdString();
    picture(QStringLiteral("port-held"), "models");
}

// The built program as a new user's second start finds it: a private home with plain host files
// (the tiny model in the library, the local API and the LAN service on), on this test's display
// and keyring. Its window shows the model's row, the `openai` client lists the model and the LAN
// port is taken.
TEST(ProgramChild, StartsWithPlainHostFilesAndServesBothServices) {
    ASSERT_TRUE(kMainJobOnXvfb);
    VORBLEN_NEED_REAL_ENGINE(engine);
    test::KeyringSession keyring;
    QTemporaryDir root;
    const auto at = [&root](const char* sub) { return root.filePath(QString::fromLatin1(sub)); };
    for (const char* sub : {"home", "config", "data", "cache", "tmp", "work", "runtime"}) QDir().mkpath(at(sub));
    QFile::setPermissions(at("runtime"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    const QString path = QString::fromStdString(engine.model);
    const ModelCheck check = checkModelFileNow(path);
    const auto* ok = std::get_if<ModelOk>(&check);
    ASSERT_NE(ok, nullptr);
    LocalModel tiny;
    tiny.id = modelIdForPath(path);
    tiny.name = QFileInfo(path).completeBaseName();
    tiny.path = QFileInfo(path).absoluteFilePath();
    tiny.source = ModelSource::imported;
    tiny.size = ok->size;
    tiny.meta = ModelMeta::fromInfo(ok->info);
    HostSettings settings;
    settings.localApiEnabled = true;
    settings.localApiPort = pickFreeLoopbackPort();
    settings.localApiKey = QStringLiteral("vb-plain-settings-key-0123");
    settings.lanEnabled = true;
    settings.lanPort = freeUdpPortForLan();
    settings.selectedModelId = tiny.id;
    ASSERT_GT(settings.lanPort, 0);
    // Without a cipher the store writes plain text: the program seals the files when it reads them.
    HostStore plain(at("data") + QStringLiteral("/vorblen"), nullptr);
    test::runTask(plain.saveSettings(settings));
    test::runTask(plain.saveModels({tiny}));

    test::ChildOptions options;
    options.environment = {"HOME=" + at("home").toStdString(),
                           "XDG_RUNTIME_DIR=" + at("runtime").toStdString(),
                           "XDG_CONFIG_HOME=" + at("config").toStdString(),
                           "XDG_DATA_HOME=" + at("data").toStdString(),
                           "XDG_CACHE_HOME=" + at("cache").toStdString(),
                           "TMPDIR=" + at("tmp").toStdString(),
                           "DISPLAY=" + qEnvironmentVariable("DISPLAY").toStdString(),
                           "QT_QPA_PLATFORM=xcb",
                           "DBUS_SESSION_BUS_ADDRESS=" + keyring.busAddress(),
                           "QT_LOGGING_RULES=vorblen.*.info=true"};
    options.unset = {"VORBLEN_TEST_HARNESS", "VORBLEN_FFI_DIR", "WAYLAND_DISPLAY"};
    options.directory = at("work").toStdString();
    test::ChildProcess program({VORBLEN_PROGRAM}, options);
    ASSERT_TRUE(program.waitForLine("window shown", 60s)) << program.transcript();

    // The local API with the stored key, for the `openai` client.
    json listed;
    const auto until = std::chrono::steady_clock::now() + 60s;
    do {
        const json asked{{"baseUrl", "http://127.0.0.1:" + std::to_string(settings.localApiPort) + "/v1"},
                         {"apiKey", settings.localApiKey.toStdString()},
                         {"ops", json::array({json{{"op", "models"}}})}};
        const auto run = test::runPeerWhileServing(QStringLiteral("openai_local_api_peer.mjs"),
                                                   QByteArray::fromStdString(asked.dump()), 60s);
        const json answers = json::parse(run.out.toStdString(), nullptr, false);
        if (answers.is_array() && !answers.empty() && !answers[0].contains("error")) listed = answers[0];
        if (listed.is_null()) test::spinFor(300ms);
    } while (listed.is_null() && std::chrono::steady_clock::now() < until);
    ASSERT_FALSE(listed.is_null()) << program.transcript();
    ASSERT_EQ(listed.value("data", json::array()).size(), 1u) << listed.dump();
    EXPECT_EQ(listed["data"][0].value("id", ""), tiny.name.toStdString());

    // The LAN service holds its port: nobody else may bind it.
    bool taken = false;
    const auto boundBy = std::chrono::steady_clock::now() + 60s;
    while (!taken && std::chrono::steady_clock::now() < boundBy) {
        QUdpSocket probe;
        probe.setProxy(QNetworkProxy::NoProxy);
        taken = !probe.bind(QHostAddress::AnyIPv4, static_cast<quint16>(settings.lanPort));
        if (!taken) test::spinFor(200ms);
    }
    EXPECT_TRUE(taken) << "the LAN port " << settings.lanPort << " is free" << program.transcript();

    // Its window, as the display shows it, with the model's row.
    test::spinFor(500ms);
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);
    test::recordScreen(screen->grabWindow(0, 0, 0, 1300, 740).toImage(), QStringLiteral("program-child-models"));

    program.kill(SIGTERM);
    EXPECT_TRUE(program.wait(60s).has_value()) << program.transcript();
}

}  // namespace
}  // namespace vorblen
