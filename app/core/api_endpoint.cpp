/*
 * Turns a typed address into a base URL, decides whether its host is local, and asks the server
 * there for its models. The probe expects a base that normalizeApiBase has already shaped, because
 * it only appends "/models" to the text. All three locality users go through addressesOf and
 * allPrivate, so they judge a host alike. The probe then connects to the very addresses it judged
 * and hands the body to parseApiModels. Lookup errors leave the two plain checks as exceptions,
 * while the probe turns them into an ApiProblem.
 */
#include "app/core/api_endpoint.h"

#include <QCoreApplication>
#include <QHostInfo>
#include <QStringDecoder>
#include <QTimer>
#include <exception>

#include <nlohmann/json.hpp>

#include "app/core/async/completer.h"
#include "app/core/errors.h"
#include "app/core/http_client.h"
#include "app/core/private_address.h"

namespace vorblen {

namespace {

using Json = nlohmann::ordered_json;

constexpr qsizetype kMaxTypedLength = 300;
// Limits the ids kept, not the entries read: skipped and repeated entries do not count towards it.
constexpr int kMaxModels = 200;
constexpr int kMaxModelIdLength = 200;
// A listing larger than this is not one we would read anyway.
constexpr qint64 kMaxListingBytes = 16 << 20;

// The flag tells the probe whether there was a name to resolve, and so whether the connection
// needs pinning.
struct HostAddresses {
    bool literal = false;  // the host is an IP address itself
    QList<QHostAddress> addresses;
};

// The arguments are taken by value because the coroutine may still be suspended in the lookup when
// the caller's own objects are gone.
QCoro::Task<HostAddresses> addressesOf(QUrl url, ApiLookup lookup) {
    HostAddresses result;
    const QString host = url.host();
    // QUrl gives an IPv6 host without its brackets, so "[::1]" is recognised here too. A name
    // gives a null address and goes on to the lookup.
    const QHostAddress literal(host);
    if (!literal.isNull()) {
        result.literal = true;
        result.addresses = {literal};
        co_return result;
    }
    auto pending = lookup(host);
    result.addresses = co_await std::move(pending);
    co_return result;
}

bool allPrivate(const QList<QHostAddress>& addresses) {
    // Without this line an empty answer would pass the loop untested and count as private.
    if (addresses.isEmpty()) return false;
    for (const QHostAddress& address : addresses) {
        if (!isPrivateAddress(address)) return false;
    }
    return true;
}

// The decoder replaces bad bytes and carries on, so only hasError tells that the text is not what
// was sent; the text is then dropped.
std::optional<QString> strictUtf8(const QByteArray& bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString text = decoder(bytes);
    if (decoder.hasError()) return std::nullopt;
    return text;
}

ApiProbeResult problem(ApiProblem kind) {
    return ApiProbeResult{{}, kind};
}

}  // namespace

QString apiProblemName(ApiProblem problem) {
    switch (problem) {
        case ApiProblem::badAddress:
            return QStringLiteral("badAddress");
        case ApiProblem::notLocal:
            return QStringLiteral("notLocal");
        case ApiProblem::unreachable:
            return QStringLiteral("unreachable");
        case ApiProblem::unauthorized:
            return QStringLiteral("unauthorized");
        case ApiProblem::noModels:
            return QStringLiteral("noModels");
        case ApiProblem::failed:
            return QStringLiteral("failed");
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // can warn when a new enumerator has no case.
    return QStringLiteral("failed");
}

QCoro::Task<QList<QHostAddress>> systemApiLookup(QString host) {
    Completer<QList<QHostAddress>> done;
    // The callback keeps its own copy of the completer and runs with the application object as
    // context, so a QCoreApplication must exist before this is called.
    QHostInfo::lookupHost(host, QCoreApplication::instance(), [done](const QHostInfo& info) mutable {
        if (info.error() != QHostInfo::NoError) {
            done.completeError(SocketError(QStringLiteral("Failed host lookup: ") + info.errorString()));
        } else {
            done.complete(info.addresses());
        }
    });
    auto answer = done.future();
    co_return co_await std::move(answer);
}

std::optional<QString> normalizeApiBase(const QString& typed) {
    QString text = typed.trimmed();
    if (text.isEmpty() || text.size() > kMaxTypedLength) return std::nullopt;
    // This must come before the parsing: in "localhost:1234" the part before the colon would
    // otherwise be read as the scheme.
    if (!text.contains(QLatin1String("://"))) text.prepend(QLatin1String("http://"));
    QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) return std::nullopt;
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) return std::nullopt;
    // "/models" is appended to the result as text, so it would end up inside a query or fragment.
    // A lone "?" counts as a query as well.
    if (!url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment()) return std::nullopt;
    QString path = url.path();
    while (path.endsWith(u'/')) path.chop(1);
    url.setPath(path.isEmpty() ? QStringLiteral("/v1") : path);
    return url.toString(QUrl::FullyEncoded);
}

QCoro::Task<bool> isLocalApiAddress(QUrl url, ApiLookup lookup) {
    auto pending = addressesOf(std::move(url), std::move(lookup));
    const HostAddresses host = co_await std::move(pending);
    co_return allPrivate(host.addresses);
}

