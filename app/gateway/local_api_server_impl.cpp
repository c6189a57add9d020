/*
 * Serves a local HTTP API on a loopback port and answers it either from the backend or by relaying
 * to an engine over HTTP. start() opens a listener whose handler passes a request through the
 * loopback guard and then picks a route by method and path. Chat and completion calls travel from
 * forward() through the generation gate into admitted() and sendToEngine(), which streams the
 * engine's reply back; model lists, embeddings and images are answered in one piece. The running
 * session can change at a suspension, so it is read again after waiting in the gate. Config, bound
 * port and HTTP client sit in one Shared object that request coroutines keep alive; dispose()
 * drops the client, after which engine calls throw StateError.
 */
#include "app/gateway/local_api_server_impl.h"

#include <QDateTime>
#include <QObject>
#include <QRegularExpression>
#include <QUrl>
#include <algorithm>
#include <chrono>
#include <deque>
#include <exception>
#include <utility>

#include "app/core/async/completer.h"
#include "app/core/async/detach.h"
#include "app/core/errors.h"
#include "app/core/http_client.h"
#include "app/core/system_proxy.h"
#include "app/engine/stream_line_reader.h"
#include "app/gateway/http_request.h"
#include "app/gateway/http_response.h"
#include "app/gateway/local_api_host.h"
#include "app/gateway/loopback_guard.h"
#include "app/gateway/loopback_http_server.h"
#include "app/host/device_chat_forward.h"
#include "app/host/generation_gate.h"
#include "app/host/host_settings.h"
#include "app/host/serving_host.h"

namespace vorblen {

struct LocalApiServerImpl::Shared {
    LocalApiConfig config;
    // Zero until start() has listened; the guard gets this value with each request, so start() and
    // stop() must keep it in step with the listener.
    int boundPort = 0;
    // Null after dispose(), so engine calls reach it through clientOf() and its check.
    std::unique_ptr<HttpClient> client;
};

namespace {

using Shared = LocalApiServerImpl::Shared;
using Ticket = GenerationGate::Ticket;

// Passes forward() makes through the gate before it gives up with 409.
constexpr int kAttempts = 3;
// The gap between these two sizes keeps trimming rare: after a cut to 4096 bytes, another 4096 can
// be appended before the next copy.
constexpr qsizetype kTailKeep = 4096;
constexpr qsizetype kTailMax = 8192;
constexpr qint64 kMaxEmbeddingAnswer = 512LL * 1024 * 1024;
// The sink pauses the engine above this many queued bytes, and the relay loop resumes it at or
// below.
constexpr qint64 kRelayBehind = 256 * 1024;

QCoro::Task<> writeJson(HttpServerResponse& response, const Json& value) {
    co_await writeJsonAnswer(response, 200, QByteArray::fromStdString(value.dump()));
}

QCoro::Task<> writeFailure(HttpServerResponse& response, ApiFailure failure) {
    co_await writeJsonAnswer(response, failure.status(), failure.body().toUtf8());
}

HttpClient& clientOf(Shared& shared) {
    if (!shared.client) throw StateError(QStringLiteral("local API disposed"));
    return *shared.client;
}

// The engine request: the session's base URL and a fixed path, nothing the caller chose.
HttpRequest engineRequest(const EngineSession& session, const char* path, const Json& body) {
    HttpRequest request;
    request.method = "POST";
    request.url = QUrl(session.baseUrl() + QLatin1String(path));
    request.headers.append({"Content-Type", kJsonType});
    if (!session.token.isEmpty()) request.headers.append({"authorization", "Bearer " + session.token.toUtf8()});
    request.body = QByteArray::fromStdString(body.dump());
    // With redirects off, a 3xx comes back as the answer itself, so the prompt and the bearer
    // token are not sent on to a location the answer names.
    request.followRedirects = false;
    // The owned engine is on loopback; an external endpoint goes the way the system's proxy says.
    request.proxy = session.url ? findAppProxy(request.url) : QStringLiteral("DIRECT");
    return request;
}

// Rethrows the stored exception to sort it by type: transport failures give true, everything else
// false. The pointer must not be null, since rethrowing a null exception_ptr is undefined.
bool ioFailure(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const SocketError&) {
        return true;
    } catch (const TimeoutError&) {
        return true;
    } catch (const TlsError&) {
        return true;
    } catch (const HttpProtocolError&) {
        return true;
    } catch (...) {
        return false;
    }
}

// Whether the session serves the wanted model: an owned engine's alias is the model id, an
// external endpoint's the remote model's name.
bool serves(const EngineSession& session, const ApiModel& wanted) {
    // The name match needs a session URL, so an owned engine whose alias happens to equal a remote
    // model's name does not count as serving it.
    return session.model == wanted.modelId || (session.url && session.model == wanted.name);
}

// The body's bytes as an object; none when the answer (413, 400) has been written.
QCoro::Task<std::optional<Json>> readJson(HttpServerRequest& request, HttpServerResponse& response) {
    const auto bytes = co_await readLimitedBody(request);
    if (!bytes) {
        co_await writeApiError(response, 413, QStringLiteral("Request too large"));
        co_return std::nullopt;
    }
    // The parser checks the UTF-8 of every string; bytes outside strings fail as syntax.
    Json body = Json::parse(bytes->begin(), bytes->end(), nullptr, false);
    // With exceptions switched off, a syntax error yields a discarded value. Valid JSON such as
    // [1,2] or "x" is refused too, because the callers index the result by key.
    if (body.is_discarded() || !body.is_object()) {
        co_await writeApiError(response, 400, QStringLiteral("Invalid JSON"));
        co_return std::nullopt;
    }
    co_return body;
}

// The engine's body chunks, handed from its sink to the relay loop one at a time.
struct RelayQueue {
    std::deque<QByteArray> chunks;
    qint64 queued = 0;  // bytes in chunks
    bool ended = false;
    // Set before ended, so a loop that sees ended also sees why.
    std::exception_ptr failure;
    // Holds a value only while the relay loop sleeps.
    std::optional<Completer<void>> waiter;

