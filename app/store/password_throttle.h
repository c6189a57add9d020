// Slows down password guessing: one password attempt at a time, in the order they were asked for,
// each counted in the secret store before its slow derivation begins, so that ending the program
// during the derivation still counts the guess. From the fifth consecutive failure each attempt
// first waits, doubling from one second up to five minutes. The key vault clears the count after
// any successful unlock.
//
// Not guaranteed: anything against another process using the same entry, or against someone who
// can write the secret store. A stored count that is no decimal number counts as none. Main thread
// only; the key vault owns one.
#pragma once

#include <QCoroTask>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>

#include "app/core/async/liveness_guard.h"
#include "app/core/async/turn_queue.h"
#include "app/core/secret_store.h"

namespace vorblen {

namespace vault_entry {
inline const QString kPasswordFailures = QStringLiteral("vorblen_password_failures_v1");
}  // namespace vault_entry

// A wait before a password attempt; the default sleeps on the main loop.
using AttemptDelay = std::function<QCoro::Task<>(std::chrono::seconds)>;

class PasswordThrottle {
public:
    // An empty delay sleeps on the main loop.
    PasswordThrottle(std::shared_ptr<SecretStore> secrets, AttemptDelay delay);
    PasswordThrottle(const PasswordThrottle&) = delete;
    PasswordThrottle& operator=(const PasswordThrottle&) = delete;

    // Waits for the attempt's turn, then for its delay, and counts it. The attempt holds the turn
    // until the Turn goes. A store that fails fails the attempt, with the count as it was.
    QCoro::Task<TurnQueue::Turn> beginAttempt();
    // Forgets the failures; a store that fails is logged, not thrown.
    QCoro::Task<> clear();

    // The password attempt that comes next counts as number failures + 1.
    static std::chrono::seconds attemptDelayFor(int attempt);

private:
    QCoro::Task<> countAttempt();

    std::shared_ptr<SecretStore> m_secrets;
    AttemptDelay m_delay;
    TurnQueue m_turns;
    LivenessGuard m_guard;
};

}  // namespace vorblen
