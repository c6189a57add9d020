// The Ollama-style routes of the local API: programs made for Ollama list, inspect and use the
// host's models unchanged. Chat and generate bodies become OpenAI chat bodies and go through the
// same model choice, switching and slot-0 admission as the OpenAI-style routes; answers are one
// JSON object or newline-delimited JSON pieces. Errors here are {"error":<message>}; only the
// body limits and a failure escaping a handler use the plain form.
#include <QDateTime>
#include <QElapsedTimer>
#include <QObject>
#include <chrono>
#include <deque>
#include <exception>
#include <utility>

#include "app/core/async/completer.h"
#include "app/core/http_client.h"
#include "app/gateway/http_request.h"
#include "app/gateway/http_response.h"
#include "app/gateway/local_api_host.h"
#include "app/gateway/local_api_server_impl.h"
#include "app/gateway/ollama_format.h"
#include "app/host/device_chat_forward.h"
#include "app/host/generation_gate.h"
#include "app/host/host_settings.h"

namespace vorblen {

namespace {

using Shared = LocalApiServerImpl::Shared;
using Ticket = GenerationGate::Ticket;

const QByteArray kNdjsonType = "application/x-ndjson";
// Runs of one chat call, with a switch between them: run, switch, run, switch, run, then 409. The
// switch made before the first run is not counted.
constexpr int kRuns = 3;
// Marks a run that found another model served.
constexpr int kRetry = -1;

// dump() without an indent escapes line breaks inside strings, so the added newline is the only
// one and each object stays on one line.
QByteArray jsonLine(const Json& value) {
    return QByteArray::fromStdString(value.dump()) + '\n';
}

// The message is taken by value, so the coroutine's frame owns it while it waits; the response is
// only referenced and must outlive the call.
QCoro::Task<> sendOllamaError(HttpServerResponse& response, int status, QString message) {
    QByteArray body = vorblen::ollamaError(message).toUtf8();
    co_await writeJsonAnswer(response, status, std::move(body));
}

QCoro::Task<> writeValue(HttpServerResponse& response, Json value) {
    QByteArray body = QByteArray::fromStdString(value.dump());
    co_await writeJsonAnswer(response, 200, std::move(body));
}

// The stream's last line, once pieces went out: the status stays 200.
QCoro::Task<> endWithError(HttpServerResponse& response, QString message) {
    // The error is framed like any other piece, with its newline, since the client is already
    // reading the body line by line.
    QByteArray line = vorblen::ollamaError(message).toUtf8() + '\n';
    co_await response.end(std::move(line));
}

// The name as the request gave it, for messages: a missing one as null.
QString requestedText(const Json& requested) {
    // A string is given without its JSON quotes; anything else as its JSON text, so 12 reads as 12
    // in the message.
    if (requested.is_string()) return QString::fromStdString(requested.get<std::string>());
    return QString::fromStdString(requested.dump());
}

QString notFound(const Json& requested) {
    return QStringLiteral("model \"%1\" not found").arg(requestedText(requested));
}

// Both texts go into one arg() call, which fills the places in a single pass: a "%2" inside the
// requested name stays as it is.
QString notSupported(const Json& requested, const char* what) {
    return QStringLiteral("\"%1\" does not support %2").arg(requestedText(requested), QLatin1String(what));
}

// Gives a copy, and null when the key is absent or the body is not an object, so callers need no
// check first. An absent key and an explicit null look the same to them.
Json member(const Json& body, const char* key) {
    const auto found = body.find(key);
    return found == body.end() ? Json() : *found;
}

// Looks at models of every kind. The handlers ask this after a lookup by kind has failed, to tell
// a model of the wrong kind (400) from an unknown name (404).
bool anyMatches(const std::vector<ApiModel>& models, const QString& name) {
    return std::any_of(models.begin(), models.end(), [&](const ApiModel& model) { return model.matches(name); });
}

// Writes streamed lines in order; the delta receiver cannot wait, so it only queues.
struct LineQueue {
    // Not owned. The handler awaits drain() before it returns, which keeps this pointer valid for
    // as long as lines are written.
    HttpServerResponse* response = nullptr;
    std::deque<QByteArray> lines;
    bool closed = false;
    // Set only while drain() waits on an empty queue.
    std::optional<Completer<void>> waiter;

