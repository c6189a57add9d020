// The update's own failures. Screens turn them into texts; their text forms are fixed.
#pragma once

#include "app/core/errors.h"

namespace vorblen {

// The update server answered with a status other than 200.
class UpdateUnavailable : public AppError {
public:
    explicit UpdateUnavailable(int status)
        : AppError(QStringLiteral("UpdateUnavailable: "), QStringLiteral("HTTP ") + QString::number(status)),
          m_status(status) {}
    int status() const { return m_status; }

private:
    int m_status;
};

// The manifest, a redirect or the package did not pass a check; the reason is one of a fixed set
// ("too large", "json", "schema", "url ..." and so on).
class UpdateFormatException : public AppError {
public:
    explicit UpdateFormatException(QString reason)
        : AppError(QStringLiteral("UpdateFormatException: "), std::move(reason)) {}
    const QString& reason() const { return message(); }
};

// The user cancelled the download.
class UpdateCancelled : public AppError {
public:
    UpdateCancelled() : AppError(QStringLiteral("UpdateCancelled"), QString()) {}
};

}  // namespace vorblen
