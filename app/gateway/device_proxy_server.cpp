/*
 * Runs a local HTTP server that offers a device link as a chat API with two routes, a model list
 * and chat completions. Each request passes the loopback guard, is routed by method and path, and
 * is rewritten before it goes to the link as a non-streaming body. The answer returns either whole
 * or as server-sent events, and live text is passed on while the forward still runs. Request
 * coroutines share the options and the bound port through one shared pointer. The server object
 * itself only starts, stops and reports the listener.
 */
#include "app/gateway/device_proxy_server.h"

#include <QDateTime>
#include <deque>
#include <exception>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/chat/chat_request.h"
#include "app/core/async/completer.h"
#include "app/core/chat_tool.h"
#include "app/core/errors.h"
#include "app/gateway/http_request.h"
#include "app/gateway/http_response.h"
#include "app/gateway/loopback_guard.h"
#include "app/gateway/loopback_http_server.h"

namespace vorblen {

using json = nlohmann::ordered_json;

// Held by shared pointer from both the server object and the request coroutines, so a request
// still suspended when the server object goes away can read its options. The port is 0 until
// start() has bound one, and again after stop().
struct LoopbackDeviceProxyServer::Shared {
    DeviceProxyServerOptions options;
    int boundPort = 0;
};

namespace {

using ProxyShared = LoopbackDeviceProxyServer::Shared;

QString stringOf(const json& value) {
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString();
}

// What a program needs of the host's whole answer: choices[0].message's trimmed text and
// reasoning, and its tool calls as the one delta that carries them.
struct ChatAnswerParts {
    QString text;
    QString reasoning;
    json toolCalls = json::array();
};

// Parsing is told not to throw, so a malformed body becomes a discarded value. When no answer can
// be read from it, the parts stay empty: no text, no reasoning and an empty tool call array.
ChatAnswerParts answerPartsOf(const QString& body) {
    const json value = json::parse(body.toStdString(), nullptr, false);
    ChatAnswerParts parts;
    const auto answer = parseChatAnswer(value);
    if (!answer) return parts;
    parts.text = answer->text;
    parts.reasoning = answer->reasoning.value_or(QString());
    int index = 0;
    for (const ToolCall& call : parseToolCalls(value)) {
        // The position goes in first, then the call's raw fields are copied over it. Two calls get
        // index 0 and 1, unless a raw call carries its own "index", which then replaces the
        // counted one.
        json delta{{"index", index++}};
        for (const auto& [key, field] : call.raw.items()) delta[key] = field;
        parts.toolCalls.push_back(std::move(delta));
    }
    return parts;
}

// Builds the chunks of one request: one id and creation time for all of them.
class Chunker {
public:
    explicit Chunker(QString model) : m_created(QDateTime::currentSecsSinceEpoch()), m_model(model.toStdString()) {}

    // Wraps one delta as a complete event. The finish reason is an explicit JSON null on all but
    // the last chunk, so the key is present either way.
    QByteArray event(json delta, const char* finishReason = nullptr) const {
        json chunk;
        chunk["id"] = "chatcmpl-vorblen-" + std::to_string(m_created);
        chunk["object"] = "chat.completion.chunk";
        chunk["created"] = m_created;
        chunk["model"] = m_model;
        json choice;
        choice["index"] = 0;
        choice["delta"] = std::move(delta);
        choice["finish_reason"] = finishReason ? json(finishReason) : json(nullptr);
        chunk["choices"] = json::array({std::move(choice)});
        return eventOf(chunk);
    }

