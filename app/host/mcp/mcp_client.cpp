/*
 * Runs one JSON-RPC conversation over a transport. request() parks a slot in m_pending under a
 * fresh id and deliver() sends the message, while listen(), started by the constructor, reads what
 * arrives and passes it to onMessage(), which fills the slot or answers the server. The handshake,
 * tool listing and tool calls are all built on request(). However the connection ends,
 * failPending() releases the callers still waiting. The functions at the end turn raw server bytes
 * into JSON and a tool result into plain text.
 */
#include "app/host/mcp/mcp_client.h"

#include <set>
#include <string>
#include <utility>

#include "app/core/async/completer.h"
#include "app/core/async/detach.h"
#include "app/core/async/timeout.h"
#include "app/core/json_value.h"

namespace vorblen {

namespace {

constexpr char kProtocolVersion[] = "2025-06-18";
// A server may answer with another version than the one offered: an offer of 2025-06-18 answered
// by 2024-11-05 still connects, and the answered version is the one in force.
const std::set<std::string> kAcceptedVersions{"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};
// A server that hands out new cursors forever is not followed further.
constexpr int kMaxToolPages = 20;

// A message that nobody waits for (a cancellation notice, an answer to the server): its failure
// changes nothing.
QCoro::Task<> sendQuietly(McpTransport* transport, Json message) {
    try {
        auto sending = transport->send(std::move(message));
        co_await std::move(sending);
    } catch (...) {
    }
}

// Carries no "id", which in JSON-RPC tells the receiver not to answer. Null params are left out
// rather than sent as null.
Json notification(const QString& method, Json params) {
    Json message{{"jsonrpc", "2.0"}, {"method", utf8(method)}};
    if (!params.is_null()) message["params"] = std::move(params);
    return message;
}

QString mimeTypeOf(const Json& item) {
    return jsonText(jsonMember(item, "mimeType")).value_or(QStringLiteral("unknown type"));
}

}  // namespace

// One request's slot: the answer and the end of its send, both needed before the caller goes on.
struct McpClient::Pending {
    Completer<Json> outcome;
    // Holds an answer that overtook the end of its own send. Answer first: answerWith() only
    // stores it and markSent() completes the outcome. Send first: markSent() only sets the flag
    // and answerWith() completes it.
    std::optional<Json> answer;
    bool sent = false;

