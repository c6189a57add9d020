// A refusal that the local API and the host's replies answer with an HTTP status and the body
// {"error":{"message":...,"type":...}}. The key order is what clients have always received.
#pragma once

#include <QString>
#include <exception>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace vorblen {

// The error body of a device reply, host call or local API answer.
inline QString errorBody(const QString& message, const QString& type) {
    nlohmann::ordered_json body;
    body["error"]["message"] = message.toStdString();
    body["error"]["type"] = type.toStdString();
    return QString::fromStdString(body.dump());
}

class ApiFailure : public std::exception {
public:
    ApiFailure(int status, QString message, QString type)
        : m_status(status), m_message(std::move(message)), m_type(std::move(type)), m_utf8(m_message.toStdString()) {}

    int status() const { return m_status; }
    const QString& message() const { return m_message; }
    const QString& type() const { return m_type; }
    QString body() const { return errorBody(m_message, m_type); }
    const char* what() const noexcept override { return m_utf8.c_str(); }

private:
    int m_status;
    QString m_message;
    QString m_type;
    std::string m_utf8;
};

}  // namespace vorblen