    // Empties the slot before completing, so a second wake that comes before the loop runs again
    // finds nothing and does not complete the same completer twice. With nobody asleep it does
    // nothing; the loop finds the new chunk by itself.
    void wake() {
        if (waiter) std::exchange(waiter, std::nullopt)->complete();
    }
};

// Takes both pointers by value so that exchange and queue stay alive across the wait. A failure
// also has to set ended and wake the loop, which would otherwise sleep forever.
QCoro::Task<> watchEnd(std::shared_ptr<HttpExchange> exchange, std::shared_ptr<RelayQueue> queue) {
    try {
        auto finishing = exchange->finished();
        co_await std::move(finishing);
    } catch (...) {
        queue->failure = std::current_exception();
    }
    queue->ended = true;
    queue->wake();
}

// Starts the exchange, copies status and content type, relays the body, then reads the timings out
// of its last bytes. The status and header must be set before the first write, since HTTP sends
// them ahead of the body. A null ticket means the call did not come through the gate, and no speed
// is reported.
QCoro::Task<> sendToEngine(std::shared_ptr<Shared> shared, HttpServerResponse& response, EngineSession session,
                           const char* enginePath, Json body, std::shared_ptr<Ticket> ticket) {
    // Slot 0 of the owned engine; an external endpoint may refuse fields it does not know.
    if (!session.url) body["id_slot"] = 0;
    HttpRequest request = engineRequest(session, enginePath, body);
    const std::shared_ptr<HttpExchange> exchange = clientOf(*shared).start(std::move(request));
    // The sink below is stored in the exchange, so a strong pointer captured there would form a
    // cycle and the exchange would not be freed.
    const std::weak_ptr<HttpExchange> weak = exchange;
    // A caller gone mid-answer stops the engine at once, so that its slot frees.
    const QMetaObject::Connection onGone = QObject::connect(&response, &HttpServerResponse::gone, &response, [weak] {
        if (auto running = weak.lock()) running->abort();
    });
    // A caller that left before the connection was made has already sent its signal, so that case
    // is checked by hand.
    if (response.isGone()) exchange->abort();
    // Removes the connection on every way out, including an exception from head() or from a write.
    struct Disconnect {
        QMetaObject::Connection connection;
        ~Disconnect() { QObject::disconnect(connection); }
    } const disconnect{onGone};

    auto heading = exchange->head();
    const HttpResponseHead head = co_await std::move(heading);
    response.setStatus(head.status);
    const QByteArray type = head.header("content-type");
    if (!type.isNull()) response.setHeader("Content-Type", type);

    auto queue = std::make_shared<RelayQueue>();
    // Receiving pauses only while the caller is behind by more than the limit.
    exchange->setBodySink([queue, weak](QByteArray chunk) {
        queue->queued += chunk.size();
        queue->chunks.push_back(std::move(chunk));
        if (queue->queued > kRelayBehind) {
            if (auto running = weak.lock()) running->pause();
        }
        queue->wake();
    });
    // A QCoro task runs at once up to its first suspension, so the end is being watched while the
    // loop relays.
    QCoro::Task<> watching = watchEnd(exchange, queue);
    QByteArray tail;
    std::exception_ptr writeFailure;
    while (true) {
        // Chunks are looked at before ended, so data queued when the engine finishes or fails
        // still reaches the caller.
        if (!queue->chunks.empty()) {
            QByteArray chunk = std::move(queue->chunks.front());
            queue->chunks.pop_front();
            // Taken before the subtraction, to notice the step back across the limit. From 300
            // KiB, writing a 100 KiB chunk leaves 200 KiB and receiving resumes; going from 200
            // KiB to 100 KiB does not call resume.
            const bool wasBehind = queue->queued > kRelayBehind;
            queue->queued -= chunk.size();
            LocalApiServerImpl::keepTail(tail, chunk);
            try {
                auto writing = response.write(std::move(chunk));
                co_await std::move(writing);
            } catch (...) {
                // The error is kept rather than thrown here, so that the aborted exchange can be
                // awaited to its end first.
                writeFailure = std::current_exception();
                exchange->abort();
                break;
            }
            if (wasBehind && queue->queued <= kRelayBehind) exchange->resume();
            continue;
        }
        if (queue->ended) break;
        // Nothing suspends between the two checks above and this line, so a chunk or an end that
        // comes later finds the waiter in place.
        queue->waiter.emplace();
        auto arrived = queue->waiter->future();
        co_await std::move(arrived);
    }
    co_await std::move(watching);
    // The write error goes first: aborting the exchange because of it can make finished() fail as
    // well, and that second error would hide the cause.
    if (writeFailure) std::rethrow_exception(writeFailure);
    if (queue->failure) std::rethrow_exception(queue->failure);

    std::exception_ptr timingFailure;
    if (head.status == 200) {
        try {
            if (const auto timing = LocalApiServerImpl::timingsInTail(tail)) {
                if (shared->config.onTiming) shared->config.onTiming(session.model, *timing);
                if (ticket) ticket->reportSpeed(int(timing->predictedN), timing->predictedPerSecond);
            }
        } catch (...) {
            // A failing callback must not cost the caller the end of an answer already relayed, so
            // the exception waits until response.end() is done.
            timingFailure = std::current_exception();
        }
    }
    auto ending = response.end();
    co_await std::move(ending);
    if (timingFailure) std::rethrow_exception(timingFailure);
}

// Runs detached and may outlast the request that started it, hence its own pointer to the host.
QCoro::Task<> settleInto(std::shared_ptr<ServingHost> serving, Completer<void> done) {
    try {
        auto settling = serving->settled();
        co_await std::move(settling);
    } catch (...) {
        // A failed wait counts as settled: the session read next decides.
    }
    done.complete();
}

// Until the host has settled, or at once when the caller goes away.
QCoro::Task<> settledOrGone(std::shared_ptr<Shared> shared, HttpServerResponse* response) {
    // Without a serving host there is nothing to settle.
    if (!shared->config.serving || response->isGone()) co_return;
    Completer<void> done;
    const QMetaObject::Connection onGone =
        QObject::connect(response, &HttpServerResponse::gone, response, [done]() mutable { done.complete(); });
    detach(settleInto(shared->config.serving, done), QStringLiteral("local API: settled"));
    // Whichever comes first, the host settling or the caller leaving, completes this future. If
    // the caller leaves first, settleInto() goes on waiting by itself.
    auto waiting = done.future();
    co_await std::move(waiting);
    QObject::disconnect(onGone);
}

// One admitted attempt; false when the session no longer serves the wanted model.
QCoro::Task<bool> admitted(std::shared_ptr<Shared> shared, HttpServerResponse* response, std::optional<ApiModel> wanted,
                           const char* enginePath, std::shared_ptr<Json> body, std::shared_ptr<Ticket> ticket) {
    if (response->isGone()) co_return true;  // gone while it waited: nothing to forward
    auto settling = settledOrGone(shared, response);
    co_await std::move(settling);
    if (response->isGone()) co_return true;
    // Read here and not passed in, because the wait for the gate and for settling may have seen a
    // switch.
    const std::optional<EngineSession> session = LocalApiServerImpl::sessionOf(shared->config);
    if (!session) {
        co_await writeApiError(*response, 503, QStringLiteral("No model is running"));
        co_return true;
    }
    // With no wanted model, whatever session is running will do.
    if (wanted && !serves(*session, *wanted)) co_return false;
    (*body)["model"] = session->model.toStdString();
    auto sending = sendToEngine(shared, *response, *session, enginePath, *body, std::move(ticket));
    co_await std::move(sending);
    co_return true;
}

// Checks for a session before reading the body, so with no model running the caller gets 503
// without an upload being parsed. The body is shared because it must last through the gate's queue
// and several attempts.
QCoro::Task<> forward(std::shared_ptr<Shared> shared, HttpServerRequest& request, HttpServerResponse& response,
                      const char* enginePath) {
    const LocalApiConfig& config = shared->config;
    const std::optional<EngineSession> session = LocalApiServerImpl::sessionOf(config);
    if (!session) {
        co_await writeApiError(response, 503, QStringLiteral("No model is running"));
        co_return;
    }
    std::optional<Json> read = co_await readJson(request, response);
    if (!read) co_return;
    auto body = std::make_shared<Json>(std::move(*read));

    // Stays empty when switching is not allowed or no model matches; the request then goes to the
    // running model, whatever name it asked for.
    std::optional<ApiModel> wanted;
    if (config.backend && config.backend->allowModelSwitch()) {
        const Json requested = body->contains("model") ? (*body)["model"] : Json();
        wanted = findApiModel(config.backend->models(), requested, ApiModelKind::text);
    }
    (*body)["model"] = session->model.toStdString();
    // The cap, the merged system messages and the default system prompt are put in before the
    // token estimate below, so the gate is told the size of what is really sent.
    capReplyTokens(*body, config.maxReplyTokens ? config.maxReplyTokens() : kDefaultMaxReplyTokens);
    mergeSystemMessages(*body);
    applyDefaultSystem(*body, session->systemPrompt);

    // Without a gate there is no queue, no switch and no second attempt: the session read at the
    // top gets the request.
    if (!config.gate) {
        auto sending = sendToEngine(shared, response, *session, enginePath, *body, nullptr);
        co_await std::move(sending);
        co_return;
    }
    const int tokens = std::max(1, estimateRequestTokens(*body));
    // Example: a request wants A and switches to it, but while it queues another request switches
    // to B. admitted() then returns false and the next pass switches back to A. A third such miss
    // ends in the 409 below.
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (wanted) {
            const std::optional<EngineSession> current = LocalApiServerImpl::sessionOf(config);
            if (!current || !serves(*current, *wanted)) {
                // Called before queueing, not inside the gate, so the model can change again
                // before the ticket comes; admitted() checks for that.
                auto switching = config.backend->switchTo(*wanted);
                const SwitchResult result = co_await std::move(switching);
                if (response.isGone()) co_return;
                if (result.status != 200) {
                    co_await writeJsonAnswer(response, result.status, result.body.toUtf8());
                    co_return;
                }
            }
        }
        if (response.isGone()) co_return;
        HttpServerResponse* out = &response;
        // Holds the response by plain pointer, which stays valid because this coroutine awaits the
        // gate's run before it returns.
        GenerationGate::Body<bool> step = [shared, out, wanted, enginePath, body](std::shared_ptr<Ticket> ticket) {
            return admitted(shared, out, wanted, enginePath, body, std::move(ticket));
        };
        auto running = config.gate->run<bool>(0, tokens, std::move(step));
        const bool done = co_await std::move(running);
        if (done || response.isGone()) co_return;
    }
    co_await writeApiError(response, 409, QStringLiteral("The model was switched by another request; try again"));
}

