/*
 * Sends JSON messages to an MCP server over HTTP and gathers what the server says into the one
 * stream that messages() hands out. send() goes through sendLegacy once m_legacyPostUrl is set and
 * through sendStreamable before that, which calls openLegacy when the handshake is turned down.
 * Answers are not results of send(): readJsonBody, readStream and the sink of the standing GET
 * stream pass them to add(). Coroutines that touch members after a wait test a liveness token
 * first, because the transport may be destroyed while they are suspended. close() ends the session
 * before it aborts what still runs.
 */
#include "app/host/mcp/http_transport.h"

#include <QRegularExpression>
#include <QTimer>
#include <algorithm>

#include "app/core/async/completer.h"
#include "app/core/async/detach.h"
#include "app/core/http_client.h"
#include "app/core/json_value.h"
#include "app/core/system_proxy.h"
#include "app/core/text_cut.h"

namespace vorblen {

namespace {

constexpr QByteArrayView kSessionHeader = "Mcp-Session-Id";
constexpr QByteArrayView kVersionHeader = "MCP-Protocol-Version";
constexpr QByteArrayView kMcpJsonType = "application/json; charset=utf-8";
// The server may pick either type for each answer; sendStreamable branches on the one it chose.
constexpr QByteArrayView kBothTypes = "application/json, text/event-stream";
constexpr QByteArrayView kEventStream = "text/event-stream";
// Enough of an error answer's body to show what the server said.
constexpr qsizetype kExcerptBytes = 2000;
// Counted in UTF-16 units, each at most three bytes of UTF-8, so 300 of them need no more than 900
// of the bytes gathered.
constexpr qsizetype kExcerptChars = 300;

using Headers = QList<std::pair<QByteArray, QByteArray>>;

// Replaces a header of the same name, whatever its letter case.
void putMcpHeader(Headers& headers, QByteArrayView name, QByteArray value) {
    // Removing first makes the last put win: a configured "accept" gives way to the "Accept" set
    // later, and the request does not carry both.
    headers.removeIf([name](const auto& header) { return header.first.compare(name, Qt::CaseInsensitive) == 0; });
    headers.append({name.toByteArray(), std::move(value)});
}

// Cuts parameters and folds case, so "Text/Event-Stream; charset=utf-8" compares equal to
// kEventStream.
QByteArray mediaType(const HttpResponseHead& head) {
    const QByteArray type = head.header("content-type");
    const qsizetype semicolon = type.indexOf(';');
    return (semicolon < 0 ? type : type.left(semicolon)).trimmed().toLower();
}

// The JSON of outside bytes, discarded when there is none.
Json parseOutside(QByteArrayView bytes) {
    // A discarded value is neither object nor array, so callers that test is_object() skip bad
    // input without a separate branch.
    std::optional<Json> value = parseServerJson(bytes);
    return value ? std::move(*value) : Json(Json::value_t::discarded);
}

// A port left out counts as the scheme's default, so https with no port and https with port 443
// are the same origin, while http and https on one host are not.
bool sameOrigin(const QUrl& a, const QUrl& b) {
    const auto port = [](const QUrl& url) { return url.port(url.scheme().toLower() == u"https" ? 443 : 80); };
    return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0 &&
           a.host().compare(b.host(), Qt::CaseInsensitive) == 0 && port(a) == port(b);
}

// withinLimit does not await this task, so an exception must end here, in the race. The frame owns
// the task and its own copy of the race, which lets it run on after the limit has passed.
template <typename T>
QCoro::Task<> settleRace(QCoro::Task<T> task, Completer<T> race) {
    try {
        // A void result cannot be passed as an argument, so that case needs a call of its own.
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            race.complete();
        } else {
            race.complete(co_await std::move(task));
        }
    } catch (...) {
        race.completeError(std::current_exception());  // dropped when the limit came first
    }
}

// The task's outcome, or TimeoutError "Timed out" with the exchange aborted when the limit comes
// first; what the task does after that is dropped, so nothing late reaches the log.
template <typename T>
QCoro::Task<T> withinLimit(QCoro::Task<T> task, std::chrono::milliseconds limit,
                           std::shared_ptr<HttpExchange> exchange) {
    Completer<T> race;
    QTimer timer;
    timer.setSingleShot(true);
    // The race is settled before the abort: aborting can make the task fail, and that failure
    // would otherwise reach the caller in place of "Timed out".
    QObject::connect(&timer, &QTimer::timeout, [race, exchange]() mutable {
        race.completeError(TimeoutError(QStringLiteral("Timed out")));
        exchange->abort();
    });
    // The timer lives in this coroutine's frame, so a task that finishes in time takes it down
    // before it fires.
    timer.start(limit);
    settleRace(std::move(task), race);
    auto outcome = race.future();
    co_return co_await std::move(outcome);
}

// Transport failures in the words the user reads; McpError and anything else pass unchanged.
[[noreturn]] void rethrowAsMcpError(std::exception_ptr failure) {
    // Rethrowing lets the catch clauses choose by type. A type with no clause leaves the try as it
    // is, which keeps the noreturn promise.
    try {
        std::rethrow_exception(failure);
    } catch (const McpError&) {
        throw;
    } catch (const TimeoutError&) {
        throw McpError(QStringLiteral("Timed out"));
    } catch (const TlsError&) {
        throw McpError(QStringLiteral("Secure connection failed"));
    } catch (const SocketError& error) {
        throw McpError(QStringLiteral("Cannot connect: ") + error.message());
    } catch (const HttpProtocolError& error) {
        throw McpError(QStringLiteral("Connection failed: ") + error.message());
    }
}

}  // namespace

