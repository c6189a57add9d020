/*
 * Gives unlock failures their printable form and supplies the steps an unlock method may leave
 * out. The exception builds its texts once, on construction, so what() can return a pointer into a
 * string it owns.
 */
#include "app/store/unlock_method.h"

namespace vorblen {

QString unlockErrorName(UnlockError error) {
    switch (error) {
        case UnlockError::canceled:
            return QStringLiteral("canceled");
        case UnlockError::unavailable:
            return QStringLiteral("unavailable");
        case UnlockError::notAuthenticated:
            return QStringLiteral("notAuthenticated");
        case UnlockError::invalidated:
            return QStringLiteral("invalidated");
        case UnlockError::failed:
            // Leaves the switch, so a value outside the enumerators is named "failed" too.
            break;
    }
    return QStringLiteral("failed");
}

UnlockException::UnlockException(UnlockError error, QString message) : m_error(error), m_message(std::move(message)) {
    // Reads the members, because the message parameter has already been moved from.
    m_text = QStringLiteral("UnlockException(") + unlockErrorName(m_error) +
             (m_message.isEmpty() ? QString() : QStringLiteral(": ") + m_message) + QLatin1Char(')');
    m_utf8 = m_text.toStdString();
}

QCoro::Task<> UnlockMethod::forget(KeySlot) {
    co_return;
}

QCoro::Task<> UnlockMethod::cancel() {
    co_return;
}

}  // namespace vorblen