QCoro::Task<std::optional<QList<QHostAddress>>> localApiAddresses(QUrl url, ApiLookup lookup) {
    auto pending = addressesOf(std::move(url), std::move(lookup));
    // Not const, so that the list can be moved out below.
    HostAddresses host = co_await std::move(pending);
    if (!allPrivate(host.addresses)) co_return std::nullopt;
    co_return std::move(host.addresses);
}

QCoro::Task<ApiProbeResult> probeApiEndpoint(QString baseUrl, QString key, ApiLookup lookup, ApiProbeLimits limits) {
    const QUrl base(baseUrl, QUrl::StrictMode);
    if (!base.isValid() || base.host().isEmpty()) co_return problem(ApiProblem::badAddress);
    // Direct only, whatever the environment or the desktop says: a local server behind a proxy is
    // not what the user named. Closed, with every connection, when this frame ends.
    HttpClient client(HttpClientOptions{.connectTimeout = limits.connect, .caFile = {}, .pinnedAddresses = {}});
    // Declared outside the try block so that the handler for aborts can still read it, and so that
    // it outlives the timer that writes to it.
    bool timedOut = false;
    try {
        auto resolving = addressesOf(base, std::move(lookup));
        const HostAddresses host = co_await std::move(resolving);
        // Checked before a request is even built, so a host that fails gets neither a connection
        // nor the key.
        if (!allPrivate(host.addresses)) co_return problem(ApiProblem::notLocal);

        HttpRequest request;
        request.url = QUrl(baseUrl + QStringLiteral("/models"), QUrl::StrictMode);
        request.proxy = QStringLiteral("DIRECT");
        request.followRedirects = false;  // a redirect would carry the key to a host never checked
        // The addresses that passed, and no others: the client must not resolve the name again.
        if (!host.literal) request.pinnedAddresses = host.addresses;
        if (!key.isEmpty()) request.headers.append({"authorization", "Bearer " + key.toUtf8()});
        const auto exchange = client.start(std::move(request));

        QTimer deadline;
        deadline.setSingleShot(true);
        // The timer is also the context object, so the connection ends with it and the callback
        // cannot run after this scope is left. The abort makes the pending wait below throw
        // HttpAbortedError.
        QObject::connect(&deadline, &QTimer::timeout, &deadline, [&timedOut, exchange] {
            timedOut = true;
            exchange->abort();
        });
        deadline.start(limits.answer);
        const HttpResponseHead head = co_await exchange->head();
        if (head.status == 401 || head.status == 403) co_return problem(ApiProblem::unauthorized);
        // Redirects end here too, since they are not followed.
        if (head.status != 200) co_return problem(ApiProblem::failed);
        // Starting the timer again replaces the limit for the head, so the body gets its full time
        // however late the head came.
        deadline.start(limits.body);
        const QByteArray body = co_await exchange->readAll(kMaxListingBytes);
        deadline.stop();

        const std::optional<QString> text = strictUtf8(body);
        if (!text) co_return problem(ApiProblem::failed);
        const QStringList models = parseApiModels(*text);
        if (!models.isEmpty()) co_return ApiProbeResult{models, std::nullopt};
        // Parsed again only to tell two empty results apart: {"ok":true} is an object without
        // models, while "OK" or "[]" is no listing at all.
        const Json parsed = Json::parse(body.toStdString(), nullptr, false);
        co_return problem(parsed.is_object() ? ApiProblem::noModels : ApiProblem::failed);
    } catch (const SocketError&) {
        co_return problem(ApiProblem::unreachable);
    } catch (const TimeoutError&) {
        co_return problem(ApiProblem::unreachable);
    } catch (const TlsError&) {
        co_return problem(ApiProblem::unreachable);
    } catch (const HttpAbortedError&) {
        // The same exception covers an abort by the deadline and other aborts; only the flag tells
        // them apart.
        co_return problem(timedOut ? ApiProblem::unreachable : ApiProblem::failed);
    } catch (...) {
        co_return problem(ApiProblem::failed);
    }
}

QStringList parseApiModels(const QString& body) {
    QStringList ids;
    const Json parsed = Json::parse(body.toStdString(), nullptr, false);
    if (!parsed.is_object()) return ids;
    const Json* entries = nullptr;
    // A "data" array wins even when it is empty; "models" is looked at only when "data" is missing
    // or not an array.
    if (const auto data = parsed.find("data"); data != parsed.end() && data->is_array()) {
        entries = &*data;
    } else if (const auto models = parsed.find("models"); models != parsed.end() && models->is_array()) {
        entries = &*models;
    }
    if (!entries) return ids;
    for (const Json& entry : *entries) {
        if (!entry.is_object()) continue;
        auto id = entry.find("id");
        // The name stands in only for a missing or null id. An id of 7 stays chosen and the next
        // line skips the entry, even if it has a name.
        if (id == entry.end() || id->is_null()) id = entry.find("name");
        if (id == entry.end() || !id->is_string()) continue;
        const QString text = QString::fromStdString(id->get<std::string>());
        if (text.isEmpty() || text.size() > kMaxModelIdLength || ids.contains(text)) continue;
        ids.append(text);
        if (ids.size() == kMaxModels) break;
    }
    return ids;
}

}  // namespace vorblen
