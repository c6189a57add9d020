// The one admission point for text generation on the host. Device chats, the host's own chat and
// local API requests wait here for a ticket before they reach the engine and hold it until their
// reply is done. Admission is first come, first served, with at most one answer per engine slot,
// at most the limit at once (the "max_concurrent" setting, else a limit from measured speed) and,
// while others run, only while the token estimates of the running answers fit the engine's
// context. Model switches run exclusively: alone, after every running answer.
//
// Guarantees: the admission step is synchronous and never re-entered (a change it causes runs the
// step once more after it); an admitted body starts from the event loop after the step returns;
// a ticket is released, or the exclusive state ended, on every way out of a body, and only then
// does the body's error reach the caller. A waiter cannot be withdrawn and has no time limit.
// Main thread only; one gate for the process.
#pragma once

#include <QCoroTask>
#include <QString>
#include <chrono>
#include <coroutine>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "app/core/app_scope.h"
#include "app/core/async/completer.h"
#include "app/core/async/liveness_guard.h"
#include "app/core/json_value.h"

namespace vorblen {

class GenerationGate {
public:
    using LimitSource = std::function<std::optional<int>()>;
    // Microseconds on a monotonic clock.
    using Clock = std::function<int64_t()>;
    // A waiter's queue position: 1 is next; 0 once it is admitted after having waited.
    using OnQueued = std::function<void(int position)>;

    // One admitted request. Its holder reports the speed of the finished reply through it.
    class Ticket {
    public:
        int slot() const { return m_slot; }
        int tokens() const { return m_tokens; }
        // From the reply's timings: replies under 16 tokens and speeds that are not finite and
        // positive are ignored; the others become a speed sample weighted by the concurrency the
        // ticket ran under.
        void reportSpeed(int generatedTokens, double tokensPerSecond);

    private:
        friend class GenerationGate;
        Ticket(GenerationGate* gate, int slot, int tokens, int64_t now)
            : m_gate(gate), m_alive(gate->m_guard.token()), m_slot(slot), m_tokens(tokens), m_lastAccounted(now) {}
        void account(int64_t now, int active);
        double averageConcurrency(int64_t now, int active);

        GenerationGate* m_gate;
        LivenessToken m_alive;
        int m_slot;
        int m_tokens;
        int64_t m_lastAccounted;
        double m_concurrencyIntegral = 0;  // active tickets times microseconds
        int64_t m_activeMicros = 0;
    };

    template <typename T>
    using Body = std::function<QCoro::Task<T>(std::shared_ptr<Ticket> ticket)>;

    explicit GenerationGate(LimitSource limitSource, Clock clock = {});
    // Waiters still queued fail with StateError; idle waits complete.
    ~GenerationGate();
    GenerationGate(const GenerationGate&) = delete;
    GenerationGate& operator=(const GenerationGate&) = delete;

    // slot: 0 for the host's chat and the local API, 1 to 5 for paired devices; tokens: the
    // request's estimate (at least 1 is counted).
    template <typename T>
    QCoro::Task<T> run(int slot, int tokens, Body<T> body, OnQueued onQueued = {});

    // Waits until nothing else runs, then runs the body alone.
    template <typename T>
    QCoro::Task<T> runExclusive(std::function<QCoro::Task<T>()> body);

    // Completes once nothing runs or waits, or when the limit passes first; never fails.
    QCoro::Task<> idle(std::chrono::milliseconds limit = std::chrono::seconds(120));

    // Each time serving starts. Another model clears the speed samples.
    void engineStarted(int contextTokens, QString modelId);
    // The speed remembered for the model, taken only while the gate has no sample of it.
    void rememberSpeed(QString modelId, double tokensPerSecond);
    // Runs the admission step again, so that a changed limit takes effect at once.
    void recheck();

    int limit() const;
    int autoLimit() const;
    std::optional<double> speed() const;  // median of the samples
    int contextTokens() const { return m_contextTokens; }
    int activeCount() const { return static_cast<int>(m_active.size()); }
    int waitingCount() const { return static_cast<int>(m_waiting.size()); }
    bool isExclusive() const { return m_exclusive; }

