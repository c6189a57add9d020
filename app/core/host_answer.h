// The host's answer to one host call, device chat or engine forward: an HTTP-like status and a
// compact JSON body text. A plain value; any thread.
#pragma once

#include <QString>

namespace vorblen {

struct HostAnswer {
    int status = 0;
    QString body;

    // {"error":{"message":<message>,"type":<type>}}, the form of the host's own error bodies.
    static HostAnswer error(int status, const QString& message, const QString& type = QStringLiteral("vorblen_error"));

    bool operator==(const HostAnswer&) const = default;
};

}  // namespace vorblen
