/*
 * Builds a failure's text forms once at construction and turns a caught exception into text; the
 * pointer overload rethrows to recover the type, then uses the reference one.
 */
#include "app/core/errors.h"

namespace vorblen {

// The parameter has been moved from by the time m_text is built, so m_text reads m_message, which
// must stay declared first.
AppError::AppError(QString prefix, QString message)
    : m_message(std::move(message)), m_text(prefix + m_message), m_utf8(m_text.toStdString()) {}

QString errorText(const std::exception& error) {
    if (const auto* app = dynamic_cast<const AppError*>(&error)) {
        return app->text();
    }
    return QString::fromUtf8(error.what());
}

QString errorText(std::exception_ptr error) {
    if (!error) {
        return {};
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return errorText(e);
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

}  // namespace vorblen
