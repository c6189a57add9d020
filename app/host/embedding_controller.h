// EmbeddingController runs the second inference server, the one for embedding models, apart from
// the serving engine. It starts the server on the first use, keeps it while requests use it,
// restarts it for another embedding model once every running use has finished, and stops it after
// the idle time without use (and when the local API stops). Users reach it through `use`, which
// hands the running session to their body.
//
// Guarantees: acquisitions run one at a time in call order, so two uses never start two servers;
// a use is released on every way out of its body, and only then does the body's error reach the
// caller; an acquisition fails only with ApiFailure 404 "no_embedding_model", 503 "no_runtime",
// 404 "model_missing" or 500 "start_failed", and a failed one holds nothing and starts no timer.
// Not guaranteed: that the server still runs when the body sends to it (one that ended on its own
// is noticed by the next use, which starts it again).
// Main thread only.
#pragma once

#include <QCoroTask>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "app/core/app_scope.h"
#include "app/core/async/completer.h"
#include "app/core/async/liveness_guard.h"
#include "app/core/async/shared_completer.h"
#include "app/core/async/turn_queue.h"
#include "app/core/engine_session.h"
#include "app/core/notifier.h"
#include "app/engine/llama_server_process.h"
#include "app/host/api_failure.h"
#include "app/host/serving_host.h"

namespace vorblen {

inline constexpr std::chrono::seconds kEmbeddingIdleTime{600};
inline constexpr int kEmbeddingMinContext = 2048;
inline constexpr int kEmbeddingMaxContext = 8192;

struct EmbeddingState {
    std::optional<QString> modelId;  // running or starting
    bool starting = false;

    bool operator==(const EmbeddingState&) const = default;
};

class EmbeddingController : public Notifier<EmbeddingState> {
    Q_OBJECT
public:
    explicit EmbeddingController(AppScope& scope);
    // Cancels the idle timer and stops the server without waiting.
    ~EmbeddingController() override;

    // Acquires the server for the model (none: the running one, else the library's first
    // embedding model), runs the body on its session and releases it.
    template <typename T>
    QCoro::Task<T> use(std::optional<QString> modelId, std::function<QCoro::Task<T>(EngineSession)> body);

    QCoro::Task<> stop();

    int inUseForTesting() const { return m_inUse; }
    bool idleTimerActiveForTesting() const { return m_idle.isActive(); }
    std::shared_ptr<OwnedModelServer> serverForTesting() const { return m_server; }

private:
    // Releases on every way out of a body.
    class Release {
    public:
        explicit Release(EmbeddingController* controller) : m_controller(controller) {}
        ~Release() {
            if (m_controller) m_controller->release();
        }
        Release(const Release&) = delete;
        Release& operator=(const Release&) = delete;

    private:
        QPointer<EmbeddingController> m_controller;
    };

    QCoro::Task<EngineSession> acquire(std::optional<QString> modelId);
    QCoro::Task<EngineSession> ensure(std::optional<QString> modelId);
    void release();
    bool serverRuns() const;

    AppScope& m_scope;
    std::shared_ptr<ServingHost> m_host;
    std::shared_ptr<OwnedModelServer> m_server;
    std::optional<EngineSession> m_session;
    std::chrono::milliseconds m_idleTime;
    QTimer m_idle;
    TurnQueue m_turns;  // acquisitions, one at a time
    int m_inUse = 0;
    quint64 m_startEpoch = 0;  // raised by every start
    std::optional<SharedCompleter<void>> m_drained;
    LivenessGuard m_guard;
};

template <typename T>
QCoro::Task<T> EmbeddingController::use(std::optional<QString> modelId,
                                        std::function<QCoro::Task<T>(EngineSession)> body) {
    auto acquiring = acquire(std::move(modelId));
    EngineSession session = co_await std::move(acquiring);
    const Release release(this);
    auto work = body(std::move(session));
    co_return co_await std::move(work);
}

// The embeddings engine's own process owner, apart from the serving one.
inline const Provider<OwnedModelServer> embeddingServerProvider{
    "embeddingServer", [](AppScope&) { return std::make_shared<LlamaServerProcess>(); }};

// How long the server stays without use before it stops.
inline const Provider<std::chrono::milliseconds> embeddingIdleTimeProvider{
    "embeddingIdleTime", [](AppScope&) { return std::make_shared<std::chrono::milliseconds>(kEmbeddingIdleTime); }};

inline const Provider<EmbeddingController> embeddingControllerProvider{
    "embeddingController", [](AppScope& scope) { return std::make_shared<EmbeddingController>(scope); }};

}  // namespace vorblen
