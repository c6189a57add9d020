// Small helpers the engine's process tests share: HTTP to a session, a streamed read through the
// line reader, and a look at a child's command line.
#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/core/engine_session.h"
#include "app/core/http_client.h"
#include "app/engine/runtime_tuning.h"
#include "app/engine/stream_line_reader.h"

namespace vorblen::test {

inline constexpr qint64 kReplyLimit = 16 << 20;

// What the engine tests start with: one thread, for two-core machines.
RuntimeTuning oneThread();

HttpRequest engineRequest(const EngineSession& session, const QString& path, QByteArray body = {},
                          QByteArray method = "POST");

struct StreamedRead {
    int status = 0;
    QStringList lines;
    std::exception_ptr error;  // how the read ended, when it did not end cleanly
};

// Reads a streamed answer line by line as it arrives; a failure of the read is kept, not thrown.
QCoro::Task<StreamedRead> readStream(HttpClient* client, HttpRequest request);

// The engine's own entry for the slot in its GET /slots listing, or null when it lists none such.
QCoro::Task<nlohmann::ordered_json> engineSlot(EngineSession session, int slot);

// The child's command line as any local user can read it.
QByteArray commandLineOf(qint64 pid);

}  // namespace vorblen::test