    void push(QByteArray line) {
        lines.push_back(std::move(line));
        wake();
    }
    // Ends the writer without dropping anything: lines still queued are written first, because
    // drain() looks at this flag only once the queue is empty.
    void close() {
        closed = true;
        wake();
    }
    void wake() {
        // The waiter is taken out before it is completed, so if drain() resumes at once and sets a
        // new waiter, that one is not cleared by this call.
        if (waiter) std::exchange(waiter, std::nullopt)->complete();
    }
};

// The only writer of streamed pieces: it takes one line at a time and waits for each write, which
// keeps their order. It returns only after close(), so whoever awaits it must close the queue
// first.
QCoro::Task<> drain(std::shared_ptr<LineQueue> queue) {
    while (true) {
        if (!queue->lines.empty()) {
            QByteArray line = std::move(queue->lines.front());
            queue->lines.pop_front();
            // Lines are still taken out after the client left, so the queue empties and the loop
            // can reach the closed check.
            if (queue->response->isGone()) continue;  // nobody reads: the forward is being ended
            try {
                auto writing = queue->response->write(std::move(line));
                co_await std::move(writing);
            } catch (...) {
                // The client went away; `gone` ends the forward.
            }
            continue;
        }
        if (queue->closed) co_return;
        // Nothing is awaited between finding the queue empty and setting the waiter, so on the one
        // thread no push can slip in between unnoticed.
        queue->waiter.emplace();
        auto arrived = queue->waiter->future();
        co_await std::move(arrived);
    }
}

// What one chat or generate call keeps across its runs.
struct ChatCall {
    // The call is held by shared pointer, since the gate's step and the delta receiver keep using
    // it across waits.
    std::shared_ptr<Shared> shared;
    HttpServerResponse* response = nullptr;
    Json converted;
    // Set only when the host allows switching. Without it runOnce() takes whichever model is
    // served and never asks for a retry.
    std::optional<ApiModel> target;
    QString name;  // the model named in every answer object
    bool generate = false;
    bool streamed = true;
    // With tools the answer is fetched whole even for a streaming client, and goes out as one
    // final line.
    bool withTools = false;
    int replyLimit = 0;
    std::shared_ptr<LineQueue> lines;  // streamed without tools
    bool headOut = false;              // the first piece has been queued
};

// One attempt at the engine. It gives the engine's answer, 503 when nothing is served, or kRetry
// when another model is; kRetry is returned before anything is sent or queued, so the attempt can
// be repeated freely.
QCoro::Task<HostAnswer> runOnce(std::shared_ptr<ChatCall> call, std::shared_ptr<Ticket> ticket) {
    HttpServerResponse& response = *call->response;
    // The empty 200 is never sent: runWithRetries() checks for a gone client before it looks at
    // the answer.
    if (response.isGone()) co_return HostAnswer{200, QString()};  // nobody to answer
    auto settling = LocalApiServerImpl::settledForCaller(call->shared, response);
    co_await std::move(settling);
    // The client may have left during the wait. Config and session are read only after it, so they
    // describe the present state and not the one before.
    if (response.isGone()) co_return HostAnswer{200, QString()};
    const LocalApiConfig& config = LocalApiServerImpl::configOf(*call->shared);
    const std::optional<EngineSession> session = LocalApiServerImpl::sessionOf(config);
    if (!session) co_return HostAnswer{503, vorblen::ollamaError(QStringLiteral("no model is running"))};
    // The loaded flag in the target comes from an earlier listing; this compares with the live
    // session, as another request may have switched the model while this one waited for its turn.
    if (call->target && !LocalApiServerImpl::servesModel(*session, *call->target))
        co_return HostAnswer{kRetry, QString()};

    const std::shared_ptr<Shared> shared = call->shared;
    const QString alias = session->model;
    // The config is looked up again when the timing arrives, not kept from the start of the run.
    // The ticket is null when the host has no gate.
    ReplyTimingSink onTiming = [shared, alias, ticket](const ReplyTiming& timing) {
        const LocalApiConfig& current = LocalApiServerImpl::configOf(*shared);
        if (current.onTiming) current.onTiming(alias, timing);
        if (ticket) ticket->reportSpeed(int(timing.predictedN), timing.predictedPerSecond);
    };
    const QString body = QString::fromStdString(call->converted.dump());
    // No pieces can be passed on here, so the whole answer is awaited and ollamaChat() builds the
    // reply from it.
    if (!call->streamed || call->withTools) {
        auto forwarding = forwardDeviceChat(session, body, call->replyLimit, std::move(onTiming), 0);
        co_return co_await std::move(forwarding);
    }

    // Our own client, so that a caller who leaves ends the engine request at once and slot 0 frees.
    auto client = std::make_shared<HttpClient>();
    // The gone handler holds the client weakly, so it neither prolongs the client's life nor
    // touches it after the run.
    const std::weak_ptr<HttpClient> weakClient = client;
    const QMetaObject::Connection onGone =
        QObject::connect(&response, &HttpServerResponse::gone, &response, [weakClient] {
            if (auto alive = weakClient.lock()) alive->abortAll();
        });
    // Removes the handler on every way out, a throw included; otherwise each streamed run would
    // leave one more handler on the response.
    struct Disconnect {
        QMetaObject::Connection connection;
        ~Disconnect() { QObject::disconnect(connection); }
    } const disconnect{onGone};

    // Runs for each piece from the engine and only queues. Status and header are set with the
    // first piece and no sooner, so a failure before it can still be answered with its own status.
    ChatDeltaSink onDelta = [call](const QString& content, const QString& thinking) {
        if (call->response->isGone()) return;
        if (!call->headOut) {
            call->headOut = true;
            call->response->setStatus(200);
            call->response->setHeader("Content-Type", kNdjsonType);
        }
        call->lines->push(jsonLine(ollamaChunk(call->name, content, call->generate, thinking)));
    };
    StreamingForwardOptions options;
    // A bare pointer is enough: `client` lives in this coroutine's frame until the forward has
    // been awaited.
    options.client = client.get();
    options.maxReplyTokens = call->replyLimit;
    options.onTimings = std::move(onTiming);
    HostAnswer answer;
    std::exception_ptr failure;
    try {
        auto forwarding = forwardDeviceChatStreaming(session, body, std::move(onDelta), 0, std::move(options));
        answer = co_await std::move(forwarding);
    } catch (...) {
        failure = std::current_exception();
    }
    // Once the client is gone, a failure is just the result of abortAll() and is dropped. With the
    // client still there it goes on to the caller.
    if (failure && !response.isGone()) std::rethrow_exception(failure);
    co_return answer;
}

// One run under the gate's admission, or straight away with no ticket when the host has none. Each
// retry comes through here again and is admitted afresh.
QCoro::Task<HostAnswer> runInGate(std::shared_ptr<ChatCall> call, int tokens) {
    const LocalApiConfig& config = LocalApiServerImpl::configOf(*call->shared);
    if (!config.gate) {
        auto running = runOnce(call, nullptr);
        co_return co_await std::move(running);
    }
    // The step holds the call itself, and the run starts only when the gate calls it with a
    // ticket; checks in runOnce() therefore happen at admission, not when queueing.
    GenerationGate::Body<HostAnswer> step = [call](std::shared_ptr<Ticket> ticket) {
        return runOnce(call, std::move(ticket));
    };
    auto running = config.gate->run<HostAnswer>(0, tokens, std::move(step));
    co_return co_await std::move(running);
}

// The runs with their retries; the streamed lines, when any, are still queued afterwards.
QCoro::Task<std::optional<HostAnswer>> runWithRetries(std::shared_ptr<ChatCall> call,
                                                      std::shared_ptr<LocalApiHost> backend, int tokens) {
    HttpServerResponse& response = *call->response;
    // The switch is made between runs, after the gate's run has ended, and not from inside it.
    for (int run = 1;; ++run) {
        auto running = runInGate(call, tokens);
        const HostAnswer answer = co_await std::move(running);
        // No answer means that the client left and nothing is to be written.
        if (response.isGone()) co_return std::nullopt;
        // Every other status is final, errors included; only a changed model is tried again.
        if (answer.status != kRetry) co_return answer;
        if (run == kRuns) break;
        // The target is set here, since runOnce() gives kRetry only when there is one.
        auto switching = backend->switchTo(*call->target);
        const SwitchResult switched = co_await std::move(switching);
        if (response.isGone()) co_return std::nullopt;
        if (switched.status != 200) co_return HostAnswer{switched.status, switched.body};
    }
    co_return HostAnswer{409,
                         vorblen::ollamaError(QStringLiteral("the model was switched by another request; try again"))};
}

// Serves both chat and generate: convert the body, choose the model, switch if needed, answer a
// bare load request at once, otherwise run the chat while drain() writes the pieces, then send the
// closing object. The response is referenced across every wait.
QCoro::Task<> ollamaChat(std::shared_ptr<Shared> shared, HttpServerResponse& response,
                         std::shared_ptr<LocalApiHost> backend, Json body, bool generate) {
    const LocalApiConfig& config = LocalApiServerImpl::configOf(*shared);
    std::optional<Json> converted = ollamaToOpenAi(body, generate);
    if (!converted) {
        co_await sendOllamaError(response, 400, QStringLiteral("invalid request"));
        co_return;
    }
    const Json requested = member(body, "model");
    const std::vector<ApiModel> models = backend->models();
    const std::optional<ApiModel> wanted = findApiModel(models, requested, ApiModelKind::text);
    // Only a non-empty name that fits no text model is refused. A missing, empty or non-text one
    // goes on with the model now served.
    if (!wanted && requested.is_string() && !requested.get<std::string>().empty()) {
        if (anyMatches(models, QString::fromStdString(requested.get<std::string>()))) {
            co_await sendOllamaError(response, 400, notSupported(requested, generate ? "generate" : "chat"));
        } else {
            co_await sendOllamaError(response, 404, notFound(requested));
        }
        co_return;
    }

    auto call = std::make_shared<ChatCall>();
    call->shared = shared;
    call->response = &response;
    call->generate = generate;
    if (backend->allowModelSwitch()) call->target = wanted;
    // The switch comes before the load check below, so a request that only loads a model has done
    // its work by then.
    if (call->target && !call->target->loaded) {
        auto switching = backend->switchTo(*call->target);
        const SwitchResult switched = co_await std::move(switching);
        if (response.isGone()) co_return;
        if (switched.status != 200) {
            // The switch answers with a JSON body; its text is taken out first so that it is not
            // wrapped in a second error object.
            co_await sendOllamaError(response, switched.status, LocalApiServerImpl::message(switched.body));
            co_return;
        }
    }
    // Without a requested model, the answers name the first loaded text model in the host's order.
    std::optional<ApiModel> named = wanted;
    if (!named) {
        for (const ApiModel& model : models) {
            if (model.kind == ApiModelKind::text && model.loaded) {
                named = model;
                break;
            }
        }
    }
    call->name = named                   ? ollamaName(*named)
                 : requested.is_string() ? QString::fromStdString(requested.get<std::string>())
                                         : QString();

    // A reference into `converted`, so it must be used before that is moved into the call below. A
    // missing list becomes null, which counts as empty.
    const Json& messages = (*converted)["messages"];
    // Nothing to generate: no messages at all, or for generate a single message whose content is
    // "". A chat with one empty message does not count and goes to the engine.
    const bool onlyLoad = messages.empty() || (generate && messages.size() == 1 && messages[0].is_object() &&
                                               member(messages[0], "content") == Json(""));
    if (onlyLoad) {
        const auto now = std::chrono::system_clock::now();
        Json loaded = Json::object();
        loaded["model"] = call->name.toStdString();
        loaded["created_at"] = ollama::time(now, now);
        if (generate) {
            loaded["response"] = "";
        } else {
            loaded["message"] = Json{{"role", "assistant"}, {"content", ""}};
        }
        loaded["done"] = true;
        loaded["done_reason"] = "load";
        co_await writeValue(response, std::move(loaded));
        co_return;
    }

    // Streaming is the default: a missing, null or true "stream" streams, and so does 0, as only
    // the JSON value false equals Json(false).
    call->streamed = member(body, "stream") != Json(false);
    call->withTools = converted->contains("tools");
    call->replyLimit = config.maxReplyTokens ? config.maxReplyTokens() : kDefaultMaxReplyTokens;
    call->converted = std::move(*converted);
    // Estimated from the converted body, which is what the engine gets; the gate is never told
    // less than 1.
    const int tokens = std::max(1, estimateRequestTokens(call->converted));
    // Starts after the first switch, so the reported time covers waiting at the gate and switches
    // between runs, but not that one.
    QElapsedTimer stopwatch;
    stopwatch.start();

    std::optional<QCoro::Task<>> draining;
    if (call->streamed && !call->withTools) {
        call->lines = std::make_shared<LineQueue>();
        call->lines->response = &response;
        // A QCoro task starts at once, so the writer is already waiting on the empty queue when
        // the first piece comes.
        draining.emplace(drain(call->lines));
    }
    std::optional<HostAnswer> answer;
    std::exception_ptr failure;
    try {
        auto running = runWithRetries(call, backend, tokens);
        answer = co_await std::move(running);
    } catch (...) {
        // Kept rather than handled here, because the writer must be finished first and co_await is
        // not allowed inside a catch block.
        failure = std::current_exception();
    }
    if (draining) {
        // Close, then await: without the close drain() would wait for ever, and without the await
        // the final line could overtake queued pieces or the writer could outlive the response.
        // This holds for failures too, hence the rethrow only afterwards.
        call->lines->close();
        co_await std::move(*draining);
    }
    if (failure) std::rethrow_exception(failure);
    if (!answer || response.isGone()) co_return;

    if (answer->status != 200) {
        const QString message = LocalApiServerImpl::message(answer->body);
        // After the first piece the status can no longer change, so the error becomes the last
        // line; before it, the client gets the real status.
        if (call->headOut) {
            co_await endWithError(response, message);
        } else {
            co_await sendOllamaError(response, answer->status, message);
        }
        co_return;
    }
    // Parses without throwing; broken text gives a discarded value, which is answered as 502 or as
    // an error line.
    Json parsed = Json::parse(answer->body.toStdString(), nullptr, false);
    if (parsed.is_discarded()) {
        const QString message = QStringLiteral("invalid answer from the engine");
        if (call->headOut) {
            co_await endWithError(response, message);
        } else {
            co_await sendOllamaError(response, 502, message);
        }
        co_return;
    }
    // Valid JSON of another shape, such as a list, is treated as an empty object, so ollamaFinal()
    // always gets an object.
    if (!parsed.is_object()) parsed = Json::object();
    // Whole microseconds, rounded down: 1,234,567 ns gives 1,234.
    const auto elapsed = std::chrono::microseconds(stopwatch.nsecsElapsed() / 1000);
    // The text belongs in the last object only if it was not sent in pieces. A plain stream has
    // delivered it already, and repeating it would double it for the client.
    const bool withText = !call->streamed || call->withTools;
    const Json last = ollamaFinal(call->name, parsed, elapsed, generate, withText);
    if (!call->streamed) {
        co_await writeValue(response, last);
        co_return;
    }
    // No piece set the head: the answer had tools, or the engine sent no delta. The final line is
    // then the whole body.
    if (!call->headOut) {
        response.setStatus(200);
        response.setHeader("Content-Type", kNdjsonType);
    }
    QByteArray line = jsonLine(last);
    co_await response.end(std::move(line));
}

// One text, or a list of 1 to kMaxEmbeddingInputs texts. An empty string passes, while an empty
// list or a single item of another type refuses the whole input.
bool acceptableOllamaInput(const Json& input) {
    if (input.is_string()) return true;
    if (!input.is_array() || input.empty() || input.size() > kMaxEmbeddingInputs) return false;
    return std::all_of(input.begin(), input.end(), [](const Json& item) { return item.is_string(); });
}

QCoro::Task<HostAnswer> ollamaEmbedOn(LocalApiServerImpl* server, Json input, EngineSession session) {
    Json body = Json::object();
    // The engine is asked for the model name of its own session, not the name the client used. It
    // is read before the session is moved away below.
    body["model"] = session.model.toStdString();
    body["input"] = std::move(input);
    auto posting = server->postEngine(std::move(session), std::move(body));
    co_return co_await std::move(posting);
}

// Serves both embedding routes; `legacy` picks the "prompt" key and the single-vector answer. The
// model needs no switch of the served one, as the work goes to the embeddings engine.
QCoro::Task<> ollamaEmbed(LocalApiServerImpl* server, HttpServerResponse& response,
                          std::shared_ptr<LocalApiHost> backend, Json body, bool legacy) {
    const Json input = member(body, legacy ? "prompt" : "input");
    if (!acceptableOllamaInput(input)) {
        co_await sendOllamaError(response, 400, QStringLiteral("invalid input"));
        co_return;
    }
    const Json requested = member(body, "model");
    const std::vector<ApiModel> models = backend->models();
    const std::optional<ApiModel> wanted = findApiModel(models, requested, ApiModelKind::embedding);
    // The same rule as for chat: an unknown non-empty name is refused, while no name leaves
    // `wanted` empty and the host uses its default.
    if (!wanted && requested.is_string() && !requested.get<std::string>().empty()) {
        if (anyMatches(models, QString::fromStdString(requested.get<std::string>()))) {
            co_await sendOllamaError(response, 400, notSupported(requested, "embeddings"));
        } else {
            co_await sendOllamaError(response, 404, notFound(requested));
        }
        co_return;
    }
    QElapsedTimer stopwatch;
    stopwatch.start();
    // The input is copied into the action, so it does not depend on this frame; the server is a
    // bare pointer and must outlive the call.
    LocalApiHost::EmbeddingAction action = [server, input](EngineSession session) {
        return ollamaEmbedOn(server, input, std::move(session));
    };
    std::optional<HostAnswer> answer;
    std::optional<ApiFailure> failure;
    try {
        auto using_ = backend->withEmbeddingEngine(wanted, std::move(action));
        answer = co_await std::move(using_);
    } catch (const ApiFailure& refused) {
        // Only the host's refusals are turned into an Ollama error, after the catch block since
        // sending needs a wait. Other exceptions leave this handler.
        failure = refused;
    }
    if (response.isGone()) co_return;
    if (failure) {
        co_await sendOllamaError(response, failure->status(), failure->message());
        co_return;
    }
    if (answer->status != 200) {
        co_await sendOllamaError(response, answer->status, LocalApiServerImpl::message(answer->body));
        co_return;
    }
    const Json parsed = Json::parse(answer->body.toStdString(), nullptr, false);
    if (parsed.is_discarded()) {
        co_await sendOllamaError(response, 502, QStringLiteral("invalid answer from the engine"));
        co_return;
    }
    Json vectors = Json::array();
    const Json data = parsed.is_object() ? member(parsed, "data") : Json();
    if (data.is_array()) {
        for (const Json& item : data) {
            // Entries that carry no vector are passed over; the rest keep the engine's order.
            if (!item.is_object()) continue;
            const Json embedding = member(item, "embedding");
            if (embedding.is_array()) vectors.push_back(embedding);
        }
    }
    Json result = Json::object();
    if (legacy) {
        // This route answers with one bare vector: the first, even if a list was sent, or [] when
        // there is none.
        result["embedding"] = vectors.empty() ? Json::array() : vectors[0];
    } else {
        result["model"] = wanted                  ? Json(ollamaName(*wanted).toStdString())
                          : requested.is_string() ? requested
                                                  : Json("");
        result["embeddings"] = std::move(vectors);
        // In nanoseconds but cut to whole microseconds: 1,234,567 becomes 1,234,000.
        result["total_duration"] = int64_t(stopwatch.nsecsElapsed() / 1000) * 1000;
        result["load_duration"] = 0;
        const Json usage = parsed.is_object() ? member(parsed, "usage") : Json();
        const Json promptTokens = usage.is_object() ? member(usage, "prompt_tokens") : Json();
        result["prompt_eval_count"] = promptTokens.is_number_integer() ? promptTokens : Json(0);
    }
    co_await writeValue(response, std::move(result));
}

QCoro::Task<> showModel(HttpServerResponse& response, const LocalApiHost& backend, const Json& body) {
    // "model" wins whenever the key is present, even if its value is null; "name" is read only
    // without it.
    const Json requested = body.contains("model") ? member(body, "model") : member(body, "name");
    if (requested.is_string()) {
        const QString name = QString::fromStdString(requested.get<std::string>());
        for (const ApiModel& model : backend.models()) {
            // Image models are passed over, so asking for one by name ends in the 404 below, as
            // does a missing name.
            if (model.kind == ApiModelKind::image || !model.matches(name)) continue;
            Json shown = ollamaShow(model);
            co_await writeValue(response, std::move(shown));
            co_return;
        }
    }
    co_await sendOllamaError(response, 404, notFound(requested));
}

}  // namespace

// The order of the checks matters: the banner and the version need no backend, the listings need
// one but no body, and only POST requests have their body read.
QCoro::Task<> LocalApiServerImpl::ollama(std::shared_ptr<Shared> shared, LocalApiServerImpl* server,
                                         HttpServerRequest& request, HttpServerResponse& response) {
    const QByteArray path = request.path();
    const QByteArray method = request.method();
    if ((method == "GET" || method == "HEAD") && path == "/") {
        response.setStatus(200);
        response.setHeader("Content-Type", "text/plain; charset=utf-8");
        QByteArray banner = "Vorblen is running (Ollama-compatible API)";
        co_await response.end(std::move(banner));
        co_return;
    }
    if (method == "GET" && path == "/api/version") {
        QByteArray version = R"({"version":"0.12.0"})";
        co_await writeJsonAnswer(response, 200, std::move(version));
        co_return;
    }
    // The copy keeps the backend alive through the waits below, even if the config is given
    // another one meanwhile.
    const std::shared_ptr<LocalApiHost> backend = configOf(*shared).backend;
    if (!backend) {
        co_await sendOllamaError(response, 404, QStringLiteral("not found"));
        co_return;
    }
    if (method == "GET" && path == "/api/tags") {
        Json tags = ollamaTags(backend->models());
        co_await writeValue(response, std::move(tags));
        co_return;
    }
    if (method == "GET" && path == "/api/ps") {
        Json running = ollamaRunning(backend->models());
        co_await writeValue(response, std::move(running));
        co_return;
    }
    if (method != "POST") {
        co_await sendOllamaError(response, 404, QStringLiteral("not found"));
        co_return;
    }
    // The limits answer before the path is looked at.
    std::optional<Json> body = co_await readJsonBody(request, response);
    if (!body) co_return;
    if (path == "/api/show") {
        co_await showModel(response, *backend, *body);
    } else if (path == "/api/chat" || path == "/api/generate") {
        co_await ollamaChat(shared, response, backend, std::move(*body), path == "/api/generate");
    } else if (path == "/api/embed" || path == "/api/embeddings") {
        co_await ollamaEmbed(server, response, backend, std::move(*body), path == "/api/embeddings");
    } else {
        co_await sendOllamaError(response, 404, QStringLiteral("not supported by Vorblen"));
    }
}

// Takes the text out of {"error":{"message":"busy"}} or {"error":"busy"}, both giving busy, so
// answers in OpenAI or Ollama form can be wrapped anew. Anything else, text that is not JSON
// included, comes back unchanged.
QString LocalApiServerImpl::message(const QString& answer) {
    const Json parsed = Json::parse(answer.toStdString(), nullptr, false);
    if (parsed.is_object()) {
        const Json error = member(parsed, "error");
        if (error.is_object()) {
            const Json text = member(error, "message");
            if (text.is_string()) return QString::fromStdString(text.get<std::string>());
        } else if (error.is_string()) {
            return QString::fromStdString(error.get<std::string>());
        }
    }
    return answer;
}

}  // namespace vorblen