// An unknown time becomes 0, and fractions of a second are dropped.
qint64 unixSeconds(const std::optional<std::chrono::system_clock::time_point>& time) {
    if (!time) return 0;
    return std::chrono::duration_cast<std::chrono::seconds>(time->time_since_epoch()).count();
}

// With no backend, the running session is the whole list, and no session means 503. With a
// backend, an empty list is a normal 200 answer.
QCoro::Task<> models(std::shared_ptr<Shared> shared, HttpServerResponse& response) {
    const LocalApiConfig& config = shared->config;
    Json list{{"object", "list"}, {"data", Json::array()}};
    if (!config.backend) {
        const std::optional<EngineSession> session = LocalApiServerImpl::sessionOf(config);
        if (!session) {
            co_await writeApiError(response, 503, QStringLiteral("No model is running"));
            co_return;
        }
        list["data"].push_back(
            Json{{"id", session->model.toStdString()}, {"object", "model"}, {"owned_by", "vorblen"}});
        co_await writeJson(response, list);
        co_return;
    }
    std::vector<ApiModel> all = config.backend->models();
    // Moves loaded models to the front and keeps the order within both groups: a, b (loaded), c, d
    // (loaded) becomes b, d, a, c.
    std::stable_partition(all.begin(), all.end(), [](const ApiModel& model) { return model.loaded; });
    for (const ApiModel& model : all) {
        Json entry;
        entry["id"] = model.apiId.toStdString();
        entry["object"] = "model";
        entry["created"] = unixSeconds(model.modified);
        entry["owned_by"] = "vorblen";
        entry["vorblen"] = Json{{"kind", apiModelKindName(model.kind).toStdString()}, {"loaded", model.loaded}};
        list["data"].push_back(std::move(entry));
    }
    co_await writeJson(response, list);
}

