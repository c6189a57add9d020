/*
 * Keeps at most one client and one running attempt per server id, in two maps, and holds the text
 * routines around the server list. connect() joins a running attempt, hands out an open client, or
 * starts attempt(), which opens a transport, does the handshake and only then hooks up the
 * client's callbacks. disconnect() and closeAll() cancel by taking entries out of the maps: an
 * attempt looks itself up after its waits and, when it is no longer the current one, closes what
 * it made. The import, pair and naming routines use none of the hub's state.
 */
#include "app/host/mcp/mcp_hub.h"

#include <QRegularExpression>
#include <exception>
#include <utility>

#include <sodium.h>

#include "app/core/async/main_loop.h"
#include "app/core/errors.h"
#include "app/core/text_cut.h"
#include "app/host/mcp/http_transport.h"
#include "app/host/mcp/stdio_transport.h"

namespace vorblen {

namespace {

// With the two underscores between the parts, this leaves the tool's part at least 38 of the 64
// characters.
constexpr qsizetype kServerPartMax = 24;
constexpr qsizetype kToolNameMax = 64;
constexpr qsizetype kStepDetailMax = 80;
constexpr qsizetype kPreviewMax = 2000;

std::map<QString, QString> asMap(const McpPairs& pairs) {
    std::map<QString, QString> map;
    for (const auto& [key, value] : pairs) map[key] = value;
    return map;
}

QString disconnected() {
    return QStringLiteral("Disconnected");
}

// Has no capitals because serverPart lowers the name first; toolPart keeps capitals and does its
// own test.
bool isNamePart(QChar c) {
    return (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'_' || c == u'-';
}

// The server's part of a tool name.
QString serverPart(const QString& serverName) {
    QString part;
    bool inRun = false;
    for (const QChar c : serverName.toLower()) {
        const QChar kept = isNamePart(c) ? c : QChar(u'_');
        // A run of other characters and underscores alike ends as one underscore.
        if (kept == u'_') {
            // "MY  FILES" has two spaces in a row and gives "my_files".
            if (!inRun) part += u'_';
            inRun = true;
        } else {
            part += kept;
            inRun = false;
        }
    }
    while (part.startsWith(u'_')) part.remove(0, 1);
    while (part.endsWith(u'_')) part.chop(1);
    if (part.isEmpty()) return QStringLiteral("mcp");
    // The cut comes after the trimming, so a long name may still end in a dash or an underscore.
    return part.left(kServerPartMax);
}

// The tool's part: every other character one underscore (a surrogate pair is one character).
QString toolPart(const QString& toolName) {
    QString part;
    for (qsizetype i = 0; i < toolName.size(); ++i) {
        const QChar c = toolName.at(i);
        const bool letter = (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
        if (letter || (c >= u'0' && c <= u'9') || c == u'_' || c == u'-') {
            part += c;
            continue;
        }
        // Steps over the low half, so a pair gives one underscore; a surrogate without its partner
        // gives one too.
        if (c.isHighSurrogate() && i + 1 < toolName.size() && toolName.at(i + 1).isLowSurrogate()) ++i;
        part += u'_';
    }
    return part;
}

// The replace handler puts a replacement character where a string is not valid UTF-8; the default
// handler would throw. An indent of -1 gives a single line.
std::string jsonDump(const Json& value, int indent = -1) {
    return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

// The ellipsis comes on top of max, so a cut text can be max + 1 long.
QString cutWithEllipsis(const QString& text, qsizetype max) {
    if (text.size() <= max) return text;
    return firstChars(text, max) + QStringLiteral("…");
}

}  // namespace

QCoro::Task<std::unique_ptr<McpTransport>> openMcpTransport(McpServer server, QString guard) {
    if (server.kind == McpKind::http) {
        co_return std::make_unique<HttpTransport>(server.url.trimmed(), asMap(server.headers));
    }
    auto starting = StdioTransport::start(server.command, server.args, asMap(server.env), server.cwd, guard);
    co_return co_await std::move(starting);
}

// ---- the hub ----

McpHub::McpHub(QString clientVersion, McpTransportOpener openTransport, McpClientLimits limits)
    : m_clientVersion(std::move(clientVersion)), m_open(std::move(openTransport)), m_limits(limits) {}

McpHub::~McpHub() = default;

QCoro::Task<std::shared_ptr<McpClient>> McpHub::connect(McpServer server) {
    const QString id = server.id;
    // Attempts are looked at before clients: attempt() puts its client in m_clients before the
    // handshake, and the other order would hand out a client that is not ready.
    if (const auto found = m_attempts.find(id); found != m_attempts.end()) {
        auto joining = found->second->result.future();
        co_return co_await std::move(joining);
    }
    if (const auto found = m_clients.find(id); found != m_clients.end() && !found->second->closed()) {
        // A copy: co_return moves from what it is given, and the map keeps its own.
        co_return std::shared_ptr<McpClient>(found->second);
    }
    auto attempt = std::make_shared<Attempt>();
    // Registered before attempt() is called, because a QCoro task runs at once up to its first
    // wait and attempt() checks that it is the registered one. The local pointer keeps the record
    // alive if the map drops it meanwhile.
    m_attempts[id] = attempt;
    attempt->result = share(this->attempt(std::move(server), attempt));
    auto waiting = attempt->result.future();
    co_return co_await std::move(waiting);
}

// Compares the record, not just the id: after a disconnect and a new connect the same id belongs
// to another attempt.
bool McpHub::current(const QString& id, const std::shared_ptr<Attempt>& attempt) const {
    const auto found = m_attempts.find(id);
    return found != m_attempts.end() && found->second == attempt;
}

// Failures of every stage end in the outer catch, so the entry is removed in one place before the
// error goes on. Exceptions are stored and handled after the catch blocks, since co_await is not
// allowed inside one.
QCoro::Task<std::shared_ptr<McpClient>> McpHub::attempt(McpServer server, std::shared_ptr<Attempt> self) {
    const LivenessToken alive = m_guard.token();
    // Copied first, because the server is moved into the opener.
    const QString id = server.id;
    std::shared_ptr<McpClient> client;
    std::exception_ptr failure;
    try {
        auto opening = m_open(std::move(server));
        std::unique_ptr<McpTransport> transport = co_await std::move(opening);
        // The hub may be gone after a wait, so alive is tested before current() reads a member. A
        // disconnect during the opening found no client to close, which leaves the transport to be
        // closed here.
        if (!alive || !current(id, self)) {
            auto closing = transport->close();
            co_await std::move(closing);
            throw McpError(disconnected());
        }
        client = std::make_shared<McpClient>(std::move(transport), m_limits);
        // In the map before the handshake so that disconnect() and closeAll() can reach and close
        // it. This also replaces a closed client whose removal is still pending.
        m_clients[id] = client;
        std::exception_ptr handshake;
        try {
            auto initializing = client->initialize(m_clientVersion);
            co_await std::move(initializing);
        } catch (...) {
            handshake = std::current_exception();
        }
        const bool overtaken = !alive || !current(id, self);
        // A handshake that succeeded on a client that has closed since counts as a failure.
        // Nothing waits between this test and the erase, so no other call on the main thread can
        // come between.
        if (!overtaken && !handshake && !client->closed()) {
            // Wired only on success: an earlier end is told through connect()'s failure and not
            // through onClosed.
            wire(id, client);
            m_attempts.erase(id);
            co_return client;
        }
        const QString kept = client->diagnostics().trimmed();
        if (alive) {
            // Takes out only its own client; a newer attempt may have put another under the same
            // id.
            if (const auto found = m_clients.find(id); found != m_clients.end() && found->second == client) {
                m_clients.erase(found);
            }
        }
        auto closing = client->close();
        co_await std::move(closing);
        // Comes before the handshake's error, which may be no more than the result of the
        // disconnect's close.
        if (overtaken) throw McpError(disconnected());
        QString text = handshake ? errorText(handshake) : disconnected();
        // The error may already quote the server's lines, and they should appear once.
        if (!kept.isEmpty() && !text.contains(kept)) text += QLatin1Char('\n') + kept;
        throw McpError(text);
    } catch (...) {
        failure = std::current_exception();
    }
    if (alive && current(id, self)) m_attempts.erase(id);
    std::rethrow_exception(failure);
}

void McpHub::wire(const QString& id, const std::shared_ptr<McpClient>& client) {
    const LivenessToken alive = m_guard.token();
    client->onToolsChanged = [this, alive, id] {
        if (alive && onToolsChanged) {
            // Run from a copy, so a callback that replaces onToolsChanged does not destroy the
            // function it is running in.
            auto callback = onToolsChanged;
            callback(id);
        }
    };
    // A shared pointer in the client's own callback would make the client keep itself alive.
    std::weak_ptr<McpClient> weak = client;
    client->onClosed = [this, alive, id, weak] {
        // On a later turn: the client is still inside its own end here, and leaving the map may
        // be the last of it.
        detail::postToMainLoop([this, alive, id, weak] {
            if (!alive) return;
            const auto found = m_clients.find(id);
            // disconnect() and closeAll() take the client out first, so a close that was asked for
            // ends here and is not reported.
            if (found == m_clients.end() || found->second != weak.lock()) return;
            m_clients.erase(found);
            if (onClosed) {
                auto callback = onClosed;
                callback(id);
            }
        });
    };
}

// Dropping the attempt is what cancels it. While the transport is still opening there is no client
// yet, so this returns without waiting and the attempt cleans up later.
QCoro::Task<> McpHub::disconnect(QString id) {
    m_attempts.erase(id);
    const auto found = m_clients.find(id);
    if (found == m_clients.end()) co_return;
    const std::shared_ptr<McpClient> client = found->second;
    // Out of the map before the wait, so a connect() during the close starts a new client.
    m_clients.erase(found);
    auto closing = client->close();
    co_await std::move(closing);
}

QCoro::Task<> McpHub::closeAll() {
    std::vector<std::shared_ptr<McpClient>> clients;
    for (auto& [id, client] : m_clients) clients.push_back(client);
    m_clients.clear();
    m_attempts.clear();
    std::vector<QCoro::Task<>> closings;
    // The tasks begin when they are made, so the closes run side by side and the waits below only
    // collect them.
    for (const auto& client : clients) closings.push_back(client->close());
    for (auto& closing : closings) {
        try {
            co_await std::move(closing);
        } catch (const std::exception&) {
            // One client that fails to close keeps none of the others open.
        }
    }
}

bool McpHub::isConnected(const QString& id) const {
    // Needed because a client still in its handshake is already in m_clients.
    if (m_attempts.count(id) != 0) return false;
    const auto found = m_clients.find(id);
    return found != m_clients.end() && !found->second->closed();
}

// ---- the routines ----

QString newMcpId() {
    unsigned char bytes[8];
    randombytes_buf(bytes, sizeof bytes);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(bytes), sizeof bytes).toHex());
}

McpPairs parsePairs(const QString& text, const QString& separator) {
    static const QRegularExpression lineBreak(QStringLiteral("\r\n|\r|\n"));
    McpPairs pairs;
    for (const QString& line : text.split(lineBreak)) {
        const qsizetype at = line.indexOf(separator);
        // Covers both no separator (-1) and a line that starts with it (0).
        if (at <= 0) continue;
        const QString key = line.left(at).trimmed();
        if (key.isEmpty()) continue;
        pairs.set(key, line.mid(at + separator.size()).trimmed());
    }
    return pairs;
}

QString formatPairs(const McpPairs& pairs, const QString& separator) {
    QStringList lines;
    for (const auto& [key, value] : pairs) lines << key + separator + value;
    return lines.join(QLatin1Char('\n'));
}

std::vector<McpServer> parseMcpJson(const QString& text) {
    Json value;
    try {
        value = Json::parse(text.toStdString());
    } catch (const Json::parse_error& error) {
        throw FormatError(QString::fromUtf8(error.what()));
    }
    if (!value.is_object()) throw FormatError(QStringLiteral("Not a JSON object"));
    Json table;
    // A wrapper counts only when it holds an object. The test for a single server asks for text
    // members, so a table with a server called "command" stays a table.
    if (jsonMember(value, "mcpServers").is_object()) {
        table = value["mcpServers"];
    } else if (jsonMember(value, "servers").is_object()) {
        table = value["servers"];
    } else if (jsonMember(value, "command").is_string() || jsonMember(value, "url").is_string()) {
        table = Json{{"server", value}};
    } else {
        table = value;
    }
    std::vector<McpServer> servers;
    for (const auto& [name, entry] : table.items()) {
        if (!entry.is_object()) continue;
        const Json& command = jsonMember(entry, "command");
        const Json& url = jsonMember(entry, "url");
        const Json& address = url.is_null() ? jsonMember(entry, "serverUrl") : url;
        // Arguments, environment, folder and headers as the stored list reads them.
        Json named = entry;
        // McpServer::fromJson rejects a record without a text id or a name, so both are put in,
        // over any the entry has. The real id is set below.
        named["id"] = "";
        named["name"] = name;
        const McpServer read = McpServer::fromJson(named).value();
        McpServer server;
        server.id = newMcpId();
        server.name = QString::fromStdString(name);
        server.enabled = jsonMember(entry, "disabled") != true;
        // A command that is not blank wins over an address; the entry's own "type" is not looked
        // at.
        if (command.is_string() && !jsonStringText(command).trimmed().isEmpty()) {
            server.kind = McpKind::stdio;
            server.command = jsonStringText(command).trimmed();
            server.args = read.args;
            server.env = read.env;
            server.cwd = read.cwd;
        } else if (address.is_string() && !jsonStringText(address).trimmed().isEmpty()) {
            server.kind = McpKind::http;
            server.url = jsonStringText(address).trimmed();
            server.headers = read.headers;
        } else {
            continue;
        }
        servers.push_back(std::move(server));
    }
    if (servers.empty()) throw FormatError(QStringLiteral("No servers found"));
    return servers;
}

QString mcpToolName(const QString& serverName, const QString& toolName, QSet<QString>& taken) {
    const QString base = (serverPart(serverName) + QStringLiteral("__") + toolPart(toolName)).left(kToolNameMax);
    QString name = base;
    for (int n = 2; taken.contains(name); ++n) {
        const QString suffix = QStringLiteral("_") + QString::number(n);
        // The suffix takes the place of the end of a long name: 62 characters and "_2", or 61 and
        // "_10".
        name = base.left(kToolNameMax - suffix.size()) + suffix;
    }
    taken.insert(name);
    return name;
}

QString mcpStepDetail(const Json& arguments) {
    if (!arguments.is_object() || arguments.empty()) return QString();
    const Json& first = arguments.begin().value();
    const QString text = first.is_string() ? jsonStringText(first) : QString::fromStdString(jsonDump(first));
    // White space is collapsed before the cut, so the 80 characters count the text as shown.
    return cutWithEllipsis(text.simplified(), kStepDetailMax);
}

QString mcpArgumentsPreview(const Json& arguments) {
    if (!arguments.is_object() || arguments.empty()) return QString();
    return cutWithEllipsis(QString::fromStdString(jsonDump(arguments, 2)), kPreviewMax);
}

}  // namespace vorblen
