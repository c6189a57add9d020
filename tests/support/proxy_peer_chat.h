// One short chat through a forwarding API by the npm openai client (tests/peers/openai_proxy_peer.mjs),
// run while the Qt loop serves. Its output is a JSON array with the one answer. Main thread.
#pragma once

#include <QByteArray>
#include <QString>
#include <chrono>

#include <nlohmann/json.hpp>

#include "tests/support/async_process.h"

namespace vorblen::test {

inline AsyncProcessResult proxyPeerChat(const QString& baseUrl, const QString& key,
                                        std::chrono::milliseconds deadline) {
    const nlohmann::json input{
        {"baseUrl", baseUrl.toStdString()},
        {"apiKey", key.toStdString()},
        {"ops", nlohmann::json::array({{{"op", "chat"},
                                        {"body",
                                         {{"model", "vorblen"},
                                          {"messages", nlohmann::json::array({{{"role", "user"}, {"content", "Hi"}}})},
                                          {"max_tokens", 8}}}}})}};
    return runPeerWhileServing(QStringLiteral("openai_proxy_peer.mjs"), QByteArray::fromStdString(input.dump()),
                               deadline);
}

}  // namespace vorblen::test
