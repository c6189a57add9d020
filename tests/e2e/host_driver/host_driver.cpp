// The host controller without a window, for tests, benchmarks and tools:
//   host_driver --dir FOLDER --config-key HEX [--engine PATH] [--fake-local-api] [--ffi LIBRARY]
//               [--discovery-port PORT] [--keyring] [--skills DIR] [--image-engine PATH [--image-model FILE]]
// It loads the real native library (from LIBRARY, else the usual places), seals the host files
// with a cipher keyed by HEX (64 hexadecimal digits), offers PATH as the engine build beside the
// program, keeps secrets in memory (with --keyring in the system keyring, so that a restart keeps
// the host's identity and its paired devices can still connect), shares the skills of DIR (else of
// FOLDER/skills) with its devices and wires the rest as the program does
// (installAppServices): the local API is the program's own server (with --fake-local-api, the fake listener).
// With --image-engine, PATH is the image server program beside the program; with --image-model as
// well, FILE is imported as an image model and served before the first command is read (a file
// that is no image model, or a server that does not start, ends the driver with 1).
//
// Protocol: one JSON object per line on stdin, each started at once (they may overlap); each
// gets one line {"reply": command, "id": its "id", "ok": true|false, "error": text when false,
// ...}. Every published host state is printed as {"event": "host", "state": {...}}, every LAN
// state as {"event": "lan", "state": {...}} (keys in hex), every embeddings engine state as
// {"event": "embedding", "state": {...}}. Commands: "state", "import" {"path"}, "select" {"model"},
// "load" {"model", "options"} (the model's load options, these keys of their stored form replaced), "set" {"settings"},
// "localApi" {"on"}, "regenerateKey", "serve" (answers when the start has ended), "enginePid" (adds "pid", the serving
// engine's process id or 0), "settled" {"limit_ms"?}, "chat" {"slot", "text", "max_tokens"} (through the gate to the
// serving engine; answers "status", "model", "content" and "queued", the queue positions seen),
// "stop", "lan" {"on"}, "pair" {"chinese"?} (opens the pairing window; adds "code"),
// "mcp.connect" {"server": a server object of mcp.json} (through the driver's own hub; adds
// "serverName", "serverVersion" and "tools" in their stored form), "mcp.call" {"server": its id,
// "tool", "arguments", "repeat"?: N} (N calls one after another; adds "text" and "isError" of the
// last and "micros", the time of each), "mcp.close" {"server"}; an MCP failure answers ok false
// with its text; on the host chat's own MCP servers: "mcp.save" {"server": a stored form},
// "mcp.enable" {"server": its id, "enabled"}, "mcp.remove" {"server"}, "mcp.refresh" {"server"}
// (adds "tools", as now listed), "mcp.import" {"text": an mcp.json of any shape}, "mcp.mode"
// {"server", "tool", "mode": "ask", "allow" or "off"}; from the first of these or of "localChat"
// on, each change of the host chat's servers or their status prints {"event": "mcp", "state":
// {"servers": stored forms without "env" and "headers", "status": {id: {"phase", "detail"}}}},
// "localChat" {"text", "folders"?: paths, "skills"?: skill keys, "web"?: true, "mcp"?: server
// ids, "terminal"?: true, "approvalMode"?: "manual" or "auto", "choice"?: "deny", "once", "always"
// or a list of them} (sends the text in a new conversation of the host's own chat with those
// folders, skills, servers, its web and terminal switches and approval mode, web access on for
// "web"; each approval it asks for gets the next choice of the list, the last
// one again once the list is used up, "deny" without any; answers once the reply is saved,
// adding "conversation" (its id), "reply" (the saved reply's text or null), "steps" (its tool
// steps), "approvals" (each approval shown, in order) and "failed" (the problem's name) when
// the request failed),
// "cancelPairing", "removeDevice" {"key": hex}, "resetIdentity", "hostCall" {"method", "body"} (the host's own channel;
// the reply adds "status" and "body"), "switch" {"model"} (adds "status" and "body"), "embed" {"model" or none,
// "input"} (the embeddings engine's "status" and "body"), "perf" (adds "perf"),
// the side pane's terminals: "term.open" (adds "session", its id), "term.write" {"session", "text"},
// "term.key" {"session", "key": a key name ("Enter", "Up", "F1", ...) or one character, "mods": a list
// of "shift", "alt", "ctrl"}, "term.resize" {"session", "columns", "rows"}, "term.screen" {"session"}
// (adds "lines", the visible rows, "cursor", "title" and "exitCode"), "term.run" {"code", "language"},
// "term.restart" {"session"}, "term.close" {"session"}, "pane" (adds "state"), the side pane's
// browser tabs: "browser.open" {"url"} (a new tab, answered once its first load has ended; adds
// "tab", its fields), "browser.navigate" {"tab": its id, "text"} (adds "answer"), "browser.read"
// (adds "page": {"title", "url", "text"} of the open page, or null), "browser.close" {"tab"},
// "browser.show" {"width", "height"} (the active tab's view as a window of its own; adds its
// "window" id), "risk" {"command",
// "shell"?: "bash" or "pwsh", else the system's} (adds "risk": the kind's name or null), "run"
// {"command", "timeoutMs"?, "cwd"?} (through the command runner; adds "exitCode" and "output"), "remote" {"on"} (remote
// access on or off), "phoneWait" {"key": a paired device's key in hex, "purpose": "enroll" or "unlock", "timeout_ms"}
// (waits as the vault does for the device's unlock key; adds "sha256", the received key's digest in hex, never the
// key), "quit". End of input is a quit. The LAN server answers discovery on PORT (0: none given, an ephemeral one);
// without --image-engine no image engine runs. Every published image state is printed as {"event": "image", "state":
// {"status", "model", "error"}}. The host's own chat keeps its files in FOLDER/host-chat (its key vault in FOLDER),
// with the MCP servers and the command tool as its tool sources as the program has them.
#include <QApplication>
#include <QCoreApplication>
#include <QCoroTimer>
#include <QCryptographicHash>
#include <QDir>
#include <QPointer>
#include <QSocketNotifier>
#include <QStringList>
#include <QUrl>
#include <QWidget>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include "app/app_services.h"
#include "app/bridge/native_lib.h"
#include "app/chat/device_controller.h"
#include "app/chat/tools/skill_library.h"
#include "app/core/app_scope.h"
#include "app/core/async/completer.h"
#include "app/core/async/detach.h"
#include "app/core/content_folders.h"
#include "app/core/discovery_port.h"
#include "app/core/errors.h"
#include "app/core/hex.h"
#include "app/core/http_client.h"
#include "app/core/secret_store.h"
#include "app/engine/engine_speed.h"
#include "app/engine/llama_server_process.h"
#include "app/host/api_failure.h"
#include "app/host/browser/browser_chat.h"
#include "app/host/embedding_controller.h"
#include "app/host/host_controller.h"
#include "app/host/images/image_controller.h"
#include "app/host/lan/lan_controller.h"
#include "app/host/lan/local_host_channel.h"
#include "app/host/lan/remote_access_controller.h"
#include "app/host/local_chat_controller.h"
#include "app/host/mcp/mcp_chat.h"
#include "app/host/mcp/mcp_hub.h"
#include "app/host/mcp/stdio_transport.h"
#include "app/host/model_switch.h"
#include "app/host/perf_monitor.h"
#include "app/host/reply_timing_bus.h"
#include "app/host/serving_controller.h"
#include "app/host/terminal/command_risk.h"
#include "app/host/terminal/command_runner.h"
#include "app/host/terminal/side_pane_controller.h"
#include "app/host/terminal/terminal_chat.h"
#include "app/models/model_check.h"
#include "app/store/config_cipher.h"
#include "app/store/key_vault.h"
#include "app/store/phone_key_broker.h"
#include "tests/e2e/host_driver/fixed_config_key.h"
#include "tests/support/fake_image_host.h"
#include "tests/support/fake_local_api.h"
#include "tests/support/memory_secret_store.h"

