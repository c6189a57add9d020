/*
 * Fetches an address one hop at a time: the loop checks the current address, asks for its proxy,
 * sends the request, and then either hands back the response or resolves the redirect and goes
 * round again. The settings supply the host rule and the proxy, while the options bring headers, a
 * client to reuse and an abort signal. The response leaves with its body still unread and shares
 * the client, so the connection outlives the call. A failure inside the loop aborts the client's
 * work before the exception goes on.
 */
#include "app/update/fetch_over_http.h"

#include "app/core/system_proxy.h"
#include "app/update/update_errors.h"

namespace vorblen {

namespace {

bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

std::shared_ptr<UpdateSettings> defaultUpdateSettings() {
    auto settings = std::make_shared<UpdateSettings>();
    settings->proxyFor = [](const QUrl& address) { return findAppProxy(address); };
    return settings;
}

QUrl UpdateSettings::manifestUrl() const {
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    url.setHost(manifestHost);
    url.setPort(manifestPort);
    url.setPath(manifestPath);
    return url;
}

bool UpdateSettings::isUpdateHost(const QString& host) const {
    const QString lower = host.toLower();
    // An empty host is refused first, so it cannot match a setting that is itself empty.
    return !lower.isEmpty() &&
           (lower == siteDomain.toLower() || lower == webHost.toLower() || lower == downloadHost.toLower());
}

bool UpdateSettings::isAcceptedAddress(const QUrl& address) const {
    return address.isValid() && address.scheme() == QLatin1String("https") && isUpdateHost(address.host()) &&
           address.userInfo().isEmpty();
}

QString UpdateSettings::proxyChoice(const QUrl& address) const {
    return proxyFor ? proxyFor(address) : QStringLiteral("DIRECT");
}

QCoro::Task<> FetchedResponse::discard() const {
    // This copy lives in the coroutine, so the exchange survives even if the response is dropped
    // while the body is being read.
    auto exchange = body;
    try {
        co_await exchange->discardBody();
    } catch (...) {
        // A body nobody wants: its errors do not matter.
    }
}

QCoro::Task<FetchedResponse> fetchOverHttp(QUrl address, UpdateSettings settings, FetchOptions options) {
    std::shared_ptr<HttpClient> client = options.client;
    if (!client) {
        HttpClientOptions clientOptions;
        clientOptions.connectTimeout = kFetchConnectTimeout;
        clientOptions.caFile = settings.caFile;
        client = std::make_shared<HttpClient>(clientOptions);
    }
    if (options.abort) {
        // A signal fires once, so one that has already fired would never reach the connection made
        // below.
        if (options.abort->isFired()) throw HttpAbortedError();
        // Stays connected after we return: the signal also ends the reading of the body.
        QObject::connect(options.abort.data(), &AbortSignal::fired, options.abort.data(),
                         [weak = std::weak_ptr<HttpClient>(client)] {
                             // The connection lasts as long as the signal; a weak pointer keeps it
                             // from holding the client of a finished fetch open.
                             if (auto alive = weak.lock()) alive->abortAll();
                         });
    }
    try {
        QUrl current = address;
        int redirects = 0;
        for (;;) {
            // An empty answer means either no rule or a rule that declines. A true from the rule
            // skips both the https and the host test.
            std::optional<bool> decided = options.allowed ? options.allowed(current) : std::nullopt;
            const bool allowed = decided.has_value() ? *decided
                                                     : current.scheme() == QLatin1String("https") &&
                                                           settings.isUpdateHost(current.host());
            if (!allowed) throw UpdateFormatException(QStringLiteral("redirect ") + current.host());

            HttpRequest request;
            request.url = current;
            request.headers = options.headers;
            // Chosen anew on each hop, since a redirect may lead to a host with another proxy.
            request.proxy = settings.proxyChoice(current);
            request.connectTimeout = kFetchConnectTimeout;
            auto exchange = client->start(std::move(request));
            HttpResponseHead head = co_await exchange->head();
            const QByteArray location = head.header("location");
            // A redirect status without a location has nowhere to lead and is returned as the
            // final response.
            if (!isRedirect(head.status) || location.isEmpty()) {
                FetchedResponse response;
                response.status = head.status;
                response.head = std::move(head);
                response.body = std::move(exchange);
                response.client = std::move(client);
                co_return response;
            }
            try {
                co_await exchange->discardBody();
            } catch (...) {
                // The redirect's own body does not matter.
            }
            // Tested before counting: redirects 1 to 5 see 0 to 4 and pass, the sixth sees 5 and
            // throws before its target is requested.
            if (redirects >= kMaxRedirects) throw UpdateFormatException(QStringLiteral("too many redirects"));
            ++redirects;
            // A relative location such as "/x" is resolved against the hop that sent it, not the
            // first address, and the next round checks the result.
            current = current.resolved(QUrl::fromEncoded(location));
        }
    } catch (...) {
        client->abortAll();
        throw;
    }
}

}  // namespace vorblen
