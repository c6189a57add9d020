// The seam between host control and the loopback HTTP API (OpenAI-style and Ollama-style routes)
// that local programs use. Host control makes a server from a LocalApiConfig, starts it, stops
// and disposes it; what the server answers is the serving room's business, and so is the backend
// (LocalApiHost) that it hands through.
//
// Contract of every server: start() binds 127.0.0.1 on the port and fails with SocketError when
// the port cannot be bound (nothing is left listening then); stop() closes the listener at once,
// cutting requests in flight, and may be called again; dispose() closes the server's outgoing
// HTTP client at once. A server is started at most once. Main thread only.
#pragma once

#include <QCoroTask>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "app/core/app_scope.h"
#include "app/core/engine_session.h"
#include "app/core/errors.h"
#include "app/engine/engine_speed.h"

namespace vorblen {

class GenerationGate;
class ServingHost;

// The API's backend for the model list, model switches, images and embeddings
// (app/gateway/local_api_host.h). Host control only passes it through.
class LocalApiHost;

struct LocalApiConfig {
    // The endpoint that serves the selected model now, and the wait for a serving start in
    // progress; null: no model serves.
    std::shared_ptr<ServingHost> serving;
    std::shared_ptr<GenerationGate> gate;
    std::shared_ptr<LocalApiHost> backend;   // may be null
    QString apiKey;                          // the bearer key clients must send
    std::function<int()> maxReplyTokens;     // 0: no limit
    std::function<bool()> ollamaWithoutKey;  // the Ollama-style routes need no key
    // Each finished reply's timing with the model it came from.
    std::function<void(const QString& model, const ReplyTiming& timing)> onTiming;
    int port = 0;
};

class LocalApiServer {
public:
    virtual ~LocalApiServer() = default;
    virtual QCoro::Task<> start() = 0;
    virtual QCoro::Task<> stop() = 0;
    virtual void dispose() = 0;
};

using LocalApiServerFactory = std::function<std::shared_ptr<LocalApiServer>(LocalApiConfig config)>;

// The app root puts the serving room's server in; without it, making one fails with
// UnsupportedError.
inline const Provider<LocalApiServerFactory> localApiServerFactoryProvider{
    "localApiServerFactory", [](AppScope&) {
        return std::make_shared<LocalApiServerFactory>([](LocalApiConfig) -> std::shared_ptr<LocalApiServer> {
            throw UnsupportedError(QStringLiteral("local API server not available"));
        });
    }};

// The backend, or a null pointer when there is none; the app root puts the host's in.
using LocalApiBackend = std::shared_ptr<LocalApiHost>;
inline const Provider<LocalApiBackend> localApiBackendProvider{
    "localApiBackend", [](AppScope&) { return std::make_shared<LocalApiBackend>(); }};

}  // namespace vorblen
