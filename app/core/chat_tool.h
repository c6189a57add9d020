// The records of the chat's tools: a tool offered to the model, a call read from an answer, the
// step a run leaves in a reply, and the approval a risky run waits for. Also the web page a
// question carries. Immutable values owned by whoever made them; tool lists are rebuilt for
// every request. Main thread for running tools; the records themselves on any thread.
#pragma once

#include <QCoroTask>
#include <QString>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vorblen {

// One tool offered to the model. `run` throws ToolFailure (or anything else) to tell the model
// what went wrong; `detail` gives the short text shown beside the step and may throw or give none.
struct ChatTool {
    QString name;
    std::optional<QString> label;  // the step's display name; none for most tools
    QString description;
    nlohmann::ordered_json parameters = nlohmann::ordered_json::object();  // JSON schema, sent unchanged
    std::function<QCoro::Task<QString>(nlohmann::ordered_json arguments)> run;
    std::function<std::optional<QString>(const nlohmann::ordered_json& arguments)> detail;

    // {"type": "function", "function": {"name", "description", "parameters"}}.
    nlohmann::ordered_json toJson() const;
};

// A tool's failure addressed to the model; what() is exactly the text.
class ToolFailure : public std::exception {
public:
    explicit ToolFailure(QString text) : m_text(std::move(text)), m_utf8(m_text.toStdString()) {}
    const QString& text() const { return m_text; }
    const char* what() const noexcept override { return m_utf8.c_str(); }

private:
    QString m_text;
    std::string m_utf8;
};

// One call read from a chat answer. `raw` is the call as it is echoed back to the model:
// {"id", "type": "function", "function": {"name", "arguments"}} with the arguments text exactly
// as the answer gave it when it came as text.
struct ToolCall {
    QString id;
    QString name;
    nlohmann::ordered_json arguments = nlohmann::ordered_json::object();
    nlohmann::ordered_json raw;
};

// The calls of choices[0].message.tool_calls in answer order; never throws, any other shape
// gives an empty list.
std::vector<ToolCall> parseToolCalls(const nlohmann::ordered_json& body);

inline constexpr qsizetype kToolResultMaxChars = 12000;
// A tool result as the model receives it: longer than 12000 characters, its first 12000 and
// "\n[truncated: N more characters]".
QString fitToolResult(const QString& result);

// One tool run recorded in a reply.
struct ToolStep {
    QString tool;
    QString detail;
    bool ok = true;  // also while it runs
    std::optional<QString> label;

    // "tool" and "detail" always, "ok" only when false, "label" only when set.
    nlohmann::ordered_json toJson() const;
    // None unless "tool" is a text; ok is false only for exactly false.
    static std::optional<ToolStep> fromJson(const nlohmann::ordered_json& value);
    bool operator==(const ToolStep&) const = default;
};

// The reason a run needs the user even in the automatic mode, in this order (the first is the
// C++ keyword, hence the underscore).
enum class ToolRisk {
    delete_,
    disk,
    system,
    process,
    install,
    download,
    obfuscated,
    elevate,
    service,
    git,
    systemWrite,
    unclear,
    overwrite,
    upload,
    mcpChanges,
    mcpOpenWorld,
};
inline constexpr int kToolRiskCount = 16;
// "delete", "systemWrite", ...
QString toolRiskName(ToolRisk risk);
// The message key of its text: "risk" and the name with a capital first letter ("riskDelete").
QString toolRiskKey(ToolRisk risk);

enum class ApprovalChoice { deny, once, always };
// manual is the default of a conversation without a mode ("auto" is the C++ keyword).
enum class ToolApprovalMode { manual, auto_ };

// A run waiting for the user's consent.
struct ToolApproval {
    std::optional<QString> conversationId;
    bool isCommand = false;
    QString source;  // the MCP server's display name; empty for a command
    QString title;
    QString detail;
    bool readOnly = false;
    std::optional<ToolRisk> risk;
    bool operator==(const ToolApproval&) const = default;
};

// A web page given with a question or found by research.
struct WebSource {
    QString title;
    QString url;
    QString text;

    // "title", "url", "text".
    nlohmann::ordered_json toJson() const;
    // None unless the value is an object whose three keys hold texts.
    static std::optional<WebSource> fromJson(const nlohmann::ordered_json& value);
    bool operator==(const WebSource&) const = default;
};

// A web routine's failure, with a text the screens show ("Web access is off").
class WebFailure : public std::exception {
public:
    explicit WebFailure(QString text) : m_text(std::move(text)), m_utf8(m_text.toStdString()) {}
    const QString& text() const { return m_text; }
    const char* what() const noexcept override { return m_utf8.c_str(); }

private:
    QString m_text;
    std::string m_utf8;
};

}  // namespace vorblen
