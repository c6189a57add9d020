/*
 * Picks an embedding model, brings up the server for it and hands out its session while counting
 * the uses. An acquisition waits for its turn, lets ensure reuse the live session or restart the
 * server, and then raises m_inUse; release lowers the count and starts the idle timer at zero.
 * Both ensure and stop change m_session, the server and the published state, so m_startEpoch tells
 * a stop whether a newer start has taken over. After a co_await, members are touched only once a
 * liveness token or QPointer shows that the controller still exists.
 */
#include "app/host/embedding_controller.h"

#include <QFileInfo>
#include <algorithm>
#include <utility>
#include <vector>

#include "app/core/async/detach.h"
#include "app/core/errors.h"

namespace vorblen {

namespace {

QCoro::Task<> stopIfAlive(QPointer<EmbeddingController> controller) {
    if (!controller) co_return;
    auto stopping = controller->stop();
    co_await std::move(stopping);
}

// Clamps the model's declared context to the allowed range, with the maximum standing in when none
// is declared: 512 gives 2048, 4096 stays, and both 32768 and no value give 8192.
int embeddingContext(const LocalModel& model) {
    const int64_t declared = model.meta && model.meta->ctx ? *model.meta->ctx : kEmbeddingMaxContext;
    return static_cast<int>(std::max<int64_t>(std::min<int64_t>(declared, kEmbeddingMaxContext), kEmbeddingMinContext));
}

}  // namespace

EmbeddingController::EmbeddingController(AppScope& scope)
    : Notifier(EmbeddingState{}),
      m_scope(scope),
      m_host(scope.shared(servingHostProvider)),
      m_server(scope.shared(embeddingServerProvider)),
      m_idleTime(scope.read(embeddingIdleTimeProvider)) {
    m_idle.setSingleShot(true);
    connect(&m_idle, &QTimer::timeout, this,
            [this] { detach(stopIfAlive(this), QStringLiteral("embeddings engine: idle stop")); });
    // The embeddings engine serves the local API's routes only: it ends with the API.
    m_host->setOnLocalApiStopped([self = QPointer(this)] { return stopIfAlive(self); });
}

EmbeddingController::~EmbeddingController() {
    m_idle.stop();
    m_host->setOnLocalApiStopped({});
    m_session.reset();
    detach(stopServer(m_server), QStringLiteral("embeddings engine: stop"));
}

QCoro::Task<> EmbeddingController::stop() {
    QPointer self(this);
    m_idle.stop();
    m_session.reset();
    // Taken before the wait and compared after it. If ensure raises the epoch from 3 to 4
    // meanwhile, the published state describes the new server and must not be cleared here.
    const quint64 epoch = m_startEpoch;
    const std::shared_ptr<OwnedModelServer> server = m_server;
    auto stopping = server->stop();
    co_await std::move(stopping);
    // A start that began while this stop ran owns the state.
    if (self && epoch == m_startEpoch) setState(EmbeddingState{});
}

QCoro::Task<EngineSession> EmbeddingController::acquire(std::optional<QString> modelId) {
    const LivenessToken alive = m_guard.token();
    auto taking = m_turns.take();
    TurnQueue::Turn turn = co_await std::move(taking);
    if (!alive) throw StateError(QStringLiteral("embeddings engine gone"));
    // The error is carried out of the catch block so that the turn is released before it is
    // rethrown. The count is raised only past that point, so a failed acquisition has nothing to
    // release.
    std::exception_ptr failure;
    std::optional<EngineSession> session;
    try {
        auto ensuring = ensure(std::move(modelId));
        session = co_await std::move(ensuring);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive) throw StateError(QStringLiteral("embeddings engine gone"));
    turn.release();
    if (failure) std::rethrow_exception(failure);
    ++m_inUse;
    m_idle.stop();
    co_return *session;
}

// An owner can still report a process after that process has ended by itself, so the exit record
// is checked as well.
bool EmbeddingController::serverRuns() const {
    if (!m_server->hasProcess()) return false;
    const std::shared_ptr<ProcessExit> exit = m_server->exited();
    return exit && !exit->hasEnded();
}

QCoro::Task<EngineSession> EmbeddingController::ensure(std::optional<QString> modelId) {
    const LivenessToken alive = m_guard.token();
    std::vector<LocalModel> candidates;
    for (const LocalModel& model : m_host->hostState().models) {
        if (model.meta && model.meta->kind == ModelKind::embedding) candidates.push_back(model);
    }
    const auto withId = [&](const QString& id) -> std::optional<LocalModel> {
        const auto found =
            std::find_if(candidates.begin(), candidates.end(), [&](const LocalModel& model) { return model.id == id; });
        if (found == candidates.end()) return std::nullopt;
        return *found;
    };
    std::optional<LocalModel> chosen;
    if (modelId) {
        // An explicit id gets no fallback: an unknown id, or that of a model of another kind, ends
        // in the 404 below.
        chosen = withId(*modelId);
    } else {
        if (state().modelId) chosen = withId(*state().modelId);
        if (!chosen && !candidates.empty()) chosen = candidates.front();
    }
    if (!chosen) {
        throw ApiFailure(404, QStringLiteral("No embedding model is imported on this host"),
                         QStringLiteral("no_embedding_model"));
    }
    const LocalModel model = *chosen;

    if (m_session && state().modelId == model.id && serverRuns()) {
        // A copy: co_return of the member itself would move its token out for every later use.
        EngineSession running = *m_session;
        co_return running;
    }

    // Reached for another model, but also when the server for the same model has died. The wait
    // keeps this acquisition's turn, so later ones queue behind it; release needs no turn and can
    // still end the wait.
    if (m_inUse > 0) {
        if (!m_drained) m_drained.emplace();
        auto draining = m_drained->future();
        co_await std::move(draining);
        if (!alive) throw StateError(QStringLiteral("embeddings engine gone"));
    }

    auto choosing = m_host->engineFor(model);
    const std::optional<InstalledEngine> engine = co_await std::move(choosing);
    if (!alive) throw StateError(QStringLiteral("embeddings engine gone"));
    // This check and the file check come before the stop, so a refusal leaves a running server and
    // its state untouched.
    if (!engine) {
        throw ApiFailure(503, QStringLiteral("The local engine is missing"), QStringLiteral("no_runtime"));
    }
    if (!QFileInfo(model.path).isFile()) {
        throw ApiFailure(404, QStringLiteral("The model file is missing"), QStringLiteral("model_missing"));
    }

    m_idle.stop();  // its stop would cut this start short
    m_session.reset();
    const std::shared_ptr<OwnedModelServer> server = m_server;
    auto stopping = server->stop();
    co_await std::move(stopping);
    if (!alive) throw StateError(QStringLiteral("embeddings engine gone"));
    ++m_startEpoch;
    setState(EmbeddingState{model.id, true});

    RuntimeTuning tuning;
    tuning.embeddings = true;
    try {
        auto starting =
            server->start(embeddingContext(model), engine->executable(), model.id, model.path, std::move(tuning));
        EngineSession session = co_await std::move(starting);
        if (!alive) throw StateError(QStringLiteral("embeddings engine gone"));
        m_session = session;
        setState(EmbeddingState{model.id, false});
        co_return session;
    } catch (const StateError&) {
        // A StateError from the start itself, with the controller alive, becomes the 500 below
        // like every other start error.
        if (!alive) throw;
    } catch (...) {
    }
    if (alive) setState(EmbeddingState{});
    throw ApiFailure(500, QStringLiteral("The embedding model failed to start"), QStringLiteral("start_failed"));
}

void EmbeddingController::release() {
    if (--m_inUse > 0) return;
    if (m_drained) {
        // The member is emptied before completing, so a waiter that resumes and has to wait again
        // creates a fresh completer instead of finding a finished one.
        SharedCompleter<void> drained = *m_drained;
        m_drained.reset();
        drained.complete();
    }
    m_idle.stop();
    m_idle.start(m_idleTime);
}

}  // namespace vorblen
