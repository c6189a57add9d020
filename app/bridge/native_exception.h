// The failures that come back from the native library. NativeException carries the library's own
// error text, "area:detail" ("open:", "refused:ticket", "dht:timeout"), exactly as it arrived:
// callers classify by it and never by anything else. NativePanic is a call that the library
// broke off (a request it could not decode, a failure inside it); nothing classifies those.
#pragma once

#include <QString>
#include <exception>
#include <string>

namespace vorblen {

class NativeException : public std::exception {
public:
    explicit NativeException(QString message);

    // The native text, unchanged.
    const QString& message() const { return m_message; }
    // "NativeException(" the text ")".
    QString text() const { return m_text; }
    const char* what() const noexcept override { return m_utf8.c_str(); }

private:
    QString m_message;
    QString m_text;
    std::string m_utf8;
};

class NativePanic : public std::exception {
public:
    explicit NativePanic(QString message);

    const QString& message() const { return m_message; }
    // "NativePanic(" the text ")".
    QString text() const { return m_text; }
    const char* what() const noexcept override { return m_utf8.c_str(); }

private:
    QString m_message;
    QString m_text;
    std::string m_utf8;
};

}  // namespace vorblen