    // Called after every admission step.
    void setOnChange(std::function<void()> listener) { m_onChange = std::move(listener); }

private:
    struct Waiter {
        int slot;    // -1 for an exclusive waiter
        int tokens;  // at least 1; 0 for an exclusive waiter
        OnQueued onQueued;
        bool exclusive = false;
        Completer<std::shared_ptr<Ticket>> admitted;
        int lastPosition = 0;  // 0: never told
    };

    struct IdleWait {
        uint64_t id;
        Completer<void> done;
    };

    // Releases on every way out of a body, also when the gate is gone.
    class Release {
    public:
        Release(GenerationGate* gate, std::shared_ptr<Ticket> ticket)
            : m_gate(gate), m_alive(gate->m_guard.token()), m_ticket(std::move(ticket)) {}
        ~Release() {
            if (m_alive) m_gate->finish(m_ticket);
        }
        Release(const Release&) = delete;
        Release& operator=(const Release&) = delete;

    private:
        GenerationGate* m_gate;
        LivenessToken m_alive;
        std::shared_ptr<Ticket> m_ticket;
    };

    // The admission of a new waiter; the task ends with its ticket.
    QCoro::Task<std::shared_ptr<Ticket>> enqueue(int slot, int tokens, OnQueued onQueued, bool exclusive);
    void finish(const std::shared_ptr<Ticket>& ticket) noexcept;
    void endExclusive() noexcept;
    void pump() noexcept;
    void step();
    void report(Ticket& ticket, int generatedTokens, double tokensPerSecond);
    bool isIdle() const { return m_active.empty() && m_waiting.empty() && !m_exclusive; }
    int64_t now() const;

    LimitSource m_limitSource;
    Clock m_clock;
    std::list<Waiter> m_waiting;
    std::vector<std::shared_ptr<Ticket>> m_active;
    std::vector<IdleWait> m_idle;
    uint64_t m_nextIdleId = 0;
    std::vector<double> m_samples;  // at most 8, oldest first
    std::optional<QString> m_modelId;
    bool m_exclusive = false;
    int m_contextTokens = 0;
    std::function<void()> m_onChange;
    bool m_pumping = false;
    bool m_pumpAgain = false;
    LivenessGuard m_guard;
};

// The one gate of the host; its limit is the settings' maxConcurrent at each call (defined with
// the host controller, whose settings those are).
extern const Provider<GenerationGate> generationGateProvider;

// The gate's estimate of an OpenAI-style chat or completion body in tokens: the messages' texts,
// 6 per message and 1024 per non-text part, the prompt, and the reply allowance ("max_tokens" up
// to 2048, else 2048). A body that is no object counts 2048.
int estimateRequestTokens(const Json& body);

namespace detail {

// Resumes the awaiter on a later turn of the main loop.
struct NextTurn {
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> waiter) const;
    void await_resume() const noexcept {}
};

}  // namespace detail

template <typename T>
QCoro::Task<T> GenerationGate::run(int slot, int tokens, Body<T> body, OnQueued onQueued) {
    auto admission = enqueue(slot, tokens < 1 ? 1 : tokens, std::move(onQueued), false);
    std::shared_ptr<Ticket> ticket = co_await std::move(admission);
    const Release release(this, ticket);
    auto work = body(std::move(ticket));
    co_return co_await std::move(work);
}

template <typename T>
QCoro::Task<T> GenerationGate::runExclusive(std::function<QCoro::Task<T>()> body) {
    auto admission = enqueue(-1, 0, {}, true);
    co_await std::move(admission);
    struct End {
        GenerationGate* gate;
        LivenessToken alive;
        ~End() {
            if (alive) gate->endExclusive();
        }
    };
    const End end{this, m_guard.token()};
    auto work = body();
    co_return co_await std::move(work);
}

}  // namespace vorblen