    // Also true after a failure or a time-out, since both complete the outcome; this is how later
    // duplicates are recognised.
    bool answered() const { return answer.has_value() || outcome.isCompleted(); }
    void answerWith(Json value) {
        if (answered()) return;
        answer = std::move(value);
        if (sent) outcome.complete(std::move(*answer));
    }
    void markSent() {
        sent = true;
        if (answer) outcome.complete(std::move(*answer));
    }
    // Does not wait for the send to end: a failure wakes the caller even while the transport is
    // still busy with the message.
    void fail(std::exception_ptr error) { outcome.completeError(std::move(error)); }
};

McpClient::McpClient(std::unique_ptr<McpTransport> transport, McpClientLimits limits)
    : m_transport(std::move(transport)), m_limits(limits) {
    // Must come before listen(), which reads from m_messages as soon as it runs.
    m_messages.emplace(m_transport->messages());
    detach(listen(), QStringLiteral("MCP client"));
}

McpClient::~McpClient() {
    m_closed = true;
    failPending(QStringLiteral("Disconnected"));
}

QCoro::Task<Json> McpClient::request(QString method, Json params, std::optional<std::chrono::milliseconds> timeout) {
    if (m_closed) throw McpError(closedMessage());
    const int64_t id = m_nextId++;
    // Shared with deliver(), so a send that ends after the caller gave up still has a valid slot
    // to write to.
    auto pending = std::make_shared<Pending>();
    // Registered before the send starts, so that even an immediate answer finds its slot.
    m_pending.emplace(id, pending);
    Json message{{"jsonrpc", "2.0"}, {"id", id}, {"method", utf8(method)}};
    if (!params.is_null()) message["params"] = std::move(params);
    const LivenessToken alive = m_guard.token();
    // Detached so that the time limit below covers the send as well as the wait for the answer.
    detach(deliver(std::move(message), pending), QStringLiteral("MCP request"));

    const QString timedOut = QStringLiteral("Timed out waiting for ") + method;
    Json result;
    // Failures are recorded here and thrown only further down, so the slot is erased whichever way
    // the wait ended.
    std::exception_ptr failure;
    bool expired = false;
    try {
        auto bounded = withTimeout(pending->outcome.future(), timeout.value_or(m_limits.request), timedOut);
        result = co_await std::move(bounded);
    } catch (const TimeoutError&) {
        expired = true;
    } catch (...) {
        failure = std::current_exception();
    }
    // The abandoned wait ends quietly; a late answer finds no slot.
    pending->outcome.complete(Json());
    // Must precede every use of a member: after the wait the client may be gone, and m_pending
    // with it.
    if (!alive) throw McpError(QStringLiteral("Disconnected"));
    m_pending.erase(id);
    if (expired) {
        Json cancel =
            notification(QStringLiteral("notifications/cancelled"), Json{{"requestId", id}, {"reason", "Timed out"}});
        detach(sendQuietly(m_transport.get(), std::move(cancel)), QStringLiteral("MCP cancel"));
        throw McpError(timedOut);
    }
    if (failure) std::rethrow_exception(failure);
    co_return result;
}

// Touches the client only before its wait and the slot alone afterwards, so it may finish after
// the client is destroyed. A failed send reaches the caller of request() through the slot.
QCoro::Task<> McpClient::deliver(Json message, std::shared_ptr<Pending> pending) {
    try {
        auto sending = m_transport->send(std::move(message));
        co_await std::move(sending);
        pending->markSent();
    } catch (...) {
        pending->fail(std::current_exception());
    }
}

QCoro::Task<> McpClient::notify(QString method, Json params) {
    auto sending = m_transport->send(notification(method, std::move(params)));
    co_await std::move(sending);
}

QCoro::Task<> McpClient::initialize(QString clientVersion) {
    const LivenessToken alive = m_guard.token();
    Json params{{"protocolVersion", kProtocolVersion},
                {"capabilities", Json::object()},
                {"clientInfo", Json{{"name", "Vorblen"}, {"version", utf8(clientVersion)}}}};
    auto asking = request(QStringLiteral("initialize"), std::move(params), m_limits.initialize);
    const Json result = co_await std::move(asking);
    if (!alive) throw McpError(QStringLiteral("Disconnected"));
    if (!result.is_object()) throw McpError(QStringLiteral("Bad answer to initialize"));
    const Json& version = jsonMember(result, "protocolVersion");
    if (!version.is_string() || !kAcceptedVersions.count(version.get<std::string>())) {
        const std::string shown = version.is_string() ? version.get<std::string>() : version.dump();
        throw McpError(QStringLiteral("Unsupported MCP protocol version: ") + QString::fromStdString(shown));
    }
    // Set before the announcement below, so that message already travels under the agreed version.
    m_transport->setProtocolVersion(jsonStringText(version));
    // Optional: without a "serverInfo" object the name and version keep their values and the
    // handshake still succeeds.
    const Json& info = jsonMember(result, "serverInfo");
    if (info.is_object()) {
        m_serverName = jsonText(jsonMember(info, "name")).value_or(QString());
        m_serverVersion = jsonText(jsonMember(info, "version")).value_or(QString());
    }
    auto announcing = notify(QStringLiteral("notifications/initialized"));
    co_await std::move(announcing);
}

// Follows the cursors page by page. Entries that McpTool::fromJson rejects are skipped, but a
// malformed page or cursor fails the whole listing. Reaching the page limit is no failure: the
// tools read so far are returned.
QCoro::Task<std::vector<McpTool>> McpClient::listTools() {
    std::vector<McpTool> tools;
    std::set<std::string> seen;
    std::optional<std::string> cursor;
    for (int page = 0; page < kMaxToolPages; ++page) {
        Json params;
        if (cursor) params = Json{{"cursor", *cursor}};
        auto asking = request(QStringLiteral("tools/list"), std::move(params));
        const Json result = co_await std::move(asking);
        const Json& listed = jsonMember(result, "tools");
        if (!listed.is_array()) throw McpError(QStringLiteral("Invalid tools/list response"));
        for (const Json& element : listed) {
            if (auto tool = McpTool::fromJson(element)) tools.push_back(std::move(*tool));
        }
        const Json& next = jsonMember(result, "nextCursor");
        if (next.is_null() || next == "") break;
        // A cursor seen before would loop: with A, B, A the third page fails here instead of
        // fetching A's page again.
        if (!next.is_string() || !seen.insert(next.get<std::string>()).second) {
            throw McpError(QStringLiteral("Invalid or repeated tools/list cursor"));
        }
        cursor = next.get<std::string>();
    }
    co_return tools;
}

QCoro::Task<McpToolResult> McpClient::callTool(QString name, Json arguments) {
    Json params{{"name", utf8(name)}, {"arguments", std::move(arguments)}};
    auto asking = request(QStringLiteral("tools/call"), std::move(params), m_limits.toolCall);
    const Json result = co_await std::move(asking);
    if (!result.is_object()) throw McpError(QStringLiteral("Invalid tools/call response"));
    // A tool that failed comes back as a result with isError set; only protocol and connection
    // failures throw. Only a JSON true counts, so a missing member or the string "true" means no
    // error.
    co_return McpToolResult{mcpResultText(result), jsonMember(result, "isError") == true};
}

QCoro::Task<> McpClient::close() {
    m_closed = true;
    failPending(QStringLiteral("Disconnected"));
    // Cleared before the cancel, so that listen() leaves at its check when it wakes and onClosed
    // is not called for a close the client asked for.
    m_listening = false;
    if (m_messages) m_messages->cancel();
    auto closing = m_transport->close();
    co_await std::move(closing);
}

QString McpClient::diagnostics() const {
    return m_transport->diagnosticLines().join(u'\n');
}

// A stream that fails leaves the message empty and the reason set; one that simply ends leaves
// both empty. Either way the loop stops and onDone() receives the reason, if there is one.
QCoro::Task<> McpClient::listen() {
    const LivenessToken alive = m_guard.token();
    std::optional<QString> reason;
    while (true) {
        std::optional<Json> message;
        try {
            auto reading = m_messages->next();
            message = co_await std::move(reading);
        } catch (const AppError& error) {
            reason = error.message();
        } catch (const std::exception& error) {
            reason = errorText(error);
        }
        // Liveness is tested first because m_listening may no longer exist.
        if (!alive || !m_listening) co_return;
        if (!message) break;
        onMessage(*message);
    }
    onDone(std::move(reason));
}

// A "method" marks a message the server started: with an id it is a request and gets an answer,
// without one it is a notification. Anything else is taken as an answer to one of our requests.
void McpClient::onMessage(const Json& message) {
    const Json& method = jsonMember(message, "method");
    const Json& id = jsonMember(message, "id");
    if (method.is_string()) {
        if (id.is_null()) {
            if (method == "notifications/tools/list_changed" && onToolsChanged) {
                // Called through a copy, so a handler may replace or clear onToolsChanged without
                // destroying the function that is running.
                auto callback = onToolsChanged;
                callback();
            }
            return;
        }
        // The id goes back exactly as it came, whether string or number, so the server can match
        // it.
        Json answer{{"jsonrpc", "2.0"}, {"id", id}};
        if (method == "ping") {
            answer["result"] = Json::object();
        } else {
            // -32601 is JSON-RPC's code for an unknown method.
            answer["error"] = Json{{"code", -32601}, {"message", "Method not supported: " + method.get<std::string>()}};
        }
        detach(sendQuietly(m_transport.get(), std::move(answer)), QStringLiteral("MCP answer"));
        return;
    }
    if (!id.is_number()) return;
    // Some servers write whole numbers as floats: 3.0 has to find the slot of request 3.
    const int64_t key = id.is_number_float() ? static_cast<int64_t>(id.get<double>()) : id.get<int64_t>();
    const auto found = m_pending.find(key);
    // The first answer wins; a repeated one is dropped even while its slot is still in the map.
    if (found == m_pending.end() || found->second->answered()) return;
    const Json& error = jsonMember(message, "error");
    // An error object takes precedence over a "result" in the same message; a null "error" counts
    // as none.
    if (error.is_object()) {
        const Json& code = jsonMember(error, "code");
        std::optional<int64_t> number;
        if (code.is_number())
            number = code.is_number_float() ? static_cast<int64_t>(code.get<double>()) : code.get<int64_t>();
        const QString text = jsonText(jsonMember(error, "message")).value_or(QStringLiteral("Error"));
        found->second->fail(std::make_exception_ptr(McpError(text, number)));
        return;
    }
    found->second->answerWith(jsonMember(message, "result"));
}

void McpClient::onDone(std::optional<QString> reason) {
    if (m_closed) return;
    m_closed = true;
    // Stored before closedMessage() is called, which prefers this reason to its general text.
    m_endReason = std::move(reason);
    failPending(closedMessage());
    if (onClosed) {
        // Comes last: nothing after the callback touches the client, neither here nor in listen().
        auto callback = onClosed;
        callback();
    }
}

// Slots that already hold an answer are left alone, so an answer waiting for its send to end is
// still delivered. Entries stay in the map; request() erases its own when it resumes.
void McpClient::failPending(const QString& message) {
    for (auto& [id, pending] : m_pending) {
        if (!pending->answered()) pending->fail(std::make_exception_ptr(McpError(message)));
    }
}

// The transport's own reason comes first, then the general text followed by the server's kept
// lines. Lines of nothing but white space count as none.
QString McpClient::closedMessage() const {
    if (m_endReason) return *m_endReason;
    const QString kept = diagnostics().trimmed();
    if (kept.isEmpty()) return QStringLiteral("The server closed the connection");
    return QStringLiteral("The server closed the connection:\n") + kept;
}

namespace {

constexpr int kMaxDepth = 1000;

std::optional<Json> parseDepthLimited(QByteArrayView bytes) {
    bool tooDeep = false;
    // Refusing a value makes the parser drop it and read on, so deep levels are checked for syntax
    // but not stored. The outermost array starts at depth 0 and the thousandth at 999, which
    // passes; one more is refused.
    const Json::parser_callback_t limit = [&tooDeep](int depth, Json::parse_event_t, Json&) {
        if (depth < kMaxDepth) return true;
        tooDeep = true;
        return false;
    };
    Json value = Json::parse(bytes.begin(), bytes.end(), limit, false);
    // Tested before tooDeep, so text that is both malformed and too deep counts as no JSON.
    if (value.is_discarded()) return std::nullopt;
    if (tooDeep) return Json();
    return value;
}

}  // namespace

std::optional<Json> parseServerJson(QByteArrayView bytes) {
    // A value nested too deeply is returned here as null and is not tried again; only text that
    // failed to parse goes on to the repair.
    if (auto value = parseDepthLimited(bytes)) return value;
    const QByteArray repaired = QString::fromUtf8(bytes).toUtf8();
    // Unchanged bytes would only fail in the same way again.
    if (repaired == bytes) return std::nullopt;
    return parseDepthLimited(repaired);
}

// Example: a text item "a" followed by a PNG image gives "a", a line break and "[image:
// image/png]". Items of other types add nothing.
QString mcpResultText(const Json& result) {
    if (!result.is_object()) return {};
    QStringList texts;
    const Json& content = jsonMember(result, "content");
    if (content.is_array()) {
        for (const Json& item : content) {
            if (!item.is_object()) continue;
            const Json& type = jsonMember(item, "type");
            if (type == "text") {
                if (const auto text = jsonText(jsonMember(item, "text"))) texts.push_back(*text);
            } else if (type == "image") {
                texts.push_back(QStringLiteral("[image: ") + mimeTypeOf(item) + u']');
            } else if (type == "audio") {
                texts.push_back(QStringLiteral("[audio: ") + mimeTypeOf(item) + u']');
            } else if (type == "resource") {
                const Json& resource = jsonMember(item, "resource");
                if (!resource.is_object()) continue;
                // Embedded text is shown itself; a resource without text is named by its address
                // only.
                if (const auto text = jsonText(jsonMember(resource, "text"))) {
                    texts.push_back(*text);
                } else {
                    texts.push_back(QStringLiteral("[resource: ") +
                                    jsonText(jsonMember(resource, "uri")).value_or(QString()) + u']');
                }
            } else if (type == "resource_link") {
                texts.push_back(QStringLiteral("[link: ") + jsonText(jsonMember(item, "name")).value_or(QString()) +
                                u' ' + jsonText(jsonMember(item, "uri")).value_or(QString()) + u']');
            }
        }
    }
    const Json& structured = jsonMember(result, "structuredContent");
    // A text item counts even when its text is empty, and then the structured content is not used.
    if (texts.isEmpty() && !structured.is_null()) return QString::fromStdString(structured.dump());
    return texts.join(u'\n');
}

}  // namespace vorblen
