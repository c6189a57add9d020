// The host's shared system prompts: at most 100, in the order of creation, kept in the system's
// secret store under "vorblen_shared_prompts_v1" and answered to the "prompts." host calls of
// paired devices and of the host's own chat.
//
// Guarantees: a change is written to the store before the cached list shows it, so a failed write
// leaves both as they were and its error reaches the caller; changing calls and clear() run one at
// a time, from their read of the list to the update of the cache, so overlapping changes never
// lose one another. A store that cannot be read is an error, never an empty list (nothing is
// cached then); stored content that does not decode reads as empty and the next change replaces it.
// A change still waiting for its turn when the library goes fails with StateError.
// Not guaranteed: anything about a second library on the same store. Main thread only.
#pragma once

#include <QCoroTask>
#include <QDateTime>
#include <QList>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "app/core/async/liveness_guard.h"
#include "app/core/async/shared_completer.h"
#include "app/core/async/turn_queue.h"
#include "app/core/host_answer.h"
#include "app/core/secret_store.h"
#include "app/core/shared_prompt.h"

namespace vorblen {

class SharedPromptLibrary {
public:
    static constexpr int kMaxPrompts = 100;
    static inline const QString kSecretName = QStringLiteral("vorblen_shared_prompts_v1");

    using Clock = std::function<QDateTime()>;

    explicit SharedPromptLibrary(std::shared_ptr<SecretStore> store, Clock clock = {});
    ~SharedPromptLibrary();
    SharedPromptLibrary(const SharedPromptLibrary&) = delete;
    SharedPromptLibrary& operator=(const SharedPromptLibrary&) = delete;

    // Read from the store once, then from the cache.
    QCoro::Task<QList<SharedPrompt>> load();
    QCoro::Task<int> count();
    // Empties the list and deletes the stored secret (and its backup).
    QCoro::Task<> clear();
    // A "prompts." host call: method, body text and the caller's name.
    QCoro::Task<HostAnswer> handle(QString method, QString body, QString caller);

private:
    // Throws StateError "Shared prompt library closed" when the library went while it waited.
    QCoro::Task<TurnQueue::Turn> takeTurn();
    QCoro::Task<QList<SharedPrompt>> readStored();
    QCoro::Task<HostAnswer> put(nlohmann::ordered_json request, QString caller);
    QCoro::Task<HostAnswer> remove(nlohmann::ordered_json request);
    QCoro::Task<HostAnswer> restore(nlohmann::ordered_json request, QString caller);
    // Writes the list, and only then makes it the cached one.
    QCoro::Task<> save(QList<SharedPrompt> prompts);
    QString newId(const QList<SharedPrompt>& prompts) const;

    std::shared_ptr<SecretStore> m_store;
    Clock m_clock;
    std::optional<QList<SharedPrompt>> m_cache;
    std::optional<SharedCompleter<QList<SharedPrompt>>> m_loading;  // the read in progress, shared
    TurnQueue m_turns;                                              // changing calls and clear()
    LivenessGuard m_guard;
};

}  // namespace vorblen
