// The paired-device chat controller without a window, for tests, benchmarks and tools:
//   device_driver --dir FOLDER [--ffi LIBRARY] [--password-iterations N] [--discovery-port N]
//                 [--link-watch EVERY,TIMEOUT] [--trace] [--fake-tools] [--stall-probe]
//                 [--wiki-base URL] [--public ADDR]...
// FOLDER is the application-support folder: the key vault's files lie in it, the device chat in
// FOLDER/device, the skill library in FOLDER/skills. It loads the real native library (from LIBRARY, else the usual
// places) and wires what the program has: the system keyring, the key vault (passwords stretched N times), the
// configuration cipher under the vault's configuration key and the content store that seeds and
// wipes the chat folders; a change of the vault's view rebuilds the controller. The LAN search for
// a moved host asks on the discovery port N (else the usual one); a long request's link is probed
// every EVERY ms with a limit of TIMEOUT ms (else every 8 s, 5 s). With --trace every chat stream the
// controller opens is printed as {"event": "open", "t", "us"} and every item it reads as {"event":
// "chunk", "t", "us", "done", "queued", "chars"} ("us": CLOCK_MONOTONIC in microseconds). With --fake-tools the chat
// tools are scripted ones whose folder tools are one "list_files" that lists the folders' files (no web, no library).
// With --wiki-base the encyclopedia of a language is URL + "/" + the language; --public is an address
// the web tools' guard lets through (every other one as the program's own rule says).
//
// Protocol: one JSON object {"cmd", "id", "args": {...}} per line on stdin, each started at once
// (they may overlap); the arguments have their own object because several are named "id" too. Each
// gets one line {"reply": command, "id": its "id", "ok": true|false, "error": text
// when false, "result": value}. Every published controller state is printed as {"event":
// "device", "t": CLOCK_MONOTONIC in ms, "state": {...}} (DeviceState's stored and settings
// fields and the link's "problem" under their names, records by their toJson, enums by name,
// "conversations" as ids newest first, "info" as {"running", "remote", "library", "model",
// "model_id", "context", "max_reply", "can_switch", "vision"} or null), every vault state as {"event": "vault",
// "state":
// {"epoch", "decoyView", "lockEnabled", "sessionUnlocked"}}.
//
// Commands of the controller, with its arguments' names: "newConversation" {"temporary"} (answers
// the id), "select" {"id"}, "forkConversation" {"id", "keep"?}, "renameConversation" {"id",
// "title"}, "deleteConversation" {"id"}, "deleteAllConversations", "moveToGroup" {"id", "group"},
// "createGroup" {"name"}, "renameGroup" {"oldName", "newName"}, "deleteGroup" {"name"},
// "toggleGroup" {"name"}, "setSystem" {"id", "text"}, "setProject" {"group", "folders",
// "instructions"}, "addMemory" {"text"}, "updateMemory" {"id", "text"}, "deleteMemory" {"id"},
// "clearMemory", "setMemoryOn" {"on"}, "setLiveText" {"on"}, "setWebAccess" {"on"},
// "retryStorage"; "conversation" {"id"} (answers its toJson); "appendMessage" {"id", "text",
// "images"?: a list of base64 texts} (a user message at the current time, saved through
// updateConversations, as sending does); "stalls" (with --stall-probe only: {"longestMs": the
// longest gap between ticks of a 10 ms timer on the main loop since the last "stalls" or the
// start, "ticks": how many came}; the measure then starts over). Of the host: "pair" {"address",
// "code", "name"} (answers none or the problem's name), "unpair", "connect", "resume",
// "refreshInfo", "updateAddress" {"address"} (a boolean), "encryptionLayers" and "latencyMs" (a
// number or none), "connectedAddress" (a text or none), "remoteTicket" (whether a remote ticket is
// held for the paired host; never the ticket), "hostKeyStatus" (none or {"supported", "waiting", "locked"}),
// "enrollAsHostKey", "grantHostUnlock" (booleans). Of the vault: "setPassword" {"password"},
// "setSpecialPassword" {"password", "decoy", "locale"}, "setLockEnabled" {"on"}, "lock",
// "unlockWithPassword" {"password"}. Also "state" and "quit". End of input is a quit.
//
// Sending: "send" {"id", "text", "images"?, "mode"?, "files"?: [{"name", "text", "chars"}],
// "sources"?: [{"title", "url", "text"}]}, "retry" {"id"}, "regenerate" {"id"}, "editAndResend"
// {"id", "index", "text"} (each answers when the request has ended), "compact" {"id", "focus"?}
// (answers "done", "tooShort", "busy" or "failed"), "contextUsage" {"id"} (a number),
// "gatherSources" {"mode", "question", "url"?} (the sources). The state adds "failed" (id to
// problem), "live" (id to {"text", "reasoning", "steps", "working"}) and "queued".
//
// Tools and host actions: "forwardRaw" {"body", "stream"} (a local program's chat body; with
// "stream" its deltas are printed as {"event": "delta", "t", "us", "id": the command's id,
// "chars"}; answers {"status", "text", "us": how long the forward took in microseconds}), "switchModel" {"model",
// "image"} (none or the problem's name), "generateImage" {"id", "prompt"}, "answerApproval" {"choice": "deny", "once"
// or "always", "number"}, "proxy" {"port", "key"} (the device proxy's loopback server over the controller's link;
// answers the bound port). The state adds "approval" ({"conversationId", "title", "detail"} or null)
// and "approvalNumber".
//
// Conversation settings, prompts and skills: "setSettings" {"id", "temperature", "max_tokens",
// "thinking"} (all three at once; a missing or null value clears it), "toggleWeb",
// "toggleTerminal" {"id"?}, "toggleMcp" {"id"?, "server"}, "toggleSkill" {"id"?, "key"},
// "addFolder" {"id"?, "path"}, "setApprovalMode" {"id"?, "mode": "manual" or "auto"} (each
// answers the conversation's id; without "id" a new conversation), "removeFolder" {"id", "path"},
// "foldersOf" and "skillsOf" {"id"}; "loadPrompts", "savePrompt" {"id"?, "name", "description",
// "system"}, "deletePrompt" and "restorePrompt" {"id"} (answer whether the host took it);
// "reloadSkills", "loadHostSkills", "setSkillOn" {"id", "on"}, "importSkill" {"folder"} or
// {"zip": base64}, "deleteSkill" {"id"}; "promptsAndSkills" answers {"prompts", "promptsLoaded",
// "skills", "hostSkills", "approvalModes"} (skills as {"key", "name", "enabled"}).
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QHostAddress>
#include <QSocketNotifier>
#include <QStringList>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include "app/bridge/native_lib.h"
#include "app/chat/chat_tool_kit.h"
#include "app/chat/chat_view_watch.h"
#include "app/chat/controller_proxy_link.h"
#include "app/chat/device_controller.h"
#include "app/chat/tools/skill_library.h"
#include "app/chat/tools/tool_kit.h"
#include "app/chat/tools/web_fetch.h"
#include "app/chat/tools/web_tools.h"
#include "app/core/app_scope.h"
#include "app/core/async/detach.h"
#include "app/core/content_folders.h"
#include "app/core/device_proxy_server.h"
#include "app/core/discovery_port.h"
#include "app/core/errors.h"
#include "app/core/private_address.h"
#include "app/gateway/device_proxy_server.h"
#include "app/store/content_store.h"
#include "app/store/key_vault.h"
#include "tests/support/scripted_chat_tools.h"