// Accepts a string, or a non-empty array of up to kMaxEmbeddingInputs strings or arrays. So
// [[1,2,3]] passes while a flat [1,2,3] does not; what the inner arrays hold is left to the
// engine.
bool acceptableInput(const Json& body) {
    const auto found = body.find("input");
    if (found == body.end()) return false;
    const Json& input = *found;
    if (input.is_string()) return true;
    if (!input.is_array() || input.empty() || input.size() > kMaxEmbeddingInputs) return false;
    return std::all_of(input.begin(), input.end(),
                       [](const Json& item) { return item.is_string() || item.is_array(); });
}

// Replaces the model name the caller sent with the one the session goes by. The parameters are
// values because the coroutine needs them after it suspends.
QCoro::Task<HostAnswer> embedOn(LocalApiServerImpl* server, std::shared_ptr<Json> body, EngineSession session) {
    (*body)["model"] = session.model.toStdString();
    auto posting = server->postEngine(std::move(session), *body);
    co_return co_await std::move(posting);
}

QCoro::Task<> embeddings(std::shared_ptr<Shared> shared, LocalApiServerImpl* server, HttpServerRequest& request,
                         HttpServerResponse& response) {
    const std::shared_ptr<LocalApiHost> backend = shared->config.backend;
    if (!backend) {
        co_await writeApiError(response, 404, QStringLiteral("Not found"));
        co_return;
    }
    std::optional<Json> read = co_await readJson(request, response);
    if (!read) co_return;
    if (!acceptableInput(*read)) {
        co_await writeApiError(response, 400, QStringLiteral("Invalid input"));
        co_return;
    }
    auto body = std::make_shared<Json>(std::move(*read));
    const Json requested = body->contains("model") ? (*body)["model"] : Json();
    std::optional<ApiModel> wanted = findApiModel(backend->models(), requested, ApiModelKind::embedding);
    // The backend picks the session and passes it in, so the engine call happens within
    // withEmbeddingEngine().
    LocalApiHost::EmbeddingAction action = [server, body](EngineSession session) {
        return embedOn(server, body, std::move(session));
    };
    std::optional<HostAnswer> answer;
    // C++ does not allow co_await in a catch handler, so a refusal is kept and answered after the
    // block. Other exceptions pass on to the caller, which is why answer holds a value once
    // failure is ruled out.
    std::optional<ApiFailure> failure;
    try {
        auto using_ = backend->withEmbeddingEngine(std::move(wanted), std::move(action));
        answer = co_await std::move(using_);
    } catch (const ApiFailure& refused) {
        failure = refused;
    }
    if (response.isGone()) co_return;
    if (failure) {
        co_await writeFailure(response, *failure);
        co_return;
    }
    co_await writeJsonAnswer(response, answer->status, answer->body.toUtf8());
}

