// The application's typed failures. Each carries a short fixed message and a text form that
// callers classify by (a StateError's text begins "Bad state: "); screens map them to localized
// texts. what() is the text form in UTF-8.
#pragma once

#include <QString>
#include <exception>
#include <string>
#include <utility>

namespace vorblen {

class AppError : public std::exception {
public:
    const QString& message() const { return m_message; }
    // The text form: the kind's prefix and the message.
    QString text() const { return m_text; }
    const char* what() const noexcept override { return m_utf8.c_str(); }

protected:
    AppError(QString prefix, QString message);

private:
    QString m_message;
    QString m_text;
    std::string m_utf8;
};

// An operation that the object's current state does not allow.
class StateError : public AppError {
public:
    explicit StateError(QString message) : AppError(QStringLiteral("Bad state: "), std::move(message)) {}
};

class ArgumentError : public AppError {
public:
    explicit ArgumentError(QString message) : AppError(QStringLiteral("Invalid argument(s): "), std::move(message)) {}
};

// Bytes or text that do not have the expected form.
class FormatError : public AppError {
public:
    explicit FormatError(QString message) : AppError(QStringLiteral("FormatException: "), std::move(message)) {}
};

// A number or index outside its allowed range.
class RangeError : public AppError {
public:
    explicit RangeError(QString message) : AppError(QStringLiteral("RangeError: "), std::move(message)) {}
};

class UnsupportedError : public AppError {
public:
    explicit UnsupportedError(QString message)
        : AppError(QStringLiteral("Unsupported operation: "), std::move(message)) {}
};

class TimeoutError : public AppError {
public:
    explicit TimeoutError(QString message) : AppError(QStringLiteral("TimeoutException: "), std::move(message)) {}
};

// A socket that could not be bound, connected or used.
class SocketError : public AppError {
public:
    explicit SocketError(QString message) : AppError(QStringLiteral("SocketException: "), std::move(message)) {}
};

// A file or folder that could not be read, written or made, with the path it concerns.
class FileSystemError : public AppError {
public:
    explicit FileSystemError(QString message, QString path = {})
        : AppError(QStringLiteral("FileSystemException: "),
                   path.isEmpty() ? message : message + QStringLiteral(", path = '") + path + QLatin1Char('\'')),
          m_path(std::move(path)) {}
    const QString& path() const { return m_path; }

private:
    QString m_path;
};

// The text form of any failure: an AppError's own, else what() of a standard exception.
QString errorText(const std::exception& error);
QString errorText(std::exception_ptr error);

}  // namespace vorblen
