// The MCP transport for servers reached at an address: the Streamable HTTP transport (each
// message one POST, answered by a JSON body or an event stream), falling back once to the older
// transport (a standing GET event stream that names the address to post to) when a server turns
// the Streamable handshake down. Also the address rule and the event-stream parser.
//
// Guarantees: plain http only to this computer; every request goes through the application's
// proxy choice and carries the configured headers; no redirect is followed; no answer, event or
// body beyond 16 MiB is held; a request whose event stream ends without its answer fails at once.
// Not guaranteed: that a server's stream keeps to the format (bad events are skipped). Main thread.
#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QString>
#include <QUrl>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/core/async/completer.h"
#include "app/core/async/liveness_guard.h"
#include "app/core/async/stream.h"
#include "app/host/mcp/line_split.h"
#include "app/host/mcp/mcp_client.h"

namespace vorblen {

class HttpClient;
class HttpExchange;
struct HttpResponseHead;

// None for an acceptable address, "http" for plain http to another computer, "invalid" otherwise.
std::optional<QString> mcpUrlProblem(const QString& address);

struct SseEvent {
    QString event = QStringLiteral("message");
    QString data;  // the data lines joined by "\n"
    bool operator==(const SseEvent&) const = default;
};

// Turns bytes of an event stream into events, in any cut of the bytes. A line is decoded only
// when whole, so a character split between two pieces is read right.
class SseParser {
public:
    // The limit of one event (its data and the line being read); beyond it feed() throws
    // McpError "The response is too large".
    explicit SseParser(qsizetype eventLimit = 16 << 20) : m_limit(eventLimit) {}
    std::vector<SseEvent> feed(QByteArrayView bytes);
    // The end of the input: a last event whose empty line never came.
    std::optional<SseEvent> finish();

private:
    void line(QByteArrayView bytes, std::vector<SseEvent>& out);

    qsizetype m_limit;
    LineSplit m_lines;
    QString m_type = QStringLiteral("message");
    QStringList m_data;
    qsizetype m_size = 0;  // of m_data
};

// The events of a byte stream; the stream fails with the byte stream's failure.
Stream<SseEvent> sseEvents(Stream<QByteArray> bytes);

// The time limits; tests shorten them.
struct HttpTransportLimits {
    std::chrono::milliseconds connect{15'000};
    std::chrono::milliseconds postOpen{30'000};
    std::chrono::milliseconds postHead{60'000};
    std::chrono::milliseconds bodyGap{60'000};
    std::chrono::milliseconds legacyOpen{30'000};
    std::chrono::milliseconds legacyHead{30'000};
    std::chrono::milliseconds endpoint{30'000};
    std::chrono::milliseconds deleteOpen{3'000};
    std::chrono::milliseconds deleteAnswer{3'000};
    qsizetype maxBody = 16 << 20;
};

class HttpTransport : public McpTransport {
public:
    // McpError when mcpUrlProblem refuses the address.
    HttpTransport(QString address, std::map<QString, QString> headers, HttpTransportLimits limits = {});
    ~HttpTransport() override;

    Stream<nlohmann::ordered_json> messages() override;
    QCoro::Task<> send(nlohmann::ordered_json message) override;
    QCoro::Task<> close() override;
    void setProtocolVersion(const QString& version) override { m_protocolVersion = version; }

    const std::optional<QString>& sessionId() const { return m_sessionId; }
    bool legacyForTesting() const { return m_legacyPostUrl.has_value(); }
    int runningForTesting() const;

private:
    using Headers = QList<std::pair<QByteArray, QByteArray>>;

    Headers requestHeaders(bool initialize) const;
    QCoro::Task<> sendStreamable(nlohmann::ordered_json message, bool initialize);
    QCoro::Task<> sendLegacy(nlohmann::ordered_json message);
    QCoro::Task<> readJsonBody(std::shared_ptr<HttpExchange> exchange);
    QCoro::Task<> readStream(std::shared_ptr<HttpExchange> exchange, nlohmann::ordered_json id);
    QCoro::Task<> openLegacy();
    QCoro::Task<> watchLegacy(std::shared_ptr<HttpExchange> exchange, Completer<QUrl> endpoint);
    QCoro::Task<> deleteSession();
    QCoro::Task<HttpResponseHead> headWithin(std::shared_ptr<HttpExchange> exchange, std::chrono::milliseconds limit);
    QCoro::Task<QString> excerpt(std::shared_ptr<HttpExchange> exchange);
    void add(nlohmann::ordered_json message);
    void endMessages(std::optional<QString> reason);

    QUrl m_url;
    std::map<QString, QString> m_headers;
    HttpTransportLimits m_limits;
    std::unique_ptr<HttpClient> m_client;
    StreamProducer<nlohmann::ordered_json> m_messages;
    std::optional<QString> m_sessionId;
    std::optional<QString> m_protocolVersion;
    bool m_closed = false;
    std::optional<QUrl> m_legacyPostUrl;
    std::shared_ptr<HttpExchange> m_legacyStream;
    bool m_fallbackTried = false;
    LivenessGuard m_guard;
};

}  // namespace vorblen