    // The blank line made by the two newlines ends an event. dump() without an indent keeps the
    // JSON on one line, which a single "data: " field needs.
    static QByteArray eventOf(const json& value) { return "data: " + QByteArray::fromStdString(value.dump()) + "\n\n"; }

private:
    qint64 m_created;
    std::string m_model;
};

// Leaves out whichever part is empty: content "Hi" with no reasoning gives {"content":"Hi"}, and
// two empty strings give {}.
json textDelta(const QString& content, const QString& reasoning) {
    json delta = json::object();
    if (!content.isEmpty()) delta["content"] = content.toStdString();
    if (!reasoning.isEmpty()) delta["reasoning_content"] = reasoning.toStdString();
    return delta;
}

void startEvents(HttpServerResponse& response) {
    response.setStatus(200);
    response.setHeader("Content-Type", "text/event-stream");
    response.setHeader("Cache-Control", "no-cache");
}

// The end of a stream whose answer is whole: its tool calls, when any, then the last chunk.
QByteArray closingEvents(const Chunker& chunker, const json& toolCalls) {
    QByteArray events;
    const bool calls = !toolCalls.empty();
    if (calls) events += chunker.event(json{{"tool_calls", toolCalls}});
    events += chunker.event(json::object(), calls ? "tool_calls" : "stop");
    events += "data: [DONE]\n\n";
    return events;
}

// Sends an answer that is already complete. A status other than 200 goes out as plain JSON even
// when a stream was asked for, because no event has been sent yet and the real status can still
// reach the program.
QCoro::Task<> writeWhole(HttpServerResponse& response, HostAnswer answer, QString model, bool stream) {
    if (!stream || answer.status != 200) {
        QByteArray body = answer.body.toUtf8();
        co_await writeJsonAnswer(response, answer.status, std::move(body));
        co_return;
    }
    const auto parts = answerPartsOf(answer.body);
    const Chunker chunker(model);
    json first;
    first["role"] = "assistant";
    first["content"] = parts.text.toStdString();
    if (!parts.reasoning.isEmpty()) first["reasoning_content"] = parts.reasoning.toStdString();
    startEvents(response);
    QByteArray events = chunker.event(std::move(first)) + closingEvents(chunker, parts.toolCalls);
    co_await response.end(std::move(events));
}

// The error object of a failed forward, for the one error event of a broken stream.
json errorObjectOf(const HostAnswer& answer) {
    const json value = json::parse(answer.body.toStdString(), nullptr, false);
    if (value.is_object() && value.contains("error") && value["error"].is_object()) return value["error"];
    json error;
    error["message"] = "Vorblen host answered " + std::to_string(answer.status);
    error["type"] = "vorblen_error";
    return error;
}

// Hands text from runForward, the producer, to chatLive, the one consumer. The queue keeps the
// pieces in order, and done is set only after answer or failure has been stored. There is room for
// one waiter at a time.
struct LiveDeltas {
    std::deque<std::pair<QString, QString>> pending;
    std::optional<HostAnswer> answer;
    std::exception_ptr failure;
    bool done = false;
    std::optional<Completer<void>> waiter;

