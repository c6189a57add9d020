/*
 * Queues generation requests and hands out tickets as slots, the concurrency limit and the
 * engine's context allow. A request enters through enqueue and waits on a completer; changes that
 * could let a waiter in end in pump, which runs step, the one place that admits. When a body ends,
 * finish or endExclusive frees its place and pumps again. Speeds reported through tickets become
 * samples that move the automatic limit, so finished replies shape later admissions. All this
 * state is shared without locks, on the main thread.
 */
#include "app/host/generation_gate.h"

#include <QObject>
#include <QTimer>
#include <algorithm>
#include <cmath>

#include "app/core/async/detach.h"
#include "app/core/async/main_loop.h"
#include "app/core/errors.h"

namespace vorblen {

namespace {

// Chosen with the engine's slot plan and its speed rule: an answer should get about reading speed.
constexpr int kMinLimit = 1;
constexpr int kMaxLimit = 6;
constexpr double kReadingSpeed = 5.0;   // tokens per second each answer should get
// The reciprocal of kConcurrencyWeight; the two must change together. With n answers running, each
// is taken to get S / n^0.4, where S is the speed of one alone, so S / n^0.4 >= 5 gives n <= (S /
// 5)^2.5.
constexpr double kLimitExponent = 2.5;  // how fast the limit grows with speed
constexpr double kConcurrencyWeight = 0.4;
constexpr size_t kMaxSamples = 8;
constexpr int kMinReportedTokens = 16;

// The request estimate.
constexpr int kReplyAllowance = 2048;
constexpr double kPerMessage = 6;
constexpr double kPerImagePart = 1024;
constexpr double kNarrowCodePoint = 0.2857142857142857;  // 2/7: about 3.5 per token

const QString kContext = QStringLiteral("generation gate");

int64_t steadyMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A listener that fails must not leave the admission step half done.
template <typename Function, typename... Args>
void notify(const Function& function, Args... args) noexcept {
    if (!function) return;
    try {
        function(args...);
    } catch (...) {
        reportUnhandledError(kContext, std::current_exception());
    }
}

// Characters counted as a whole token each: CJK, kana, Hangul and fullwidth forms. Emoji such as
// U+1F600 lie below 0x20000 and count as narrow.
bool isWide(uint32_t cp) {
    return (cp >= 0x2E80 && cp <= 0x9FFF) || (cp >= 0xAC00 && cp <= 0xD7AF) || (cp >= 0xF900 && cp <= 0xFAFF) ||
           (cp >= 0xFF00 && cp <= 0xFFEF) || cp >= 0x20000;
}

// UTF-8 walked by code point; a byte that starts no valid sequence counts as one of its own.
double textEstimate(const Json& value) {
    if (!value.is_string()) return 0;
    const std::string& text = value.get_ref<const std::string&>();
    double total = 0;
    size_t at = 0;
    while (at < text.size()) {
        const auto lead = static_cast<unsigned char>(text[at]);
        size_t length = 1;
        uint32_t cp = lead;
        if (lead >= 0xC0 && lead < 0xE0) {
            length = 2;
            cp = lead & 0x1F;
        } else if (lead >= 0xE0 && lead < 0xF0) {
            length = 3;
            cp = lead & 0x0F;
        } else if (lead >= 0xF0 && lead < 0xF8) {
            length = 4;
            cp = lead & 0x07;
        }
        // A missing or wrong continuation byte drops the sequence back to its lead byte, so the
        // walk goes on at the very next byte. Past the end, 0 is read and fails the check. The
        // bytes E4 B8 AD give 0x4, 0x138, then 0x4E2D, which is wide and counts 1.
        for (size_t k = 1; k < length; ++k) {
            const auto next = at + k < text.size() ? static_cast<unsigned char>(text[at + k]) : 0;
            if ((next & 0xC0) != 0x80) {
                length = 1;
                cp = lead;
                break;
            }
            cp = (cp << 6) | (next & 0x3F);
        }
        total += isWide(cp) ? 1.0 : kNarrowCodePoint;
        at += length;
    }
    return total;
}

}  // namespace

void detail::NextTurn::await_suspend(std::coroutine_handle<> waiter) const {
    postToMainLoop([waiter] { waiter.resume(); });
}

// Adds the time since the last call, weighted by how many answers ran during it. The caller must
// pass the count that held until now, so finish and step call this before they change m_active.
void GenerationGate::Ticket::account(int64_t now, int active) {
    const int64_t elapsed = now - m_lastAccounted;
    if (elapsed > 0) {
        m_concurrencyIntegral += static_cast<double>(active) * static_cast<double>(elapsed);
        m_activeMicros += elapsed;
    }
    m_lastAccounted = now;
}

// Two answers for 3 s, then one for 1 s, give (2 * 3 + 1 * 1) / 4 = 1.75. With no elapsed time
// there is no average, so the present count stands in.
double GenerationGate::Ticket::averageConcurrency(int64_t now, int active) {
    account(now, active);
    if (m_activeMicros == 0) return active;
    return std::max(1.0, m_concurrencyIntegral / static_cast<double>(m_activeMicros));
}

void GenerationGate::Ticket::reportSpeed(int generatedTokens, double tokensPerSecond) {
    if (m_alive) m_gate->report(*this, generatedTokens, tokensPerSecond);
}

GenerationGate::GenerationGate(LimitSource limitSource, Clock clock)
    : m_limitSource(std::move(limitSource)), m_clock(clock ? std::move(clock) : Clock(steadyMicros)) {}

GenerationGate::~GenerationGate() {
    auto waiting = std::exchange(m_waiting, {});
    for (Waiter& waiter : waiting) waiter.admitted.completeError(StateError(QStringLiteral("Generation gate closed")));
    auto idle = std::exchange(m_idle, {});
    for (IdleWait& wait : idle) wait.done.complete();
}

int64_t GenerationGate::now() const {
    return m_clock();
}

std::optional<double> GenerationGate::speed() const {
    if (m_samples.empty()) return std::nullopt;
    std::vector<double> sorted = m_samples;
    std::sort(sorted.begin(), sorted.end());
    // With an even count this is the upper middle value: 4 and 8 give 8. A copy is sorted because
    // report drops the oldest sample from the front of m_samples.
    return sorted[sorted.size() / 2];
}

// Without a sample the gate starts at the maximum. A median of 4 gives 0.57, floored to 0 and
// raised to 1; 7.5 gives 2.76, so 2; 10 gives 5.66, so 5; 12 gives 8.9, held at 6.
int GenerationGate::autoLimit() const {
    const auto median = speed();
    if (!median) return kMaxLimit;
    const double limit = std::floor(std::pow(*median / kReadingSpeed, kLimitExponent));
    return static_cast<int>(std::clamp(limit, double(kMinLimit), double(kMaxLimit)));
}

int GenerationGate::limit() const {
    std::optional<int> configured;
    if (m_limitSource) configured = m_limitSource();
    // A configured value is clamped too, so a setting of 0 becomes 1 and cannot stop the queue.
    return std::clamp(configured.value_or(autoLimit()), kMinLimit, kMaxLimit);
}

QCoro::Task<std::shared_ptr<GenerationGate::Ticket>> GenerationGate::enqueue(int slot, int tokens, OnQueued onQueued,
                                                                             bool exclusive) {
    Completer<std::shared_ptr<Ticket>> admitted;
    m_waiting.push_back(Waiter{slot, tokens, std::move(onQueued), exclusive, admitted, 0});
    // May admit the new waiter before it returns, hence the check that follows. Inside a running
    // step it only asks for another round, and the ticket comes later through the future.
    pump();
    const bool atOnce = admitted.isCompleted();
    auto ticket = admitted.future();
    // A body never runs inside the step that admitted it, nor inside its caller's call.
    if (atOnce) {
        const detail::NextTurn turn;
        co_await turn;
    }
    co_return co_await std::move(ticket);
}

void GenerationGate::finish(const std::shared_ptr<Ticket>& ticket) noexcept {
    const int64_t t = now();
    for (const auto& active : m_active) active->account(t, activeCount());
    std::erase(m_active, ticket);
    pump();
}

void GenerationGate::endExclusive() noexcept {
    m_exclusive = false;
    pump();
}

void GenerationGate::recheck() {
    pump();
}

void GenerationGate::engineStarted(int contextTokens, QString modelId) {
    m_contextTokens = contextTokens;
    if (m_modelId != modelId) {
        m_modelId = std::move(modelId);
        m_samples.clear();
    }
    pump();
}

void GenerationGate::rememberSpeed(QString modelId, double tokensPerSecond) {
    // Needs engineStarted to have named the same model first. The value goes in unweighted, as the
    // speed of one answer alone.
    if (m_modelId != modelId || !m_samples.empty() || !std::isfinite(tokensPerSecond) || tokensPerSecond <= 0) return;
    m_samples.push_back(tokensPerSecond);
    pump();
}

void GenerationGate::report(Ticket& ticket, int generatedTokens, double tokensPerSecond) {
    if (!std::isfinite(tokensPerSecond) || tokensPerSecond <= 0 || generatedTokens < kMinReportedTokens) return;
    const double concurrency = ticket.averageConcurrency(now(), activeCount());
    // Scales the speed up to what one answer alone would get: 5 tokens per second with 4 running
    // on average becomes 5 * 4^0.4 = 8.7.
    m_samples.push_back(tokensPerSecond * std::pow(concurrency, kConcurrencyWeight));
    if (m_samples.size() > kMaxSamples) m_samples.erase(m_samples.begin());
    pump();
}

QCoro::Task<> GenerationGate::idle(std::chrono::milliseconds limit) {
    if (isIdle()) co_return;
    const uint64_t id = ++m_nextIdleId;
    Completer<void> done;
    m_idle.push_back(IdleWait{id, done});
    QTimer timer;
    timer.setSingleShot(true);
    // Removing the entry keeps a later step from completing this wait again. The timer lives in
    // the coroutine's frame, so a wait that ends early leaves no timeout behind.
    QObject::connect(&timer, &QTimer::timeout, [this, alive = m_guard.token(), id, done]() mutable {
        if (alive) std::erase_if(m_idle, [id](const IdleWait& wait) { return wait.id == id; });
        done.complete();
    });
    timer.start(limit);
    auto finished = done.future();
    co_await std::move(finished);
}

// Errors stop here because finish is called from a destructor. The loop repeats as long as a step
// asks for another, so an onChange listener that calls recheck every time would never let it end.
void GenerationGate::pump() noexcept {
    // A listener that starts a request or rechecks runs the step again afterwards, not inside it.
    if (m_pumping) {
        m_pumpAgain = true;
        return;
    }
    m_pumping = true;
    do {
        m_pumpAgain = false;
        try {
            step();
        } catch (...) {
            reportUnhandledError(kContext, std::current_exception());
        }
    } while (m_pumpAgain);
    m_pumping = false;
}

void GenerationGate::step() {
    const int64_t t = now();
    std::vector<int> heldSlots;
    int activeTokens = 0;
    for (const auto& ticket : m_active) {
        heldSlots.push_back(ticket->m_slot);
        activeTokens += ticket->m_tokens;
    }
    const int admitLimit = limit();

    // Only the waiters queued when the step began: a listener may append more meanwhile.
    size_t remaining = m_waiting.size();
    for (auto next = m_waiting.begin(); remaining > 0; --remaining) {
        const auto it = next++;
        if (m_exclusive) break;
        if (it->exclusive) {
            // An exclusive waiter holds back those behind it, so the running answers drain and its
            // turn comes. Its ticket does not enter m_active; m_exclusive alone marks the gate as
            // taken.
            if (!m_active.empty()) break;
            m_exclusive = true;
            const std::shared_ptr<Ticket> ticket(new Ticket(this, it->slot, 0, t));
            auto admitted = it->admitted;
            m_waiting.erase(it);
            admitted.complete(ticket);
            break;
        }
        if (activeCount() >= admitLimit) break;
        // Only this waiter's slot is busy, so it is passed over and others may go ahead; waiters
        // for one slot keep their order.
        if (std::find(heldSlots.begin(), heldSlots.end(), it->slot) != heldSlots.end()) continue;
        // A request that does not fit stops the walk, so smaller ones behind it cannot keep
        // overtaking it. With a context of 4096 and 2500 in use, 2000 more would make 4500, so it
        // waits. With nothing running it goes in whatever its size, or it would wait forever; a
        // context of 0 turns the check off.
        if (!m_active.empty() && m_contextTokens > 0 && activeTokens + it->tokens > m_contextTokens) break;

        for (const auto& active : m_active) active->account(t, activeCount());
        const std::shared_ptr<Ticket> ticket(new Ticket(this, it->slot, it->tokens, t));
        m_active.push_back(ticket);
        heldSlots.push_back(it->slot);
        activeTokens += it->tokens;
        // The gate's lists are settled before the listener and the completer run, since a listener
        // may call back into the gate.
        Waiter waiter = std::move(*it);
        m_waiting.erase(it);
        if (waiter.lastPosition > 0) notify(waiter.onQueued, 0);
        waiter.admitted.complete(ticket);
    }

    int position = 0;
    for (Waiter& waiter : m_waiting) {
        ++position;
        if (waiter.lastPosition != position) {
            waiter.lastPosition = position;
            notify(waiter.onQueued, position);
        }
    }

    if (isIdle()) {
        auto idle = std::exchange(m_idle, {});
        for (IdleWait& wait : idle) wait.done.complete();
    }
    notify(m_onChange);
}

// One message of 35 ASCII letters with max_tokens 100 gives 6 + 35 * 2/7 = 16, plus 100, so 116.
int estimateRequestTokens(const Json& body) {
    if (!body.is_object()) return kReplyAllowance;
    double total = 0;
    const Json& messages = jsonMember(body, "messages");
    if (messages.is_array()) {
        for (const Json& message : messages) {
            total += kPerMessage;
            if (!message.is_object()) continue;
            const Json& content = jsonMember(message, "content");
            if (content.is_array()) {
                for (const Json& part : content) {
                    if (!part.is_object()) continue;
                    const Json& type = jsonMember(part, "type");
                    if (type.is_string() && type.get_ref<const std::string&>() == "text") {
                        total += textEstimate(jsonMember(part, "text"));
                    } else {
                        total += kPerImagePart;
                    }
                }
            } else {
                total += textEstimate(content);
            }
            total += textEstimate(jsonMember(message, "reasoning_content"));
        }
    }
    total += textEstimate(jsonMember(body, "prompt"));
    const auto maxTokens = jsonIntegerIn(jsonMember(body, "max_tokens"), 1, kReplyAllowance);
    const int allowance = maxTokens ? static_cast<int>(*maxTokens) : kReplyAllowance;
    return allowance + static_cast<int>(std::floor(total + 0.5));
}

}  // namespace vorblen
