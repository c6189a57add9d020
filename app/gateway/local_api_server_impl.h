// The host's loopback HTTP gateway for local programs: OpenAI-style routes on 127.0.0.1 only,
// every request checked by the loopback guard first. Chats and completions go to the engine that
// serves the selected model, after a switch when the body names another model and switching is
// allowed, one at a time on engine slot 0 of the generation gate; the engine's answer is relayed
// as it arrives, unparsed, with only its status and Content-Type taken over. The model list,
// embeddings and images come from the backend (LocalApiHost).
//
// Guarantees: nothing a caller sends chooses where the gateway connects (the session's base URL
// and fixed engine paths; redirects are never followed); the API key and the engine token appear
// in no log, error text or URL; a caller that goes away while it waits is not forwarded and gives
// its ticket back at once, and one that goes away during a relay ends the engine request at once.
// Not guaranteed: that the model named is still served when the answer starts, after three
// attempts the caller gets 409. Main thread only; one instance per start (see the seam).
#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <memory>
#include <optional>

#include "app/core/engine_session.h"
#include "app/core/host_answer.h"
#include "app/core/json_value.h"
#include "app/engine/engine_speed.h"
#include "app/host/local_api_server.h"

namespace vorblen {

class HttpServerRequest;
class HttpServerResponse;
class LoopbackHttpServer;
struct ApiModel;

// Inputs one embeddings call may carry, on the OpenAI-style and the Ollama-style route alike.
inline constexpr size_t kMaxEmbeddingInputs = 2048;

class LocalApiServerImpl : public LocalApiServer {
public:
    explicit LocalApiServerImpl(LocalApiConfig config);
    ~LocalApiServerImpl() override;

    QCoro::Task<> start() override;
    QCoro::Task<> stop() override;
    void dispose() override;

    // The port listened on, else the configured one.
    int boundPort() const;
    // Posts an embeddings body to the engine; an engine that cannot be reached gives 502.
    QCoro::Task<HostAnswer> postEngine(EngineSession session, Json body);

    // The last flat "timings" object in the answer's kept tail, when it qualifies.
    static std::optional<ReplyTiming> timingsInTail(const QByteArray& tail);
    // Keeps the last 4 to 8 KiB of an answer, chunk by chunk.
    static void keepTail(QByteArray& buffer, const QByteArray& chunk);

    struct Shared;

    // The Ollama-style routes ("/" and "/api/..."), after the guard; in local_api_ollama.cpp.
    static QCoro::Task<> ollama(std::shared_ptr<Shared> shared, LocalApiServerImpl* server, HttpServerRequest& request,
                                HttpServerResponse& response);
    // The error message in an answer text: its "error" "message", its "error" text, else the text.
    static QString message(const QString& answer);

    // What both route families share.
    static const LocalApiConfig& configOf(const Shared& shared);
    // The body as an object; none when 413 or 400 has been answered.
    static QCoro::Task<std::optional<Json>> readJsonBody(HttpServerRequest& request, HttpServerResponse& response);
    // Until the host has settled, or at once when the caller goes away.
    static QCoro::Task<> settledForCaller(std::shared_ptr<Shared> shared, HttpServerResponse& response);
    // The endpoint that serves now; none without a serving host.
    static std::optional<EngineSession> sessionOf(const LocalApiConfig& config);
    static bool servesModel(const EngineSession& session, const ApiModel& wanted);

private:
    std::shared_ptr<Shared> m_shared;
    std::unique_ptr<LoopbackHttpServer> m_server;
};

// The factory the app root puts into localApiServerFactoryProvider.
LocalApiServerFactory localApiServerImplFactory();

}  // namespace vorblen
