/*
 * Converts tool server records between stored JSON, values in memory and a command line that can
 * be edited as text. McpServer::fromJson insists on an id and a name and reads the rest leniently;
 * toJson leaves out members at their defaults, which reading then restores. Changing a record
 * yields a copy. The one piece of shared state is the counter that numbers the statuses.
 */
#include "app/chat/mcp_server.h"

#include <atomic>

#include "app/core/json_value.h"

namespace vorblen {

namespace {

// A scalar in its text form: a text as it is, numbers and booleans as JSON writes them.
std::optional<QString> scalarText(const Json& value) {
    if (value.is_string()) return jsonStringText(value);
    if (value.is_number() || value.is_boolean()) return QString::fromStdString(value.dump());
    return std::nullopt;
}

// Nulls, lists and objects are dropped and later words move up: ["-p", 8080, null, true] gives
// "-p", "8080", "true".
QStringList storedStrings(const Json& value) {
    QStringList words;
    if (!value.is_array()) return words;
    for (const Json& element : value) {
        if (const auto text = scalarText(element)) words << *text;
    }
    return words;
}

McpPairs storedPairs(const Json& value) {
    McpPairs pairs;
    if (!value.is_object()) return pairs;
    for (const auto& [key, member] : value.items()) {
        // A null counts as no entry. Lists and objects are kept here as their JSON text, unlike in
        // storedStrings: {"A":1,"B":null,"C":[2]} gives A as "1" and C as "[2]".
        if (member.is_null()) continue;
        pairs.set(QString::fromStdString(key),
                  member.is_string() ? jsonStringText(member) : QString::fromStdString(member.dump()));
    }
    return pairs;
}

Json pairsJson(const McpPairs& pairs) {
    // Started as an object because a default Json is null, which an empty set of pairs would
    // otherwise leave.
    Json object = Json::object();
    for (const auto& [key, value] : pairs) object[utf8(key)] = utf8(value);
    return object;
}

QString serverTextMember(const Json& value, const char* key) {
    return jsonText(jsonMember(value, key)).value_or(QString());
}

// Narrower than QChar::isSpace, by which joinCommandLine decides on quotes: a no-break space does
// not part words here, though a word holding one is still written in quotes.
bool isArgumentSpace(QChar c) {
    return c == u' ' || c == u'\t' || c == u'\n';
}

}  // namespace

QString mcpToolModeName(McpToolMode mode) {
    switch (mode) {
        case McpToolMode::allow:
            return QStringLiteral("allow");
        case McpToolMode::off:
            return QStringLiteral("off");
        // Leaves the switch for the shared return below, so a value outside the enumerators is
        // named "ask" too.
        case McpToolMode::ask:
            break;
    }
    return QStringLiteral("ask");
}

// "ask" gives none like any unknown value. Nothing is lost by that, since modeOf answers ask for a
// tool without an entry.
std::optional<McpToolMode> storedMcpToolMode(const Json& value) {
    if (value == "allow") return McpToolMode::allow;
    if (value == "off") return McpToolMode::off;
    return std::nullopt;
}

std::optional<McpServer> McpServer::fromJson(const Json& value) {
    const auto id = jsonText(jsonMember(value, "id"));
    const auto name = jsonText(jsonMember(value, "name"));
    if (!id || !name) return std::nullopt;
    McpServer server;
    server.id = *id;
    server.name = *name;
    // Any value but "http", a missing one included, makes the server stdio.
    server.kind = jsonMember(value, "kind") == "http" ? McpKind::http : McpKind::stdio;
    server.command = serverTextMember(value, "command");
    server.args = storedStrings(jsonMember(value, "args"));
    server.env = storedPairs(jsonMember(value, "env"));
    server.cwd = serverTextMember(value, "cwd");
    server.url = serverTextMember(value, "url");
    server.headers = storedPairs(jsonMember(value, "headers"));
    // Only a JSON false disables. A missing member, a null or a 0 differs from false and leaves
    // the server enabled, which is why toJson can write this member for disabled servers alone.
    server.enabled = jsonMember(value, "enabled") != false;
    const Json& tools = jsonMember(value, "tools");
    if (tools.is_array()) {
        for (const Json& element : tools) {
            // A tool that cannot be read is left out without costing the server.
            if (auto tool = McpTool::fromJson(element)) server.tools.push_back(std::move(*tool));
        }
    }
    const Json& modes = jsonMember(value, "toolModes");
    if (modes.is_object()) {
        for (const auto& [tool, mode] : modes.items()) {
            if (const auto stored = storedMcpToolMode(mode))
                server.toolModes.set(QString::fromStdString(tool), *stored);
        }
    }
    return server;
}

Json McpServer::toJson() const {
    // These three are written without a condition; fromJson gives no server when id or name is
    // absent.
    Json stored{{"id", utf8(id)}, {"name", utf8(name)}, {"kind", kind == McpKind::http ? "http" : "stdio"}};
    if (!command.isEmpty()) stored["command"] = utf8(command);
    if (!args.isEmpty()) {
        Json list = Json::array();
        for (const QString& word : args) list.push_back(utf8(word));
        stored["args"] = std::move(list);
    }
    if (!env.empty()) stored["env"] = pairsJson(env);
    if (!cwd.isEmpty()) stored["cwd"] = utf8(cwd);
    if (!url.isEmpty()) stored["url"] = utf8(url);
    if (!headers.empty()) stored["headers"] = pairsJson(headers);
    if (!enabled) stored["enabled"] = false;
    if (!tools.empty()) {
        Json list = Json::array();
        for (const McpTool& tool : tools) list.push_back(tool.toJson());
        stored["tools"] = std::move(list);
    }
    if (!toolModes.empty()) {
        Json modes = Json::object();
        for (const auto& [tool, mode] : toolModes) modes[utf8(tool)] = utf8(mcpToolModeName(mode));
        stored["toolModes"] = std::move(modes);
    }
    return stored;
}

McpServer McpServer::copyWith(McpServerChange change) const {
    McpServer copy = *this;
    // The test is whether a value was given, not what it is: an empty url clears the old one and a
    // false enabled disables, while a field not given keeps its value. The id is not among the
    // fields taken, so the copy has the same one.
    auto take = [](auto& field, auto& given) {
        if (given) field = std::move(*given);
    };
    take(copy.name, change.name);
    take(copy.kind, change.kind);
    take(copy.command, change.command);
    take(copy.args, change.args);
    take(copy.env, change.env);
    take(copy.cwd, change.cwd);
    take(copy.url, change.url);
    take(copy.headers, change.headers);
    take(copy.enabled, change.enabled);
    take(copy.tools, change.tools);
    take(copy.toolModes, change.toolModes);
    return copy;
}

McpToolMode McpServer::modeOf(const QString& tool) const {
    const McpToolMode* mode = toolModes.find(tool);
    return mode ? *mode : McpToolMode::ask;
}

std::vector<McpTool> McpServer::activeTools() const {
    std::vector<McpTool> active;
    for (const McpTool& tool : tools) {
        // Tools set to ask stay in, along with those that have no entry. The server's own enabled
        // flag is not looked at here.
        if (modeOf(tool.name) != McpToolMode::off) active.push_back(tool);
    }
    return active;
}

QString McpServer::summary() const {
    if (kind == McpKind::http) return url;
    // The command is joined as the first word, so one with a space is quoted as well: command "my
    // tool" with argument -v shows as "my tool" -v, quotes included.
    return joinCommandLine(QStringList{command} + args);
}

// Compares what describes how the server is reached. Name, enabled, tools and toolModes are left
// out, so two records differing in those alone count as the same connection.
bool McpServer::sameConnection(const McpServer& other) const {
    return kind == other.kind && command == other.command && args == other.args && env.sameEntries(other.env) &&
           cwd == other.cwd && url == other.url && headers.sameEntries(other.headers);
}

QStringList splitCommandLine(const QString& text) {
    QStringList words;
    QString word;
    // Kept apart from word because a word may be begun and still empty: a "b c" "" splits into a,
    // b c and an empty word.
    bool started = false;
    bool quoted = false;
    for (const QChar c : text.trimmed()) {
        if (c == u'"') {
            // The quote sign toggles the state and is not copied. It does not end a word either,
            // so a"b c" gives the single word ab c.
            quoted = !quoted;
            started = true;
        } else if (!quoted && isArgumentSpace(c)) {
            // In a run of spaces started is already false after the first, so no empty words arise
            // between them.
            if (started) words << word;
            word.clear();
            started = false;
        } else {
            word += c;
            started = true;
        }
    }
    // The last word has no space after it to close it; a quote left open ends here too.
    if (started) words << word;
    return words;
}

QString joinCommandLine(const QStringList& words) {
    QStringList parts;
    for (const QString& word : words) {
        const bool spaced = std::any_of(word.begin(), word.end(), [](QChar c) { return c.isSpace(); });
        // An empty word needs its quotes, or splitCommandLine would see nothing there and the
        // arguments after it would move up.
        parts << (word.isEmpty() || spaced ? QLatin1Char('"') + word + QLatin1Char('"') : word);
    }
    return parts.join(QLatin1Char(' '));
}

QString mcpPhaseName(McpPhase phase) {
    switch (phase) {
        case McpPhase::connecting:
            return QStringLiteral("connecting");
        case McpPhase::ready:
            return QStringLiteral("ready");
        case McpPhase::failed:
            return QStringLiteral("failed");
        case McpPhase::idle:
            break;
    }
    return QStringLiteral("idle");
}

McpStatus McpStatus::make(McpPhase phase, QString detail) {
    // Shared by all callers and atomic, so statuses made on different threads get different
    // numbers, beginning with 1. Two statuses with equal phase and detail can still be told apart
    // by theirs.
    static std::atomic<uint64_t> serials{0};
    return McpStatus{phase, std::move(detail), ++serials};
}

}  // namespace vorblen