namespace vorblen {
namespace {

using Json = nlohmann::ordered_json;

struct Options {
    QString dir;
    QString library;
    int passwordIterations = kDefaultPasswordIterations;
    bool stallProbe = false;
    std::optional<uint16_t> discoveryPort;
    std::optional<LinkWatch> linkWatch;
    bool trace = false;
    bool fakeTools = false;
    QString wikiBase;
    QList<QHostAddress> publicAddresses;
};

// How often the stall probe ticks: well below the stalls worth seeing, well above the timer's jitter.
constexpr std::chrono::milliseconds kStallProbeInterval{10};

[[noreturn]] void usage(const char* problem) {
    std::fprintf(stderr,
                 "device_driver: %s\nusage: device_driver --dir FOLDER [--ffi LIBRARY] [--password-iterations N] "
                 "[--discovery-port N] [--link-watch EVERY,TIMEOUT] [--trace] [--fake-tools] [--stall-probe] "
                 "[--wiki-base URL] [--public ADDR]...\n",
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
        } else if (argument == QLatin1String("--ffi")) {
            options.library = value();
        } else if (argument == QLatin1String("--password-iterations")) {
            bool ok = false;
            options.passwordIterations = value().toInt(&ok);
            if (!ok || options.passwordIterations < 1) usage("--password-iterations needs a positive number");
        } else if (argument == QLatin1String("--stall-probe")) {
            options.stallProbe = true;
        } else if (argument == QLatin1String("--discovery-port")) {
            bool ok = false;
            const uint port = value().toUInt(&ok);
            if (!ok || port < 1 || port > 65535) usage("--discovery-port needs a port from 1 to 65535");
            options.discoveryPort = static_cast<uint16_t>(port);
        } else if (argument == QLatin1String("--wiki-base")) {
            options.wikiBase = value();
        } else if (argument == QLatin1String("--public")) {
            const QHostAddress address(value());
            if (address.isNull()) usage("--public needs an IP address");
            options.publicAddresses.append(address);
        } else if (argument == QLatin1String("--fake-tools")) {
            options.fakeTools = true;
        } else if (argument == QLatin1String("--trace")) {
            options.trace = true;
        } else if (argument == QLatin1String("--link-watch")) {
            const QStringList parts = value().split(QLatin1Char(','));
            bool everyOk = false;
            bool timeoutOk = false;
            const int every = parts.size() == 2 ? parts[0].toInt(&everyOk) : 0;
            const int timeout = parts.size() == 2 ? parts[1].toInt(&timeoutOk) : 0;
            if (!everyOk || !timeoutOk || every < 1 || timeout < 1) usage("--link-watch needs EVERY,TIMEOUT in ms");
            options.linkWatch = LinkWatch{std::chrono::milliseconds(every), std::chrono::milliseconds(timeout)};
        } else {
            usage("unknown argument");
        }
    }
    if (options.dir.isEmpty()) usage("--dir is required");
    return options;
}

std::string text(const QString& value) {
    return value.toStdString();
}

// The encyclopedia and the guard's exceptions of the web tools, process-wide as in the program.
void openWebTools(const Options& options) {
    if (!options.wikiBase.isEmpty()) {
        wikiBase = [base = options.wikiBase](const QString& lang) { return base + QLatin1Char('/') + lang; };
    }
    if (options.publicAddresses.isEmpty()) return;
    webAddressBlocked = [allowed = options.publicAddresses](const QHostAddress& address) {
        for (const QHostAddress& open : allowed) {
            if (open.isEqual(address, QHostAddress::StrictConversion)) return false;
        }
        return isPrivateAddress(address);
    };
}

QString argument(const Json& command, const char* name) {
    return QString::fromStdString(command.at(name).get<std::string>());
}

int64_t monotonicUs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1'000;
}

