/*
 * Converts tool records to and from JSON and shapes what goes back to the model. parseToolCalls
 * walks an answer down to its call list; callArguments turns the arguments of each call into an
 * object, while raw keeps the text for the echo. The fromJson readers give nullopt when a required
 * text is missing, and fitToolResult bounds the part kept of a long result.
 */
#include "app/core/chat_tool.h"

#include "app/core/json_value.h"
#include "app/core/text_cut.h"

namespace vorblen {

namespace {

// Indexed by the numeric value of ToolRisk, so the order must follow the enum; a value added there
// needs its name here and a higher kToolRiskCount.
const char* const kRiskNames[kToolRiskCount] = {
    "delete",  "disk", "system",      "process", "install",   "download", "obfuscated", "elevate",
    "service", "git",  "systemWrite", "unclear", "overwrite", "upload",   "mcpChanges", "mcpOpenWorld",
};

// Gives an object for every input, so a tool need not check the type. Parsing runs with exceptions
// off: bad JSON comes back as discarded and ends as {}, like a number or the text "[1]".
Json callArguments(const Json& given) {
    if (given.is_object()) return given;
    if (!given.is_string() || jsonStringText(given).trimmed().isEmpty()) return Json::object();
    Json decoded = Json::parse(given.get_ref<const std::string&>(), nullptr, false);
    if (decoded.is_discarded() || !decoded.is_object()) return Json::object();
    return decoded;
}

}  // namespace

Json ChatTool::toJson() const {
    return {{"type", "function"},
            {"function", {{"name", utf8(name)}, {"description", utf8(description)}, {"parameters", parameters}}}};
}

std::vector<ToolCall> parseToolCalls(const Json& body) {
    std::vector<ToolCall> calls;
    const Json& choices = jsonMember(body, "choices");
    if (!choices.is_array() || choices.empty() || !choices.front().is_object()) return calls;
    const Json& message = jsonMember(choices.front(), "message");
    if (!message.is_object()) return calls;
    const Json& list = jsonMember(message, "tool_calls");
    if (!list.is_array()) return calls;
    for (size_t n = 0; n < list.size(); ++n) {
        const Json& entry = list[n];
        const Json& function = jsonMember(entry, "function");
        const auto name = jsonText(jsonMember(function, "name"));
        // The lookups above run before this check, so they rely on jsonMember accepting a value
        // that is not an object.
        if (!entry.is_object() || !function.is_object() || !name) continue;
        const Json& given = jsonMember(function, "arguments");
        ToolCall call;
        const auto id = jsonText(jsonMember(entry, "id"));
        // n is the index in the list, skipped entries included, so two calls without an id get
        // different made-up ones.
        call.id = id && !id->isEmpty() ? *id : QStringLiteral("call_%1").arg(n);
        call.name = *name;
        call.arguments = callArguments(given);
        const Json echoed = given.is_string() ? given : Json(call.arguments.dump());
        call.raw = {{"id", utf8(call.id)},
                    {"type", "function"},
                    {"function", {{"name", utf8(call.name)}, {"arguments", echoed}}}};
        calls.push_back(std::move(call));
    }
    return calls;
}

QString fitToolResult(const QString& result) {
    if (result.size() <= kToolResultMaxChars) return result;
    // Never half a surrogate pair: the pair goes with the rest, which counts it.
    const QString kept = firstChars(result, kToolResultMaxChars);
    return kept + QStringLiteral("\n[truncated: %1 more characters]").arg(result.size() - kept.size());
}

Json ToolStep::toJson() const {
    Json json{{"tool", utf8(tool)}, {"detail", utf8(detail)}};
    if (!ok) json["ok"] = false;
    if (label) json["label"] = utf8(*label);
    return json;
}

std::optional<ToolStep> ToolStep::fromJson(const Json& value) {
    const auto tool = jsonText(jsonMember(value, "tool"));
    if (!tool) return std::nullopt;
    const Json& ok = jsonMember(value, "ok");
    // A detail that is missing or not a text becomes empty and such a label stays unset; neither
    // rejects the step.
    return ToolStep{*tool, jsonText(jsonMember(value, "detail")).value_or(QString()),
                    !(ok.is_boolean() && !ok.get<bool>()), jsonText(jsonMember(value, "label"))};
}

QString toolRiskName(ToolRisk risk) {
    const int index = static_cast<int>(risk);
    return index >= 0 && index < kToolRiskCount ? QString::fromLatin1(kRiskNames[index]) : QString();
}

QString toolRiskKey(ToolRisk risk) {
    QString name = toolRiskName(risk);
    // The guard keeps name[0] off an empty string; a value outside the enum gives just "risk".
    if (!name.isEmpty()) name[0] = name[0].toUpper();
    return QStringLiteral("risk") + name;
}

Json WebSource::toJson() const {
    return {{"title", utf8(title)}, {"url", utf8(url)}, {"text", utf8(text)}};
}

std::optional<WebSource> WebSource::fromJson(const Json& value) {
    const auto title = jsonText(jsonMember(value, "title"));
    const auto url = jsonText(jsonMember(value, "url"));
    const auto text = jsonText(jsonMember(value, "text"));
    if (!title || !url || !text) return std::nullopt;
    return WebSource{*title, *url, *text};
}

}  // namespace vorblen