namespace vorblen {
namespace {

using Json = nlohmann::ordered_json;

struct Options {
    QString dir;
    std::string configKey;  // 32 bytes
    std::optional<QString> engine;
    bool fakeLocalApi = false;
    QString library;
    std::optional<uint16_t> discoveryPort;
    bool keyring = false;
    QString skills;
    std::optional<QString> imageEngine;
    std::optional<QString> imageModel;
};

[[noreturn]] void usage(const char* problem) {
    std::fprintf(stderr,
                 "host_driver: %s\nusage: host_driver --dir FOLDER --config-key HEX [--engine PATH] "
                 "[--fake-local-api] [--ffi LIBRARY] [--discovery-port PORT] [--keyring] [--skills DIR] "
                 "[--image-engine PATH [--image-model FILE]]\n",
                 problem);
    std::exit(2);
}

Options parse(const QStringList& arguments) {
    Options options;
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        const auto value = [&]() -> QString {
            if (i + 1 >= arguments.size()) usage("missing value");
            return arguments[++i];
        };
        if (argument == QLatin1String("--dir")) {
            options.dir = value();
        } else if (argument == QLatin1String("--config-key")) {
            const QByteArray hex = value().toLatin1();
            const QByteArray key = QByteArray::fromHex(hex);
            if (hex.size() != 64 || key.size() != 32 || key.toHex() != hex.toLower())
                usage("--config-key needs 64 hex digits");
            options.configKey = key.toStdString();
        } else if (argument == QLatin1String("--engine")) {
            options.engine = value();
        } else if (argument == QLatin1String("--fake-local-api")) {
            options.fakeLocalApi = true;
        } else if (argument == QLatin1String("--discovery-port")) {
            bool ok = false;
            const uint port = value().toUInt(&ok);
            if (!ok || port > 65535) usage("--discovery-port needs a port number");
            options.discoveryPort = static_cast<uint16_t>(port);
        } else if (argument == QLatin1String("--ffi")) {
            options.library = value();
        } else if (argument == QLatin1String("--keyring")) {
            options.keyring = true;
        } else if (argument == QLatin1String("--skills")) {
            options.skills = value();
        } else if (argument == QLatin1String("--image-engine")) {
            options.imageEngine = value();
        } else if (argument == QLatin1String("--image-model")) {
            options.imageModel = value();
        } else {
            usage("unknown argument");
        }
    }
    if (options.dir.isEmpty() || options.configKey.empty()) usage("--dir and --config-key are required");
    if (options.skills.isEmpty()) options.skills = QDir(options.dir).filePath(QStringLiteral("skills"));
    if (options.imageModel && !options.imageEngine) usage("--image-model needs --image-engine");
    return options;
}

std::string text(const QString& value) {
    return value.toStdString();
}

Json optionalText(const std::optional<QString>& value) {
    return value ? Json(text(*value)) : Json(nullptr);
}

Json engineJson(const std::optional<InstalledEngine>& engine) {
    if (!engine) return nullptr;
    return Json{{"id", text(engine->id())},  {"backend", text(enumName(engine->backend))},
                {"build", engine->build},    {"version", text(engine->version)},
                {"dir", text(engine->dir)},  {"executable", text(engine->executable())},
                {"shipped", engine->shipped}};
}

Json stateJson(const HostState& state) {
    Json models = Json::array();
    for (const LocalModel& model : state.models) models.push_back(model.toJson());
    return Json{{"engine", engineJson(state.engine)},
                {"engineFallback", engineJson(state.engineFallback)},
                {"loaded", state.loaded},
                {"models", std::move(models)},
                {"settings", state.settings ? state.settings->toJson() : Json(nullptr)},
                {"status", text(hostEnumName(state.status))},
                {"runningModelId", optionalText(state.runningModelId)},
                {"deviceLabel", optionalText(state.deviceLabel)},
                {"deviceNote", text(hostEnumName(state.deviceNote))},
                {"deviceSpeed", state.deviceSpeed ? state.deviceSpeed->toJson() : Json(nullptr)},
                {"failedDevice", optionalText(state.failedDevice)},
                {"measuringDevice", state.measuringDevice},
                {"diskBacked", state.diskBacked},
                {"speculating", state.speculating},
                {"error", state.error ? Json(text(hostEnumName(*state.error))) : Json(nullptr)},
                {"localApiRunning", state.localApiRunning},
                {"sleep", text(sleepGuardStateName(state.sleep))},
                {"batteryWarning", state.batteryWarning},
                {"scanning", state.scanning}};
}

Json lanStateJson(const LanState& state) {
    Json devices = Json::array();
    for (const PairedDevice& device : state.devices) devices.push_back(device.toJson());
    Json pairing = nullptr;
    if (state.pairing) {
        pairing = {{"code", text(state.pairing->code)},
                   {"expiresAt", text(state.pairing->expiresAt.toUTC().toString(Qt::ISODateWithMs))}};
    }
    Json addresses = Json::array();
    for (const QString& address : state.addresses) addresses.push_back(text(address));
    return Json{{"loaded", state.loaded},
                {"running", state.running},
                {"port", state.port ? Json(*state.port) : Json(nullptr)},
                {"publicKey", state.publicKey ? Json(text(hexOf(*state.publicKey))) : Json(nullptr)},
                {"devices", std::move(devices)},
                {"addresses", std::move(addresses)},
                {"pairing", std::move(pairing)},
                {"pairingFailure", optionalText(state.pairingFailure)},
                {"lastPaired", optionalText(state.lastPaired)},
                {"error", state.error ? Json("startFailed") : Json(nullptr)},
                {"sharedPromptCount", state.sharedPromptCount},
                {"full", state.full()}};
}

Json imageStateJson(const ImageController& images) {
    const std::optional<LocalModel> model = images.runningModel();
    const ImageState& state = images.state();
    return Json{{"status", text(imageServiceStatusName(state.status))},
                {"model", model ? Json(text(model->id)) : Json(nullptr)},
                {"error", state.error ? Json(text(imageErrorName(*state.error))) : Json(nullptr)}};
}

Json embeddingJson(const EmbeddingState& state) {
    return Json{{"modelId", optionalText(state.modelId)}, {"starting", state.starting}};
}

Json useJson(const std::optional<ResourceUse>& use) {
    if (!use) return nullptr;
    return Json{{"used", use->used}, {"total", use->total}};
}

Json perfJson(const PerfState& state) {
    Json speeds = Json::object();
    for (const auto& [name, speed] : state.modelSpeeds) speeds[text(name)] = speed;
    Json online = Json::object();
    for (auto it = state.online.begin(); it != state.online.end(); ++it) online[text(it.key())] = it.value();
    Json image = nullptr;
    if (state.lastImage) {
        image = Json{{"width", state.lastImage->width},
                     {"height", state.lastImage->height},
                     {"durationMs", state.lastImage->duration.count()}};
    }
    return Json{{"recent", state.recent},
                {"replies", state.replies},
                {"since", state.since ? Json(text(state.since->toString(Qt::ISODateWithMs))) : Json(nullptr)},
                {"vram", useJson(state.vram)},
                {"ram", useJson(state.ram)},
                {"online", std::move(online)},
                {"modelSpeeds", std::move(speeds)},
                {"lastImage", std::move(image)}};
}

Json tabJson(const BrowserTab& tab) {
    return {{"id", tab.id},
            {"url", text(tab.url)},
            {"title", text(tab.title)},
            {"loading", tab.loading},
            {"canGoBack", tab.canGoBack},
            {"canGoForward", tab.canGoForward},
            {"error", tab.error ? Json(text(*tab.error)) : Json(nullptr)},
            {"webEngineMissing", tab.webEngineMissing},
            {"engine", tab.engine != nullptr}};
}

Json paneJson(const SidePaneState& state) {
    Json sessions = Json::array();
    for (const auto& session : state.sessions) {
        sessions.push_back({{"id", session->id()},
                            {"title", text(session->title())},
                            {"exitCode", session->exitCode() ? Json(*session->exitCode()) : Json(nullptr)}});
    }
    Json tabs = Json::array();
    for (const auto& tab : state.browserTabs) tabs.push_back(tabJson(*tab));
    Json open = nullptr;
    if (state.open) open = *state.open == SidePane::terminal ? "terminal" : "browser";
    return Json{{"open", std::move(open)},
                {"sessions", std::move(sessions)},
                {"active", state.active},
                {"width", state.width},
                {"revision", state.revision},
                {"browserTabs", std::move(tabs)},
                {"activeBrowser", state.activeBrowser}};
}

Json parsedBody(const QString& body) {
    Json parsed = Json::parse(body.toStdString(), nullptr, false);
    return parsed.is_discarded() ? Json(text(body)) : parsed;
}

struct EngineReply {
    int status = 0;
    QString body;
};

QCoro::Task<EngineReply> postEmbeddings(EngineSession session, std::string input) {
    HttpRequest request;
    request.method = "POST";
    request.url = QUrl(session.baseUrl() + QStringLiteral("/embeddings"));
    request.headers.append({"authorization", "Bearer " + session.token.toUtf8()});
    request.headers.append({QByteArray("content-type"), QByteArray("application/json")});
    request.body = QByteArray::fromStdString(Json{{"input", input}}.dump());
    HttpClient client;
    auto fetching = client.fetch(std::move(request), 64 << 20);
    const HttpReply reply = co_await std::move(fetching);
    co_return EngineReply{reply.head.status, QString::fromUtf8(reply.body)};
}

// The host chat's tool sources as the program has them.
std::shared_ptr<ChatToolSources> hostChatSources() {
    auto sources = std::make_shared<ChatToolSources>();
    sources->makers.push_back(
        [](AppScope& scope, ChatToolSourceOwner owner) { return std::make_shared<McpChat>(scope, std::move(owner)); });
    sources->makers.push_back([](AppScope& scope, ChatToolSourceOwner owner) {
        return std::make_shared<TerminalChat>(scope, std::move(owner));
    });
    sources->makers.push_back([](AppScope& scope, ChatToolSourceOwner owner) {
        return std::make_shared<BrowserChat>(scope, std::move(owner));
    });
    return sources;
}

// Completes once the chat has loaded its stored data; fails when it goes first.
QCoro::Task<> loadedChat(QPointer<LocalChatController> chat) {
    if (!chat || chat->state().loaded) co_return;
    Completer<void> loaded;
    auto watch = std::make_shared<QMetaObject::Connection>();
    *watch = QObject::connect(chat.data(), &NotifierBase::changed, chat.data(), [chat, loaded, watch]() mutable {
        if (!chat || !chat->state().loaded) return;
        QObject::disconnect(*watch);
        loaded.complete();
    });
    auto waiting = loaded.future();
    co_await std::move(waiting);
}

// The host chat's servers as the "mcp" event prints them: never an environment or header value.
Json mcpStateJson(const DeviceState& state) {
    Json servers = Json::array();
    for (const McpServer& server : state.mcpServers) {
        Json stored = server.toJson();
        stored.erase("env");
        stored.erase("headers");
        servers.push_back(std::move(stored));
    }
    Json status = Json::object();
    for (const auto& [id, shown] : state.mcpStatus) {
        status[id.toStdString()] = {{"phase", mcpPhaseName(shown.phase).toStdString()},
                                    {"detail", shown.detail.toStdString()}};
    }
    return {{"servers", std::move(servers)}, {"status", std::move(status)}};
}

Json approvalJson(const ToolApproval& approval) {
    return {{"conversationId", approval.conversationId ? Json(approval.conversationId->toStdString()) : Json(nullptr)},
            {"isCommand", approval.isCommand},
            {"source", approval.source.toStdString()},
            {"title", approval.title.toStdString()},
            {"detail", approval.detail.toStdString()},
            {"readOnly", approval.readOnly},
            {"risk", approval.risk ? Json(toolRiskName(*approval.risk).toStdString()) : Json(nullptr)}};
}

ApprovalChoice approvalChoiceOf(const Json& value) {
    const std::string name = value.is_string() ? value.get<std::string>() : std::string();
    if (name == "deny") return ApprovalChoice::deny;
    if (name == "once") return ApprovalChoice::once;
    if (name == "always") return ApprovalChoice::always;
    throw ArgumentError(QStringLiteral("choice"));
}

ToolApprovalMode approvalModeNamed(const Json& value) {
    const std::string name = value.is_string() ? value.get<std::string>() : std::string();
    if (name == "manual") return ToolApprovalMode::manual;
    if (name == "auto") return ToolApprovalMode::auto_;
    throw ArgumentError(QStringLiteral("approvalMode"));
}

// "bash", "pwsh", or none for the shell this system runs.
ShellKind shellNamed(const Json& value) {
    if (value.is_null()) return defaultShell().kind;
    const std::string name = value.is_string() ? value.get<std::string>() : std::string();
    if (name == "bash") return ShellKind::bash;
    if (name == "pwsh") return ShellKind::powerShell;
    throw ArgumentError(QStringLiteral("shell"));
}

McpToolMode mcpToolModeOf(const Json& value) {
    const QString name = QString::fromStdString(value.is_string() ? value.get<std::string>() : std::string());
    for (const McpToolMode mode : {McpToolMode::ask, McpToolMode::allow, McpToolMode::off}) {
        if (mcpToolModeName(mode) == name) return mode;
    }
    throw ArgumentError(QStringLiteral("mode"));
}

// The approvals of one localChat conversation: the choices the command gave and what was shown.
struct ApprovalAnswers {
    std::vector<ApprovalChoice> choices;
    size_t next = 0;
    Json shown = Json::array();
};

const char* problemText(LinkProblem problem) {
    switch (problem) {
        case LinkProblem::unreachable:
            return "unreachable";
        case LinkProblem::rejected:
            return "rejected";
        case LinkProblem::notRunning:
            return "notRunning";
        case LinkProblem::failed:
            return "failed";
        default:
            return "other";
    }
}

void printLine(const Json& line) {
    std::cout << line.dump() << '\n' << std::flush;
}

class Driver {
public:
    Driver(Options options) : m_options(std::move(options)) {}