int64_t monotonicMs() {
    return monotonicUs() / 1000;
}

Json vaultJson(const VaultState& state) {
    return Json{{"epoch", state.epoch},
                {"decoyView", state.decoyView()},
                {"lockEnabled", state.shown().lockEnabled},
                {"sessionUnlocked", state.sessionUnlocked}};
}

std::optional<QString> optionalArgument(const Json& command, const char* name) {
    if (!command.contains(name) || command[name].is_null()) return std::nullopt;
    return argument(command, name);
}

QStringList textList(const Json& value) {
    QStringList list;
    for (const Json& item : value) list.append(QString::fromStdString(item.get<std::string>()));
    return list;
}

Json optionalText(const std::optional<QString>& value) {
    return value ? Json(text(*value)) : Json(nullptr);
}

const char* linkStatusName(LinkStatus status) {
    switch (status) {
        case LinkStatus::unpaired:
            return "unpaired";
        case LinkStatus::idle:
            return "idle";
        case LinkStatus::connecting:
            return "connecting";
        case LinkStatus::connected:
            return "connected";
    }
    return "?";
}

const char* linkProblemName(LinkProblem problem) {
    switch (problem) {
        case LinkProblem::unreachable:
            return "unreachable";
        case LinkProblem::rejected:
            return "rejected";
        case LinkProblem::wrongCode:
            return "wrongCode";
        case LinkProblem::pairingClosed:
            return "pairingClosed";
        case LinkProblem::full:
            return "full";
        case LinkProblem::badAddress:
            return "badAddress";
        case LinkProblem::notRunning:
            return "notRunning";
        case LinkProblem::imageUnavailable:
            return "imageUnavailable";
        case LinkProblem::imageBusy:
            return "imageBusy";
        case LinkProblem::imageFailed:
            return "imageFailed";
        case LinkProblem::modelSwitchNotAllowed:
            return "modelSwitchNotAllowed";
        case LinkProblem::modelSwitchBusy:
            return "modelSwitchBusy";
        case LinkProblem::modelSwitchFailed:
            return "modelSwitchFailed";
        case LinkProblem::failed:
            return "failed";
    }
    return "?";
}

const char* memoryNoticeName(MemoryNotice notice) {
    switch (notice) {
        case MemoryNotice::none:
            return "none";
        case MemoryNotice::notSaved:
            return "notSaved";
        case MemoryNotice::keptUnreadable:
            return "keptUnreadable";
        case MemoryNotice::renameFailed:
            return "renameFailed";
    }
    return "?";
}

Json optionalNumber(const std::optional<int>& value) {
    return value ? Json(*value) : Json(nullptr);
}

Json infoJson(const std::optional<HostInfo>& info) {
    if (!info) return nullptr;
    return Json{{"running", info->running},
                {"remote", info->remote},
                {"library", info->library},
                {"model", optionalText(info->model)},
                {"model_id", optionalText(info->modelId)},
                {"context", optionalNumber(info->context)},
                {"max_reply", optionalNumber(info->maxReply)},
                {"can_switch", info->canSwitch},
                {"vision", info->vision}};
}

Json liveJson(const LiveReply& live) {
    Json steps = Json::array();
    for (const ToolStep& step : live.steps) steps.push_back(step.toJson());
    return Json{{"text", text(live.text)},
                {"reasoning", text(live.reasoning)},
                {"steps", std::move(steps)},
                {"working", live.working}};
}

Json deviceJson(const DeviceState& state) {
    Json failed = Json::object();
    for (const auto& [id, problem] : state.failed) failed[text(id)] = linkProblemName(problem);
    Json live = Json::object();
    for (const auto& [id, reply] : state.live) live[text(id)] = liveJson(reply);
    Json queued = Json::object();
    for (const auto& [id, position] : state.queued) queued[text(id)] = position;
    Json conversations = Json::array();
    for (const Conversation& conversation : state.conversations) conversations.push_back(text(conversation.id));
    Json sending = Json::array();
    for (const QString& id : state.sending) sending.push_back(text(id));
    Json memories = Json::array();
    for (const MemoryItem& item : state.memories) memories.push_back(item.toJson());
    return Json{{"loaded", state.loaded},
                {"storageError", state.storageError},
                {"memoryNotice", memoryNoticeName(state.memoryNotice)},
                {"link", state.link ? state.link->toJson() : Json(nullptr)},
                {"status", linkStatusName(state.status)},
                {"problem", state.problem ? Json(linkProblemName(*state.problem)) : Json(nullptr)},
                {"info", infoJson(state.info)},
                {"reconnecting", state.reconnecting},
                {"conversations", std::move(conversations)},
                {"groups", state.groups.toJson()},
                {"current", optionalText(state.current)},
                {"sending", std::move(sending)},
                {"failed", std::move(failed)},
                {"live", std::move(live)},
                {"queued", std::move(queued)},
                {"liveText", state.liveText},
                {"webAccess", state.webAccess},
                {"approval", state.approval ? Json{{"conversationId", optionalText(state.approval->conversationId)},
                                                   {"title", text(state.approval->title)},
                                                   {"detail", text(state.approval->detail)}}
                                            : Json(nullptr)},
                {"approvalNumber", state.approvalNumber ? Json(*state.approvalNumber) : Json(nullptr)},
                {"memories", std::move(memories)},
                {"memoryOn", state.memoryOn}};
}

