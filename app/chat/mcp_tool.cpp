/*
 * Converts a tool description between JSON and McpTool. One reader takes both a server's listing,
 * with its hints under "annotations", and the form toJson writes, with the hints as direct
 * members, which are looked at first. toJson leaves out just what fromJson fills in by default, so
 * a stored tool reads back equal.
 */
#include "app/chat/mcp_tool.h"

#include "app/core/json_value.h"

namespace vorblen {

namespace {

// The member itself when it is a boolean, else the annotation's hint when that is one.
std::optional<bool> hint(const Json& value, const char* member, const char* annotation) {
    const Json& own = jsonMember(value, member);
    // A direct false is an answer and ends the search; only a non-boolean falls through to the
    // annotation.
    if (own.is_boolean()) return own.get<bool>();
    const Json& hinted = jsonMember(jsonMember(value, "annotations"), annotation);
    if (hinted.is_boolean()) return hinted.get<bool>();
    return std::nullopt;
}

}  // namespace

std::optional<McpTool> McpTool::fromJson(const Json& value) {
    const auto name = jsonText(jsonMember(value, "name"));
    if (!name || name->trimmed().isEmpty()) return std::nullopt;
    McpTool tool;
    tool.name = name->trimmed();
    const Json& annotations = jsonMember(value, "annotations");
    tool.title = jsonText(jsonMember(value, "title")).value_or(QString());
    if (tool.title.isEmpty()) tool.title = jsonText(jsonMember(annotations, "title")).value_or(QString());
    tool.description = jsonText(jsonMember(value, "description")).value_or(QString());
    const Json& schema = jsonMember(value, "inputSchema");
    // A schema of another type is replaced whole, so {"type":"string"} becomes an object schema
    // without properties.
    if (schema.is_object() && jsonMember(schema, "type") == "object") {
        tool.inputSchema = schema;
    } else {
        tool.inputSchema = Json{{"type", "object"}, {"properties", Json::object()}};
    }
    // Only a boolean true counts: 1 or "yes" leaves the tool not read-only.
    tool.readOnly = jsonMember(value, "readOnly") == true || jsonMember(annotations, "readOnlyHint") == true;
    tool.destructive = hint(value, "destructive", "destructiveHint");
    tool.openWorld = hint(value, "openWorld", "openWorldHint");
    return tool;
}

Json McpTool::toJson() const {
    Json stored{{"name", utf8(name)}};
    if (!title.isEmpty()) stored["title"] = utf8(title);
    if (!description.isEmpty()) stored["description"] = utf8(description);
    stored["inputSchema"] = inputSchema;
    if (readOnly) stored["readOnly"] = true;
    // Tests presence, not value, so a stated false is stored too.
    if (destructive) stored["destructive"] = *destructive;
    if (openWorld) stored["openWorld"] = *openWorld;
    return stored;
}

}  // namespace vorblen
