/*
 * Makes bearer-authorised requests for an engine session and runs them through an HttpClient,
 * either gathering a streamed answer as lines or fetching the slot listing whole. Read failures in
 * readStream() end up in its result, while those in engineSlot() reach the caller.
 */
#include "tests/support/engine_test_helpers.h"

namespace vorblen::test {

RuntimeTuning oneThread() {
    RuntimeTuning tuning;
    tuning.threads = 1;
    return tuning;
}

HttpRequest engineRequest(const EngineSession& session, const QString& path, QByteArray body, QByteArray method) {
    HttpRequest request;
    request.method = std::move(method);
    request.url = QUrl(session.baseUrl() + path);
    request.headers.append({"authorization", "Bearer " + session.token.toUtf8()});
    if (!body.isEmpty()) request.headers.append({QByteArray("content-type"), QByteArray("application/json")});
    request.body = std::move(body);
    return request;
}

QCoro::Task<StreamedRead> readStream(HttpClient* client, HttpRequest request) {
    StreamedRead result;
    StreamLineReader reader;
    try {
        const auto exchange = client->start(std::move(request));
        auto heading = exchange->head();
        const HttpResponseHead head = co_await std::move(heading);
        result.status = head.status;
        // The sink writes to result and reader by reference. Both are declared before the try
        // block, so they outlive the exchange that calls it.
        exchange->setBodySink([&](QByteArray chunk) { result.lines << reader.push(chunk); });
        auto finishing = exchange->finished();
        co_await std::move(finishing);
        // Reached only when the stream ended without an exception; a broken read keeps the lines
        // gathered so far but skips finish().
        result.lines << reader.finish();
    } catch (...) {
        result.error = std::current_exception();
    }
    co_return result;
}

QCoro::Task<nlohmann::ordered_json> engineSlot(EngineSession session, int slot) {
    HttpClient client;
    HttpRequest request = engineRequest(session, QString(), {}, "GET");
    // The listing sits at the root of the port, so the address built from baseUrl() is replaced
    // while the bearer header stays.
    request.url = QUrl(QStringLiteral("http://127.0.0.1:%1/slots").arg(session.port));
    auto fetching = client.fetch(std::move(request), kReplyLimit);
    const HttpReply reply = co_await std::move(fetching);
    // With exceptions off, a malformed body parses to a discarded value, which is no array, and so
    // ends as null like an unlisted slot.
    const auto listing = nlohmann::ordered_json::parse(reply.body.toStdString(), nullptr, false);
    if (listing.is_array()) {
        for (const auto& entry : listing) {
            if (entry.value("id", -1) == slot) co_return entry;
        }
    }
    co_return nlohmann::ordered_json();
}

QByteArray commandLineOf(qint64 pid) {
    QFile file(QStringLiteral("/proc/%1/cmdline").arg(pid));
    // The kernel separates the arguments with NUL bytes, not spaces.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}  // namespace vorblen::test