// Checks the whole request before it switches models or generates, so a bad field costs no model
// load.
QCoro::Task<> images(std::shared_ptr<Shared> shared, HttpServerRequest& request, HttpServerResponse& response) {
    const std::shared_ptr<LocalApiHost> backend = shared->config.backend;
    if (!backend) {
        co_await writeApiError(response, 404, QStringLiteral("Not found"));
        co_return;
    }
    std::optional<Json> read = co_await readJson(request, response);
    if (!read) co_return;
    const Json& body = *read;
    // A missing key reads as JSON null, which then fails the string and equality tests below
    // without a special case.
    const auto field = [&body](const char* key) { return body.contains(key) ? body[key] : Json(); };

    std::optional<std::pair<int, int>> size;
    const Json sizeValue = field("size");
    // "1024x768" gives 1024 and 768, while "5x100" is refused because each side needs two to five
    // digits. "auto", a missing size and a value that is not a string leave size empty, and width
    // and height are then not passed on.
    if (sizeValue.is_string() && sizeValue.get<std::string>() != "auto") {
        static const QRegularExpression pattern(QStringLiteral("^(\\d{2,5})x(\\d{2,5})$"));
        const auto match = pattern.match(QString::fromStdString(sizeValue.get<std::string>()));
        if (!match.hasMatch()) {
            co_await writeApiError(response, 400, QStringLiteral("Invalid size"));
            co_return;
        }
        size = std::pair{match.captured(1).toInt(), match.captured(2).toInt()};
    }
    Json fields;
    fields["prompt"] = field("prompt");
    fields["negative_prompt"] = body.contains("negative_prompt") ? body["negative_prompt"] : Json("");
    if (size) {
        fields["width"] = size->first;
        fields["height"] = size->second;
    }
    // Left out when the caller gave none, so that ImageRequest::fromJson() settles it.
    if (body.contains("steps")) fields["steps"] = body["steps"];
    fields["seed"] = body.contains("seed") ? body["seed"] : Json(-1);
    const std::optional<ImageRequest> imageRequest = ImageRequest::fromJson(fields);
    if (!imageRequest) {
        co_await writeApiError(response, 400, QStringLiteral("Invalid request"));
        co_return;
    }
    if (field("response_format") == Json("url")) {
        co_await writeApiError(response, 400, QStringLiteral("Only b64_json is supported"));
        co_return;
    }
    // A missing n counts as 1.
    const std::optional<int64_t> count =
        body.contains("n") ? jsonIntegerIn(body["n"], 1, 4) : std::optional<int64_t>(1);
    if (!count) {
        co_await writeApiError(response, 400, QStringLiteral("n must be 1 to 4"));
        co_return;
    }
    if (backend->allowModelSwitch()) {
        const std::optional<ApiModel> wanted = findApiModel(backend->models(), field("model"), ApiModelKind::image);
        // A model that is already loaded, or a name that matches none, causes no switch.
        if (wanted && !wanted->loaded) {
            auto switching = backend->switchTo(*wanted);
            const SwitchResult result = co_await std::move(switching);
            if (response.isGone()) co_return;
            if (result.status != 200) {
                co_await writeJsonAnswer(response, result.status, result.body.toUtf8());
                co_return;
            }
        }
    }
    QStringList held;
    std::optional<ApiFailure> failure;
    try {
        // A batch may hold fewer or more images than needed. With n = 3 and batches of two, the
        // first gives 2, the second adds 1 and its other image is dropped.
        while (held.size() < *count) {
            auto generating = backend->generateImage(*imageRequest);
            const ApiImage batch = co_await std::move(generating);
            // An empty batch would leave held unchanged and the loop running without end, so it
            // counts as a failure.
            if (batch.isEmpty()) {
                throw ApiFailure(500, QStringLiteral("Image generation failed"), QStringLiteral("vorblen_error"));
            }
            for (const QString& image : batch) {
                if (held.size() < *count) held.append(image);
            }
            // Stops between batches once the caller has left, instead of generating the rest for
            // nobody.
            if (response.isGone()) co_return;
        }
    } catch (const ApiFailure& refused) {
        failure = refused;
    }
    if (response.isGone()) co_return;
    if (failure) {
        co_await writeFailure(response, *failure);
        co_return;
    }
    Json answer;
    answer["created"] = QDateTime::currentSecsSinceEpoch();
    answer["data"] = Json::array();
    for (const QString& image : held) answer["data"].push_back(Json{{"b64_json", image.toStdString()}});
    co_await writeJson(response, answer);
}