    void wake() {
        // The waiter is taken out before it is completed, because completing may resume the
        // consumer at once and let it install a new waiter, which must not be cleared afterwards.
        // With nobody waiting this does nothing; the consumer finds the change when it next looks
        // at the queue.
        if (waiter) std::exchange(waiter, std::nullopt)->complete();
    }
    // Call only after finding the queue empty and done unset, with no suspension in between. A
    // wake() that came before the waiter exists is not remembered.
    QCoro::Task<> next() {
        waiter.emplace();
        auto arrived = waiter->future();
        co_await std::move(arrived);
    }
};

// Cancels the forward when the program goes away, so that it does not run on for nobody.
class CancelWhenGone {
public:
    CancelWhenGone(HttpServerResponse& response, std::shared_ptr<ForwardCancel> cancel)
        : m_connection(
              QObject::connect(&response, &HttpServerResponse::gone, &response, [cancel] { cancel->cancel(); })) {
        // The signal may have fired before the connection was made, so the state is checked once
        // as well.
        if (response.isGone()) cancel->cancel();
    }
    ~CancelWhenGone() { QObject::disconnect(m_connection); }
    CancelWhenGone(const CancelWhenGone&) = delete;
    CancelWhenGone& operator=(const CancelWhenGone&) = delete;

private:
    QMetaObject::Connection m_connection;
};

// Runs the forward beside the writer and turns its result into state. An exception is stored
// instead of leaving the coroutine, so chatLive can first drain the text that arrived before it.
QCoro::Task<> runForward(std::shared_ptr<DeviceProxyLink> link, QString body, std::shared_ptr<LiveDeltas> live,
                         std::shared_ptr<ForwardCancel> cancel) {
    // The sink holds only a weak reference, so a link that keeps it longer does not keep the queue
    // alive, and late text is dropped once the queue is gone.
    ChatDeltaSink sink = [weak = std::weak_ptr(live)](const QString& content, const QString& reasoning) {
        if (auto deltas = weak.lock()) {
            deltas->pending.emplace_back(content, reasoning);
            deltas->wake();
        }
    };
    try {
        auto forward = link->forwardRaw(std::move(body), std::move(sink), std::move(cancel));
        live->answer = co_await std::move(forward);
    } catch (...) {
        live->failure = std::current_exception();
    }
    live->done = true;
    live->wake();
}

// Writes text as it arrives, then settles the end of the stream from the final answer. Nothing is
// sent before the first piece, so until then a failure or an error status can still be reported as
// an ordinary HTTP answer.
QCoro::Task<> chatLive(std::shared_ptr<ProxyShared> shared, HttpServerResponse& response, QString body, QString model) {
    auto live = std::make_shared<LiveDeltas>();
    auto cancel = std::make_shared<ForwardCancel>();
    const CancelWhenGone cancelWhenGone(response, cancel);
    QCoro::Task<> forwarding = runForward(shared->options.link, std::move(body), live, cancel);
    const Chunker chunker(model);
    bool started = false;
    QString streamedContent;
    QString streamedReasoning;
    bool writing = true;
    while (true) {
        // The queue is drained before done is looked at, so text that arrived just before the end
        // is still written. A write may suspend while more pieces are added, and the loop picks
        // those up too.
        while (!live->pending.empty()) {
            auto [content, reasoning] = std::move(live->pending.front());
            live->pending.pop_front();
            streamedContent += content;
            streamedReasoning += reasoning;
            // After a failed write the pieces are still taken off the queue, but no longer sent,
            // until the cancelled forward reports done.
            if (!writing) continue;
            QByteArray events;
            if (!started) {
                startEvents(response);
                events += chunker.event(json{{"role", "assistant"}, {"content", ""}});
                started = true;
            }
            events += chunker.event(textDelta(content, reasoning));
            try {
                co_await response.write(std::move(events));
            } catch (const SocketError&) {
                writing = false;  // the program went away
                cancel->cancel();
            }
        }
        if (live->done) break;
        co_await live->next();
    }
    // done is set just before runForward returns, so its task is awaited here to let it finish
    // before the locals it was started with go away.
    co_await std::move(forwarding);
    if (response.isGone()) co_return;
    if (live->failure) {
        // Before the first event the exception can still go to the caller. Afterwards the 200
        // status is already out, so the connection is aborted and the program does not see a
        // normal end.
        if (!started) std::rethrow_exception(live->failure);
        response.abort();
        co_return;
    }
    // The answer is present here, since runForward stores either an answer or a failure before it
    // sets done, and the failure case has returned.
    const HostAnswer answer = *live->answer;
    if (!started) {
        co_await writeWhole(response, answer, model, true);
        co_return;
    }
    if (!writing) co_return;
    if (answer.status != 200) {
        // Ending like a finished answer would hand the program a cut reply as if whole.
        const QByteArray failure = Chunker::eventOf(json{{"error", errorObjectOf(answer)}});
        co_await response.end(failure);
        co_return;
    }
    const auto parts = answerPartsOf(answer.body);
    // Sends only what the live pieces left out: "Hel" streamed and "Hello" as the final text
    // leaves "lo". If the final text does not begin with the streamed one, nothing is added,
    // because text already sent cannot be taken back.
    const QString restContent =
        parts.text.startsWith(streamedContent) ? parts.text.mid(streamedContent.size()) : QString();
    const QString restReasoning =
        parts.reasoning.startsWith(streamedReasoning) ? parts.reasoning.mid(streamedReasoning.size()) : QString();
    QByteArray events;
    if (!restContent.isEmpty() || !restReasoning.isEmpty())
        events += chunker.event(textDelta(restContent, restReasoning));
    events += closingEvents(chunker, parts.toolCalls);
    co_await response.end(std::move(events));
}

// Lists the plain model first and then one entry per shared prompt. The "vorblen/" prefix must
// match the one proxyChat strips to find the prompt again.
QCoro::Task<> proxyModels(std::shared_ptr<ProxyShared> shared, HttpServerResponse& response) {
    auto loading = shared->options.link->loadPrompts();
    const QList<SharedPrompt> prompts = co_await std::move(loading);
    if (response.isGone()) co_return;
    json data = json::array();
    const auto entry = [](const std::string& id) {
        json model;
        model["id"] = id;
        model["object"] = "model";
        model["owned_by"] = "vorblen";
        return model;
    };
    data.push_back(entry("vorblen"));
    for (const SharedPrompt& prompt : prompts) data.push_back(entry("vorblen/" + prompt.name.toStdString()));
    json list;
    list["object"] = "list";
    list["data"] = std::move(data);
    QByteArray body = QByteArray::fromStdString(list.dump());
    co_await writeJsonAnswer(response, 200, std::move(body));
}

QCoro::Task<> proxyChat(std::shared_ptr<ProxyShared> shared, HttpServerRequest& request, HttpServerResponse& response) {
    const auto bytes = co_await readLimitedBody(request, shared->options.bodyLimit);
    if (!bytes) {
        co_await writeApiError(response, 413, QStringLiteral("Request too large"));
        co_return;
    }
    // The parser checks the UTF-8 of every string; bytes outside strings fail as syntax.
    json body = json::parse(bytes->begin(), bytes->end(), nullptr, false);
    if (body.is_discarded()) {
        co_await writeApiError(response, 400, QStringLiteral("Invalid JSON"));
        co_return;
    }
    if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array()) {
        co_await writeApiError(response, 400, QStringLiteral("Invalid request"));
        co_return;
    }
    // A missing or non-string model falls back to "vorblen", which uses no shared prompt.
    const QString model =
        body.contains("model") && body["model"].is_string() ? stringOf(body["model"]) : QStringLiteral("vorblen");
    if (model.startsWith(QLatin1String("vorblen/"))) {
        // The prefix is 8 characters long, so "vorblen/coder" looks up the prompt named "coder".
        // The comparison is exact, including case.
        const QString name = model.mid(8);
        auto loading = shared->options.link->loadPrompts();
        const QList<SharedPrompt> prompts = co_await std::move(loading);
        if (response.isGone()) co_return;
        // Points into prompts, so that list must stay alive and unchanged until the system text
        // has been copied.
        const SharedPrompt* found = nullptr;
        for (const SharedPrompt& prompt : prompts) {
            if (prompt.name == name) {
                found = &prompt;
                break;
            }
        }
        if (!found) {
            co_await writeApiError(response, 404, QStringLiteral("Unknown model"));
            co_return;
        }
        // The prompt's system message goes ahead of the program's own messages, which keep their
        // order.
        json messages = json::array();
        messages.push_back(json{{"role", "system"}, {"content", found->system.toStdString()}});
        for (const json& message : body["messages"]) messages.push_back(message);
        body["messages"] = std::move(messages);
    }
    // Read before the field is overwritten below, as it decides the form of the reply. Anything
    // but a JSON true counts as false.
    const bool stream = body.contains("stream") && body["stream"].is_boolean() && body["stream"].get<bool>();
    // The device link streams in its own way.
    body["stream"] = false;
    body.erase("stream_options");
    QString text = QString::fromStdString(body.dump());
    // Without live text from the link, a streaming request takes the path below, and writeWhole
    // packs the finished answer into events.
    if (stream && shared->options.link->liveText()) {
        co_await chatLive(shared, response, std::move(text), model);
        co_return;
    }
    auto cancel = std::make_shared<ForwardCancel>();
    const CancelWhenGone cancelWhenGone(response, cancel);
    auto forward = shared->options.link->forwardRaw(std::move(text), ChatDeltaSink{}, cancel);
    const HostAnswer answer = co_await std::move(forward);
    if (response.isGone()) co_return;
    co_await writeWhole(response, answer, model, stream);
}

// The guard comes first, and when it refuses, nothing more is written here. The path must match
// exactly, and a known path with another method also gets 404.
QCoro::Task<> handleProxyRequest(std::shared_ptr<ProxyShared> shared, HttpServerRequest& request,
                                 HttpServerResponse& response) {
    const bool allowed = co_await guardLoopbackRequest(request, response, shared->options.key, shared->boundPort);
    if (!allowed) co_return;
    const QByteArray path = request.path();
    if (request.method() == "GET" && path == "/v1/models") {
        co_await proxyModels(shared, response);
    } else if (request.method() == "POST" && path == "/v1/chat/completions") {
        co_await proxyChat(shared, request, response);
    } else {
        co_await writeApiError(response, 404, QStringLiteral("Not found"));
    }
}

}  // namespace

