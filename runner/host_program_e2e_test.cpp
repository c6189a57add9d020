// The built program doing what its stored host settings say, with no window action: started on
// a real X display (Xvfb) and a real keyring that holds its configuration key, with a sealed
// "settings.json" that turns the local API on, and the real engine from runtime/ beside it. Closed
// the way a window manager closes a window, it stops its engine before it ends.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QString>
#include <QTemporaryDir>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <xcb/xcb.h>

#include "app/bridge/native_lib.h"
#include "app/core/http_client.h"
#include "app/core/secret_store.h"
#include "app/engine/llama_server_process.h"
#include "app/host/host_store.h"
#include "app/models/local_model.h"
#include "app/models/model_check.h"
#include "app/store/config_cipher.h"
#include "app/store/security_config.h"
#include "tests/support/child_process.h"
#include "tests/support/keyring_session.h"
#include "tests/support/qt_loop.h"
#include "tests/support/real_engine.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using test::runTask;

constexpr auto kHostStep = 60s;
const QString kApiKey = QStringLiteral("vb-stored-settings-key-0123");

QCoro::Task<std::string> storedConfigKey(std::string key) {
    co_return key;
}

// The host files where the program reads them: its application data folder, "vorblen" in the
// data home, sealed under the configuration key.
void storeHostFiles(const QString& folder, const std::string& configKey, HostSettings settings,
                    std::vector<LocalModel> models) {
    auto cipher = std::make_shared<NativeConfigCipher>([configKey] { return storedConfigKey(configKey); });
    HostStore store(folder, cipher);
    runTask(store.saveSettings(std::move(settings)));
    runTask(store.saveModels(std::move(models)));
}

// The library entry the program's own import makes of the file.
std::optional<LocalModel> importedEntry(const QString& path) {
    const ModelCheck check = checkModelFileNow(path);
    const auto* ok = std::get_if<ModelOk>(&check);
    if (!ok) return std::nullopt;
    LocalModel model;
    model.id = modelIdForPath(path);
    model.name = QFileInfo(path).completeBaseName();
    model.path = QFileInfo(path).absoluteFilePath();
    model.source = ModelSource::imported;
    model.size = ok->size;
    model.meta = ModelMeta::fromInfo(ok->info);
    return model;
}

// The program's configuration key in the keyring, as its secret store writes entries.
bool plantConfigKey(const std::string& key) {
    const auto stored = test::run_process({"secret-tool", "store", "--label=planted", "xdg:schema", "org.qt.keychain",
                                           "user", "vorblen_config_key_v1", "server", "Vorblen", "type", "plaintext"},
                                          encodeSecretText(key).toStdString());
    return stored.exit_code == 0;
}

struct ApiReply {
    int status = 0;  // 0: nothing answers
    QByteArray body;
};

ApiReply callApi(int port, const QByteArray& method, const QString& path, const QByteArray& key,
                 const QByteArray& body = {}) {
    HttpRequest request;
    request.method = method;
    request.url = QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path));
    if (!key.isEmpty()) request.headers.append({"authorization", "Bearer " + key});
    if (!body.isEmpty()) request.headers.append({QByteArray("content-type"), QByteArray("application/json")});
    request.body = body;
    try {
        HttpClient client;
        const HttpReply reply = runTask(client.fetch(std::move(request), 1 << 20), 120s);
        return {reply.head.status, reply.body};
    } catch (const std::exception&) {
        return {};
    }
}

// A field of /proc/<pid>/stat after the command (field 3 is the state); empty when it is gone.
QByteArray statField(qint64 pid, int field) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return {};
    const QByteArray text = stat.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    return fields.size() > field - 3 ? fields[field - 3] : QByteArray();
}

bool processRunning(qint64 pid) {
    const QByteArray state = statField(pid, 3);
    return !state.isEmpty() && state != "Z";
}

// The living processes whose parent is that one and that run that executable.
std::vector<qint64> childrenRunning(qint64 parent, const fs::path& executable) {
    std::vector<qint64> found;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        if (!numeric || !processRunning(pid) || statField(pid, 4).toLongLong() != parent) continue;
        std::error_code ignored;
        if (fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", ignored) == executable) {
            found.push_back(pid);
        }
    }
    return found;
}

