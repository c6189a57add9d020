/*
 * Keeps the list of MCP servers, connects to them, and offers their tools to a conversation. The
 * list is read from a sealed file into the shared DeviceState; edits wait for that read, change a
 * copy of the list and hand it to save(), which updates the state and then the file. A refresh
 * connects through the hub, lists the tools and stores them, and extraTools() turns them into chat
 * tools whose calls go through runTool(). Edits can overtake work that is suspended, so code looks
 * again at the liveness token, the state or the status serial after waiting.
 */
#include "app/host/mcp/mcp_chat.h"

#include <QDateTime>
#include <QFileInfo>
#include <QSet>
#include <utility>

#include "app/core/async/detach.h"
#include "app/core/build_version.h"
#include "app/core/durable_file.h"
#include "app/core/errors.h"
#include "app/core/text_cut.h"

namespace vorblen {

namespace {

// Compared with QString::size(), so it counts UTF-16 units. The server name put in front of a
// description and the ellipsis after a cut one come on top of it.
constexpr qsizetype kDescriptionMax = 1000;

const QString kUnavailable = QStringLiteral("This MCP server is no longer available for this conversation");
const QString kChanged = QStringLiteral("This tool has been turned off or changed");
const QString kDeclined = QStringLiteral("The user declined this tool call. Do not try it again unless asked.");
const QString kNeedsConfirmation = QStringLiteral("This tool now requires confirmation");

QString configurationChanged() {
    return QStringLiteral("Configuration changed");
}

// What a call of the tool may do that the user should approve even in the automatic mode.
std::optional<ToolRisk> riskOf(const McpTool& tool) {
    // A read-only tool has no risk whatever its other hints say. With destructive false, openWorld
    // decides between no risk and mcpOpenWorld; in the remaining cases the answer is mcpChanges,
    // and openWorld no longer matters.
    if (tool.readOnly) return std::nullopt;
    if (tool.destructive == false && tool.openWorld == false) return std::nullopt;
    if (tool.destructive == false) return ToolRisk::mcpOpenWorld;
    return ToolRisk::mcpChanges;
}

QString firstLine(const QString& text) {
    return text.section(QLatin1Char('\n'), 0, 0);
}

// An operation started without a caller: its failure shows in the status, if anywhere.
template <typename T>
QCoro::Task<> quietly(QCoro::Task<T> task) {
    try {
        co_await std::move(task);
    } catch (...) {
    }
}

// The save and the disconnect that runs beside it; the save's failure once both have ended.
QCoro::Task<> bothEnded(QCoro::Task<> saving, std::optional<QCoro::Task<>> disconnecting) {
    // The failure is kept and thrown at the end because co_await is not allowed inside a catch
    // handler, and because the disconnect must be awaited even when the save has failed.
    std::exception_ptr failure;
    try {
        co_await std::move(saving);
    } catch (...) {
        failure = std::current_exception();
    }
    if (disconnecting) co_await std::move(*disconnecting);
    if (failure) std::rethrow_exception(failure);
}

// Both arguments live in the coroutine's frame, so the flag can still be set after the McpChat
// that started the closing is gone. It stays false if the closing throws.
QCoro::Task<> closeThenMark(QCoro::Task<> closing, std::shared_ptr<bool> closed) {
    co_await std::move(closing);
    *closed = true;
}

// Joining a list leaves no stray space when a part is missing: "Files" and "2.1" give "Files 2.1",
// and a server without a version gives just "Files".
QString readyDetail(const McpClient& client) {
    QStringList parts;
    if (!client.serverName().isEmpty()) parts << client.serverName();
    if (!client.serverVersion().isEmpty()) parts << client.serverVersion();
    return parts.join(QLatin1Char(' '));
}

}  // namespace

McpChat::McpChat(AppScope& scope, ChatToolSourceOwner owner, McpClientLimits limits)
    : m_scope(scope), m_owner(std::move(owner)), m_limits(limits) {}

McpChat::~McpChat() {
    dispose();
}

bool McpChat::live() const {
    return !m_disposed && m_owner.alive();
}

void McpChat::dispose() {
    if (m_disposed) return;
    // Set before the connections close, so that hub callbacks arriving meanwhile find live() false
    // and leave the state alone. The early return above makes a second call harmless, which the
    // destructor relies on after an explicit dispose().
    m_disposed = true;
    m_refreshing.clear();
    // The clients' transports end their servers even when the hub goes before the closes end.
    if (m_hub) {
        detach(closeThenMark(m_hub->closeAll(), m_closed), QStringLiteral("MCP servers closing"));
    } else {
        *m_closed = true;
    }
}

// The hub is made on first use, so a chat that never needs a server has nothing to close in
// dispose(). Its callbacks capture this and check live() before they touch the state.
McpHub& McpChat::hub() {
    if (m_hub) return *m_hub;
    m_hub = std::make_unique<McpHub>(QStringLiteral(VORBLEN_VERSION_TEXT), m_scope.read(mcpTransportFactoryProvider),
                                     m_limits);
    m_hub->onToolsChanged = [this](const QString& id) {
        if (live()) detach(quietly(refreshMcp(id)), QStringLiteral("MCP tools listed again"));
    };
    m_hub->onClosed = [this](const QString& id) {
        if (!live()) return;
        const auto found = state().mcpStatus.find(id);
        // Only a ready server falls back to idle. A failed one keeps its status, and with it the
        // error text, when its connection closes afterwards; a connecting one is left to the
        // refresh that owns it.
        if (found != state().mcpStatus.end() && found->second.phase == McpPhase::ready) {
            setStatus(id, McpStatus::make(McpPhase::idle));
        }
    };
    return *m_hub;
}

// ---- the stored list ----

QCoro::Task<> McpChat::afterReady() {
    // load() records a reading failure in m_loadFailure instead of throwing it, so it has to be
    // rethrown here for the caller to learn of it.
    auto loading = load();
    co_await std::move(loading);
    if (m_loadFailure) std::rethrow_exception(m_loadFailure);
}

QCoro::Task<> McpChat::load() {
    const LivenessToken alive = m_guard.token();
    std::vector<McpServer> servers;
    std::exception_ptr failure;
    try {
        // A start-up that could not have the content key fixed no view, and a read would wait
        // for one.
        if (state().storageError) throw StateError(QStringLiteral("storage: the MCP server list was not read"));
        auto reading = m_owner.readSealedJson(kMcpFile);
        const std::optional<Json> value = co_await std::move(reading);
        if (!alive) co_return;
        if (!live()) throw StateError(QStringLiteral("MCP servers: the chat has ended"));
        if (value && jsonMember(*value, "servers").is_array()) {
            for (const Json& element : value->at("servers")) {
                // An entry that fromJson() gives nothing for is left out, and the rest of the list
                // still loads.
                if (auto server = McpServer::fromJson(element)) servers.push_back(std::move(*server));
            }
        } else {
            // Written over, a list we cannot read would be lost: commands, addresses, secrets.
            const QString path = m_owner.contentPath(kMcpFile);
            // No file at all is the normal first start: the list stays empty and there is no
            // failure. An existing file that gave no server array is moved aside under a name with
            // the current milliseconds, so the next save cannot replace it.
            if (QFileInfo::exists(path)) {
                renameFile(
                    path, path + QStringLiteral(".unreadable-") + QString::number(QDateTime::currentMSecsSinceEpoch()));
                syncFolder(QFileInfo(path).absolutePath());
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive) co_return;
    // Overwritten by each load that gets this far, so a successful second read also clears the
    // failure of the first.
    m_loadFailure = failure;
    if (!failure && live() && !servers.empty()) {
        m_owner.update([&servers](DeviceState& s) { s.mcpServers = std::move(servers); });
    }
    // Completed after a failed read too, since those waiting in waitConfig() must wake up to see
    // the failure. The flag keeps a later reload from completing it a second time.
    if (!m_configReady) {
        m_configReady = true;
        m_configLoaded.complete();
    }
}

// The gate in front of every edit: it returns normally only once the list has been read. Without
// it an edit would copy the still empty list and save that over the stored servers.
QCoro::Task<> McpChat::waitConfig() {
    const LivenessToken alive = m_guard.token();
    if (!m_configReady) {
        auto waiting = m_configLoaded.future();
        co_await std::move(waiting);
        if (!alive) throw StateError(QStringLiteral("MCP servers: gone"));
    }
    // The controller read its storage again after the failure: so do we.
    if (m_loadFailure && live() && !state().storageError) {
        // Callers that arrive while a reload is running share it instead of reading the file
        // again.
        if (!m_reloading) m_reloading = share(load());
        auto reloading = m_reloading->future();
        co_await std::move(reloading);
        if (!alive) throw StateError(QStringLiteral("MCP servers: gone"));
        m_reloading.reset();
    }
    // Still failing after the possible reload: throwing here is what keeps save() from writing
    // over a list that was never read.
    if (m_loadFailure) std::rethrow_exception(m_loadFailure);
}

QCoro::Task<> McpChat::save(std::vector<McpServer> servers) {
    const LivenessToken alive = m_guard.token();
    auto waiting = waitConfig();
    co_await std::move(waiting);
    if (!alive || !live()) co_return;
    // The JSON has to be built first, because the update below moves the servers into the state.
    // The state changes before the file is written, so if the write fails the caller gets the
    // failure while the new list stays in memory.
    Json list = Json::array();
    for (const McpServer& server : servers) list.push_back(server.toJson());
    m_owner.update([&servers](DeviceState& s) { s.mcpServers = std::move(servers); });
    auto writing = m_owner.writeSealedJson(kMcpFile, Json{{"version", 1}, {"servers", std::move(list)}});
    co_await std::move(writing);
}

void McpChat::setStatus(const QString& id, McpStatus status) {
    m_owner.update([&](DeviceState& s) { s.mcpStatus[id] = std::move(status); });
}

// Tells a refresh whether the connecting status it set is still the one in place. An edit that
// sets another status, or a removal that erases it, makes this false, and the refresh then must
// not store anything. It depends on each status made having its own serial.
bool McpChat::currentRun(const QString& id, const McpStatus& status) const {
    if (!live()) return false;
    const auto found = state().mcpStatus.find(id);
    return found != state().mcpStatus.end() && found->second.serial == status.serial;
}

// ---- connections ----

QCoro::Task<std::shared_ptr<McpClient>> McpChat::refreshMcp(QString id) {
    std::shared_ptr<Run> run;
    if (const auto found = m_refreshing.find(id); found != m_refreshing.end()) {
        run = found->second;
    } else {
        run = std::make_shared<Run>();
        // The run is entered in the map before refresh() starts. A QCoro task runs at once up to
        // its first suspension, so a refresh of an unknown server may end inside the next line,
        // and it must find its entry there to remove it.
        m_refreshing[id] = run;
        run->result = share(refresh(id, run));
    }
    auto waiting = run->result.future();
    co_return co_await std::move(waiting);
}

QCoro::Task<std::shared_ptr<McpClient>> McpChat::refresh(QString id, std::shared_ptr<Run> run) {
    const LivenessToken alive = m_guard.token();
    std::shared_ptr<McpClient> client;
    std::exception_ptr failure;
    // Empty until the connecting status is set. A refresh refused earlier, for an unknown or
    // disabled server, therefore leaves the shown status as it was.
    std::optional<McpStatus> connecting;
    try {
        const McpServer* found = state().mcpServer(id);
        if (!found) throw McpError(QStringLiteral("No such server"));
        if (!found->enabled) throw McpError(QStringLiteral("Server is disabled"));
        if (!live()) throw McpError(configurationChanged());
        // A copy, because found points into the state, which the status update and edits made
        // during the waits below may change.
        const McpServer server = *found;
        connecting = McpStatus::make(McpPhase::connecting);
        setStatus(id, *connecting);
        auto connectingTask = hub().connect(server);
        client = co_await std::move(connectingTask);
        if (!alive) throw McpError(configurationChanged());
        auto listing = client->listTools();
        std::vector<McpTool> tools = co_await std::move(listing);
        if (alive && currentRun(id, *connecting)) {
            // The list is taken from the state again after the tools have arrived, and only this
            // server's tools are replaced, so edits made to other servers meanwhile are kept.
            std::vector<McpServer> list = state().mcpServers;
            for (McpServer& stored : list) {
                if (stored.id == id) stored.tools = tools;
            }
            auto saving = save(std::move(list));
            co_await std::move(saving);
        }
        // Asked again because the save above also suspends, and because a run already overtaken
        // before it skipped the save and must not report ready.
        if (!alive || !currentRun(id, *connecting)) throw McpError(configurationChanged());
        setStatus(id, McpStatus::make(McpPhase::ready, readyDetail(*client)));
    } catch (...) {
        failure = std::current_exception();
    }
    // Handled after the catch block since the disconnect has to be awaited. Only the run that
    // still owns the status may mark it failed and close the connection; otherwise it would close
    // one that a newer edit opened.
    if (alive && failure && connecting) {
        if (currentRun(id, *connecting)) {
            setStatus(id, McpStatus::make(McpPhase::failed, errorText(failure)));
            auto disconnecting = hub().disconnect(id);
            co_await std::move(disconnecting);
        } else {
            // An edit overtook the run (and closed its connection): that is why it ended.
            failure = std::make_exception_ptr(McpError(configurationChanged()));
        }
    }
    if (alive) {
        const auto found = m_refreshing.find(id);
        // An edit may have erased this entry and a newer run may have taken the id, so the run
        // removes the entry only if it is its own.
        if (found != m_refreshing.end() && found->second == run) m_refreshing.erase(found);
    }
    if (failure) std::rethrow_exception(failure);
    co_return client;
}

// Gives a client for a tool call. With a connection open it asks the hub directly and does not
// list the tools again; otherwise it goes through a full refresh, joining one that is already
// running, which also updates the status and the stored tools.
QCoro::Task<std::shared_ptr<McpClient>> McpChat::client(QString id) {
    const McpServer* found = state().mcpServer(id);
    if (!found) throw McpError(QStringLiteral("No such server"));
    if (m_hub && m_hub->isConnected(id)) {
        auto connecting = hub().connect(*found);
        co_return co_await std::move(connecting);
    }
    auto refreshing = refreshMcp(id);
    co_return co_await std::move(refreshing);
}

// ---- the page's edits ----

QCoro::Task<> McpChat::saveMcpServer(McpServer server) {
    const LivenessToken alive = m_guard.token();
    auto waiting = waitConfig();
    co_await std::move(waiting);
    if (!alive || !live()) co_return;
    const QString id = server.id;
    std::optional<McpServer> stored;
    if (const McpServer* found = state().mcpServer(id)) stored = *found;
    const bool connectionChanged = stored && !stored->sameConnection(server);
    // Another command or address may be another server, so its listed tools and the user's
    // permissions no longer hold. Only "off" survives: modes of read = allow and delete = off
    // become delete = off, and read asks again.
    if (connectionChanged) {
        server.tools.clear();
        KeyedList<McpToolMode> kept;
        for (const auto& [tool, mode] : server.toolModes) {
            if (mode == McpToolMode::off) kept.set(tool, mode);
        }
        server.toolModes = std::move(kept);
    }
    std::optional<QCoro::Task<>> disconnecting;
    if (connectionChanged || !server.enabled) {
        // Forgetting the run makes the next refresh start afresh instead of joining one that uses
        // the old settings, and the new status makes that old run fail its currentRun() check. The
        // disconnect starts here and is awaited together with the save.
        m_refreshing.erase(id);
        setStatus(id, McpStatus::make(McpPhase::idle));
        disconnecting = hub().disconnect(id);
    }
    std::vector<McpServer> list = state().mcpServers;
    bool replaced = false;
    for (McpServer& entry : list) {
        if (entry.id == id) {
            entry = server;
            replaced = true;
        }
    }
    // A known id was replaced in its place above, which keeps the order of the list; an unknown
    // one is a new server and goes to the end.
    if (!replaced) list.push_back(server);
    auto saving = bothEnded(save(std::move(list)), std::move(disconnecting));
    co_await std::move(saving);
    if (!alive || !live() || !server.enabled) co_return;
    // Tools are listed only if the stored server is still exactly the one saved here. If a later
    // edit replaced it during the save, this older one starts nothing.
    const McpServer* now = state().mcpServer(id);
    if (now && *now == server) detach(quietly(refreshMcp(id)), QStringLiteral("MCP server listed"));
}

QCoro::Task<> McpChat::setMcpEnabled(QString id, bool enabled) {
    const LivenessToken alive = m_guard.token();
    auto waiting = waitConfig();
    co_await std::move(waiting);
    if (!alive) co_return;
    const McpServer* found = state().mcpServer(id);
    if (!found) co_return;
    // Goes through saveMcpServer() so that switching off also disconnects and switching on also
    // lists the tools.
    auto saving = saveMcpServer(found->copyWith({.enabled = enabled}));
    co_await std::move(saving);
}

QCoro::Task<> McpChat::removeMcpServer(QString id) {
    const LivenessToken alive = m_guard.token();
    auto waiting = waitConfig();
    co_await std::move(waiting);
    if (!alive || !live()) co_return;
    // With the run forgotten and the status erased, a refresh still under way finds no status of
    // its own and cannot store its tools.
    m_refreshing.erase(id);
    m_owner.update([&id](DeviceState& s) { s.mcpStatus.erase(id); });
    auto disconnecting = hub().disconnect(id);
    std::vector<McpServer> list;
    for (const McpServer& server : state().mcpServers) {
        if (server.id != id) list.push_back(server);
    }
    auto saving = bothEnded(save(std::move(list)), std::move(disconnecting));
    co_await std::move(saving);
}

QCoro::Task<> McpChat::importMcpServers(std::vector<McpServer> servers) {
    const LivenessToken alive = m_guard.token();
    auto waiting = waitConfig();
    co_await std::move(waiting);
    if (!alive || !live()) co_return;
    std::vector<McpServer> list = state().mcpServers;
    QSet<QString> taken;
    for (const McpServer& stored : list) taken.insert(stored.name);
    for (McpServer& server : servers) {
        QString name = server.name;
        // Finds the first free name: with "Files" stored, two imported servers called "Files"
        // become "Files 2" and "Files 3". Each chosen name is added to the set, so imported
        // servers cannot clash with one another either.
        for (int n = 2; taken.contains(name); ++n) name = server.name + QLatin1Char(' ') + QString::number(n);
        taken.insert(name);
        server.name = name;
        list.push_back(server);
    }
    auto saving = save(std::move(list));
    co_await std::move(saving);
    if (!alive || !live()) co_return;
    // Refreshing starts only after the save, which has put the servers into the state; before
    // that, refresh() would answer that there is no such server.
    for (const McpServer& server : servers) {
        if (server.enabled) detach(quietly(refreshMcp(server.id)), QStringLiteral("MCP server imported"));
    }
}

QCoro::Task<> McpChat::setMcpToolMode(QString id, QString tool, McpToolMode mode) {
    const LivenessToken alive = m_guard.token();
    auto waiting = waitConfig();
    co_await std::move(waiting);
    if (!alive || !live()) co_return;
    std::vector<McpServer> list = state().mcpServers;
    bool found = false;
    for (McpServer& server : list) {
        if (server.id != id) continue;
        found = true;
        // "ask" is stored as the absence of an entry, the same form that tools get when a changed
        // connection drops their modes.
        if (mode == McpToolMode::ask) {
            server.toolModes.erase(tool);
        } else {
            server.toolModes.set(tool, mode);
        }
    }
    if (!found) co_return;
    auto saving = save(std::move(list));
    co_await std::move(saving);
}

// ---- the chat's tools ----

QCoro::Task<std::vector<ChatTool>> McpChat::extraTools(Conversation conversation,
                                                       std::shared_ptr<ToolGathering> gathering) {
    const LivenessToken alive = m_guard.token();
    std::vector<ChatTool> tools;
    for (const QString& id : conversation.mcp) {
        if (!live()) break;
        const McpServer* listed = state().mcpServer(id);
        if (!listed || !listed->enabled) continue;
        // Kept to compare with after the waits: the server may be edited while it connects.
        const McpServer first = *listed;
        if (!hub().isConnected(id)) {
            const ToolStep connecting{
                .tool = QStringLiteral("mcp_connect"), .detail = {}, .ok = true, .label = first.name};
            // Shows the connecting step after the steps gathered so far, but only in the live
            // reply. It is not added to gathering->steps, so a connection that succeeds leaves no
            // step behind.
            m_owner.update([&](DeviceState& s) {
                s.live[conversation.id] =
                    LiveReply{.text = {}, .reasoning = {}, .steps = gathering->steps}.withStep(connecting);
            });
            std::optional<QString> failure;
            try {
                auto refreshing = refreshMcp(id);
                co_await std::move(refreshing);
            } catch (const std::exception& error) {
                failure = errorText(error);
            }
            if (!alive || !live()) co_return std::vector<ChatTool>{};
            // A server that cannot be reached costs the conversation only its own tools: the
            // failure becomes a step with the first line of its text, and the loop goes on.
            if (failure) {
                gathering->steps.push_back(ToolStep{.tool = QStringLiteral("mcp_connect"),
                                                    .detail = firstLine(*failure),
                                                    .ok = false,
                                                    .label = first.name});
                continue;
            }
        }
        // Read again because a refresh has just stored a new tool list. A server that was removed,
        // disabled or pointed elsewhere meanwhile is passed over.
        const McpServer* again = state().mcpServer(id);
        if (!again || !again->enabled || !again->sameConnection(first)) continue;
        const McpServer server = *again;
        for (const McpTool& tool : server.activeTools()) {
            ChatTool chatTool;
            chatTool.name = mcpToolName(server.name, tool.name, gathering->taken);
            QString description = tool.description;
            if (description.size() > kDescriptionMax)
                description = firstChars(description, kDescriptionMax) + QStringLiteral("…");
            chatTool.description = (QLatin1Char('[') + server.name + QStringLiteral("] ") + description).trimmed();
            chatTool.label = server.name + QStringLiteral(" · ") + (tool.title.isEmpty() ? tool.name : tool.title);
            chatTool.parameters = tool.inputSchema;
            chatTool.detail = [](const Json& arguments) -> std::optional<QString> { return mcpStepDetail(arguments); };
            const QString conversationId = conversation.id;
            // The tool may be called after this chat is gone, so the token is checked before
            // anything is reached through this. The lambda is deliberately not a coroutine: it
            // only returns runTool()'s task, which holds its own copies, so the captures need not
            // outlive the call.
            chatTool.run = [this, alive, conversationId, server, tool](Json arguments) -> QCoro::Task<QString> {
                if (!alive) throw ToolFailure(kUnavailable);
                return runTool(conversationId, server, tool, std::move(arguments));
            };
            tools.push_back(std::move(chatTool));
        }
    }
    co_return tools;
}

// Compares the server and tool as they were when offered with what the state holds now, and
// returns the current server. runTool() repeats this after each long wait, since the user can edit
// the list, or take the server out of the conversation, meanwhile.
McpServer McpChat::authorized(const QString& conversationId, const McpServer& made, const McpTool& tool) const {
    if (!live()) throw ToolFailure(kUnavailable);
    const McpServer* now = state().mcpServer(made.id);
    if (!now || !now->enabled || !now->sameConnection(made)) throw ToolFailure(kUnavailable);
    const Conversation* conversation = state().conversation(conversationId);
    if (!conversation || !conversation->mcp.contains(made.id)) throw ToolFailure(kUnavailable);
    for (const McpTool& active : now->activeTools()) {
        if (active.name != tool.name) continue;
        // The user judged the tool by these properties. One offered as read-only that is now
        // listed as destructive has gone from no risk to mcpChanges, so the call is refused.
        if (active.readOnly != tool.readOnly || riskOf(active) != riskOf(tool)) throw ToolFailure(kChanged);
        return *now;
    }
    throw ToolFailure(kChanged);
}

QCoro::Task<QString> McpChat::runTool(QString conversationId, McpServer server, McpTool tool, Json arguments) {
    const LivenessToken alive = m_guard.token();
    const McpServer current = authorized(conversationId, server, tool);
    const McpToolMode mode = current.modeOf(tool.name);
    if (mode != McpToolMode::allow) {
        ToolApproval approval;
        approval.conversationId = conversationId;
        approval.isCommand = false;
        approval.source = current.name;
        approval.title = tool.title.isEmpty() ? tool.name : tool.title;
        approval.detail = mcpArgumentsPreview(arguments);
        approval.readOnly = tool.readOnly;
        approval.risk = riskOf(tool);
        auto asking = m_owner.approveToolCall(std::move(approval));
        const ApprovalChoice choice = co_await std::move(asking);
        if (!alive) throw ToolFailure(kUnavailable);
        if (choice == ApprovalChoice::deny) throw ToolFailure(kDeclined);
        (void)authorized(conversationId, server, tool);
        // The permission is saved before the call, and a failing save ends the call. The local
        // mode keeps its old value, so the later check for a withdrawn permission does not apply
        // to a call the user has just approved.
        if (choice == ApprovalChoice::always) {
            auto allowing = setMcpToolMode(server.id, tool.name, McpToolMode::allow);
            co_await std::move(allowing);
            if (!alive || !live()) throw ToolFailure(kUnavailable);
        }
    }
    McpToolResult result;
    try {
        auto connecting = client(server.id);
        const std::shared_ptr<McpClient> connected = co_await std::move(connecting);
        if (!alive) throw ToolFailure(kUnavailable);  // the rest checks the controller
        const McpServer now = authorized(conversationId, server, tool);
        // The call began without asking because the tool was allowed. If that was withdrawn while
        // connecting, nobody has approved this call, so it stops instead of running.
        if (mode == McpToolMode::allow && now.modeOf(tool.name) != McpToolMode::allow) {
            throw ToolFailure(kNeedsConfirmation);
        }
        auto calling = connected->callTool(tool.name, std::move(arguments));
        result = co_await std::move(calling);
    } catch (const McpError& error) {
        throw ToolFailure(error.message());
    }
    // An error reported by the tool becomes a failure with the tool's own text. Empty text is
    // replaced in both outcomes, so the chat never receives an empty answer.
    if (result.isError) throw ToolFailure(result.text.isEmpty() ? QStringLiteral("The tool failed") : result.text);
    co_return result.text.isEmpty() ? QStringLiteral("(no output)") : result.text;
}

}  // namespace vorblen