LoopbackDeviceProxyServer::LoopbackDeviceProxyServer(DeviceProxyServerOptions options)
    : m_shared(std::make_shared<ProxyShared>(ProxyShared{std::move(options), 0})) {
    // Refusing a null link here lets the request handlers use it without a check.
    if (!m_shared->options.link) throw ArgumentError(QStringLiteral("device proxy without a link"));
}

LoopbackDeviceProxyServer::~LoopbackDeviceProxyServer() = default;

QCoro::Task<> LoopbackDeviceProxyServer::start() {
    // A second call while listening changes nothing.
    if (m_server && m_server->isListening()) co_return;
    const std::shared_ptr<ProxyShared> shared = m_shared;
    auto server =
        std::make_unique<LoopbackHttpServer>([shared](HttpServerRequest& request, HttpServerResponse& response) {
            return handleProxyRequest(shared, request, response);
        });
    server->listen(m_shared->options.port);
    m_shared->boundPort = server->boundPort();
    // Stored only after listen() has returned, so if that throws, m_server is left as it was.
    m_server = std::move(server);
}

QCoro::Task<> LoopbackDeviceProxyServer::stop() {
    if (!m_server) co_return;
    m_server->stop();
    m_server.reset();
    m_shared->boundPort = 0;
}

// Gives the real port while listening and the configured one otherwise, so the value may change
// once start() has run.
int LoopbackDeviceProxyServer::boundPort() const {
    return m_server && m_server->isListening() ? m_server->boundPort() : m_shared->options.port;
}

DeviceProxyServerFactory loopbackDeviceProxyServerFactory() {
    return [](DeviceProxyServerOptions options) -> std::unique_ptr<DeviceProxyServer> {
        return std::make_unique<LoopbackDeviceProxyServer>(std::move(options));
    };
}

}  // namespace vorblen