std::vector<qint64> groupMembersRunning(qint64 group) {
    std::vector<qint64> members;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        if (numeric && processRunning(pid) && statField(pid, 5).toLongLong() == group) members.push_back(pid);
    }
    return members;
}

// The window manager's close: WM_DELETE_WINDOW through WM_PROTOCOLS.
bool askWindowToClose(const std::string& display, uint32_t window) {
    xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return false;
    }
    const auto atom = [connection](const char* name) {
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
            connection, xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
        const xcb_atom_t found = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
        std::free(reply);
        return found;
    };
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = atom("WM_PROTOCOLS");
    event.data.data32[0] = atom("WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(connection, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
    // A round trip: a server may drop what it has not yet done of a client that disconnected.
    xcb_get_input_focus_reply_t* synced =
        xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr);
    const bool sent = synced != nullptr;
    std::free(synced);
    xcb_disconnect(connection);
    return sent;
}

// The id of the mapped top-level window titled "Vorblen"; 0 when there is none yet.
uint32_t programWindow(const std::string& display) {
    const auto tree = test::run_process({"xwininfo", "-display", display, "-root", "-tree"}, {}, 10s);
    const QRegularExpression entry(QStringLiteral("(0x[0-9a-f]+) \"Vorblen\": "));
    for (const QString& line : QString::fromStdString(tree.out).split('\n')) {
        const auto match = entry.match(line);
        if (!match.hasMatch()) continue;
        const std::string id = match.captured(1).toStdString();
        const auto info = test::run_process({"xwininfo", "-display", display, "-id", id}, {}, 10s);
        if (info.out.find("Map State: IsViewable") != std::string::npos) return std::stoul(id, nullptr, 16);
    }
    return 0;
}