QCoro::Task<> handle(std::shared_ptr<Shared> shared, LocalApiServerImpl* server, HttpServerRequest& request,
                     HttpServerResponse& response) {
    const QByteArray path = request.path();
    const bool ollama = path == "/" || path.startsWith("/api/");
    // The key is waived only for these paths, and only when the callback is set and returns true;
    // the /v1/ routes ask for it in every case.
    const bool requireKey = !ollama || !shared->config.ollamaWithoutKey || !shared->config.ollamaWithoutKey();
    const bool allowed = co_await guardLoopbackRequest(request, response, shared->config.apiKey, shared->boundPort,
                                                       LoopbackGuardOptions{requireKey});
    // The guard comes before all routing, so a refused request reaches neither backend nor engine.
    if (!allowed) co_return;
    const QByteArray& method = request.method();
    // The HTTP method is not looked at here; ollama() receives these paths whatever it is.
    if (ollama) {
        co_await LocalApiServerImpl::ollama(shared, server, request, response);
    } else if (method == "GET" && path == "/v1/models") {
        co_await models(shared, response);
    } else if (method == "POST" && path == "/v1/chat/completions") {
        co_await forward(shared, request, response, "/chat/completions");
    } else if (method == "POST" && path == "/v1/completions") {
        co_await forward(shared, request, response, "/completions");
    } else if (method == "POST" && path == "/v1/images/generations") {
        co_await images(shared, request, response);
    } else if (method == "POST" && path == "/v1/embeddings") {
        co_await embeddings(shared, server, request, response);
    } else {
        // A known path with the wrong method, such as GET on /v1/chat/completions, also ends here.
        co_await writeApiError(response, 404, QStringLiteral("Not found"));
    }
}

}  // namespace

