// The chat tools' only road to the public web: one GET under fixed guards, and a page's readable
// text on top of it.
//
// Guarantees of webGet: only http and https; every hop's host is resolved once and every address
// it gives (or the literal) must pass webAddressBlocked, and a direct connection goes only to
// those addresses (the client is pinned to them, so no second lookup can lead elsewhere);
// redirects are followed by hand, at most five; one time budget covers lookups, connections, TLS,
// redirects and the body; the body is capped; the proxy is webProxyFor's choice. Each hop runs on
// a client of its own, closed when the hop or the call ends, so a failed call leaves no
// connection open. The caller's check routine runs before and after each network step and stops
// the fetch by throwing. Failures are WebFailure with a short English text; the client's own
// protocol errors pass through. Nothing is cached, written or logged.
//
// Main thread only (the conversion of a long page runs on a worker).
#pragma once

#include <QCoroTask>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QString>
#include <QUrl>
#include <chrono>
#include <functional>

#include "app/chat/chat_tool_kit.h"
#include "app/core/api_endpoint.h"
#include "app/core/async/timer_seam.h"
#include "app/core/chat_tool.h"

namespace vorblen {

// The fixed values; tests shorten them or move the timers by hand.
struct WebLimits {
    std::chrono::milliseconds budget{25'000};   // one webGet call, over all its hops
    std::chrono::milliseconds connect{15'000};  // the HTTP client's connection time-out
    std::chrono::milliseconds lookup{10'000};   // one host name lookup
    int maxRedirects = 5;
    qint64 maxBody = 3'145'728;
    qsizetype convertHere = 100'000;  // longer HTML converts on a worker
    qsizetype maxPageText = 12'000;
    TimerFactory timers = makeQtTimer;  // the budget's and the lookups'
};

// What webGet answers: the address after redirects, the response's media type ("text/html",
// lower case, no parameters; empty when it has none) and the decoded body.
struct WebResponse {
    QUrl url;
    QString mediaType;
    QString text;
};

// The proxy for an address: "DIRECT" or "PROXY host:port" (findAppProxy by default).
extern std::function<QString(const QUrl&)> webProxyFor;
// Whether an address may not be opened (isPrivateAddress by default).
extern std::function<bool(const QHostAddress&)> webAddressBlocked;
// The addresses of a host name, in the resolver's order (the system's lookup by default); throws
// SocketError when the name does not resolve.
extern ApiLookup webLookup;
// A PEM file of the authorities web fetches trust instead of the system's; empty by default.
extern QString webTrustedAuthorities;

// `headers` replace request headers of the same names.
QCoro::Task<WebResponse> webGet(QUrl address, WebAccessCheck check, QMap<QString, QString> headers = {},
                                WebLimits limits = {});

// The page's title (its title element, the last path segment of a text page, else the host),
// its final address and its text, cut to 12,000 characters.
QCoro::Task<WebSource> fetchPage(QString url, WebAccessCheck check, WebLimits limits = {});

// The web clients of webGet calls still running, and their open sockets, for leak checks.
int webClientsForTesting();
int webSocketsForTesting();

}  // namespace vorblen