TEST(HostProgram, ServesTheStoredLocalApiAtStartAndStopsItsEngineWhenClosed) {
    if (!fs::exists("/usr/bin/Xvfb") || !fs::exists("/usr/bin/xwininfo")) {
        GTEST_SKIP() << "Xvfb or xwininfo (x11-utils) is not installed";
    }
    VORBLEN_NEED_REAL_ENGINE(engine);
    const fs::path bundledEngine = fs::path(VORBLEN_PROGRAM).parent_path() / "runtime" / "llama-server";
    ASSERT_TRUE(fs::exists(bundledEngine)) << "no engine beside the program";
    test::KeyringSession keyring;

    QTemporaryDir root;
    const auto at = [&root](const char* sub) { return root.filePath(QString::fromLatin1(sub)); };
    for (const char* sub : {"home", "config", "data", "cache", "tmp", "work", "runtime"}) QDir().mkpath(at(sub));
    ::chmod(QFile::encodeName(at("runtime")).constData(), 0700);
    test::ChildOptions options;
    options.environment = {"HOME=" + at("home").toStdString(),
                           "XDG_RUNTIME_DIR=" + at("runtime").toStdString(),
                           "XDG_CONFIG_HOME=" + at("config").toStdString(),
                           "XDG_DATA_HOME=" + at("data").toStdString(),
                           "XDG_CACHE_HOME=" + at("cache").toStdString(),
                           "TMPDIR=" + at("tmp").toStdString(),
                           "QT_LOGGING_RULES=vorblen.*.info=true"};
    options.unset = {"VORBLEN_TEST_HARNESS", "VORBLEN_FFI_DIR", "WAYLAND_DISPLAY"};
    options.directory = at("work").toStdString();

    test::ChildProcess server({"/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1600x900x24"},
                              options);
    std::string display;
    while (auto line = server.readLine(kHostStep)) {
        if (QRegularExpression(QStringLiteral("^\\d+$")).match(QString::fromStdString(*line)).hasMatch()) {
            display = ":" + *line;
            break;
        }
    }
    ASSERT_FALSE(display.empty()) << server.transcript();

    // The configuration key in the keyring, the host files sealed under it.
    runTask(NativeLib::instance().init({.libraryPath = QString::fromUtf8(VORBLEN_FFI_LIBRARY), .api = nullptr}));
    const std::string configKey = randomBytes(32);
    ASSERT_TRUE(plantConfigKey(configKey));
    const std::optional<LocalModel> tiny = importedEntry(QString::fromStdString(engine.model));
    ASSERT_TRUE(tiny.has_value());
    HostSettings settings;
    settings.localApiEnabled = true;
    settings.localApiPort = pickFreeLoopbackPort();
    settings.localApiKey = kApiKey;
    settings.selectedModelId = tiny->id;
    settings.closeBehavior = CloseBehavior::exit;
    storeHostFiles(at("data") + QStringLiteral("/vorblen"), configKey, settings, {*tiny});

    // An engine that outlives the program becomes ours: the program must have reaped it itself.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    options.environment.insert(options.environment.end(), {"DISPLAY=" + display, "QT_QPA_PLATFORM=xcb",
                                                           "DBUS_SESSION_BUS_ADDRESS=" + keyring.busAddress()});
    test::ChildProcess program({VORBLEN_PROGRAM}, options);
    ASSERT_TRUE(program.waitForLine("window shown", kHostStep)) << program.transcript();

    // The local API runs with the stored key; nobody opened a screen for it.
    const int port = settings.localApiPort;
    const QByteArray key = kApiKey.toUtf8();
    ApiReply listed;
    const auto listedBy = std::chrono::steady_clock::now() + kHostStep;
    while (listed.status != 200 && std::chrono::steady_clock::now() < listedBy) {
        listed = callApi(port, "GET", QStringLiteral("/v1/models"), key);
        if (listed.status != 200) test::spinFor(200ms);
    }
    ASSERT_EQ(listed.status, 200) << listed.body.toStdString() << program.transcript();
    const Json models = Json::parse(listed.body.toStdString(), nullptr, false);
    ASSERT_TRUE(models.is_object() && models.contains("data")) << listed.body.toStdString();
    ASSERT_EQ(models["data"].size(), 1u);
    EXPECT_EQ(models["data"][0].value("id", ""), tiny->name.toStdString());
    EXPECT_EQ(callApi(port, "GET", QStringLiteral("/v1/models"), "vb-some-other-key-0123456").status, 401);

    // A chat naming the selected model serves it.
    const Json chat{{"model", tiny->name.toStdString()},
                    {"messages", Json::array({Json{{"role", "user"}, {"content", "Say hi."}}})},
                    {"stream", false},
                    {"options", {{"num_predict", 4}}}};
    const ApiReply answered =
        callApi(port, "POST", QStringLiteral("/api/chat"), key, QByteArray::fromStdString(chat.dump()));
    ASSERT_EQ(answered.status, 200) << answered.body.toStdString() << program.transcript();
    const std::vector<qint64> engines = childrenRunning(program.pid(), fs::canonical(bundledEngine));
    ASSERT_EQ(engines.size(), 1u) << program.transcript();
    const qint64 served = engines.front();
    EXPECT_EQ(statField(served, 5).toLongLong(), served);  // it leads a group of its own

    // Closed by the window manager; the stored behaviour is to quit.
    uint32_t window = 0;
    const auto shownBy = std::chrono::steady_clock::now() + kHostStep;
    while (window == 0 && std::chrono::steady_clock::now() < shownBy) {
        window = programWindow(display);
        if (window == 0) std::this_thread::sleep_for(100ms);
    }
    ASSERT_NE(window, 0u) << program.transcript();
    ASSERT_TRUE(askWindowToClose(display, window));
    EXPECT_EQ(program.wait(kHostStep), 0) << program.transcript();

    int status = 0;
    errno = 0;
    EXPECT_EQ(::waitpid(static_cast<pid_t>(served), &status, WNOHANG), -1) << "the engine outlived the program";
    EXPECT_EQ(errno, ECHILD);
    EXPECT_TRUE(groupMembersRunning(served).empty());
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
}  // namespace vorblen