LocalApiServerImpl::LocalApiServerImpl(LocalApiConfig config) : m_shared(std::make_shared<Shared>()) {
    m_shared->config = std::move(config);
    HttpClientOptions options;
    options.connectTimeout = kEngineConnectTimeout;
    m_shared->client = std::make_unique<HttpClient>(options);
}

LocalApiServerImpl::~LocalApiServerImpl() = default;

// A second call while listening does nothing. m_server is assigned after listen() has returned, so
// an exception from it leaves the old value in place.
QCoro::Task<> LocalApiServerImpl::start() {
    if (m_server && m_server->isListening()) co_return;
    const std::shared_ptr<Shared> shared = m_shared;
    // The handler shares ownership of Shared but has just a plain pointer to the server, which
    // therefore has to outlive the handlers still running.
    LocalApiServerImpl* self = this;
    auto server =
        std::make_unique<LoopbackHttpServer>([shared, self](HttpServerRequest& request, HttpServerResponse& response) {
            return handle(shared, self, request, response);
        });
    server->listen(m_shared->config.port);
    m_shared->boundPort = server->boundPort();
    m_server = std::move(server);
}

// Leaves the client alone, so start() can be called again afterwards.
QCoro::Task<> LocalApiServerImpl::stop() {
    if (!m_server) co_return;
    m_server->stop();
    m_server.reset();
    m_shared->boundPort = m_shared->config.port;
}

