// An MCP transport for the client's tests: every message the client sends is recorded and handed
// to the test's answerer, which may answer through receive() (at once or later), and the test can
// end or fail the connection. Main thread.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/host/mcp/mcp_client.h"

namespace vorblen::test {

class ScriptedTransport : public McpTransport {
public:
    using Json = nlohmann::ordered_json;

    // What the test and the client share; it outlives the transport the client owns.
    struct Script {
        std::vector<Json> sent;
        std::function<void(const Json& message)> answer;  // called for each sent message
        std::optional<QString> sendFailure;               // every send fails with this McpError
        QStringList diagnostics;
        QString protocolVersion;
        bool closed = false;
        StreamProducer<Json> incoming;

        void receive(Json message) { incoming.add(std::move(message)); }
        void end() { incoming.close(); }
        // The method of each sent message, in order.
        std::vector<std::string> methods() const {
            std::vector<std::string> names;
            for (const Json& message : sent) names.push_back(message.value("method", std::string("<answer>")));
            return names;
        }
    };

    explicit ScriptedTransport(std::shared_ptr<Script> script) : m_script(std::move(script)) {}

    Stream<Json> messages() override { return m_script->incoming.stream(); }
    QCoro::Task<> send(Json message) override {
        const auto script = m_script;
        if (script->closed) throw McpError(QStringLiteral("The connection is closed"));
        script->sent.push_back(message);
        if (script->sendFailure) throw McpError(*script->sendFailure);
        if (script->answer) script->answer(message);
        co_return;
    }
    QCoro::Task<> close() override {
        m_script->closed = true;
        m_script->incoming.close();
        co_return;
    }
    QStringList diagnosticLines() const override { return m_script->diagnostics; }
    void setProtocolVersion(const QString& version) override { m_script->protocolVersion = version; }

private:
    std::shared_ptr<Script> m_script;
};

}  // namespace vorblen::test