// ---- Conversation settings, prompts and skills ----

const std::set<std::string> kSettingsCommands = {"setSettings",  "toggleWeb",     "toggleTerminal", "toggleMcp",
                                                 "toggleSkill",  "addFolder",     "removeFolder",   "setApprovalMode",
                                                 "foldersOf",    "skillsOf",      "loadPrompts",    "savePrompt",
                                                 "deletePrompt", "restorePrompt", "reloadSkills",   "loadHostSkills",
                                                 "setSkillOn",   "importSkill",   "deleteSkill",    "promptsAndSkills"};

// A value that may be absent: a missing key or null gives none.
template <typename T>
std::optional<T> optionalValue(const Json& command, const char* name) {
    if (!command.contains(name) || command[name].is_null()) return std::nullopt;
    return command[name].get<T>();
}

Json skillJson(const Skill& skill) {
    return Json{{"key", skill.key().toStdString()}, {"name", skill.name.toStdString()}, {"enabled", skill.enabled}};
}

Json skillList(const std::vector<Skill>& skills) {
    Json list = Json::array();
    for (const Skill& skill : skills) list.push_back(skillJson(skill));
    return list;
}

const Conversation& knownConversation(const DeviceController& chat, const Json& command) {
    const Conversation* found = chat.state().conversation(QString::fromStdString(command.at("id").get<std::string>()));
    if (!found) throw ArgumentError(QStringLiteral("unknown conversation"));
    return *found;
}

QCoro::Task<Json> answerSettings(DeviceController* chat, std::string name, Json command) {
    const auto id = [&command]() -> std::optional<QString> {
        const auto value = optionalValue<std::string>(command, "id");
        return value ? std::optional<QString>(QString::fromStdString(*value)) : std::nullopt;
    };
    const auto textOf = [&command](const char* key) {
        return QString::fromStdString(command.at(key).get<std::string>());
    };
    std::optional<QCoro::Task<QString>> choosing;  // the switches answer the id they worked on
    if (name == "setSettings") {
        // All three at once: a missing or null value clears its setting.
        DeviceController::SamplingSettings settings;
        settings.temperature = optionalValue<double>(command, "temperature");
        settings.maxTokens = optionalValue<int>(command, "max_tokens");
        settings.thinking = optionalValue<bool>(command, "thinking");
        auto setting = chat->setSettings(textOf("id"), settings);
        co_await std::move(setting);
    } else if (name == "toggleWeb") {
        choosing.emplace(chat->toggleWeb(id()));
    } else if (name == "toggleTerminal") {
        choosing.emplace(chat->toggleTerminal(id()));
    } else if (name == "toggleMcp") {
        choosing.emplace(chat->toggleMcp(id(), textOf("server")));
    } else if (name == "toggleSkill") {
        choosing.emplace(chat->toggleSkill(id(), textOf("key")));
    } else if (name == "addFolder") {
        choosing.emplace(chat->addFolder(id(), textOf("path")));
    } else if (name == "removeFolder") {
        auto removing = chat->removeFolder(textOf("id"), textOf("path"));
        co_await std::move(removing);
    } else if (name == "setApprovalMode") {
        const std::string mode = command.at("mode").get<std::string>();
        if (mode != "manual" && mode != "auto") throw ArgumentError(QStringLiteral("unknown approval mode"));
        choosing.emplace(
            chat->setApprovalMode(id(), mode == "auto" ? ToolApprovalMode::auto_ : ToolApprovalMode::manual));
    } else if (name == "foldersOf") {
        Json folders = Json::array();
        for (const QString& folder : chat->foldersOf(knownConversation(*chat, command)))
            folders.push_back(folder.toStdString());
        co_return folders;
    } else if (name == "skillsOf") {
        co_return skillList(chat->skillsOf(knownConversation(*chat, command)));
    } else if (name == "loadPrompts") {
        auto loading = chat->loadPrompts();
        co_await std::move(loading);
    } else if (name == "savePrompt") {
        DeviceController::PromptDraft draft;
        draft.id = id();
        draft.name = textOf("name");
        draft.description = textOf("description");
        draft.system = textOf("system");
        auto saving = chat->savePrompt(std::move(draft));
        const bool taken = co_await std::move(saving);
        co_return Json(taken);
    } else if (name == "deletePrompt") {
        auto deleting = chat->deletePrompt(textOf("id"));
        const bool taken = co_await std::move(deleting);
        co_return Json(taken);
    } else if (name == "restorePrompt") {
        auto restoring = chat->restorePrompt(textOf("id"));
        const bool taken = co_await std::move(restoring);
        co_return Json(taken);
    } else if (name == "reloadSkills") {
        auto loading = chat->reloadSkills();
        co_await std::move(loading);
    } else if (name == "loadHostSkills") {
        auto loading = chat->loadHostSkills();
        co_await std::move(loading);
    } else if (name == "setSkillOn") {
        auto setting = chat->setSkillOn(textOf("id"), command.at("on").get<bool>());
        co_await std::move(setting);
    } else if (name == "importSkill") {
        // {"folder"} or {"zip": the package in base64}
        DeviceController::SkillSource source;
        if (const auto folder = optionalValue<std::string>(command, "folder")) {
            source.folder = QString::fromStdString(*folder);
        } else {
            source.zip = QByteArray::fromBase64(QByteArray::fromStdString(command.at("zip").get<std::string>()));
        }
        auto importing = chat->importSkill(std::move(source));
        const Skill imported = co_await std::move(importing);
        co_return skillJson(imported);
    } else if (name == "deleteSkill") {
        auto deleting = chat->deleteSkill(textOf("id"));
        co_await std::move(deleting);
    } else if (name == "promptsAndSkills") {
        const DeviceState& state = chat->state();
        Json prompts = Json::array();
        for (const SharedPrompt& prompt : state.prompts) prompts.push_back(prompt.toJson());
        Json modes = Json::object();
        for (const auto& [conversation, mode] : state.approvalModes) {
            modes[conversation.toStdString()] = mode == ToolApprovalMode::auto_ ? "auto" : "manual";
        }
        co_return Json{{"prompts", std::move(prompts)},
                       {"promptsLoaded", state.promptsLoaded},
                       {"skills", skillList(state.skills)},
                       {"hostSkills", skillList(state.hostSkills)},
                       {"approvalModes", std::move(modes)}};
    }
    if (choosing) {
        const QString worked = co_await std::move(*choosing);
        co_return Json(worked.toStdString());
    }
    co_return Json(nullptr);
}

