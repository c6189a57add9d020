// The host's MCP servers as the user keeps them: a command the host starts or an address it
// reaches, with the tools the server last listed and the user's choice per tool; and the state of
// each server's connection that the servers page shows. Immutable values, changed by copying.
//
// There is deliberately no text form of a server (no debug output, no string conversion): its
// environment and headers hold secrets and must never reach a log. Only toJson writes them, for
// the sealed server list.
#pragma once

#include <QString>
#include <QStringList>
#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/chat/mcp_tool.h"

namespace vorblen {

// Entries by text key in the order they were first set: the order a user wrote them in and the
// order the stored file keeps. Setting a present key replaces its value in place.
template <typename V>
class KeyedList {
public:
    using Entry = std::pair<QString, V>;

    KeyedList() = default;
    KeyedList(std::initializer_list<Entry> entries) {
        for (const Entry& entry : entries) set(entry.first, entry.second);
    }

    const V* find(const QString& key) const {
        const auto it =
            std::find_if(m_entries.begin(), m_entries.end(), [&](const Entry& e) { return e.first == key; });
        return it == m_entries.end() ? nullptr : &it->second;
    }
    void set(const QString& key, V value) {
        for (Entry& entry : m_entries) {
            if (entry.first == key) {
                entry.second = std::move(value);
                return;
            }
        }
        m_entries.emplace_back(key, std::move(value));
    }
    void erase(const QString& key) {
        std::erase_if(m_entries, [&](const Entry& e) { return e.first == key; });
    }
    bool empty() const { return m_entries.empty(); }
    size_t size() const { return m_entries.size(); }
    auto begin() const { return m_entries.begin(); }
    auto end() const { return m_entries.end(); }
    // The same keys with the same values, in any order.
    bool sameEntries(const KeyedList& other) const {
        if (size() != other.size()) return false;
        return std::all_of(begin(), end(), [&](const Entry& e) {
            const V* theirs = other.find(e.first);
            return theirs && *theirs == e.second;
        });
    }
    bool operator==(const KeyedList&) const = default;

private:
    std::vector<Entry> m_entries;
};

using McpPairs = KeyedList<QString>;

enum class McpKind { stdio, http };

// In this order; ask is every tool's default and is never stored.
enum class McpToolMode { ask, allow, off };

QString mcpToolModeName(McpToolMode mode);
// "allow" and "off"; anything else, "ask" included, is none (the default).
std::optional<McpToolMode> storedMcpToolMode(const nlohmann::ordered_json& value);

// The named arguments of McpServer::copyWith: a field given replaces the server's.
struct McpServerChange {
    std::optional<QString> name = {};
    std::optional<McpKind> kind = {};
    std::optional<QString> command = {};
    std::optional<QStringList> args = {};
    std::optional<McpPairs> env = {};
    std::optional<QString> cwd = {};
    std::optional<QString> url = {};
    std::optional<McpPairs> headers = {};
    std::optional<bool> enabled = {};
    std::optional<std::vector<McpTool>> tools = {};
    std::optional<KeyedList<McpToolMode>> toolModes = {};
};

struct McpServer {
    QString id;  // 16 lower-case hex digits; never changes
    QString name;
    McpKind kind = McpKind::stdio;
    QString command;  // stdio
    QStringList args;
    McpPairs env;
    QString cwd;  // empty: the program's own folder
    QString url;  // http
    McpPairs headers;
    bool enabled = true;
    std::vector<McpTool> tools;        // as the server last listed them
    KeyedList<McpToolMode> toolModes;  // only tools whose mode is not ask

    // None unless an object with a text "id" and a text "name"; bad members read as empty.
    static std::optional<McpServer> fromJson(const nlohmann::ordered_json& value);
    // The stored form, keys in a fixed order, empty members left out, "enabled" only as false.
    nlohmann::ordered_json toJson() const;
    McpServer copyWith(McpServerChange change) const;

    McpToolMode modeOf(const QString& tool) const;
    // The listed tools whose mode is not off, in their order.
    std::vector<McpTool> activeTools() const;
    // The address, or the command line.
    QString summary() const;
    // The same way to reach the same server: kind, command, arguments, environment, folder,
    // address and headers; the name, the switch, tools and modes do not count.
    bool sameConnection(const McpServer& other) const;

    bool operator==(const McpServer&) const = default;
};

// Words of a command line: a double quote toggles quoting and is dropped, "" is an empty word,
// backslashes are plain characters, an unclosed quote runs to the end.
QStringList splitCommandLine(const QString& text);
// Words joined by spaces; an empty word or one holding white space is put in double quotes
// (quotes inside are not escaped).
QString joinCommandLine(const QStringList& words);

enum class McpPhase { idle, connecting, ready, failed };

QString mcpPhaseName(McpPhase phase);

// A server's connection as the servers page shows it. Each connection run makes its own status
// (a new serial); the run is current while the state holds a status with its serial, so two runs
// that show the same phase are still told apart.
struct McpStatus {
    McpPhase phase = McpPhase::idle;
    QString detail;  // ready: the server's name and version; failed: the failure's text
    uint64_t serial = 0;

    // With a serial no other status of this process has.
    static McpStatus make(McpPhase phase, QString detail = QString());
    bool operator==(const McpStatus&) const = default;
};

}  // namespace vorblen
