/*
 * Lets a coroutine wait for a key that arrives later through a plain call. wait() stores the
 * awaited device and purpose with a completer and a timer in m_wait, then suspends on the
 * completer's future. offer() completes it with the key, while the timer, cancel() and the
 * destructor go through end(), which completes it with an error. Both ways empty m_wait before
 * they complete, so a finished wait can't be completed twice. PhoneUnlock turns enrolling and
 * unlocking into such waits, told apart by their purpose.
 */
#include "app/store/phone_key_broker.h"

#include <QTimer>
#include <utility>

namespace vorblen {

namespace {
constexpr size_t kPhoneKeyBytes = 32;
}  // namespace

PhoneKeyBroker::Wait::Wait(quint64 id, QString device, QString purpose)
    : id(id), device(std::move(device)), purpose(std::move(purpose)) {}

PhoneKeyBroker::PhoneKeyBroker() = default;

PhoneKeyBroker::~PhoneKeyBroker() {
    cancel();
}

QCoro::Task<std::string> PhoneKeyBroker::wait(QString device, QString purpose, std::chrono::milliseconds timeout) {
    cancel();
    // The reference is good only until the co_await: offer() and end() move the wait out of
    // m_wait. Nothing after the suspension touches it or the broker, so the wait can still finish
    // once the broker is gone.
    Wait& wait = m_wait.emplace(++m_nextId, std::move(device), std::move(purpose));
    wait.timer = std::make_unique<QTimer>();
    wait.timer->setSingleShot(true);
    const quint64 id = wait.id;
    // The timer belongs to this wait, so it fires only while the wait is the current one.
    QObject::connect(wait.timer.get(), &QTimer::timeout, wait.timer.get(), [this, id] { end(id); });
    wait.timer->start(timeout);
    auto result = wait.result.future();
    co_return co_await std::move(result);
}

bool PhoneKeyBroker::offer(const QString& device, const QString& purpose, const std::string& key) {
    if (!m_wait || m_wait->device != device || m_wait->purpose != purpose || key.size() != kPhoneKeyBytes) {
        return false;
    }
    // The wait is taken out before it is completed, since completing may resume a caller that
    // starts the next wait at once. That one must find m_wait empty and not be wiped by a later
    // reset.
    Wait taken = std::move(*m_wait);
    m_wait.reset();
    taken.timer->stop();
    taken.result.complete(key);
    taken.timer.release()->deleteLater();  // we may be inside its signal
    return true;
}

std::optional<QString> PhoneKeyBroker::waitingFor(const QString& device) const {
    if (!m_wait || m_wait->device != device) return std::nullopt;
    return m_wait->purpose;
}

void PhoneKeyBroker::cancel() {
    if (m_wait) end(m_wait->id);
}

void PhoneKeyBroker::end(quint64 id) {
    // An id from an earlier wait ends nothing, so a newer wait is left alone.
    if (!m_wait || m_wait->id != id) return;
    Wait ended = std::move(*m_wait);
    m_wait.reset();
    ended.timer->stop();
    ended.result.completeError(UnlockException(UnlockError::canceled));
    // On a timeout this runs inside the timer's own signal, where deleting the timer directly
    // would destroy the sender during its emission.
    ended.timer.release()->deleteLater();
}

PhoneUnlock::PhoneUnlock(std::shared_ptr<PhoneKeyBroker> broker, std::chrono::milliseconds timeout)
    : m_broker(std::move(broker)), m_timeout(timeout) {}

QCoro::Task<Enrollment> PhoneUnlock::enroll(QString, UnlockPrompt, std::optional<QString> deviceId) {
    // Checked before the broker is asked, so a call without a device doesn't cancel a wait in
    // progress.
    if (!deviceId || deviceId->isEmpty()) {
        throw UnlockException(UnlockError::unavailable, QStringLiteral("no device"));
    }
    const QString device = *deviceId;
    auto waiting = m_broker->wait(device, kPhonePurposeEnroll, m_timeout);
    Enrollment enrollment;
    enrollment.secret = co_await std::move(waiting);
    // secret() later reads this parameter from the key slot to know which device to wait for, so
    // both must use the same name.
    enrollment.params = {{QStringLiteral("device"), device}};
    co_return enrollment;
}

QCoro::Task<std::string> PhoneUnlock::secret(KeySlot slot, UnlockPrompt) {
    auto waiting = m_broker->wait(slot.param(QStringLiteral("device")), kPhonePurposeUnlock, m_timeout);
    co_return co_await std::move(waiting);
}

QCoro::Task<> PhoneUnlock::cancel() {
    m_broker->cancel();
    co_return;
}

}  // namespace vorblen
