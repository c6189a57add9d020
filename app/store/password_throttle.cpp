/*
 * Password attempts pass one at a time through a turn queue, and each raises a persisted failure
 * count before its caller may go on. beginAttempt() takes the turn, then countAttempt() reads the
 * count, waits if the new number calls for it and writes that number back. The object may be
 * destroyed while a coroutine is suspended, so both test a liveness token after each co_await,
 * before going on. clear() removes the entry without taking a turn.
 */
#include "app/store/password_throttle.h"

#include <QCoroTimer>
#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "app/core/errors.h"

namespace vorblen {

namespace {

constexpr int kFirstDelayedAttempt = 5;
constexpr std::chrono::seconds kLongestAttemptDelay{300};

[[noreturn]] void throwThrottleGone() {
    throw StateError(QStringLiteral("key vault closed"));
}

// The stored decimal count; anything else counts as none.
std::optional<int> storedFailureCount(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    bool ok = false;
    const int count = QString::fromStdString(*text).toInt(&ok);
    return ok && count >= 0 ? std::optional<int>(count) : std::nullopt;
}

QCoro::Task<> sleepBeforeAttempt(std::chrono::seconds delay) {
    co_await QCoro::sleepFor(delay);
}

}  // namespace

PasswordThrottle::PasswordThrottle(std::shared_ptr<SecretStore> secrets, AttemptDelay delay)
    : m_secrets(std::move(secrets)), m_delay(delay ? std::move(delay) : AttemptDelay(sleepBeforeAttempt)) {}

std::chrono::seconds PasswordThrottle::attemptDelayFor(int attempt) {
    if (attempt < kFirstDelayedAttempt) return std::chrono::seconds(0);
    // Attempt 5 gives 1 << 0 = 1 s, attempt 13 gives 256 s, and from attempt 14 the ceiling of 300
    // s applies. The early return also keeps the shift small for large counts.
    const int doublings = attempt - kFirstDelayedAttempt;
    if (doublings >= 9) return kLongestAttemptDelay;  // 2^9 = 512 s is past the ceiling
    return std::min(std::chrono::seconds(1 << doublings), kLongestAttemptDelay);
}

QCoro::Task<TurnQueue::Turn> PasswordThrottle::beginAttempt() {
    const LivenessToken alive = m_guard.token();
    auto taking = m_turns.take();
    TurnQueue::Turn turn = co_await std::move(taking);
    if (!alive) throwThrottleGone();
    auto counting = countAttempt();
    co_await std::move(counting);
    if (!alive) throwThrottleGone();
    // If counting throws instead, the local turn is destroyed with the coroutine's frame and the
    // queue is not left held.
    co_return std::move(turn);
}

// Raises the stored count before the caller's slow derivation; waits first from the fifth attempt.
QCoro::Task<> PasswordThrottle::countAttempt() {
    const LivenessToken alive = m_guard.token();
    // This copy keeps the store alive across the waits even if the throttle goes.
    const std::shared_ptr<SecretStore> secrets = m_secrets;
    auto reading = secrets->read(vault_entry::kPasswordFailures);
    const std::optional<std::string> text = co_await std::move(reading);
    if (!alive) throwThrottleGone();
    // A missing entry makes this attempt 1; a stored "4" makes it attempt 5, which waits 1 s.
    const int attempt = storedFailureCount(text).value_or(0) + 1;
    const std::chrono::seconds delay = attemptDelayFor(attempt);
    if (delay.count() > 0) {
        // A coroutine lambda's captures live in the callable, so a local copy must outlast the
        // wait.
        const AttemptDelay wait = m_delay;
        auto waiting = wait(delay);
        co_await std::move(waiting);
        // An attempt that never reached its derivation is no guess: it is not counted.
        if (!alive) throwThrottleGone();
    }
    auto writing = secrets->write(vault_entry::kPasswordFailures, std::to_string(attempt));
    co_await std::move(writing);
    if (!alive) throwThrottleGone();
}

QCoro::Task<> PasswordThrottle::clear() {
    // No token is needed here: no member is used after the co_await.
    const std::shared_ptr<SecretStore> secrets = m_secrets;
    try {
        auto removing = secrets->remove(vault_entry::kPasswordFailures);
        co_await std::move(removing);
    } catch (const std::exception& error) {
        qWarning("key vault: clearing the password failure count failed: %s", error.what());
    }
}

}  // namespace vorblen
