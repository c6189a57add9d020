// The program's end of the security channel as a test scripts it: every call is recorded and
// answered by `answer` (not implemented until a test sets it). Main thread.
#pragma once

#include <QString>
#include <QVariant>
#include <functional>
#include <utility>
#include <vector>

#include "app/core/method_channel.h"
#include "app/store/platform_security.h"

namespace vorblen::test {

class ScriptedSecurityProgram {
public:
    using Answer = std::function<MethodReply(const QString& method, const QVariantMap& arguments)>;

    explicit ScriptedSecurityProgram(MethodChannels& registry) : m_registry(registry) {
        m_registry.setHandler(ChannelSide::program, QString::fromLatin1(kSecurityChannelName),
                              [this](QString method, QVariant argument) -> QCoro::Task<MethodReply> {
                                  const QVariantMap arguments = argument.toMap();
                                  calls.emplace_back(method, arguments);
                                  if (!answer) co_return MethodReply::notImplemented();
                                  co_return answer(method, arguments);
                              });
    }
    ~ScriptedSecurityProgram() {
        m_registry.setHandler(ChannelSide::program, QString::fromLatin1(kSecurityChannelName), {});
    }
    ScriptedSecurityProgram(const ScriptedSecurityProgram&) = delete;
    ScriptedSecurityProgram& operator=(const ScriptedSecurityProgram&) = delete;

    std::vector<QString> methods() const {
        std::vector<QString> names;
        for (const auto& [method, arguments] : calls) names.push_back(method);
        return names;
    }
    // The arguments of the n-th call of a method.
    QVariantMap argumentsOf(const QString& method, size_t n = 0) const {
        for (const auto& [name, arguments] : calls) {
            if (name == method && n-- == 0) return arguments;
        }
        return {};
    }

    Answer answer;
    std::vector<std::pair<QString, QVariantMap>> calls;

private:
    MethodChannels& m_registry;
};

}  // namespace vorblen::test
