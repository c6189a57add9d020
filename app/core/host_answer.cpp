/*
 * Builds error bodies through the JSON library, which escapes quotes and control characters in the
 * message; ordered_json keeps keys as listed.
 */
#include "app/core/host_answer.h"

#include <nlohmann/json.hpp>

namespace vorblen {

HostAnswer HostAnswer::error(int status, const QString& message, const QString& type) {
    const nlohmann::ordered_json body{{"error", {{"message", message.toStdString()}, {"type", type.toStdString()}}}};
    return {status, QString::fromStdString(body.dump())};
}

}  // namespace vorblen