// The scheme decides first: https passes with any host, http only with a loopback host, and
// another scheme such as ftp is "invalid". A non-empty host is required in every case.
std::optional<QString> mcpUrlProblem(const QString& address) {
    const QUrl url(address.trimmed(), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) return QStringLiteral("invalid");
    const QString scheme = url.scheme().toLower();
    if (scheme == u"https") return std::nullopt;
    if (scheme != u"http") return QStringLiteral("invalid");
    // The closing anchor matters: without it a host name that merely begins with a loopback
    // address would count as this computer.
    static const QRegularExpression loopback(QStringLiteral("^127\\.[0-9]+\\.[0-9]+\\.[0-9]+$"));
    const QString host = url.host().toLower();
    if (host == u"localhost" || host == u"::1" || host == u"[::1]" || loopback.match(host).hasMatch()) {
        return std::nullopt;
    }
    return QStringLiteral("http");
}

// ---------------------------------------------------------------------------------------------

std::vector<SseEvent> SseParser::feed(QByteArrayView bytes) {
    std::vector<SseEvent> events;
    // The room given to splitLines is the limit less the data gathered by earlier calls: with 10
    // MiB held of 16, 6 MiB remain. The overflow callback throws instead of returning, so feed()
    // ends there.
    splitLines(
        bytes, m_lines, m_limit - m_size, [&](QByteArrayView text) { line(text, events); },
        []() -> bool { throw McpError(QStringLiteral("The response is too large")); });
    return events;
}

// Completes the unfinished line, then supplies the missing empty line. Input that ends in "data:
// x" without a line break still gives the event x. Only the empty line can push, so there is at
// most one event.
std::optional<SseEvent> SseParser::finish() {
    std::vector<SseEvent> events;
    // Taking the bytes out of m_lines keeps a second call from reading them again.
    if (!m_lines.pending.isEmpty()) line(std::exchange(m_lines.pending, QByteArray()), events);
    if (!m_data.isEmpty()) line({}, events);
    if (events.empty()) return std::nullopt;
    return std::move(events.back());
}

