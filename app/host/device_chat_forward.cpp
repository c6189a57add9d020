/*
 * Both forwards start with the same preparation, which gives either a ready refusal or the body to
 * send. The plain one then fetches the whole reply; the streamed one feeds chunks into a shared
 * StreamedAnswer, which splits them into lines, hands deltas to the sink and finally builds one
 * completion from what it gathered. A failure is held until the connection and client are
 * released, and only then becomes a 502 or is thrown on. The body rules at the end are plain
 * functions on the JSON, and their order matters.
 */
#include "app/host/device_chat_forward.h"

#include <QDebug>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <cstdint>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <string>

#include "app/core/errors.h"
#include "app/core/http_client.h"
#include "app/core/system_proxy.h"
#include "app/engine/stream_line_reader.h"

namespace vorblen {

// The lambda captures nothing: each call brings its own session, body, sink and options, which are
// moved on into the coroutine.
DeviceChatForwarder hostDeviceChatForwarder() {
    return [](std::optional<EngineSession> session, QString body, ChatDeltaSink onDelta, int slot,
              StreamingForwardOptions options) {
        return forwardDeviceChatStreaming(std::move(session), std::move(body), std::move(onDelta), slot,
                                          std::move(options));
    };
}

namespace {

using Json = nlohmann::ordered_json;

// What one answer from the engine may hold; a chat completion is far smaller.
constexpr qint64 kMaxEngineBody = qint64(64) << 20;
// How long a stream may stay open after "[DONE]" before we stop waiting for its end.
constexpr std::chrono::milliseconds kAfterDoneGrace{2'000};

QString noModel() {
    return QStringLiteral("No model is running");
}
QString invalidJson() {
    return QStringLiteral("Invalid JSON");
}
QString noAnswer() {
    return QStringLiteral("The local engine did not answer");
}

// Either refusal is set and body is unused, or refusal is empty and body is ready to send, so
// callers test refusal first.
struct Prepared {
    std::optional<HostAnswer> refusal;
    Json body;
};

Prepared prepare(const std::optional<EngineSession>& session, const QString& text, int maxReplyTokens, int slot,
                 bool stream) {
    // The session is checked before the text, so a broken body with no session gets 503, not 400.
    if (!session) return {HostAnswer::error(503, noModel()), {}};
    // With exceptions off, bad JSON comes back as a discarded value. Valid JSON that is no object,
    // such as a list, is refused in the same way.
    Json body = Json::parse(text.toStdString(), nullptr, false);
    if (body.is_discarded() || !body.is_object()) return {HostAnswer::error(400, invalidJson()), {}};
    // Replaces whatever model the caller named.
    body["model"] = session->model.toStdString();
    // The owned server keeps a cache per slot; an external endpoint knows no slots.
    if (!session->url) body["id_slot"] = slot;
    body["stream"] = stream;
    body.erase("stream_options");
    // The caller's stream options are not passed on; ours ask for the token counts, which the
    // engine sends in a stream only when asked, so the assembled answer carries them too.
    if (stream) body["stream_options"] = {{"include_usage", true}};
    capReplyTokens(body, maxReplyTokens);
    // Merging has to come before the default prompt. For the messages user, system, user it moves
    // the caller's system text to the front, where applyDefaultSystem finds it and adds nothing;
    // the other way round, the default would be put in beside it.
    mergeSystemMessages(body);
    applyDefaultSystem(body, session->systemPrompt);
    body.erase("vorblen_rid");
    return {std::nullopt, std::move(body)};
}

// Both forwards call this inside their try block, so a failure while building the request goes
// through the same clean-up as a failed exchange.
HttpRequest engineRequest(const EngineSession& session, const Json& body) {
    HttpRequest request;
    request.method = "POST";
    request.url = QUrl(session.baseUrl() + QStringLiteral("/chat/completions"));
    request.headers.append({QByteArray("content-type"), QByteArray("application/json; charset=utf-8")});
    // An empty token means no header at all, rather than a "Bearer" with nothing behind it.
    if (!session.token.isEmpty())
        request.headers.append({QByteArray("authorization"), "Bearer " + session.token.toUtf8()});
    request.body = QByteArray::fromStdString(body.dump());
    request.followRedirects = false;
    request.proxy = findAppProxy(request.url);
    request.connectTimeout = kEngineConnectTimeout;
    return request;
}

// The kind of an I/O failure ("the engine did not answer"), or null for any other failure.
const char* ioFailureKind(const std::exception_ptr& failure) {
    // The type of a stored exception can only be learned by throwing it again; the first clause
    // that matches decides.
    try {
        std::rethrow_exception(failure);
    } catch (const SocketError&) {
        return "connection failed";
    } catch (const TimeoutError&) {
        return "connect timed out";
    } catch (const TlsError&) {
        return "TLS failed";
    } catch (const HttpProtocolError&) {
        return "HTTP exchange broke off";
    } catch (...) {
        // Null tells the forwards to throw the failure on unchanged.
        return nullptr;
    }
}

// Only the kind: the error's own text may name the address, and nothing of a body belongs in a log.
HostAnswer engineDidNotAnswer(const char* kind) {
    qWarning().noquote() << "Chat forward: the engine did not answer:" << kind;
    return HostAnswer::error(502, noAnswer());
}

// Reduces a message's content to plain text. A string is taken as it is; in a list, the "text"
// strings of the parts are joined by line breaks and other parts are skipped, so parts "a", an
// image and "b" give "a" and "b" on two lines. Anything else gives an empty text, which the merge
// then leaves out.
QString systemText(const Json& message) {
    const auto content = message.find("content");
    if (content == message.end()) return {};
    if (content->is_string()) return QString::fromStdString(content->get<std::string>());
    if (!content->is_array()) return {};
    QStringList parts;
    for (const Json& part : *content) {
        if (!part.is_object()) continue;
        const auto text = part.find("text");
        if (text != part.end() && text->is_string()) parts << QString::fromStdString(text->get<std::string>());
    }
    return parts.join(u'\n');
}

// A message that is no object, or whose role is missing or not a string, matches no role, so the
// merge keeps it among the other messages. The string test must stand before get_ref, which throws
// on another type.
bool hasRole(const Json& message, const char* role) {
    if (!message.is_object()) return false;
    const auto found = message.find("role");
    return found != message.end() && found->is_string() && found->get_ref<const std::string&>() == role;
}

// One tool call pieced together: a later id replaces an earlier one, while name and arguments grow
// with each fragment.
struct ToolCallFragments {
    std::string id;
    std::string name;
    std::string arguments;
};

// What the streamed answer has brought so far; fed line by line.
struct StreamedAnswer {
    StreamLineReader reader;
    ChatDeltaSink onDelta;
    bool done = false;  // "[DONE]" seen: later lines are ignored
    // Set when the forward made the client itself, so the connection has no further use after the
    // answer.
    bool closeAtDone = false;
    // Exists only once "[DONE]" was seen on a caller's client; the forward deletes it when the
    // exchange is over, so it cannot fire late.
    std::unique_ptr<QTimer> afterDone;
    std::string content;
    std::string reasoning;
    Json id;  // null until seen
    Json created;
    Json usage;
    Json timings;
    std::optional<std::string> finishReason;
    // Keyed by the call's index: fragments of interleaved calls stay apart, and the map's order
    // becomes the order of the final list.
    std::map<std::int64_t, ToolCallFragments> toolCalls;

    void take(const QByteArray& chunk, const std::weak_ptr<HttpExchange>& exchange) {
        // Chunks can still arrive during the grace period after "[DONE]"; they are dropped, and
        // stopWaiting runs only once.
        if (done) return;
        for (const QString& line : reader.push(chunk)) {
            takeLine(line);
            if (done) break;
        }
        if (done) stopWaiting(exchange);
    }

    // For a body that ended by itself: takes the lines the reader gives out only at the end,
    // unless "[DONE]" has already completed the answer.
    void end() {
        if (done) return;
        for (const QString& line : reader.finish()) {
            takeLine(line);
            if (done) break;
        }
    }

    // The answer is complete at "[DONE]". A connection of our own is closed at once, as it would
    // be right after the end anyway; on the caller's client the end is waited for, briefly, so
    // that the connection can serve again.
    void stopWaiting(const std::weak_ptr<HttpExchange>& exchange) {
        // The abort ends the forward's wait with HttpAbortedError, which the forward accepts
        // because done is already true here.
        if (closeAtDone) {
            if (auto alive = exchange.lock()) alive->abort();
            return;
        }
        afterDone = std::make_unique<QTimer>();
        afterDone->setSingleShot(true);
        // The callback holds the exchange weakly, so the timer does not keep it alive and does
        // nothing once it is gone.
        QObject::connect(afterDone.get(), &QTimer::timeout, afterDone.get(), [exchange] {
            if (auto alive = exchange.lock()) alive->abort();
        });
        afterDone->start(kAfterDoneGrace);
    }

    // Treats each "data:" line as one whole event; blank lines and other fields are skipped.
    void takeLine(const QString& line) {
        if (!line.startsWith(QLatin1String("data:"))) return;
        // Five characters are the length of "data:". The trim makes "data:[DONE]" and "data:
        // [DONE]" equal.
        const QString data = line.mid(5).trimmed();
        if (data == QLatin1String("[DONE]")) {
            done = true;
            return;
        }
        const Json event = Json::parse(data.toStdString(), nullptr, false);
        // An event that cannot be read is passed over and the stream goes on.
        if (event.is_discarded() || !event.is_object()) return;
        // These four are read before the choices are looked at, because the event that carries the
        // usage may have an empty choices list and would leave the function below. The id and time
        // stay as first seen, while usage and timings follow the latest event.
        rememberFirst(event, "id", id);
        rememberFirst(event, "created", created);
        rememberLast(event, "usage", usage);
        rememberLast(event, "timings", timings);
        const auto choices = event.find("choices");
        if (choices == event.end() || !choices->is_array() || choices->empty() || !choices->front().is_object()) return;
        const Json& choice = choices->front();
        // Events before the last usually carry null here, which leaves the stored reason alone.
        if (const auto finish = choice.find("finish_reason"); finish != choice.end() && finish->is_string()) {
            finishReason = finish->get<std::string>();
        }
        const auto delta = choice.find("delta");
        if (delta == choice.end() || !delta->is_object()) return;
        // Tool calls are taken before the return for empty text, since their deltas often have no
        // text and would be lost after it. They do not reach the sink, only the final answer.
        if (const auto calls = delta->find("tool_calls"); calls != delta->end() && calls->is_array()) {
            for (const Json& call : *calls) {
                if (call.is_object()) takeToolCall(call);
            }
        }
        const std::string contentDelta = textOf(*delta, "content");
        const std::string reasoningDelta = textOf(*delta, "reasoning_content");
        // A delta with only a role, or only tool calls, makes no call to the sink.
        if (contentDelta.empty() && reasoningDelta.empty()) return;
        content += contentDelta;
        reasoning += reasoningDelta;
        if (onDelta) onDelta(QString::fromStdString(contentDelta), QString::fromStdString(reasoningDelta));
    }

    void takeToolCall(const Json& call) {
        const auto index = call.find("index");
        // A call without an integer index counts as index 0, so such fragments all join into one
        // call.
        const std::int64_t at = index != call.end() && index->is_number_integer() ? index->get<std::int64_t>() : 0;
        ToolCallFragments& fragments = toolCalls[at];
        // Follow-up fragments often have no id; the one already stored then stays.
        if (const auto callId = call.find("id"); callId != call.end() && callId->is_string()) {
            fragments.id = callId->get<std::string>();
        }
        const auto function = call.find("function");
        if (function == call.end() || !function->is_object()) return;
        // Arguments are text that may be cut anywhere: the pieces {"ci and ty":1} join to
        // {"city":1}, so they are not parsed here.
        fragments.name += textOf(*function, "name");
        fragments.arguments += textOf(*function, "arguments");
    }

    // Builds the completion from the gathered state without changing it. The JSON type keeps
    // insertion order, so the keys appear in the answer as they are added here.
    Json answer(const QString& model) const {
        Json message{{"role", "assistant"}, {"content", content}};
        if (!reasoning.empty()) message["reasoning_content"] = reasoning;
        if (!toolCalls.empty()) {
            Json calls = Json::array();
            for (const auto& [index, fragments] : toolCalls) {
                // A call that never got an id is named after its index, such as "call_0", so that
                // a tool's result can refer to it.
                calls.push_back({{"id", fragments.id.empty() ? "call_" + std::to_string(index) : fragments.id},
                                 {"type", "function"},
                                 {"function", {{"name", fragments.name}, {"arguments", fragments.arguments}}}});
            }
            message["tool_calls"] = std::move(calls);
        }
        // The engine's own reason wins; without one, the presence of tool calls decides.
        const std::string finish = finishReason ? *finishReason : toolCalls.empty() ? "stop" : "tool_calls";
        Json answer = Json::object();
        if (!id.is_null()) answer["id"] = id;
        answer["object"] = "chat.completion";
        if (!created.is_null()) answer["created"] = created;
        answer["model"] = model.toStdString();
        Json choice = Json::object();
        choice["index"] = 0;
        choice["message"] = std::move(message);
        choice["finish_reason"] = finish;
        answer["choices"] = Json::array();
        answer["choices"].push_back(std::move(choice));
        if (!usage.is_null()) answer["usage"] = usage;
        if (!timings.is_null()) answer["timings"] = timings;
        return answer;
    }

    // Null counts as not yet seen, both in the event and in the stored value.
    static void rememberFirst(const Json& event, const char* key, Json& into) {
        if (!into.is_null()) return;
        if (const auto found = event.find(key); found != event.end() && !found->is_null()) into = *found;
    }
    // A null does not wipe out a value stored earlier, as with a stream that sends "usage": null
    // in its ordinary events.
    static void rememberLast(const Json& event, const char* key, Json& into) {
        if (const auto found = event.find(key); found != event.end() && !found->is_null()) into = *found;
    }
    static std::string textOf(const Json& object, const char* key) {
        const auto found = object.find(key);
        return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
    }
};

}  // namespace

QCoro::Task<HostAnswer> forwardDeviceChat(std::optional<EngineSession> session, QString body, int maxReplyTokens,
                                          ReplyTimingSink onTiming, int slot) {
    const Prepared prepared = prepare(session, body, maxReplyTokens, slot, false);
    if (prepared.refusal) co_return *prepared.refusal;
    auto client = std::make_unique<HttpClient>();
    HttpReply reply;
    std::exception_ptr failure;
    try {
        HttpRequest request = engineRequest(*session, prepared.body);
        auto fetching = client->fetch(std::move(request), kMaxEngineBody);
        reply = co_await std::move(fetching);
    } catch (...) {
        // Kept rather than handled here, so that success and failure both pass the release of the
        // client below.
        failure = std::current_exception();
    }
    client.reset();  // closes at once, whatever happened
    if (failure) {
        if (const char* kind = ioFailureKind(failure)) co_return engineDidNotAnswer(kind);
        std::rethrow_exception(failure);
    }
    // Throws when the bytes are not valid UTF-8; the client is already gone by then.
    HostAnswer answer{reply.head.status, decodeStrictUtf8(reply.body)};
    // Timings are looked for only in a 200 reply, and the sink is not called when the reply has
    // none.
    if (answer.status == 200 && onTiming) {
        const Json decoded = Json::parse(reply.body.toStdString(), nullptr, false);
        if (const auto timing = ReplyTiming::fromBody(decoded)) onTiming(*timing);
    }
    co_return answer;
}

QCoro::Task<HostAnswer> forwardDeviceChatStreaming(std::optional<EngineSession> session, QString body,
                                                   ChatDeltaSink onDelta, int slot, StreamingForwardOptions options) {
    const Prepared prepared = prepare(session, body, options.maxReplyTokens, slot, true);
    if (prepared.refusal) co_return *prepared.refusal;
    std::unique_ptr<HttpClient> ownClient;
    // The caller's client is only borrowed and must outlive this call. Without one, a client is
    // made for this answer and dropped at the end.
    HttpClient* client = options.client;
    if (!client) {
        ownClient = std::make_unique<HttpClient>();
        client = ownClient.get();
    }
    // Shared, because both this coroutine and the body sink use it.
    auto streamed = std::make_shared<StreamedAnswer>();
    streamed->onDelta = std::move(onDelta);
    streamed->closeAtDone = ownClient != nullptr;
    std::optional<HostAnswer> answer;
    std::exception_ptr failure;
    std::shared_ptr<HttpExchange> exchange;
    try {
        HttpRequest request = engineRequest(*session, prepared.body);
        exchange = client->start(std::move(request));
        auto heading = exchange->head();
        const HttpResponseHead head = co_await std::move(heading);
        // An error reply is read whole and passed on with its status; the delta sink hears nothing
        // of it.
        if (head.status != 200) {
            auto reading = exchange->readAll(kMaxEngineBody);
            const QByteArray whole = co_await std::move(reading);
            answer = HostAnswer{head.status, decodeStrictUtf8(whole)};
        } else {
            // The exchange holds the sink, so a strong pointer inside the sink would keep the
            // exchange alive through itself.
            const std::weak_ptr<HttpExchange> weak = exchange;
            exchange->setBodySink([streamed, weak](QByteArray chunk) { streamed->take(chunk, weak); });
            bool ended = false;
            try {
                auto ending = exchange->finished();
                co_await std::move(ending);
                ended = true;
            } catch (const HttpAbortedError&) {
                // Our own stop after "[DONE]" (or the owner's, after the answer was complete).
                if (!streamed->done) throw;
            }
            // After an accepted abort done is already set, so only a normal end can have lines
            // left to take.
            if (ended) streamed->end();
            if (options.onTimings) {
                if (const auto timing = ReplyTiming::fromJson(streamed->timings)) options.onTimings(*timing);
            }
            answer = HostAnswer{200, QString::fromStdString(streamed->answer(session->model).dump())};
        }
    } catch (...) {
        failure = std::current_exception();
    }
    exchange.reset();  // an unfinished exchange closes its connection
    // Removed after the exchange, so that no timeout is pending while the client goes.
    streamed->afterDone.reset();
    ownClient.reset();
    if (failure) {
        if (const char* kind = ioFailureKind(failure)) co_return engineDidNotAnswer(kind);
        std::rethrow_exception(failure);
    }
    // Set on every path that gets here without a failure.
    co_return *answer;
}

// With "max_tokens" 500 and "n_predict" 200, a limit of 300 gives 200 and a limit of 100 gives
// 100. With none of the keys, a limit of 300 gives 300, and a limit of 0 writes no key.
void capReplyTokens(Json& body, int limit) {
    if (!body.is_object()) return;
    std::optional<std::int64_t> kept;
    for (const char* key : {"max_tokens", "max_completion_tokens", "n_predict"}) {
        const auto found = body.find(key);
        if (found == body.end()) continue;
        // Copied first, because the erase below ends the life of what the iterator points to.
        const Json value = *found;
        body.erase(key);
        std::int64_t tokens = 0;
        // Parsed integers that are not negative are stored as unsigned, so this test comes first;
        // larger ones than the signed type holds are cut to its maximum instead of turning
        // negative.
        if (value.is_number_unsigned()) {
            tokens = static_cast<std::int64_t>(
                std::min<std::uint64_t>(value.get<std::uint64_t>(), std::numeric_limits<std::int64_t>::max()));
        } else if (value.is_number_integer()) {
            tokens = value.get<std::int64_t>();
        }
        // Zero, negative numbers, fractions and strings stay out of the minimum, though their keys
        // are already removed.
        if (tokens > 0) kept = kept ? std::min(*kept, tokens) : tokens;
    }
    std::optional<std::int64_t> result = kept;
    if (limit > 0) result = kept ? std::min<std::int64_t>(*kept, limit) : limit;
    if (result) body["max_tokens"] = *result;
}

// The messages "a" (system), "u" (user), "b" (system) become one system message of "a", a blank
// line and "b", followed by "u". The other messages keep their order.
void mergeSystemMessages(Json& body) {
    if (!body.is_object()) return;
    const auto messages = body.find("messages");
    if (messages == body.end() || !messages->is_array()) return;
    QStringList kept;
    Json others = Json::array();
    int systems = 0;
    bool firstIsSystem = false;
    for (size_t i = 0; i < messages->size(); ++i) {
        const Json& message = (*messages)[i];
        if (!hasRole(message, "system")) {
            // Copied, not moved, since the early return below must leave the list as it came.
            others.push_back(message);
            continue;
        }
        ++systems;
        firstIsSystem = firstIsSystem || i == 0;
        const QString text = systemText(message).trimmed();
        if (!text.isEmpty()) kept << text;
    }
    // One leading system message stays exactly as sent.
    if (kept.size() == 1 && firstIsSystem && systems == 1) return;
    if (kept.isEmpty()) {
        if (systems > 0) *messages = std::move(others);  // only empty ones: they go
        return;
    }
    Json merged = Json::array();
    // A lone system message from further down is rebuilt as well: its text is trimmed and only
    // role and content remain.
    merged.push_back({{"role", "system"}, {"content", kept.join(QStringLiteral("\n\n")).toStdString()}});
    for (Json& other : others) merged.push_back(std::move(other));
    *messages = std::move(merged);
}

void applyDefaultSystem(Json& body, const std::optional<QString>& defaultSystem) {
    // The trim only tests for a blank prompt; the text is inserted untrimmed.
    if (!defaultSystem || defaultSystem->trimmed().isEmpty() || !body.is_object()) return;
    const auto messages = body.find("messages");
    if (messages == body.end() || !messages->is_array() || messages->empty()) return;
    // The merge has already removed empty system messages, so one of those does not keep the
    // default out.
    if (hasRole(messages->front(), "system")) return;
    messages->insert(messages->begin(), Json{{"role", "system"}, {"content", defaultSystem->toStdString()}});
}

}  // namespace vorblen
