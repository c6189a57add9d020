/*
 * Fetches a web address hop by hop and turns the answer into a titled, trimmed text. fetchPage
 * calls webGet, which keeps one WebRun for the whole call and lets fetchHops loop: check the
 * host's addresses, build the request, start a new client, read the head, then either follow the
 * redirect or collect the body. The WebRun is shared by pointer with these steps, so its timer can
 * end whichever wait is under way. webGet closes the run before it translates an error. Every
 * client registers in one list, which the counting functions at the end read.
 */
#include "app/chat/tools/web_fetch.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "app/chat/tools/html_text.h"
#include "app/core/async/completer.h"
#include "app/core/async/detach.h"
#include "app/core/async/timeout.h"
#include "app/core/async/worker_task.h"
#include "app/core/errors.h"
#include "app/core/http_client.h"
#include "app/core/private_address.h"
#include "app/core/system_proxy.h"
#include "app/core/text_cut.h"
#include "app/update/fetch_over_http.h"

namespace vorblen {

// These globals are read anew on each hop and not copied into WebRun, so a replacement takes
// effect from the next hop, even in a call already under way.
std::function<QString(const QUrl&)> webProxyFor = [](const QUrl& url) { return findAppProxy(url); };
std::function<bool(const QHostAddress&)> webAddressBlocked = &isPrivateAddress;
ApiLookup webLookup = &systemApiLookup;
QString webTrustedAuthorities;

namespace {

const QString kTimedOut = QStringLiteral("Timed out");

// Built on first use and changed without a lock, which is one reason web fetches must stay on one
// thread.
std::vector<HttpClient*>& liveClients() {
    static std::vector<HttpClient*> clients;
    return clients;
}

// One hop's client, counted while it lives.
class WebClient {
public:
    // The list holds the address of the member m_client, so the object must not be copied or
    // moved; the destructor erases that same address.
    explicit WebClient(HttpClientOptions options) : m_client(std::move(options)) { liveClients().push_back(&m_client); }
    ~WebClient() { std::erase(liveClients(), &m_client); }
    WebClient(const WebClient&) = delete;
    WebClient& operator=(const WebClient&) = delete;
    HttpClient& client() { return m_client; }

private:
    HttpClient m_client;
};

QString userAgent() {
    return QStringLiteral("Vorblen (local AI app; https://") + UpdateSettings{}.siteDomain + QLatin1Char(')');
}

bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Ignores case and outer spaces, so " direct " counts as direct. An empty string does not, and
// hopRequest would pass it on as a proxy.
bool isDirect(const QString& proxy) {
    return proxy.trimmed().compare(QLatin1String("DIRECT"), Qt::CaseInsensitive) == 0;
}

// The state of one webGet call: the hop's client and exchange, the lookup under way, and whether
// the budget ran out (which aborts the exchange or ends the lookup that was waiting).
struct WebRun {
    // The timer's callback holds this, so a WebRun must stay at one place in memory; webGet keeps
    // it as a local for the whole call. The budget starts here, before the first check or lookup.
    explicit WebRun(const WebLimits& limits) : limits(limits) {
        deadline = this->limits.timers([this] { expire(); });
        deadline->start(limits.budget, false);
    }
    ~WebRun() { close(); }

    // Before every wait.
    void needTime() const {
        // The budget can run out between two waits, when there is no exchange or lookup to end.
        // expire then leaves only the flag, and without this test the next wait would start with
        // no timer left to stop it.
        if (timedOut) throw TimeoutError(kTimedOut);
    }
    // The exchange is released before the client that started it. Calling this again is harmless,
    // as both pointers are then null.
    void close() {
        exchange.reset();
        client.reset();
    }
    void expire() {
        // Set before anything is ended, so code that resumes because of the abort already finds
        // the flag true.
        timedOut = true;
        if (exchange) exchange->abort();
        if (lookup) lookup->completeError(TimeoutError(kTimedOut));
    }

