// The external API source against the real llama-server, reached under a name that only the
// source's own lookup knows, with the engine's key as the source's key.
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/engine/llama_server_process.h"
#include "app/host/device_chat_forward.h"
#include "app/phone/api_channel.h"
#include "tests/support/engine_test_helpers.h"
#include "tests/support/memory_secret_store.h"
#include "tests/support/qt_loop.h"
#include "tests/support/real_engine.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using test::runTask;

const QString kAlias = QStringLiteral("m-0123456789abcdef");

QCoro::Task<QList<QHostAddress>> engineLookup(QString host) {
    if (host == QLatin1String("engine.test")) co_return QList<QHostAddress>{QHostAddress::LocalHost};
    throw SocketError(QStringLiteral("Failed host lookup: ") + host);
}

TEST(ApiSourceRealEngine, ChecksAndChatsThroughTheForwarder) {
    VORBLEN_NEED_REAL_ENGINE(engine);
    LlamaServerProcess process;
    const EngineSession served = runTask(process.start(4096, QString::fromStdString(engine.server), kAlias,
                                                       QString::fromStdString(engine.model), test::oneThread()),
                                         120s);
    QTemporaryDir folder;
    auto controller = std::make_shared<ApiSourceController>(
        ApiSourceDeps{.filePath = folder.filePath(QStringLiteral("api-source.json")),
                      .secrets = std::make_shared<test::MemorySecretStore>(),
                      .lookup = &engineLookup});
    const QString typed = QStringLiteral("engine.test:%1").arg(served.port);
    EXPECT_TRUE(runTask(controller->save(typed, QStringLiteral("wrong-key"))));
    runTask(controller->check(), 60s);
    EXPECT_EQ(controller->state().problem, ApiProblem::unauthorized);

    EXPECT_TRUE(runTask(controller->save(typed, served.token)));
    runTask(controller->check(), 60s);
    EXPECT_EQ(controller->state().problem, std::nullopt);
    EXPECT_EQ(controller->state().models, QStringList{kAlias});
    EXPECT_TRUE(controller->state().ready());

    ApiChannel channel(controller, &engineLookup, hostDeviceChatForwarder());
    const std::string body = R"({"messages":[{"role":"user","content":"Say hello."}],"max_tokens":8})";
    for (const bool live : {false, true}) {
        SCOPED_TRACE(live ? "live" : "whole");
        std::string pieces;
        ChatProgress progress;
        progress.onPieces = [&pieces](const std::string& content, const std::string&) { pieces += content; };
        auto stream = channel.chatStream(body, live);
        const ChatAnswer answer = runTask(collectChatAnswer(std::move(stream), progress), 60s);
        EXPECT_EQ(answer.status, 200) << answer.text;
        const Json reply = Json::parse(answer.text, nullptr, false);
        ASSERT_TRUE(reply.is_object()) << answer.text;
        EXPECT_EQ(reply["model"], kAlias.toStdString());
        EXPECT_TRUE(reply["choices"][0]["message"]["content"].is_string());
        if (live) {
            EXPECT_EQ(pieces, reply["choices"][0]["message"]["content"].get<std::string>());
        } else {
            EXPECT_TRUE(pieces.empty());
        }
    }
    runTask(process.stop());
}

}  // namespace
}  // namespace vorblen