void printLine(const Json& line) {
    std::cout << line.dump() << '\n' << std::flush;
}

// The longest time the main loop kept a repeating timer waiting: a tick's gap from the one before.
class StallProbe {
public:
    using Clock = std::chrono::steady_clock;

    StallProbe() {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(kStallProbeInterval);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            const Clock::time_point now = Clock::now();
            m_longest = std::max(m_longest, now - m_last);
            m_last = now;
            ++m_ticks;
        });
        m_timer.start();
    }

    // Since the last take (or the start), the gap still open included; then starts over.
    Json take() {
        const Clock::time_point now = Clock::now();
        const Json taken{
            {"longestMs", std::chrono::duration<double, std::milli>(std::max(m_longest, now - m_last)).count()},
            {"ticks", m_ticks}};
        m_longest = Clock::duration::zero();
        m_last = now;
        m_ticks = 0;
        return taken;
    }

private:
    QTimer m_timer;
    Clock::time_point m_last = Clock::now();
    Clock::duration m_longest = Clock::duration::zero();
    int64_t m_ticks = 0;
};

QCoro::Task<std::vector<TextExcerpt>> noExcerpts() {
    co_return std::vector<TextExcerpt>{};
}

// A user message at the current time, published and saved the way sending saves one.
QCoro::Task<> appendMessage(DeviceController* chat, QString id, QString message, QStringList images) {
    if (!chat->state().conversation(id)) throw ArgumentError(QStringLiteral("unknown conversation"));
    ChatMessage added{.role = QStringLiteral("user"), .text = message, .at = ChatTime(QDateTime::currentDateTime())};
    added.images = images;
    std::function<std::optional<Conversation>(const Conversation&)> update =
        [id, added](const Conversation& conversation) -> std::optional<Conversation> {
        if (conversation.id != id) return std::nullopt;
        std::vector<ChatMessage> messages = conversation.messages;
        messages.push_back(added);
        return conversation.withMessages(std::move(messages));
    };
    auto saving = chat->updateConversations(std::move(update));
    co_await std::move(saving);
}

class Driver {
public:
    explicit Driver(Options options) : m_options(std::move(options)) {}

    QCoro::Task<> start() {
        NativeLibOptions library;
        library.libraryPath = m_options.library;
        auto initialising = NativeLib::instance().init(std::move(library));
        co_await std::move(initialising);

        const QDir dir(m_options.dir);
        m_scope = std::make_unique<AppScope>();
        m_scope->overrideWithValue(securityDirectoryProvider, std::make_shared<QString>(m_options.dir));
        m_scope->overrideWithValue(deviceDirectoryProvider, std::make_shared<QString>(dir.filePath("device")));
        m_scope->overrideWithValue(localChatDirectoryProvider, std::make_shared<QString>(dir.filePath("host-chat")));
        m_scope->overrideWithValue(apiChatDirectoryProvider, std::make_shared<QString>(dir.filePath("api-chat")));
        m_scope->overrideWithValue(phoneChatDirectoryProvider, std::make_shared<QString>(dir.filePath("phone-chat")));
        m_scope->overrideWithValue(skillsDirectoryProvider, std::make_shared<QString>(dir.filePath("skills")));
        m_scope->overrideWithValue(passwordIterationsProvider, std::make_shared<int>(m_options.passwordIterations));
        if (m_options.discoveryPort) {
            m_scope->overrideWithValue(discoveryPortProvider, std::make_shared<uint16_t>(*m_options.discoveryPort));
        }
        if (m_options.fakeTools) {
            auto script = std::make_shared<ToolScript>();
            script->skillLibrary = std::vector<Skill>{};
            ChatToolKit kit = scriptedChatTools(script);
            kit.folderTools = [](QStringList folders) { return std::vector<ChatTool>{listFilesTool(folders)}; };
            kit.folderExcerpts = [](QStringList, QString) { return noExcerpts(); };
            m_scope->overrideWithValue(chatToolKitProvider, std::make_shared<ChatToolKit>(std::move(kit)));
        } else {
            m_scope->overrideWith(chatToolKitProvider, [](AppScope& scope) {
                return std::make_shared<ChatToolKit>(realChatToolKit(scope));
            });
        }
        m_scope->overrideWith(deviceProxyLinkProvider, makeControllerProxyLink);
        m_scope->overrideWithValue(deviceProxyServerFactoryProvider,
                                   std::make_shared<DeviceProxyServerFactory>(loopbackDeviceProxyServerFactory()));
        if (m_options.trace) {
            m_scope->overrideWithValue(chatTraceProvider, std::make_shared<ChatTrace>([](const ChatTraceEvent& event) {
                                           if (event.open) {
                                               const int64_t us = monotonicUs();
                                               printLine({{"event", "open"}, {"t", us / 1000}, {"us", us}});
                                               return;
                                           }
                                           const int64_t us = monotonicUs();
                                           printLine({{"event", "chunk"},
                                                      {"t", us / 1000},
                                                      {"us", us},
                                                      {"done", event.done},
                                                      {"queued", event.queued ? Json(*event.queued) : Json(nullptr)},
                                                      {"chars", event.chars}});
                                       }));
        }
        if (m_options.linkWatch) {
            m_scope->overrideWithValue(linkWatchProvider, std::make_shared<LinkWatch>(*m_options.linkWatch));
        }
        m_scope->overrideWith(contentStoreProvider,
                              [](AppScope& scope) { return std::make_shared<ContentStore>(appContentStore(scope)); });

        KeyVault& vault = m_scope->read(keyVaultProvider);
        QObject::connect(&vault, &KeyVault::changed, &vault, [this] {
            printLine({{"event", "vault"}, {"state", vaultJson(this->vault().state())}});
        });
        printLine({{"event", "vault"}, {"state", vaultJson(vault.state())}});
        // As the program has it; connected after it, so that a rebuild has happened when we look.
        watchChatView(*m_scope, {deviceControllerProvider});
        QObject::connect(&vault, &KeyVault::changed, &vault, [this] {
            if (!m_scope->isBuilt(deviceControllerProvider)) attachDevice();
        });
        attachDevice();
        if (m_options.stallProbe) m_stallProbe = std::make_unique<StallProbe>();

        m_input = std::make_unique<QSocketNotifier>(STDIN_FILENO, QSocketNotifier::Read);
        QObject::connect(m_input.get(), &QSocketNotifier::activated, [this] { readInput(); });
    }

private:
    KeyVault& vault() { return m_scope->read(keyVaultProvider); }
    DeviceController& device() { return m_scope->read(deviceControllerProvider); }