    WebLimits limits;
    std::unique_ptr<WebClient> client;
    std::shared_ptr<HttpExchange> exchange;
    std::optional<Completer<QList<QHostAddress>>> lookup;
    bool timedOut = false;
    std::unique_ptr<SeamTimer> deadline;  // last: it goes first
};

// The lookup's answer into the race; one that comes after the race was decided is dropped.
QCoro::Task<> lookUpInto(QString host, Completer<QList<QHostAddress>> race, WebLimits limits) {
    // This task is detached and can outlive the WebRun when the budget ends first. It therefore
    // owns copies of the host, the completer and the limits, and passes every exception to the
    // race, since nobody awaits the task itself.
    try {
        auto asking = withTimeout(webLookup(std::move(host)), limits.lookup, kTimedOut, limits.timers);
        QList<QHostAddress> addresses = co_await std::move(asking);
        race.complete(std::move(addresses));
    } catch (...) {
        race.completeError(std::current_exception());
    }
}

void runCheck(const WebAccessCheck& check) {
    if (check) check();
}

// The host's addresses: the literal itself, or the lookup's answer in its order; refused unless
// every one may be opened.
QCoro::Task<QList<QHostAddress>> checkedAddresses(QUrl url, WebRun* run) {
    // Tested on every hop, because a redirect may name another scheme or an address without a
    // host.
    const QString scheme = url.scheme().toLower();
    const QString host = url.host();
    if ((scheme != QLatin1String("http") && scheme != QLatin1String("https")) || host.isEmpty()) {
        throw WebFailure(QStringLiteral("Only http and https addresses can be opened"));
    }
    QList<QHostAddress> addresses;
    // QHostAddress is null for anything but a literal address, so a name goes to the lookup while
    // a literal skips it and is judged as it stands.
    const QHostAddress literal(host);
    if (!literal.isNull()) {
        addresses = {literal};
    } else {
        run->needTime();
        Completer<QList<QHostAddress>> race;
        // The run's copy lets expire fail the same race that the lookup task completes; whichever
        // comes first decides it.
        run->lookup = race;
        detach(lookUpInto(host, race, run->limits), QStringLiteral("web lookup"));
        auto answered = race.future();
        std::exception_ptr failure;
        try {
            addresses = co_await std::move(answered);
        } catch (...) {
            // Kept and rethrown below, so that run->lookup is cleared after a failure as well as
            // after an answer, and expire no longer reaches for a finished race.
            failure = std::current_exception();
        }
        run->lookup.reset();
        if (failure) std::rethrow_exception(failure);
    }
    const bool blocked = std::any_of(addresses.begin(), addresses.end(),
                                     [](const QHostAddress& address) { return webAddressBlocked(address); });
    // One blocked address refuses the whole host: a name that gives a public and a loopback
    // address is not opened. An empty answer needs its own test, since any_of over nothing is
    // false.
    if (addresses.isEmpty() || blocked) {
        throw WebFailure(QStringLiteral("Local or private addresses cannot be opened: ") + host);
    }
    co_return addresses;
}

HttpRequest hopRequest(const QUrl& url, const QMap<QString, QString>& headers, const QList<QHostAddress>& addresses,
                       const WebLimits& limits) {
    HttpRequest request;
    request.url = url;
    // The client must hand redirects back, so that fetchHops can check the next host before
    // anything connects to it.
    request.followRedirects = false;
    request.connectTimeout = limits.connect;
    request.headers.append({"user-agent", userAgent().toUtf8()});
    for (auto it = headers.begin(); it != headers.end(); ++it) {
        const QByteArray name = it.key().toUtf8();
        // Removing before appending leaves one header per name, whatever its case: a caller's
        // "User-Agent" replaces the default "user-agent".
        request.headers.removeIf(
            [&](const auto& header) { return header.first.compare(name, Qt::CaseInsensitive) == 0; });
        request.headers.append({name, it.value().toUtf8()});
    }
    const QString proxy = webProxyFor(url);
    if (!isDirect(proxy)) {
        request.proxy = proxy;
        return request;
    }
    if (addresses.isEmpty()) throw WebFailure(QStringLiteral("No usable address"));
    request.proxy = QStringLiteral("DIRECT");
    // A literal address is itself the only place the connection goes.
    if (QHostAddress(url.host()).isNull()) request.pinnedAddresses = addresses;
    return request;
}

QString mediaTypeOf(const QByteArray& contentType) {
    const qsizetype semicolon = contentType.indexOf(';');
    return QString::fromLatin1(semicolon < 0 ? contentType : contentType.left(semicolon)).trimmed().toLower();
}

// Starts at part 1 because part 0 is the media type. The first charset parameter wins: text/html;
// Charset="UTF-8" gives utf-8, and without one the result is empty.
QString charsetOf(const QByteArray& contentType) {
    const QList<QByteArray> parts = contentType.split(';');
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QByteArray part = parts[i].trimmed();
        const qsizetype equals = part.indexOf('=');
        if (equals < 0 || part.left(equals).trimmed().toLower() != "charset") continue;
        QByteArray value = part.mid(equals + 1).trimmed();
        if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"')) value = value.mid(1, value.size() - 2);
        return QString::fromLatin1(value).toLower();
    }
    return {};
}

QCoro::Task<WebResponse> fetchHops(QUrl url, WebAccessCheck check, QMap<QString, QString> headers, WebRun* run) {
    HttpResponseHead head;
    for (int redirects = 0;; ++redirects) {
        // With a limit of 5, redirects runs from 0 to 5, which allows six requests. A sixth
        // redirect makes it 6 and throws before that host is looked up.
        if (redirects > run->limits.maxRedirects) throw WebFailure(QStringLiteral("Too many redirects"));
        runCheck(check);
        auto checking = checkedAddresses(url, run);
        const QList<QHostAddress> addresses = co_await std::move(checking);
        runCheck(check);
        // The previous hop's client stays open until the new host has passed its checks, and is
        // closed here before the next one is made.
        run->close();
        run->needTime();
        HttpClientOptions options;
        options.connectTimeout = run->limits.connect;
        options.caFile = webTrustedAuthorities;
        run->client = std::make_unique<WebClient>(options);
        HttpRequest request = hopRequest(url, headers, addresses, run->limits);
        runCheck(check);
        run->exchange = run->client->client().start(std::move(request));
        auto waiting = run->exchange->head();
        head = co_await std::move(waiting);
        if (!isRedirect(head.status)) break;
        QList<QByteArray> locations;
        for (const auto& [name, value] : head.headers) {
            // The comparison is exact, so it relies on the client giving header names in lower
            // case.
            if (name == "location") locations.append(value);
        }
        if (locations.size() > 1) throw HttpProtocolError(QStringLiteral("More than one value for header location"));
        if (locations.isEmpty() || locations.front().isEmpty()) throw WebFailure(QStringLiteral("Bad redirect"));
        // A relative location such as "/next" keeps the current scheme and host; a full address
        // replaces them. The new url goes through all the checks at the top of the loop.
        url = url.resolved(QUrl::fromEncoded(locations.front()));
    }
    if (head.status != 200) throw WebFailure(QStringLiteral("HTTP ") + QString::number(head.status));

    auto body = std::make_shared<QByteArray>();
    const qint64 cap = run->limits.maxBody;
    run->exchange->setBodySink([body, cap](QByteArray chunk) {
        // Tested before the chunk is stored, so the buffer never holds more than the cap; a body
        // of exactly the cap passes.
        if (body->size() + chunk.size() > cap) throw WebFailure(QStringLiteral("The page is too large"));
        if (body->isEmpty()) {
            *body = std::move(chunk);  // the first chunk as it came
        } else {
            // Capacity doubles up to the cap, which avoids a reallocation for each chunk. With
            // 2,000,000 bytes full and 16,384 arriving, doubling would give 4,000,000, so the
            // default cap of 3,145,728 is reserved instead.
            if (body->capacity() - body->size() < chunk.size()) {
                body->reserve(std::min<qint64>(cap, std::max(2 * body->capacity(), body->size() + chunk.size())));
            }
            body->append(chunk);
        }
    });
    run->needTime();
    auto reading = run->exchange->finished();
    co_await std::move(reading);

    const QByteArray contentType = head.header("content-type");
    const QString charset = charsetOf(contentType);
    WebResponse response;
    response.url = url;
    response.mediaType = mediaTypeOf(contentType);
    // Every other charset, and a missing one, is decoded as UTF-8.
    response.text = charset == QLatin1String("iso-8859-1") || charset == QLatin1String("latin1")
                        ? QString::fromLatin1(*body)
                        : QString::fromUtf8(*body);
    co_return response;
}

// The last segment of the path (empty after a final "/"), or the host when there is none.
QString pathTitle(const QUrl& url) {
    QString path = url.path(QUrl::FullyDecoded);
    if (path.startsWith(u'/')) path.remove(0, 1);
    if (path.isEmpty()) return url.host();
    return path.section(u'/', -1);
}

// The first character that is not a space decides when the media type does not say html, so XML or
// a text/plain body starting with "<" is also converted as HTML. An empty body is not HTML.
bool looksLikeHtml(const WebResponse& response) {
    if (response.mediaType.contains(QLatin1String("html"))) return true;
    for (const QChar c : response.text) {
        if (!c.isSpace()) return c == u'<';
    }
    return false;
}

}  // namespace