// Handles one whole line. "event: endpoint", "data: /messages" and an empty line together give one
// event. An empty line with no data before it pushes nothing but still resets the type, so a name
// does not leak into the next event.
void SseParser::line(QByteArrayView bytes, std::vector<SseEvent>& out) {
    if (bytes.isEmpty()) {
        if (!m_data.isEmpty()) out.push_back({m_type, m_data.join(u'\n')});
        m_data.clear();
        m_size = 0;
        m_type = QStringLiteral("message");
        return;
    }
    if (bytes.front() == ':') return;
    const qsizetype colon = bytes.indexOf(':');
    const QByteArrayView field = colon < 0 ? bytes : bytes.first(colon);
    QByteArrayView value = colon < 0 ? QByteArrayView() : bytes.sliced(colon + 1);
    // Only one space belongs to the separator; "data:  x" with two keeps the second as data.
    if (value.startsWith(' ')) value = value.sliced(1);
    if (field == "event") {
        m_type = value.isEmpty() ? QStringLiteral("message") : QString::fromUtf8(value);
    } else if (field == "data") {
        m_data.push_back(QString::fromUtf8(value));
        // The extra one stands for the line break that join() adds, so a run of empty data lines
        // also uses up the limit.
        m_size += value.size() + 1;
    }
}

namespace {

// Both ends are held by value, so they last as long as this detached coroutine. It stops reading
// once nobody takes the events, and a failure of the bytes or of the parser becomes the failure of
// the event stream.
QCoro::Task<> pumpEvents(Stream<QByteArray> bytes, StreamProducer<SseEvent> events) {
    try {
        SseParser parser;
        while (const auto chunk = co_await bytes.next()) {
            for (SseEvent& event : parser.feed(*chunk)) events.add(std::move(event));
            if (!events.isOpen()) co_return;
        }
        // Reached only when the bytes end normally; after a failure an event cut in half is not
        // delivered.
        if (auto last = parser.finish()) events.add(std::move(*last));
        events.close();
    } catch (...) {
        events.fail(std::current_exception());
    }
}

}  // namespace

Stream<SseEvent> sseEvents(Stream<QByteArray> bytes) {
    StreamProducer<SseEvent> events;
    auto stream = events.stream();
    detach(pumpEvents(std::move(bytes), events), QStringLiteral("event stream"));
    return stream;
}

// ---------------------------------------------------------------------------------------------

HttpTransport::HttpTransport(QString address, std::map<QString, QString> headers, HttpTransportLimits limits)
    : m_headers(std::move(headers)), m_limits(limits) {
    // The check comes before the client is built, so a refused address leaves nothing to take
    // down.
    if (const auto problem = mcpUrlProblem(address)) {
        if (*problem == u"http") {
            throw McpError(QStringLiteral("Plain http is only allowed for this computer (localhost); use https"));
        }
        throw McpError(QStringLiteral("Invalid address: ") + address);
    }
    // Trimmed and parsed exactly as in mcpUrlProblem, so the address used is the one that was
    // checked.
    m_url = QUrl(address.trimmed(), QUrl::StrictMode);
    HttpClientOptions options;
    // Applies to connecting alone; the limits given to headWithin run beside it, and deleteSession
    // sets a shorter one.
    options.connectTimeout = m_limits.connect;
    m_client = std::make_unique<HttpClient>(options);
}

// Defined here because the header only declares HttpClient, and unique_ptr needs the complete type
// to delete it.
HttpTransport::~HttpTransport() = default;

Stream<Json> HttpTransport::messages() {
    return m_messages.stream();
}

int HttpTransport::runningForTesting() const {
    return m_client->runningForTesting();
}

// The configured headers go in first, so the session and version put later replace any of the same
// name. The version is left out of initialize, the request that settles it.
HttpTransport::Headers HttpTransport::requestHeaders(bool initialize) const {
    Headers headers;
    for (const auto& [name, value] : m_headers) putMcpHeader(headers, name.toUtf8(), value.toUtf8());
    if (m_sessionId) putMcpHeader(headers, kSessionHeader, m_sessionId->toUtf8());
    if (!initialize && m_protocolVersion) putMcpHeader(headers, kVersionHeader, m_protocolVersion->toUtf8());
    return headers;
}

void HttpTransport::add(Json message) {
    m_messages.add(std::move(message));
}

// With a reason, readers of messages() get an McpError; without one they see an ordinary end.
void HttpTransport::endMessages(std::optional<QString> reason) {
    if (reason) {
        m_messages.fail(McpError(*reason));
    } else {
        m_messages.close();
    }
}

