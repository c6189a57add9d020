/*
 * Builds the exception texts once, at construction, so that what() only returns a pointer into a
 * stored string.
 */
#include "app/bridge/native_exception.h"

#include <utility>

namespace vorblen {

// m_text reads the member because the parameter has already been moved from.
NativeException::NativeException(QString message)
    : m_message(std::move(message)),
      m_text(QStringLiteral("NativeException(") + m_message + QLatin1Char(')')),
      m_utf8(m_text.toStdString()) {}

NativePanic::NativePanic(QString message)
    : m_message(std::move(message)),
      m_text(QStringLiteral("NativePanic(") + m_message + QLatin1Char(')')),
      m_utf8(m_text.toStdString()) {}

}  // namespace vorblen
