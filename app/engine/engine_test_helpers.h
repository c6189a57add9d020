// Small helpers the engine's process tests share: HTTP to a session, a streamed read through the
// line reader, and a look at a child's command line.
#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QFile>
#include <QString>
#include <QUrl>
#include <exception>
#include <utility>

#include "app/core/engine_session.h"
#include "app/core/http_client.h"
#include "app/engine/runtime_tuning.h"
#include "app/engine/stream_line_reader.h"

namespace vorblen::test {

inline constexpr qint64 kReplyLimit = 16 << 20;

// What the engine tests start with: one thread, for two-core machines.
inline RuntimeTuning oneThread() {
    RuntimeTuning tuning;
    tuning.threads = 1;
    return tuning;
}

inline HttpRequest engineRequest(const EngineSession& session, const QString& path, QByteArray body = {},
                                 QByteArray method = "POST") {
    HttpRequest request;
    request.method = std::move(method);
    request.url = QUrl(session.baseUrl() + path);
    request.headers.append({"authorization", "Bearer " + session.token.toUtf8()});
    if (!body.isEmpty()) request.headers.append({QByteArray("content-type"), QByteArray("application/json")});
    request.body = std::move(body);
    return request;
}

struct StreamedRead {
    int status = 0;
    QStringList lines;
    std::exception_ptr error;  // how the read ended, when it did not end cleanly
};

// Reads a streamed answer line by line as it arrives; a failure of the read is kept, not thrown.
inline QCoro::Task<StreamedRead> readStream(HttpClient* client, HttpRequest request) {
    StreamedRead result;
    StreamLineReader reader;
    try {
        const auto exchange = client->start(std::move(request));
        const HttpResponseHead head = co_await exchange->head();
        result.status = head.status;
        exchange->setBodySink([&](QByteArray chunk) { result.lines << reader.push(chunk); });
        co_await exchange->finished();
        result.lines << reader.finish();
    } catch (...) {
        result.error = std::current_exception();
    }
    co_return result;
}

// The child's command line as any local user can read it.
inline QByteArray commandLineOf(qint64 pid) {
    QFile file(QStringLiteral("/proc/%1/cmdline").arg(pid));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}  // namespace vorblen::test