    QCoro::Task<> start() {
        NativeLibOptions library;
        library.libraryPath = m_options.library;
        auto initialising = NativeLib::instance().init(std::move(library));
        co_await std::move(initialising);

        m_scope = std::make_unique<AppScope>();
        m_scope->overrideWithValue(hostDirectoryProvider, std::make_shared<QString>(m_options.dir));
        // Every chat folder and the key vault under FOLDER: nothing reaches the user's own.
        const QDir dir(m_options.dir);
        m_scope->overrideWithValue(securityDirectoryProvider, std::make_shared<QString>(m_options.dir));
        m_scope->overrideWithValue(localChatDirectoryProvider, std::make_shared<QString>(dir.filePath("host-chat")));
        m_scope->overrideWithValue(deviceDirectoryProvider, std::make_shared<QString>(dir.filePath("device")));
        m_scope->overrideWithValue(phoneChatDirectoryProvider, std::make_shared<QString>(dir.filePath("phone-chat")));
        m_scope->overrideWithValue(apiChatDirectoryProvider, std::make_shared<QString>(dir.filePath("api-chat")));
        m_scope->overrideWithValue(localChatToolSourcesProvider, hostChatSources());
        m_scope->overrideWithValue<ConfigCipher>(
            configCipherProvider, std::make_shared<NativeConfigCipher>(fixedConfigKey(m_options.configKey)));
        if (!m_options.keyring) {  // else the program's own store, over the system keyring
            m_scope->overrideWithValue<SecretStore>(secretStoreProvider, std::make_shared<test::MemorySecretStore>());
        }
        m_scope->overrideWithValue(engineExecutableProvider,
                                   std::make_shared<std::optional<QString>>(m_options.engine));
        if (m_options.fakeLocalApi) {
            m_scope->overrideWithValue(localApiServerFactoryProvider,
                                       std::make_shared<LocalApiServerFactory>(test::fakeLocalApiFactory()));
        }
        if (m_options.discoveryPort) {
            m_scope->overrideWithValue(discoveryPortProvider, std::make_shared<uint16_t>(*m_options.discoveryPort));
        }
#ifdef VORBLEN_MCP_GUARD
        m_scope->overrideWithValue(mcpGuardProvider, std::make_shared<QString>(QStringLiteral(VORBLEN_MCP_GUARD)));
#endif
        m_scope->overrideWithValue(skillsDirectoryProvider, std::make_shared<QString>(m_options.skills));
        if (m_options.imageEngine) {
            m_scope->overrideWithValue(bundledImageEngineProvider,
                                       std::make_shared<std::optional<QString>>(m_options.imageEngine));
        } else {
            // No image engine here: the image controller sees a host without image models.
            m_scope->overrideWithValue<ImageHost>(imageHostProvider, std::make_shared<test::FakeImageHost>());
            m_scope->overrideWithValue(bundledImageEngineProvider, std::make_shared<std::optional<QString>>());
        }
        // The rest as the program has it, the host controller started.
        installAppServices(*m_scope);
        HostController& host = m_scope->read(hostControllerProvider);
        QObject::connect(&host, &HostController::changed, &host, [this] {
            printLine({{"event", "host"}, {"state", stateJson(controller().state())}});
        });
        printLine({{"event", "host"}, {"state", stateJson(host.state())}});
        LanController& lan = m_scope->read(lanControllerProvider);
        QObject::connect(&lan, &LanController::changed, &lan, [this] {
            printLine({{"event", "lan"}, {"state", lanStateJson(lanController().state())}});
        });
        printLine({{"event", "lan"}, {"state", lanStateJson(lan.state())}});
        m_channel = std::make_unique<LocalHostChannel>(&lan, m_scope->read(hostNameProvider));
        EmbeddingController& embeddings = m_scope->read(embeddingControllerProvider);
        QObject::connect(&embeddings, &EmbeddingController::changed, &embeddings, [this] {
            printLine(
                {{"event", "embedding"}, {"state", embeddingJson(m_scope->read(embeddingControllerProvider).state())}});
        });
        m_scope->read(perfMonitorProvider);  // it hears every reply from now on
        ImageController& images = m_scope->read(imageControllerProvider);
        QObject::connect(&images, &ImageController::changed, &images, [this] {
            printLine({{"event", "image"}, {"state", imageStateJson(m_scope->read(imageControllerProvider))}});
        });
        if (m_options.imageModel) {
            auto serving = serveImageModel(*m_options.imageModel);
            co_await std::move(serving);
        }

        m_input = std::make_unique<QSocketNotifier>(STDIN_FILENO, QSocketNotifier::Read);
        QObject::connect(m_input.get(), &QSocketNotifier::activated, [this] { readInput(); });
    }

private:
    HostController& controller() {
        return m_scope->read(hostControllerProvider);
    }

