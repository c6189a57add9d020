// One tool that an MCP server offers, as its tools/list names it and as the server list keeps it.
// The three hints decide how the host chat asks before a call: readOnly is false unless the
// server said so; destructive and openWorld stay absent when it said nothing. Immutable value.
#pragma once

#include <QString>
#include <optional>

#include <nlohmann/json.hpp>

namespace vorblen {

struct McpTool {
    QString name;  // trimmed, never empty; the server's own name, used verbatim in tools/call
    QString title;
    QString description;
    nlohmann::ordered_json inputSchema;  // always an object whose "type" is "object"
    bool readOnly = false;
    std::optional<bool> destructive;
    std::optional<bool> openWorld;

    // A tools/list element or a stored tool; none unless an object with a non-blank text "name".
    static std::optional<McpTool> fromJson(const nlohmann::ordered_json& value);
    // The stored form: empty texts, a false readOnly and absent hints are left out.
    nlohmann::ordered_json toJson() const;

    bool operator==(const McpTool&) const = default;
};

}  // namespace vorblen