// Finishing means the server took the message, not that its answer is known. An event stream may
// still be open then, while a JSON body has already been read and added.
QCoro::Task<> HttpTransport::send(Json message) {
    if (m_closed) throw McpError(QStringLiteral("The connection is closed"));
    // Read before the message is moved into the call below.
    const bool initialize = jsonMember(message, "method") == "initialize";
    std::exception_ptr failure;
    try {
        if (m_legacyPostUrl) {
            auto sending = sendLegacy(std::move(message));
            co_await std::move(sending);
        } else {
            auto sending = sendStreamable(std::move(message), initialize);
            co_await std::move(sending);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) rethrowAsMcpError(failure);
}

QCoro::Task<HttpResponseHead> HttpTransport::headWithin(std::shared_ptr<HttpExchange> exchange,
                                                        std::chrono::milliseconds limit) {
    auto heading = withinLimit(exchange->head(), limit, exchange);
    co_return co_await std::move(heading);
}

QCoro::Task<> HttpTransport::sendStreamable(Json message, bool initialize) {
    const LivenessToken alive = m_guard.token();
    HttpRequest request;
    request.method = "POST";
    request.url = m_url;
    request.headers = requestHeaders(initialize);
    putMcpHeader(request.headers, "Content-Type", kMcpJsonType.toByteArray());
    putMcpHeader(request.headers, "Accept", kBothTypes.toByteArray());
    request.body = QByteArray::fromStdString(message.dump());
    request.proxy = findAppProxy(m_url);
    const auto exchange = m_client->start(std::move(request));
    // One timer covers everything up to the answer's head: 30 s and 60 s by default, so 90 s in
    // all.
    auto heading = headWithin(exchange, m_limits.postOpen + m_limits.postHead);
    const HttpResponseHead head = co_await std::move(heading);
    if (!alive) throw McpError(QStringLiteral("The connection is closed"));
    const QByteArray session = head.header("mcp-session-id");
    // An answer without this header leaves the current session in place.
    if (!session.isEmpty()) m_sessionId = QString::fromUtf8(session);

    if (head.status == 202 || head.status == 204) {
        auto discarding = withinLimit(exchange->discardBody(), m_limits.bodyGap, exchange);
        co_await std::move(discarding);
        co_return;
    }
    // Only a first initialize can fall back, and only on a 4xx: 405 leads to the older transport,
    // 500 does not. 401 and 403 are about access, so they are reported as such below.
    if (initialize && !m_fallbackTried && head.status >= 400 && head.status <= 499 && head.status != 401 &&
        head.status != 403) {
        auto discarding = withinLimit(exchange->discardBody(), m_limits.bodyGap, exchange);
        co_await std::move(discarding);
        if (!alive) throw McpError(QStringLiteral("The connection is closed"));
        // Set before the attempt, so a failure in openLegacy uses up the one try as well.
        m_fallbackTried = true;
        auto opening = openLegacy();
        co_await std::move(opening);
        if (!alive) throw McpError(QStringLiteral("The connection is closed"));
        // The message was only dumped for the first POST, so the same handshake can be sent again.
        auto resending = sendLegacy(std::move(message));
        co_await std::move(resending);
        co_return;
    }
    if (head.status == 401 || head.status == 403) {
        exchange->abort();
        throw McpError(QStringLiteral("HTTP %1: the server refused access (check the headers, such as Authorization)")
                           .arg(head.status));
    }
    if (head.status != 200) {
        auto reading = excerpt(exchange);
        const QString shown = co_await std::move(reading);
        // Trimming drops the space left behind when the body had nothing to show: "HTTP 500"
        // rather than "HTTP 500 ".
        throw McpError(QStringLiteral("HTTP %1 %2").arg(head.status).arg(shown).trimmed());
    }
    if (mediaType(head) == kEventStream) {
        // Not awaited: the server may put a request of its own in this stream, and answering it
        // takes another send() before the stream can end.
        detach(readStream(exchange, jsonMember(message, "id")), QStringLiteral("MCP event stream"));
        co_return;
    }
    auto reading = readJsonBody(exchange);
    co_await std::move(reading);
}

// The limit is on silence, not on the whole read: each piece restarts the timer, so a slow but
// steady body is not cut off.
QCoro::Task<> HttpTransport::readJsonBody(std::shared_ptr<HttpExchange> exchange) {
    const LivenessToken alive = m_guard.token();
    struct Body {
        QByteArray bytes;
        bool stalled = false;
    };
    auto body = std::make_shared<Body>();
    QTimer gap;
    gap.setSingleShot(true);
    QObject::connect(&gap, &QTimer::timeout, [body, exchange] {
        // Marks that the abort came from this timer, which the failure of finished() alone would
        // not tell.
        body->stalled = true;
        exchange->abort();
    });
    gap.start(m_limits.bodyGap);
    const qsizetype limit = m_limits.maxBody;
    // The timer is reached by address inside this frame, so the frame has to last until the final
    // piece; waiting for finished() below sees to that.
    exchange->setBodySink([body, limit, timer = &gap, wait = m_limits.bodyGap](QByteArray chunk) {
        // Tested before appending, so the held body does not grow past the limit.
        if (body->bytes.size() + chunk.size() > limit) throw McpError(QStringLiteral("The response is too large"));
        body->bytes.append(chunk);
        timer->start(wait);
    });
    std::exception_ptr failure;
    try {
        auto finishing = exchange->finished();
        co_await std::move(finishing);
    } catch (...) {
        failure = std::current_exception();
    }
    gap.stop();
    // Comes before the stored failure, because the timer's abort can cause one that would hide the
    // timeout.
    if (body->stalled) throw McpError(QStringLiteral("Timed out"));
    if (failure) std::rethrow_exception(failure);
    if (!alive) throw McpError(QStringLiteral("The connection is closed"));
    // An empty body is a success that brings no message.
    if (body->bytes.isEmpty()) co_return;
    const Json value = parseOutside(body->bytes);
    if (value.is_discarded()) throw McpError(QStringLiteral("The server sent something that is not JSON"));
    if (value.is_array()) {
        // A batch is added in the server's order; elements that are not objects are skipped.
        for (const Json& element : value) {
            if (element.is_object()) add(element);
        }
    } else if (value.is_object()) {
        add(value);
    }
}

QCoro::Task<> HttpTransport::readStream(std::shared_ptr<HttpExchange> exchange, Json id) {
    const LivenessToken alive = m_guard.token();
    struct Reading {
        SseParser parser;
        qsizetype total = 0;
        bool answered = false;
    };
    auto reading = std::make_shared<Reading>();
    // Without an id there is no answer to wait for, so the end of the stream is not an error.
    reading->answered = id.is_null();
    const qsizetype limit = m_limits.maxBody;
    const auto handle = [this, alive, reading, id](std::vector<SseEvent> events) {
        for (const SseEvent& event : events) {
            if (!alive) return;
            if (event.event != u"message" || event.data.trimmed().isEmpty()) continue;
            const Json value = parseOutside(event.data.toUtf8());
            if (!value.is_object()) continue;
            // The server numbers its own requests and may reuse this id; such a request has a
            // "method" and must not count as the answer.
            if (jsonMember(value, "id") == id && !value.contains("method")) reading->answered = true;
            add(value);
        }
    };
    exchange->setBodySink([reading, limit, handle](QByteArray chunk) {
        // Counts the whole stream, whereas the parser's limit is for one event.
        reading->total += chunk.size();
        if (reading->total > limit) throw McpError(QStringLiteral("The response is too large"));
        handle(reading->parser.feed(chunk));
    });
    bool ended = false;
    try {
        auto finishing = exchange->finished();
        co_await std::move(finishing);
        // A failure is not passed on, since send() has already returned. The missing answer is
        // reported below instead.
        ended = true;
    } catch (...) {
    }
    if (!alive) co_return;
    if (ended) {
        if (auto last = reading->parser.finish()) handle({std::move(*last)});
    }
    if (!reading->answered) {
        // Made up here with the request's own id, so whoever waits for that id gets an error
        // through the normal path.
        add(Json{{"jsonrpc", "2.0"},
                 {"id", id},
                 {"error", Json{{"code", -32000}, {"message", "The server closed the stream without an answer"}}}});
    }
}

QCoro::Task<QString> HttpTransport::excerpt(std::shared_ptr<HttpExchange> exchange) {
    auto gathered = std::make_shared<QByteArray>();
    // The exchange holds this sink, so a strong pointer inside it would keep the exchange alive in
    // a circle.
    std::weak_ptr<HttpExchange> weak = exchange;
    exchange->setBodySink([gathered, weak](QByteArray chunk) {
        gathered->append(chunk);
        if (gathered->size() > kExcerptBytes) {
            if (auto held = weak.lock()) held->abort();  // enough to show
        }
    });
    try {
        auto finishing = withinLimit(exchange->finished(), m_limits.bodyGap, exchange);
        // The abort above also ends this wait with a failure; what was gathered until then is
        // still shown.
        co_await std::move(finishing);
    } catch (...) {
    }
    const QString text = QString::fromUtf8(*gathered).trimmed();
    if (text.size() <= kExcerptChars) co_return text;
    co_return firstChars(text, kExcerptChars) + QStringLiteral("…");
}

// Needs m_legacyPostUrl. The body of the answer is thrown away, because the real answer arrives on
// the standing stream.
QCoro::Task<> HttpTransport::sendLegacy(Json message) {
    const LivenessToken alive = m_guard.token();
    const bool initialize = jsonMember(message, "method") == "initialize";
    HttpRequest request;
    request.method = "POST";
    request.url = *m_legacyPostUrl;
    request.headers = requestHeaders(initialize);
    putMcpHeader(request.headers, "Content-Type", kMcpJsonType.toByteArray());
    request.body = QByteArray::fromStdString(message.dump());
    request.proxy = findAppProxy(request.url);
    const auto exchange = m_client->start(std::move(request));
    auto heading = headWithin(exchange, m_limits.legacyOpen + m_limits.legacyHead);
    const HttpResponseHead head = co_await std::move(heading);
    if (!alive) throw McpError(QStringLiteral("The connection is closed"));
    if (head.status < 300) {
        auto discarding = withinLimit(exchange->discardBody(), m_limits.bodyGap, exchange);
        co_await std::move(discarding);
        co_return;
    }
    auto reading = excerpt(exchange);
    const QString shown = co_await std::move(reading);
    throw McpError(QStringLiteral("HTTP %1 %2").arg(head.status).arg(shown).trimmed());
}

QCoro::Task<> HttpTransport::openLegacy() {
    const LivenessToken alive = m_guard.token();
    HttpRequest request;
    request.url = m_url;
    // Taken from the configured headers directly, so a session id from the refused POST is not
    // sent here.
    for (const auto& [name, value] : m_headers) putMcpHeader(request.headers, name.toUtf8(), value.toUtf8());
    putMcpHeader(request.headers, "Accept", kEventStream.toByteArray());
    request.proxy = findAppProxy(m_url);
    const auto exchange = m_client->start(std::move(request));
    auto heading = headWithin(exchange, m_limits.legacyOpen + m_limits.legacyHead);
    const HttpResponseHead head = co_await std::move(heading);
    if (!alive) throw McpError(QStringLiteral("The connection is closed"));
    if (head.status != 200 || mediaType(head) != kEventStream) {
        if (head.status == 200) {
            exchange->abort();
            throw McpError(QStringLiteral("HTTP 200"));
        }
        auto reading = excerpt(exchange);
        const QString shown = co_await std::move(reading);
        throw McpError(QStringLiteral("HTTP %1 %2").arg(head.status).arg(shown).trimmed());
    }
    // Kept so that close() can abort the stream, which otherwise stays open.
    m_legacyStream = exchange;

    struct Legacy {
        SseParser parser;
        Completer<QUrl> endpoint;
        bool known = false;
    };
    auto legacy = std::make_shared<Legacy>();
    const QUrl base = m_url;
    exchange->setBodySink([this, alive, legacy, base](QByteArray chunk) {
        for (const SseEvent& event : legacy->parser.feed(chunk)) {
            if (!alive) return;
            // Only the first endpoint counts, even an invalid one; a later event cannot move the
            // posts elsewhere.
            if (event.event == u"endpoint" && !legacy->known) {
                legacy->known = true;
                const QString data = event.data.trimmed();
                const QUrl named(data);
                // A relative name is resolved against the configured address: "/messages" keeps
                // its host and port. Empty data is refused separately, since it would resolve to
                // the address itself.
                const QUrl resolved = base.resolved(named);
                if (data.isEmpty() || !named.isValid() || !resolved.isValid() || resolved.host().isEmpty()) {
                    legacy->endpoint.completeError(McpError(QStringLiteral("Invalid server endpoint")));
                } else {
                    legacy->endpoint.complete(resolved);
                }
            } else if (event.event == u"message") {
                const Json value = parseOutside(event.data.toUtf8());
                if (value.is_object()) add(value);
            }
        }
    });
    // Started before the wait below, so a stream that ends without naming an endpoint wakes it at
    // once rather than after the time limit.
    detach(watchLegacy(exchange, legacy->endpoint), QStringLiteral("MCP legacy stream"));
    std::optional<QUrl> endpoint;
    std::exception_ptr failure;
    try {
        auto waiting = withinLimit(legacy->endpoint.future(), m_limits.endpoint, exchange);
        endpoint = co_await std::move(waiting);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive) throw McpError(QStringLiteral("The connection is closed"));
    if (failure) {
        exchange->abort();
        std::rethrow_exception(failure);
    }
    // Each POST carries the configured headers, Authorization included, so an endpoint of another
    // origin would receive them.
    if (!sameOrigin(*endpoint, m_url)) {
        exchange->abort();
        throw McpError(QStringLiteral("The server asked to post to another address"));
    }
    // Set last: from here send() takes the older path and close() sends no DELETE.
    m_legacyPostUrl = *endpoint;
}

QCoro::Task<> HttpTransport::watchLegacy(std::shared_ptr<HttpExchange> exchange, Completer<QUrl> endpoint) {
    const LivenessToken alive = m_guard.token();
    std::optional<QString> reason;
    bool failed = false;
    try {
        auto finishing = exchange->finished();
        co_await std::move(finishing);
    } catch (const McpError& error) {
        // An McpError, such as one for an oversized event, keeps its text for the readers of
        // messages(). Other failures give no reason, and the messages then simply end.
        failed = true;
        reason = error.message();
    } catch (...) {
        failed = true;
    }
    // Runs before the liveness test because openLegacy may be waiting on it; it changes nothing
    // once the endpoint is known.
    endpoint.completeError(McpError(failed ? QStringLiteral("The server event stream failed")
                                           : QStringLiteral("The server closed the event stream")));
    if (!alive) co_return;
    endMessages(std::move(reason));
}

QCoro::Task<> HttpTransport::deleteSession() {
    HttpRequest request;
    request.method = "DELETE";
    request.url = m_url;
    request.headers = requestHeaders(false);
    request.proxy = findAppProxy(m_url);
    // With the defaults this is the smaller of 15 s and 3 s, so 3 s.
    request.connectTimeout = std::min(m_limits.connect, m_limits.deleteOpen);
    try {
        const auto exchange = m_client->start(std::move(request));
        auto heading = headWithin(exchange, m_limits.deleteOpen + m_limits.deleteAnswer);
        // Neither the status nor a failure matters here; a silent server holds up close() for 6 s
        // at most by default.
        co_await std::move(heading);
    } catch (...) {
    }
}

QCoro::Task<> HttpTransport::close() {
    if (m_closed) co_return;
    // Set before the first wait, so send() refuses new messages and a second close() returns at
    // once while the DELETE is under way.
    m_closed = true;
    const LivenessToken alive = m_guard.token();
    if (m_sessionId && !m_legacyPostUrl) {
        auto deleting = deleteSession();
        co_await std::move(deleting);
        if (!alive) co_return;
    }
    if (m_legacyStream) m_legacyStream->abort();
    // Has to follow the DELETE, which it would otherwise cut off.
    m_client->abortAll();
    endMessages(std::nullopt);
}

}  // namespace vorblen