QCoro::Task<WebResponse> webGet(QUrl address, WebAccessCheck check, QMap<QString, QString> headers, WebLimits limits) {
    WebRun run(limits);
    std::exception_ptr failure;
    std::optional<WebResponse> response;
    try {
        auto fetching = fetchHops(std::move(address), std::move(check), std::move(headers), &run);
        response = co_await std::move(fetching);
    } catch (...) {
        failure = std::current_exception();
    }
    // An abort by expire arrives as HttpAbortedError, and only this flag tells it from other
    // aborts. Errors with no matching handler below leave webGet unchanged.
    const bool timedOut = run.timedOut;
    run.close();
    if (!failure) co_return std::move(*response);
    try {
        std::rethrow_exception(failure);
    } catch (const WebFailure&) {
        throw;
    } catch (const TimeoutError&) {
        throw WebFailure(kTimedOut);
    } catch (const SocketError& error) {
        throw WebFailure(QStringLiteral("Cannot connect: ") + error.message());
    } catch (const TlsError&) {
        throw WebFailure(QStringLiteral("Secure connection failed"));
    } catch (const HttpAbortedError&) {
        if (timedOut) throw WebFailure(kTimedOut);
        throw;
    }
}

QCoro::Task<WebSource> fetchPage(QString url, WebAccessCheck check, WebLimits limits) {
    const QUrl address(url.trimmed(), QUrl::TolerantMode);
    if (!address.isValid()) throw WebFailure(QStringLiteral("Not a web address: ") + url);
    auto getting = webGet(address, std::move(check), {}, limits);
    WebResponse response = co_await std::move(getting);

    WebSource source;
    source.url = response.url.toString(QUrl::FullyEncoded);
    if (looksLikeHtml(response)) {
        // The title must be read before the text is moved into the worker's lambda below.
        source.title = htmlTitle(response.text).value_or(response.url.host());
        if (response.text.size() > limits.convertHere) {
            auto converting = onWorker([html = std::move(response.text)] { return htmlToText(html); });
            source.text = co_await std::move(converting);
        } else {
            source.text = htmlToText(response.text);
        }
    } else {
        // JSON types such as application/json pass although they are not text/; application/pdf
        // and a missing media type are refused.
        if (!response.mediaType.startsWith(QLatin1String("text/")) &&
            !response.mediaType.contains(QLatin1String("json"))) {
            throw WebFailure(QStringLiteral("Not a text page (") + response.mediaType + QLatin1Char(')'));
        }
        source.title = pathTitle(response.url);
        source.text = std::move(response.text);
    }
    // Trimmed before the empty test and the cut, so a page of spaces counts as unreadable and
    // leading space does not use up the length limit.
    source.text = source.text.trimmed();
    if (source.text.isEmpty()) throw WebFailure(QStringLiteral("No readable text on the page"));
    source.text = firstChars(source.text, limits.maxPageText);
    co_return source;
}

int webClientsForTesting() {
    return int(liveClients().size());
}

int webSocketsForTesting() {
    int sockets = 0;
    for (const HttpClient* client : liveClients()) sockets += client->socketsForTesting();
    return sockets;
}

}  // namespace vorblen
