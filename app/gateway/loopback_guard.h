// The front door that both loopback servers share. Binding 127.0.0.1 keeps other computers out,
// not the pages of a browser on this one: so every request must name this server in its Host
// header (a page that reached the port under another name, as after DNS rebinding, is refused),
// a browser's Origin must be a local application shell or a loopback page (and is then echoed,
// never "*"), preflights are answered here, and the bearer key is compared in constant time.
// Also the body reader with the 32 MiB limit and the plain error answer. Stateless; main thread.
#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QString>
#include <optional>

namespace vorblen {

class HttpServerRequest;
class HttpServerResponse;

inline constexpr qint64 kLoopbackBodyLimit = 33'554'432;

struct LoopbackGuardOptions {
    bool requireKey = true;
};

// True: the request may be handled (CORS headers may already sit in the response). False: the
// answer (403, 401, or 204 for a preflight) has been written and the response is done.
QCoro::Task<bool> guardLoopbackRequest(HttpServerRequest& request, HttpServerResponse& response, QString key, int port,
                                       LoopbackGuardOptions options = {});

// The whole body, or none when it is larger than the limit (declared or received). Reads to the
// end either way, keeping nothing past the limit; fails when the client goes away.
QCoro::Task<std::optional<QByteArray>> readLimitedBody(HttpServerRequest& request, qint64 limit = kLoopbackBodyLimit);

// {"error":{"message":<message>,"type":"vorblen_error"}} with the status, and the end of the answer.
QCoro::Task<> writeApiError(HttpServerResponse& response, int status, QString message);

bool bearerMatches(const std::optional<QByteArray>& authorization, const QString& key);
bool localAppOrigin(const QString& origin);
bool loopbackHostAllowed(const std::optional<QByteArray>& host, int port);

}  // namespace vorblen