// The client is created in the constructor and nowhere else, so after this call engine requests
// fail for good, even if start() opens a new listener.
void LocalApiServerImpl::dispose() {
    m_shared->client.reset();  // ends every engine request still in flight
}

int LocalApiServerImpl::boundPort() const {
    return m_server && m_server->isListening() ? m_server->boundPort() : m_shared->config.port;
}

// Returns the engine's status and body as they came, error statuses included. A transport failure
// becomes a 502 answer, while other exceptions, such as the StateError after dispose(), are thrown
// on.
QCoro::Task<HostAnswer> LocalApiServerImpl::postEngine(EngineSession session, Json body) {
    const std::shared_ptr<Shared> shared = m_shared;
    const auto unreachable = [] { return HostAnswer::error(502, QStringLiteral("The local engine did not answer")); };
    std::exception_ptr failure;
    HttpReply reply;
    try {
        HttpRequest request = engineRequest(session, "/embeddings", body);
        auto fetching = clientOf(*shared).fetch(std::move(request), kMaxEmbeddingAnswer);
        reply = co_await std::move(fetching);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (ioFailure(failure)) co_return unreachable();
        std::rethrow_exception(failure);
    }
    co_return HostAnswer{reply.head.status, decodeStrictUtf8(reply.body)};
}

// Keeps enough of the end of a stream to find the timings without holding the whole reply. A
// 5000-byte chunk replaces the buffer with its last 4096 bytes. An 8000-byte buffer plus 100 stays
// at 8100; another 100 makes 8200, which is cut to 4096.
void LocalApiServerImpl::keepTail(QByteArray& buffer, const QByteArray& chunk) {
    if (chunk.size() >= kTailKeep) {
        buffer = chunk.right(kTailKeep);
        return;
    }
    buffer.append(chunk);
    if (buffer.size() > kTailMax) buffer = buffer.right(kTailKeep);
}

std::optional<ReplyTiming> LocalApiServerImpl::timingsInTail(const QByteArray& tail) {
    // Matches a flat object only, as the braces may not enclose further braces. An object whose
    // start was already cut from the tail is not found.
    static const QRegularExpression pattern(QStringLiteral(R"("timings"\s*:\s*(\{[^{}]*\}))"));
    // The cut can fall inside a UTF-8 character; fromUtf8() puts a replacement character there and
    // the search goes on.
    const QString text = QString::fromUtf8(tail);
    QString last;
    // Walks on to the last match, so an earlier "timings" object in a stream gives way to the
    // final one.
    auto matches = pattern.globalMatch(text);
    while (matches.hasNext()) last = matches.next().captured(1);
    if (last.isEmpty()) return std::nullopt;
    const Json value = Json::parse(last.toStdString(), nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return ReplyTiming::fromJson(value);
}

const LocalApiConfig& LocalApiServerImpl::configOf(const Shared& shared) {
    return shared.config;
}

// readJson() has internal linkage; this static member makes it callable from other translation
// units. An empty result means the error answer is already written.
QCoro::Task<std::optional<Json>> LocalApiServerImpl::readJsonBody(HttpServerRequest& request,
                                                                  HttpServerResponse& response) {
    return readJson(request, response);
}

// Passes the response on by address, so it must stay alive until the returned task has finished.
QCoro::Task<> LocalApiServerImpl::settledForCaller(std::shared_ptr<Shared> shared, HttpServerResponse& response) {
    return settledOrGone(std::move(shared), &response);
}

// No host and a host without a session look the same to callers. The result is a snapshot, to be
// read again after a wait.
std::optional<EngineSession> LocalApiServerImpl::sessionOf(const LocalApiConfig& config) {
    return config.serving ? config.serving->session() : std::nullopt;
}

bool LocalApiServerImpl::servesModel(const EngineSession& session, const ApiModel& wanted) {
    return serves(session, wanted);
}

// Each call of the returned function builds a separate server with its own Shared and HTTP client;
// nothing listens until start().
LocalApiServerFactory localApiServerImplFactory() {
    return [](LocalApiConfig config) -> std::shared_ptr<LocalApiServer> {
        return std::make_shared<LocalApiServerImpl>(std::move(config));
    };
}

}  // namespace vorblen