    QCoro::Task<> serveImageModel(QString path) {
        HostController& host = controller();
        auto loading = host.ready();
        co_await std::move(loading);
        auto importing = host.importImageModel(path);
        const bool imported = co_await std::move(importing);
        if (!imported) throw ArgumentError(QStringLiteral("no image model: ") + path);
        ImageController& images = m_scope->read(imageControllerProvider);
        auto starting = images.start();
        co_await std::move(starting);
        if (images.state().status != ImageServiceStatus::running) {
            const std::optional<ImageError> error = images.state().error;
            throw StateError(QStringLiteral("the image server did not start: ") +
                             (error ? imageErrorName(*error) : QStringLiteral("stopped")));
        }
    }
    LanController& lanController() {
        return m_scope->read(lanControllerProvider);
    }

    void readInput() {
        char chunk[4096];
        const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (got <= 0) {
            quit(nullptr);
            return;
        }
        m_pending.append(chunk, static_cast<size_t>(got));
        for (size_t end = m_pending.find('\n'); end != std::string::npos; end = m_pending.find('\n')) {
            const std::string line = m_pending.substr(0, end);
            m_pending.erase(0, end + 1);
            if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
            Json command = Json::parse(line, nullptr, false);
            if (!command.is_object()) {
                printLine({{"reply", nullptr}, {"id", nullptr}, {"ok", false}, {"error", "not a JSON object"}});
                continue;
            }
            if (command.value("cmd", "") == "quit") {
                quit(command.contains("id") ? command["id"] : Json(nullptr));
                return;
            }
            detach(run(std::move(command)), QStringLiteral("host driver"));
        }
    }