    // `build` tells the states of a controller from those of the one it replaced, which may
    // still publish after a lock.
    void printDevice(const DeviceState& state, int build) {
        printLine({{"event", "device"}, {"t", monotonicMs()}, {"build", build}, {"state", deviceJson(state)}});
    }

    // Builds the controller (again, after a change of the vault's view) and prints its states.
    void attachDevice() {
        DeviceController& controller = device();
        const int build = ++m_builds;
        QObject::connect(&controller, &DeviceController::changed, &controller,
                         [this, at = &controller, build] { printDevice(at->state(), build); });
        printDevice(controller.state(), build);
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
            detach(run(std::move(command)), QStringLiteral("device driver"));
        }
    }

    void quit(Json id) {
        // Called from the notifier's own signal: it goes once that has returned.
        if (m_input) m_input.release()->deleteLater();
        m_scope->dispose();
        printLine({{"reply", "quit"}, {"id", std::move(id)}, {"ok", true}});
        QCoreApplication::exit(0);
    }

    QCoro::Task<> run(Json command) {
        const std::string name = command.value("cmd", "");
        Json reply{{"reply", name}, {"id", command.contains("id") ? command["id"] : Json(nullptr)}, {"ok", true}};
        try {
            m_current = reply["id"];  // read before the command's first wait
            auto answering = answer(name, command.value("args", Json::object()));
            Json result = co_await std::move(answering);
            reply["result"] = std::move(result);
        } catch (const AppError& error) {
            reply["ok"] = false;
            reply["error"] = text(error.text());
        } catch (const std::exception& error) {
            reply["ok"] = false;
            reply["error"] = error.what();
        }
        printLine(reply);
    }

    QCoro::Task<Json> answer(std::string name, Json command) {
        KeyVault& keys = vault();
        DeviceController& chat = device();
        if (kSettingsCommands.count(name) != 0) {
            auto answering = answerSettings(&chat, name, command);
            co_return co_await std::move(answering);
        }
        if (name == "state") {
            co_return Json{
                {"vault", vaultJson(keys.state())}, {"device", deviceJson(chat.state())}, {"build", m_builds}};
        } else if (name == "stalls") {
            if (!m_stallProbe) throw ArgumentError(QStringLiteral("the stall probe is off (--stall-probe)"));
            co_return m_stallProbe->take();
        } else if (name == "conversation") {
            const Conversation* found = chat.state().conversation(argument(command, "id"));
            if (!found) throw ArgumentError(QStringLiteral("unknown conversation"));
            co_return found->toJson();
        } else if (name == "appendMessage") {
            auto appending = appendMessage(&chat, argument(command, "id"), argument(command, "text"),
                                           textList(command.value("images", Json::array())));
            co_await std::move(appending);
        } else if (name == "newConversation") {
            NewConversation options;
            options.temporary = command.value("temporary", false);
            auto making = chat.newConversation(std::move(options));
            const QString id = co_await std::move(making);
            co_return Json(text(id));
        } else if (name == "select") {
            chat.select(optionalArgument(command, "id"));
        } else if (name == "forkConversation") {
            std::optional<int> keep;
            if (command.contains("keep") && !command["keep"].is_null()) keep = command["keep"].get<int>();
            auto forking = chat.forkConversation(argument(command, "id"), keep);
            const std::optional<QString> id = co_await std::move(forking);
            co_return optionalText(id);
        } else if (name == "renameConversation") {
            auto renaming = chat.renameConversation(argument(command, "id"), argument(command, "title"));
            co_await std::move(renaming);
        } else if (name == "deleteConversation") {
            auto deleting = chat.deleteConversation(argument(command, "id"));
            co_await std::move(deleting);
        } else if (name == "deleteAllConversations") {
            auto deleting = chat.deleteAllConversations();
            const bool done = co_await std::move(deleting);
            co_return Json(done);
        } else if (name == "moveToGroup") {
            auto moving = chat.moveToGroup(argument(command, "id"), optionalArgument(command, "group"));
            co_await std::move(moving);
        } else if (name == "createGroup") {
            auto creating = chat.createGroup(argument(command, "name"));
            const std::optional<QString> made = co_await std::move(creating);
            co_return optionalText(made);
        } else if (name == "renameGroup") {
            auto renaming = chat.renameGroup(argument(command, "oldName"), argument(command, "newName"));
            const bool done = co_await std::move(renaming);
            co_return Json(done);
        } else if (name == "deleteGroup") {
            auto deleting = chat.deleteGroup(argument(command, "name"));
            co_await std::move(deleting);
        } else if (name == "toggleGroup") {
            auto toggling = chat.toggleGroup(optionalArgument(command, "name"));
            co_await std::move(toggling);
        } else if (name == "setSystem") {
            auto setting = chat.setSystem(argument(command, "id"), argument(command, "text"));
            co_await std::move(setting);
        } else if (name == "setProject") {
            auto setting = chat.setProject(argument(command, "group"), textList(command.at("folders")),
                                           argument(command, "instructions"));
            co_await std::move(setting);
        } else if (name == "addMemory") {
            auto adding = chat.addMemory(argument(command, "text"));
            const bool done = co_await std::move(adding);
            co_return Json(done);
        } else if (name == "updateMemory") {
            auto updating = chat.updateMemory(argument(command, "id"), argument(command, "text"));
            const bool done = co_await std::move(updating);
            co_return Json(done);
        } else if (name == "deleteMemory") {
            auto deleting = chat.deleteMemory(argument(command, "id"));
            co_await std::move(deleting);
        } else if (name == "clearMemory") {
            auto clearing = chat.clearMemory();
            co_await std::move(clearing);
        } else if (name == "setMemoryOn") {
            auto setting = chat.setMemoryOn(command.at("on").get<bool>());
            co_await std::move(setting);
        } else if (name == "setLiveText") {
            auto setting = chat.setLiveText(command.at("on").get<bool>());
            co_await std::move(setting);
        } else if (name == "setWebAccess") {
            auto setting = chat.setWebAccess(command.at("on").get<bool>());
            co_await std::move(setting);
        } else if (name == "retryStorage") {
            auto retrying = chat.retryStorage();
            co_await std::move(retrying);
        } else if (name == "pair") {
            auto pairing =
                chat.pair(argument(command, "address"), argument(command, "code"), argument(command, "name"));
            const std::optional<LinkProblem> problem = co_await std::move(pairing);
            co_return problem ? Json(linkProblemName(*problem)) : Json(nullptr);
        } else if (name == "unpair") {
            auto unpairing = chat.unpair();
            co_await std::move(unpairing);
        } else if (name == "connect") {
            auto connecting = chat.connect();
            co_await std::move(connecting);
        } else if (name == "send") {
            SendOptions options;
            options.images = textList(command.value("images", Json::array()));
            options.mode = optionalArgument(command, "mode");
            for (const Json& file : command.value("files", Json::array())) {
                if (auto read = AttachedFile::fromJson(file)) options.files.push_back(std::move(*read));
            }
            for (const Json& source : command.value("sources", Json::array())) {
                if (auto read = WebSource::fromJson(source)) options.sources.push_back(std::move(*read));
            }
            auto sending = chat.send(argument(command, "id"), argument(command, "text"), std::move(options));
            co_await std::move(sending);
        } else if (name == "retry") {
            auto retrying = chat.retry(argument(command, "id"));
            co_await std::move(retrying);
        } else if (name == "regenerate") {
            auto regenerating = chat.regenerate(argument(command, "id"));
            co_await std::move(regenerating);
        } else if (name == "editAndResend") {
            auto editing =
                chat.editAndResend(argument(command, "id"), command.at("index").get<int>(), argument(command, "text"));
            co_await std::move(editing);
        } else if (name == "compact") {
            auto compacting = chat.compact(argument(command, "id"), optionalArgument(command, "focus"));
            const CompactOutcome outcome = co_await std::move(compacting);
            static const char* const kOutcomes[] = {"done", "tooShort", "busy", "failed"};
            co_return Json(kOutcomes[static_cast<int>(outcome)]);
        } else if (name == "contextUsage") {
            const Conversation* found = chat.state().conversation(argument(command, "id"));
            if (!found) throw ArgumentError(QStringLiteral("unknown conversation"));
            co_return Json(chat.contextUsage(*found));
        } else if (name == "gatherSources") {
            auto gathering = chat.gatherSources(argument(command, "mode"), argument(command, "question"),
                                                optionalArgument(command, "url"));
            const std::vector<WebSource> sources = co_await std::move(gathering);
            Json list = Json::array();
            for (const WebSource& source : sources) list.push_back(source.toJson());
            co_return list;
        } else if (name == "forwardRaw") {
            ChatDeltaSink onDelta;
            if (command.value("stream", false)) {
                const Json id = m_current;
                onDelta = [id](const QString& content, const QString& reasoning) {
                    const int64_t us = monotonicUs();
                    printLine({{"event", "delta"},
                               {"t", us / 1000},
                               {"us", us},
                               {"id", id},
                               {"chars", content.size() + reasoning.size()}});
                };
            }
            const int64_t started = monotonicUs();
            auto forwarding = chat.forwardRaw(argument(command, "body"), std::move(onDelta), nullptr);
            const HostAnswer answer = co_await std::move(forwarding);
            co_return Json{{"status", answer.status}, {"text", text(answer.body)}, {"us", monotonicUs() - started}};
        } else if (name == "switchModel") {
            auto switching = chat.switchModel(argument(command, "model"), command.value("image", false));
            const std::optional<LinkProblem> problem = co_await std::move(switching);
            co_return problem ? Json(linkProblemName(*problem)) : Json(nullptr);
        } else if (name == "generateImage") {
            auto generating = chat.generateImage(argument(command, "id"), argument(command, "prompt"));
            co_await std::move(generating);
        } else if (name == "answerApproval") {
            const std::string choice = command.at("choice").get<std::string>();
            const ApprovalChoice chosen = choice == "once"     ? ApprovalChoice::once
                                          : choice == "always" ? ApprovalChoice::always
                                                               : ApprovalChoice::deny;
            chat.answerApproval(chosen, command.at("number").get<int>());
        } else if (name == "proxy") {
            DeviceProxyServerOptions options;
            options.port = command.at("port").get<int>();
            options.key = argument(command, "key");
            options.link = m_scope->shared(deviceProxyLinkProvider);
            auto server = m_scope->read(deviceProxyServerFactoryProvider)(std::move(options));
            auto starting = server->start();
            co_await std::move(starting);
            auto* loopback = dynamic_cast<LoopbackDeviceProxyServer*>(server.get());
            const int port = loopback ? loopback->boundPort() : 0;
            m_proxies.push_back(std::move(server));
            co_return Json(port);
        } else if (name == "resume") {
            auto resuming = chat.resume();
            co_await std::move(resuming);
        } else if (name == "refreshInfo") {
            auto refreshing = chat.refreshInfo();
            co_await std::move(refreshing);
        } else if (name == "updateAddress") {
            auto updating = chat.updateAddress(argument(command, "address"));
            const bool taken = co_await std::move(updating);
            co_return Json(taken);
        } else if (name == "encryptionLayers") {
            const std::optional<int> layers = chat.encryptionLayers();
            co_return layers ? Json(*layers) : Json(nullptr);
        } else if (name == "latencyMs") {
            const std::optional<uint32_t> latency = chat.latencyMs();
            co_return latency ? Json(*latency) : Json(nullptr);
        } else if (name == "connectedAddress") {
            co_return optionalText(chat.connectedAddress());
        } else if (name == "remoteTicket") {
            const std::optional<HostLink> link = chat.state().link;
            if (!link) co_return Json(false);
            auto reading = m_scope->read(remoteTicketsProvider).ticket(link->hostKey);
            const std::optional<std::string> ticket = co_await std::move(reading);
            co_return Json(ticket.has_value());
        } else if (name == "hostKeyStatus") {
            auto asking = chat.hostKeyStatus();
            const std::optional<HostKeyStatus> status = co_await std::move(asking);
            if (!status) co_return Json(nullptr);
            co_return Json{{"supported", status->supported},
                           {"waiting", optionalText(status->waiting)},
                           {"locked", status->locked}};
        } else if (name == "enrollAsHostKey") {
            auto enrolling = chat.enrollAsHostKey();
            const bool done = co_await std::move(enrolling);
            co_return Json(done);
        } else if (name == "grantHostUnlock") {
            auto granting = chat.grantHostUnlock();
            const bool done = co_await std::move(granting);
            co_return Json(done);
        } else if (name == "setPassword") {
            auto setting = keys.setPassword(argument(command, "password"));
            co_await std::move(setting);
        } else if (name == "setSpecialPassword") {
            auto setting = keys.setSpecialPassword(argument(command, "password"), command.at("decoy").get<bool>(),
                                                   argument(command, "locale"));
            co_await std::move(setting);
        } else if (name == "setLockEnabled") {
            auto setting = keys.setLockEnabled(command.at("on").get<bool>());
            co_await std::move(setting);
        } else if (name == "lock") {
            keys.lock();
        } else if (name == "unlockWithPassword") {
            auto unlocking = keys.unlockWithPassword(argument(command, "password"));
            co_await std::move(unlocking);
        } else {
            throw ArgumentError(QStringLiteral("unknown command"));
        }
        co_return Json(nullptr);
    }

    Options m_options;
    std::unique_ptr<AppScope> m_scope;
    std::unique_ptr<QSocketNotifier> m_input;
    std::unique_ptr<StallProbe> m_stallProbe;  // with --stall-probe only
    int m_builds = 0;
    std::vector<std::unique_ptr<DeviceProxyServer>> m_proxies;
    Json m_current;  // the id of the command being started
    std::string m_pending;
};

QCoro::Task<> startDriver(Driver* driver) {
    try {
        auto starting = driver->start();
        co_await std::move(starting);
    } catch (const AppError& error) {
        std::fprintf(stderr, "device_driver: %s\n", error.text().toUtf8().constData());
        QCoreApplication::exit(1);
    }
}

}  // namespace
}  // namespace vorblen

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const vorblen::Options options = vorblen::parse(QCoreApplication::arguments());
    vorblen::openWebTools(options);
    vorblen::Driver driver(options);
    vorblen::detach(vorblen::startDriver(&driver), QStringLiteral("device driver: start"));
    return QCoreApplication::exec();
}