    void quit(Json id) {
        // Called from the notifier's own signal: it goes once that has returned.
        if (m_input) m_input.release()->deleteLater();
        m_channel.reset();
        m_mcpHub.reset();  // each transport ends its server as it goes
        m_scope->dispose();
        printLine({{"reply", "quit"}, {"id", std::move(id)}, {"ok", true}});
        QCoreApplication::exit(0);
    }

    QCoro::Task<> run(Json command) {
        const std::string name = command.value("cmd", "");
        Json reply{{"reply", name}, {"id", command.contains("id") ? command["id"] : Json(nullptr)}, {"ok", true}};
        try {
            auto answering = answer(name, command, reply);
            co_await std::move(answering);
        } catch (const AppError& error) {
            reply["ok"] = false;
            reply["error"] = text(error.text());
        } catch (const std::exception& error) {
            reply["ok"] = false;
            reply["error"] = error.what();
        }
        printLine(reply);
    }

    QCoro::Task<> answer(std::string name, Json command, Json& reply) {
        HostController& host = controller();
        auto loading = host.ready();
        co_await std::move(loading);
        if (name == "state") {
            reply["state"] = stateJson(host.state());
        } else if (name == "import") {
            auto importing = host.importModel(QString::fromStdString(command.at("path").get<std::string>()));
            const ImportResult result = co_await std::move(importing);
            if (const auto* rejected = std::get_if<ImportRejected>(&result)) {
                throw ArgumentError(QStringLiteral("rejected: ") + modelProblemName(rejected->problem));
            }
            const Imported& imported = std::get<Imported>(result);
            reply["model"] = text(imported.model.id);
            reply["already"] = imported.already;
        } else if (name == "select") {
            const Json& model = command.at("model");
            std::optional<QString> id;
            if (!model.is_null()) id = QString::fromStdString(model.get<std::string>());
            auto selecting = host.selectModel(std::move(id));
            co_await std::move(selecting);
        } else if (name == "load") {
            // The model's load options with these keys of their stored form replaced.
            const QString id = QString::fromStdString(command.at("model").get<std::string>());
            const auto model = host.state().model(id);
            if (!model) throw ArgumentError(QStringLiteral("unknown model"));
            Json merged = model->load.toJson();
            for (const auto& [key, value] : command.at("options").items()) merged[key] = value;
            auto updating = host.updateLoadOptions(id, LoadOptions::fromJson(merged));
            co_await std::move(updating);
        } else if (name == "set") {
            Json merged = host.state().settings->toJson();
            for (const auto& [key, value] : command.at("settings").items()) merged[key] = value;
            const HostSettings next = HostSettings::fromJson(merged);
            auto updating = host.updateSettings([next](const HostSettings&) { return next; });
            co_await std::move(updating);
        } else if (name == "localApi") {
            auto switching = host.setLocalApiEnabled(command.at("on").get<bool>());
            co_await std::move(switching);
        } else if (name == "regenerateKey") {
            auto regenerating = host.regenerateLocalKey();
            co_await std::move(regenerating);
        } else if (name == "serve") {
            auto serving = host.startServing();
            co_await std::move(serving);
            reply["state"] = stateJson(host.state());
        } else if (name == "enginePid") {
            const auto* process = dynamic_cast<LlamaServerProcess*>(&m_scope->read(ownedModelServerProvider));
            reply["pid"] = process ? process->processIdForTesting() : 0;
        } else if (name == "settled") {
            const auto limit = std::chrono::milliseconds(command.value("limit_ms", 180'000));
            auto settling = host.settled(limit);
            co_await std::move(settling);
            reply["state"] = stateJson(host.state());
        } else if (name == "chat") {
            auto chatting = chat(command, reply);
            co_await std::move(chatting);
        } else if (name == "stop") {
            auto stopping = host.stopServing();
            co_await std::move(stopping);
        } else if (name == "lan") {
            auto switching = lanController().setEnabled(command.at("on").get<bool>());
            co_await std::move(switching);
        } else if (name == "pair") {
            LanController& lan = lanController();
            lan.startPairing(command.value("chinese", false));
            const auto& pairing = lan.state().pairing;
            if (!pairing) throw StateError(QStringLiteral("pairing did not open"));
            reply["code"] = text(pairing->code);
        } else if (name == "cancelPairing") {
            lanController().cancelPairing();
        } else if (name == "removeDevice") {
            auto removing = lanController().removeDevice(QString::fromStdString(command.at("key").get<std::string>()));
            co_await std::move(removing);
        } else if (name == "resetIdentity") {
            auto resetting = lanController().resetIdentity();
            co_await std::move(resetting);
        } else if (name == "localChat") {
            auto chatting = localChat(command, reply);
            co_await std::move(chatting);
        } else if (name == "hostCall") {
            const std::string method = command.at("method").get<std::string>();
            const std::string body = command.value("body", "{}");
            auto calling = m_channel->call({.method = method, .body = body});
            const ChatAnswer answer = co_await std::move(calling);
            reply["status"] = answer.status;
            reply["body"] = answer.text;
        } else if (name == "switch") {
            const std::optional<LocalModel> model =
                host.state().model(QString::fromStdString(command.at("model").get<std::string>()));
            if (!model) throw ArgumentError(QStringLiteral("unknown model"));
            auto switching = switchModel(*m_scope, *model);
            const SwitchResult result = co_await std::move(switching);
            reply["status"] = result.status;
            reply["body"] = parsedBody(result.body);
        } else if (name == "embed") {
            std::optional<QString> model;
            if (command.contains("model") && command["model"].is_string()) {
                model = QString::fromStdString(command["model"].get<std::string>());
            }
            const std::string input = command.at("input").get<std::string>();
            std::function<QCoro::Task<EngineReply>(EngineSession)> body = [input](EngineSession session) {
                return postEmbeddings(std::move(session), input);
            };
            try {
                auto using_ =
                    m_scope->read(embeddingControllerProvider).use<EngineReply>(std::move(model), std::move(body));
                const EngineReply answered = co_await std::move(using_);
                reply["status"] = answered.status;
                reply["body"] = parsedBody(answered.body);
            } catch (const ApiFailure& failure) {
                reply["status"] = failure.status();
                reply["body"] = parsedBody(failure.body());
            }
        } else if (name == "remote") {
            auto switching = m_scope->read(remoteAccessProvider).setEnabled(command.at("on").get<bool>());
            co_await std::move(switching);
        } else if (name == "phoneWait") {
            const auto timeout = std::chrono::milliseconds(command.value("timeout_ms", 30'000));
            auto waiting = m_scope->read(phoneKeyBrokerProvider)
                               .wait(QString::fromStdString(command.at("key").get<std::string>()),
                                     QString::fromStdString(command.at("purpose").get<std::string>()), timeout);
            const std::string key = co_await std::move(waiting);
            reply["sha256"] = QCryptographicHash::hash(QByteArray::fromStdString(key), QCryptographicHash::Sha256)
                                  .toHex()
                                  .toStdString();
        } else if (name.rfind("browser.", 0) == 0) {
            auto answering = answerBrowser(name, command, reply);
            co_await std::move(answering);
        } else if (name.rfind("term.", 0) == 0 || name == "pane") {
            auto answering = answerTerminal(name, command, reply);
            co_await std::move(answering);
        } else if (name.rfind("mcp.", 0) == 0) {
            auto answering = answerMcp(name, command, reply);
            co_await std::move(answering);
        } else if (name == "risk") {
            const std::optional<ToolRisk> risk =
                commandRisk(QString::fromStdString(command.at("command").get<std::string>()),
                            shellNamed(command.value("shell", Json(nullptr))));
            reply["risk"] = risk ? Json(text(toolRiskName(*risk))) : Json(nullptr);
        } else if (name == "run") {
            std::optional<QString> folder;
            if (command.contains("cwd") && command["cwd"].is_string())
                folder = QString::fromStdString(command["cwd"].get<std::string>());
            const auto timeout = std::chrono::milliseconds(command.value("timeoutMs", kCommandTimeout.count()));
            auto running = runPowerShell(QString::fromStdString(command.at("command").get<std::string>()),
                                         std::move(folder), timeout);
            const CommandResult result = co_await std::move(running);
            reply["exitCode"] = result.exitCode;
            reply["output"] = text(result.output);
        } else if (name == "perf") {
            reply["perf"] = perfJson(m_scope->read(perfMonitorProvider).state());
        } else {
            throw ArgumentError(QStringLiteral("unknown command"));
        }
    }

    SidePaneController& sidePane() {
        return m_scope->read(sidePaneProvider);
    }

    std::shared_ptr<TerminalSession> session(const Json& command) {
        const int id = command.at("session").get<int>();
        for (const auto& each : sidePane().state().sessions) {
            if (each->id() == id) return each;
        }
        throw ArgumentError(QStringLiteral("no such session"));
    }

    std::shared_ptr<BrowserTab> browserTab(const Json& command) {
        const int id = command.at("tab").get<int>();
        for (const auto& each : sidePane().state().browserTabs) {
            if (each->id == id) return each;
        }
        throw ArgumentError(QStringLiteral("no such tab"));
    }

    QCoro::Task<> answerBrowser(std::string name, Json command, Json& reply) {
        if (name == "browser.open") {
            const std::shared_ptr<BrowserTab> tab =
                sidePane().newBrowserTab(QString::fromStdString(command.at("url").get<std::string>()));
            // Until its first load has ended (or could not begin).
            bool started = false;
            for (int wait = 0; wait < 1200; ++wait) {
                if (tab->webEngineMissing || (!tab->engine && tab->error)) break;
                if (tab->loading) started = true;
                if (started && !tab->loading) break;
                co_await QCoro::sleepFor(std::chrono::milliseconds(50));
            }
            reply["tab"] = tabJson(*tab);
        } else if (name == "browser.navigate") {
            auto navigating =
                sidePane().navigate(browserTab(command), QString::fromStdString(command.at("text").get<std::string>()));
            reply["answer"] = co_await std::move(navigating);
        } else if (name == "browser.read") {
            auto reading = sidePane().readOpenPage();
            const std::optional<WebSource> page = co_await std::move(reading);
            reply["page"] =
                page ? Json{{"title", text(page->title)}, {"url", text(page->url)}, {"text", text(page->text)}}
                     : Json(nullptr);
        } else if (name == "browser.close") {
            sidePane().closeBrowserTab(browserTab(command));
        } else if (name == "browser.show") {
            const std::shared_ptr<BrowserTab> tab = sidePane().state().activeBrowserTab();
            QWidget* view = tab && tab->engine ? tab->engine->view() : nullptr;
            if (!view) throw StateError(QStringLiteral("no page is open"));
            view->resize(command.value("width", 800), command.value("height", 600));
            view->show();
            reply["window"] = static_cast<qulonglong>(view->winId());
        } else {
            throw ArgumentError(QStringLiteral("unknown command"));
        }
    }

    QCoro::Task<> answerTerminal(std::string name, Json command, Json& reply) {
        if (name == "term.open") {
            reply["session"] = sidePane().newTerminal()->id();
        } else if (name == "term.write") {
            session(command)->write(QString::fromStdString(command.at("text").get<std::string>()));
        } else if (name == "term.key") {
            int modifiers = NoModifier;
            for (const Json& mod : command.value("mods", Json::array())) {
                const std::string modifier = mod.get<std::string>();
                if (modifier == "shift")
                    modifiers |= ShiftModifier;
                else if (modifier == "alt")
                    modifiers |= AltModifier;
                else if (modifier == "ctrl")
                    modifiers |= ControlModifier;
                else
                    throw ArgumentError(QStringLiteral("mods"));
            }
            const QString key = QString::fromStdString(command.at("key").get<std::string>());
            TerminalEmulator& screen = session(command)->screen();
            if (const std::optional<TerminalKey> named = terminalKeyNamed(key)) {
                screen.sendKey(*named, modifiers);
            } else if (key.toUcs4().size() == 1) {
                screen.sendText(key, modifiers);
            } else {
                throw ArgumentError(QStringLiteral("key"));
            }
        } else if (name == "term.resize") {
            session(command)->screen().resize(command.at("columns").get<int>(), command.at("rows").get<int>());
        } else if (name == "term.screen") {
            const std::shared_ptr<TerminalSession> target = session(command);
            Json lines = Json::array();
            for (const QString& line : target->screen().screenLines()) lines.push_back(text(line));
            const TerminalPoint cursor = target->screen().cursor();
            reply["lines"] = std::move(lines);
            reply["cursor"] = Json{{"row", cursor.row}, {"column", cursor.column}};
            reply["title"] = text(target->title());
            reply["exitCode"] = target->exitCode() ? Json(*target->exitCode()) : Json(nullptr);
        } else if (name == "term.run") {
            auto running = sidePane().run(QString::fromStdString(command.at("code").get<std::string>()),
                                          QString::fromStdString(command.value("language", "")));
            co_await std::move(running);
        } else if (name == "term.restart") {
            sidePane().restart(session(command));
        } else if (name == "term.close") {
            sidePane().closeTerminal(session(command));
        } else if (name == "pane") {
            reply["state"] = paneJson(sidePane().state());
        } else {
            throw ArgumentError(QStringLiteral("unknown command"));
        }
    }

    // The host chat, loaded, its MCP state and approvals watched from its first use on.
    QCoro::Task<QPointer<LocalChatController>> hostChat() {
        QPointer<LocalChatController> chat(&m_scope->read(localChatControllerProvider));
        if (!m_chatWatched) {
            m_chatWatched = true;
            QObject::connect(chat.data(), &NotifierBase::changed, chat.data(), [this, chat] {
                if (chat) chatChanged(*chat);
            });
        }
        auto loading = loadedChat(chat);
        co_await std::move(loading);
        if (!chat) throw StateError(QStringLiteral("host chat is gone"));
        co_return chat;
    }

    void chatChanged(LocalChatController& chat) {
        const DeviceState& state = chat.state();
        Json mcp = mcpStateJson(state);
        if (mcp != m_printedMcp) {
            m_printedMcp = mcp;
            printLine({{"event", "mcp"}, {"state", std::move(mcp)}});
        }
        if (!state.approval || !state.approvalNumber || *state.approvalNumber == m_answeredApproval) return;
        const int number = *state.approvalNumber;
        m_answeredApproval = number;
        ApprovalChoice choice = ApprovalChoice::deny;
        if (state.approval->conversationId) {
            if (const auto found = m_approvals.find(*state.approval->conversationId); found != m_approvals.end()) {
                ApprovalAnswers& answers = *found->second;
                answers.shown.push_back(approvalJson(*state.approval));
                if (!answers.choices.empty()) {
                    choice = answers.choices[std::min(answers.next, answers.choices.size() - 1)];
                    ++answers.next;
                }
            }
        }
        // Answered once this change has reached every reader.
        QPointer<LocalChatController> answering(&chat);
        QMetaObject::invokeMethod(
            &chat,
            [answering, choice, number] {
                if (answering) answering->answerApproval(choice, number);
            },
            Qt::QueuedConnection);
    }

    QCoro::Task<> answerChatMcp(std::string name, Json command, Json& reply) {
        auto opening = hostChat();
        const QPointer<LocalChatController> chat = co_await std::move(opening);
        const std::shared_ptr<McpChat> mcp = chat->toolSource<McpChat>();
        if (!mcp) throw StateError(QStringLiteral("no MCP servers in the host chat"));
        const auto serverId = [&command] { return QString::fromStdString(command.at("server").get<std::string>()); };
        if (name == "mcp.save") {
            const std::optional<McpServer> server = McpServer::fromJson(command.at("server"));
            if (!server) throw ArgumentError(QStringLiteral("server"));
            auto saving = mcp->saveMcpServer(*server);
            co_await std::move(saving);
        } else if (name == "mcp.enable") {
            auto enabling = mcp->setMcpEnabled(serverId(), command.at("enabled").get<bool>());
            co_await std::move(enabling);
        } else if (name == "mcp.remove") {
            auto removing = mcp->removeMcpServer(serverId());
            co_await std::move(removing);
        } else if (name == "mcp.refresh") {
            const QString id = serverId();
            auto refreshing = mcp->refreshMcp(id);
            co_await std::move(refreshing);
            if (!chat) throw StateError(QStringLiteral("host chat is gone"));
            Json tools = Json::array();
            for (const McpServer& server : chat->state().mcpServers) {
                if (server.id != id) continue;
                for (const McpTool& tool : server.tools) tools.push_back(tool.toJson());
            }
            reply["tools"] = std::move(tools);
        } else if (name == "mcp.import") {
            std::vector<McpServer> servers =
                parseMcpJson(QString::fromStdString(command.at("text").get<std::string>()));
            auto importing = mcp->importMcpServers(std::move(servers));
            co_await std::move(importing);
        } else if (name == "mcp.mode") {
            const McpToolMode mode = mcpToolModeOf(command.at("mode"));
            auto setting =
                mcp->setMcpToolMode(serverId(), QString::fromStdString(command.at("tool").get<std::string>()), mode);
            co_await std::move(setting);
        } else {
            throw ArgumentError(QStringLiteral("unknown command"));
        }
    }

    // The MCP commands, through a hub of the driver's own as the host chat holds its servers.
    McpHub& mcpHub() {
        if (!m_mcpHub)
            m_mcpHub = std::make_unique<McpHub>(QStringLiteral("0"), m_scope->read(mcpTransportFactoryProvider));
        return *m_mcpHub;
    }

    QCoro::Task<> answerMcp(std::string name, Json command, Json& reply) {
        if (name == "mcp.connect") {
            const std::optional<McpServer> server = McpServer::fromJson(command.at("server"));
            if (!server) throw ArgumentError(QStringLiteral("server"));
            auto connecting = mcpHub().connect(*server);
            const std::shared_ptr<McpClient> client = co_await std::move(connecting);
            std::vector<McpTool> tools;
            std::exception_ptr failure;
            try {
                auto listing = client->listTools();
                tools = co_await std::move(listing);
            } catch (...) {
                failure = std::current_exception();
            }
            if (failure) {
                auto closing = mcpHub().disconnect(server->id);
                co_await std::move(closing);
                std::rethrow_exception(failure);
            }
            m_mcpServers[server->id] = *server;
            Json stored = Json::array();
            for (const McpTool& tool : tools) stored.push_back(tool.toJson());
            reply["serverName"] = text(client->serverName());
            reply["serverVersion"] = text(client->serverVersion());
            reply["tools"] = std::move(stored);
        } else if (name == "mcp.call") {
            const QString id = QString::fromStdString(command.at("server").get<std::string>());
            const auto found = m_mcpServers.find(id);
            if (found == m_mcpServers.end() || !mcpHub().isConnected(id))
                throw McpError(QStringLiteral("no such server"));
            auto connected = mcpHub().connect(found->second);
            const std::shared_ptr<McpClient> client = co_await std::move(connected);
            const QString tool = QString::fromStdString(command.at("tool").get<std::string>());
            const Json arguments = command.value("arguments", Json::object());
            Json micros = Json::array();
            McpToolResult result;
            for (int i = 0, repeat = command.value("repeat", 1); i < repeat; ++i) {
                const auto started = std::chrono::steady_clock::now();
                auto calling = client->callTool(tool, arguments);
                result = co_await std::move(calling);
                micros.push_back(
                    std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started)
                        .count());
            }
            reply["text"] = text(result.text);
            reply["isError"] = result.isError;
            reply["micros"] = std::move(micros);
        } else if (name == "mcp.close") {
            const QString id = QString::fromStdString(command.at("server").get<std::string>());
            m_mcpServers.erase(id);
            auto closing = mcpHub().disconnect(id);
            co_await std::move(closing);
        } else {
            auto answering = answerChatMcp(std::move(name), std::move(command), reply);
            co_await std::move(answering);
        }
    }

    // One question in a new conversation of the host's own chat, answered once the reply is saved.
    QCoro::Task<> localChat(Json command, Json& reply) {
        auto answers = std::make_shared<ApprovalAnswers>();
        if (const Json choice = command.value("choice", Json(nullptr)); choice.is_array()) {
            for (const Json& each : choice) answers->choices.push_back(approvalChoiceOf(each));
        } else if (!choice.is_null()) {
            answers->choices.push_back(approvalChoiceOf(choice));
        }
        auto opening = hostChat();
        QPointer<LocalChatController> chat = co_await std::move(opening);
        auto making = chat->newConversation();
        const QString id = co_await std::move(making);
        const Json folders = command.value("folders", Json::array());
        const Json skills = command.value("skills", Json::array());
        for (const Json& folder : folders) {
            auto adding = chat->addFolder(id, QString::fromStdString(folder.get<std::string>()));
            co_await std::move(adding);
        }
        for (const Json& key : skills) {
            auto toggling = chat->toggleSkill(id, QString::fromStdString(key.get<std::string>()));
            co_await std::move(toggling);
        }
        if (command.value("web", false)) {
            if (!chat->state().webAccess) {
                auto switching = chat->setWebAccess(true);
                co_await std::move(switching);
            }
            auto toggling = chat->toggleWeb(id);
            co_await std::move(toggling);
        }
        for (const Json& server : command.value("mcp", Json::array())) {
            auto toggling = chat->toggleMcp(id, QString::fromStdString(server.get<std::string>()));
            co_await std::move(toggling);
        }
        if (command.value("terminal", false)) {
            auto toggling = chat->toggleTerminal(id);
            co_await std::move(toggling);
        }
        if (command.contains("approvalMode")) {
            auto setting = chat->setApprovalMode(id, approvalModeNamed(command["approvalMode"]));
            co_await std::move(setting);
        }
        const QString question = QString::fromStdString(command.value("text", ""));
        m_approvals[id] = answers;
        std::exception_ptr failure;
        try {
            auto sending = chat->send(id, question);
            co_await std::move(sending);
        } catch (...) {
            failure = std::current_exception();
        }
        m_approvals.erase(id);
        if (failure) std::rethrow_exception(failure);
        reply["approvals"] = answers->shown;
        if (!chat) throw StateError(QStringLiteral("host chat is gone"));
        reply["conversation"] = text(id);
        const DeviceState& state = chat->state();
        const Conversation* conversation = state.conversation(id);
        Json answer = nullptr;
        Json steps = Json::array();
        if (conversation && !conversation->messages.empty() && !conversation->messages.back().fromUser()) {
            const ChatMessage& last = conversation->messages.back();
            answer = text(last.text);
            for (const ToolStep& step : last.steps) steps.push_back(step.toJson());
        }
        reply["reply"] = std::move(answer);
        reply["steps"] = std::move(steps);
        if (const auto failed = state.failed.find(id); failed != state.failed.end()) {
            reply["failed"] = problemText(failed->second);
        }
    }

    // One chat as the host's own chat and the paired devices send it: admitted by the gate on its
    // slot, its reply's timings reported to the ticket and to the reply timing bus.
    QCoro::Task<> chat(Json command, Json& reply) {
        const std::optional<EngineSession> session = controller().session();
        if (!session) throw StateError(QStringLiteral("not serving"));
        const int slot = command.value("slot", 0);
        Json body{{"messages", Json::array({Json{{"role", "user"}, {"content", command.value("text", "")}}})},
                  {"max_tokens", command.value("max_tokens", 16)}};
        const int tokens = estimateRequestTokens(body);
        body["id_slot"] = slot;
        auto queued = std::make_shared<std::vector<int>>();
        auto answer = std::make_shared<Json>();
        auto status = std::make_shared<int>(0);
        const std::shared_ptr<ReplyTimingBus> bus = m_scope->shared(replyTimingBusProvider);
        GenerationGate::Body<int> send = [session = *session, body, answer, status,
                                          bus](std::shared_ptr<GenerationGate::Ticket> ticket) -> QCoro::Task<int> {
            HttpRequest request;
            request.method = "POST";
            request.url = QUrl(session.baseUrl() + QStringLiteral("/chat/completions"));
            request.headers.append({"authorization", "Bearer " + session.token.toUtf8()});
            request.headers.append({QByteArray("content-type"), QByteArray("application/json")});
            request.body = QByteArray::fromStdString(body.dump());
            HttpClient client;
            auto fetching = client.fetch(std::move(request), 16 << 20);
            const HttpReply got = co_await std::move(fetching);
            *status = got.head.status;
            *answer = Json::parse(got.body.toStdString(), nullptr, false);
            if (const auto timing = ReplyTiming::fromBody(*answer)) {
                ticket->reportSpeed(static_cast<int>(timing->predictedN), timing->predictedPerSecond);
                bus->add(session.model, *timing);
            }
            co_return *status;
        };
        GenerationGate::OnQueued onQueued = [queued](int position) { queued->push_back(position); };
        GenerationGate& gate = m_scope->read(generationGateProvider);
        auto running = gate.run<int>(slot, tokens, std::move(send), std::move(onQueued));
        co_await std::move(running);
        reply["status"] = *status;
        reply["model"] = answer->is_object() ? answer->value("model", Json(nullptr)) : Json(nullptr);
        Json content = nullptr;
        if (answer->is_object() && answer->contains("choices") && (*answer)["choices"].is_array() &&
            !(*answer)["choices"].empty()) {
            content = (*answer)["choices"][0]["message"].value("content", Json(nullptr));
        }
        reply["content"] = content;
        reply["queued"] = *queued;
        if (*status != 200) reply["body"] = *answer;
    }

    Options m_options;
    std::unique_ptr<AppScope> m_scope;
    std::unique_ptr<QSocketNotifier> m_input;
    std::unique_ptr<LocalHostChannel> m_channel;
    std::map<QString, McpServer> m_mcpServers;
    std::unique_ptr<McpHub> m_mcpHub;
    bool m_chatWatched = false;
    Json m_printedMcp;
    std::optional<int> m_answeredApproval;
    std::map<QString, std::shared_ptr<ApprovalAnswers>> m_approvals;
    std::string m_pending;
};

QCoro::Task<> startDriver(Driver* driver) {
    try {
        auto starting = driver->start();
        co_await std::move(starting);
    } catch (const AppError& error) {
        std::fprintf(stderr, "host_driver: %s\n", error.text().toUtf8().constData());
        QCoreApplication::exit(1);
    }
}

}  // namespace
}  // namespace vorblen

int main(int argc, char** argv) {
    // Widgets for the browser tabs' page views; the page engine needs shared GL contexts. Without
    // a display the widgets are drawn offscreen, so the driver still runs headless.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY") &&
        qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    vorblen::Driver driver(vorblen::parse(QCoreApplication::arguments()));
    vorblen::detach(vorblen::startDriver(&driver), QStringLiteral("host driver: start"));
    return QCoreApplication::exec();
}
