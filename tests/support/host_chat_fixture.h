// The host's own chat with the command tool on: a real host controller over the fake engine,
// whose "chatScripts" make the model call "run_command", real bash behind the side pane, and a
// count of the approval cards the chat has shown. Shared by the tool's tests and the chat screen's.
#pragma once

#include <QString>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/core/content_folders.h"
#include "app/host/local_chat_controller.h"
#include "app/host/terminal/side_pane_controller.h"
#include "app/host/terminal/terminal_chat.h"
#include "app/host/terminal/testing/terminal_testing.h"
#include "tests/support/lan_test_fixture.h"
#include "tests/support/run_task.h"
#include "tests/support/scripted_chat_tools.h"

namespace vorblen::test {

using namespace std::chrono_literals;

// One scripted answer of the fake engine: each event becomes its own base64 chunk, and the
// "[DONE]" event that ends a chat completion stream is appended here, so callers pass only the
// deltas.
inline Json commandRound(const std::vector<Json>& events) {
    Json chunks = Json::array();
    for (const Json& event : events) chunks.push_back(sseEvent(event).toBase64().toStdString());
    chunks.push_back(QByteArray("data: [DONE]\n\n").toBase64().toStdString());
    return {{"status", 200}, {"contentType", "text/event-stream"}, {"chunks", chunks}};
}

// Wraps the fields as the only choice of a streamed completion chunk. `finish` must point to a
// string; a null pointer is not turned into JSON null.
inline Json commandDelta(Json fields, const char* finish) {
    return {{"choices", Json::array({{{"index", 0}, {"delta", std::move(fields)}, {"finish_reason", finish}}})}};
}

// The model calls run_command with these arguments.
inline Json callsRunCommand(const Json& arguments) {
    // The protocol carries a call's arguments as JSON text inside a string, hence dump():
    // {"command": "ls"} travels as "{\"command\":\"ls\"}". The whole call fits in one delta, so
    // nothing has to be joined from pieces.
    const Json call{{"index", 0},
                    {"id", "call_0"},
                    {"type", "function"},
                    {"function", {{"name", "run_command"}, {"arguments", arguments.dump()}}}};
    return commandRound({commandDelta({{"role", "assistant"}, {"tool_calls", Json::array({call})}}, "tool_calls")});
}

// A plain text answer; its finish reason "stop" ends the turn, where "tool_calls" above asks for
// the tool to be run.
inline Json says(const std::string& text) {
    return commandRound({commandDelta({{"role", "assistant"}, {"content", text}}, "stop")});
}

// Gives a task without a result a value to wait for: true once it has finished. If the task
// throws, the exception passes through instead. The task is taken by value, so it lives as long as
// this coroutine.
inline QCoro::Task<bool> sent(QCoro::Task<> task) {
    co_await std::move(task);
    co_return true;
}

class HostChatTest : public LanTest {
protected:
    // The overrides go in before anything reads the chat controller or the pane, so both are built
    // from them.
    HostChatTest() {
        AppScope& scope = *harness.scope;
        scope.overrideWithValue(localChatDirectoryProvider,
                                std::make_shared<QString>(harness.dir.filePath(QStringLiteral("host-chat"))));
        scope.overrideWithValue(deviceDirectoryProvider,
                                std::make_shared<QString>(harness.dir.filePath(QStringLiteral("device"))));
        m_tools->skillLibrary = std::vector<Skill>{};
        m_tools->folderExcerpts = std::vector<TextExcerpt>{};
        scope.overrideWithValue(chatToolKitProvider, std::make_shared<ChatToolKit>(scriptedChatTools(m_tools)));
        scope.overrideWithValue(terminalBackendFactoryProvider,
                                std::make_shared<TerminalBackendFactory>(bashFactory()));
        scope.overrideWithValue(
            localChatToolSourcesProvider,
            std::make_shared<ChatToolSources>(ChatToolSources{{[](AppScope& scope, ChatToolSourceOwner owner) {
                return std::make_shared<TerminalChat>(scope, std::move(owner));
            }}}));
        // `session` belongs to the base fixture; it now names the scripted engine's session, and
        // chats() reads that engine's request log.
        session = engine.session;
    }
    ~HostChatTest() override {
        // isBuilt() keeps teardown from building a controller the test never used. Disposal
        // happens in this body because `engine` and the base's scope are still alive here.
        if (harness.scope->isBuilt(localChatControllerProvider)) chat().dispose();
    }

    LocalChatController& chat() { return harness.scope->read(localChatControllerProvider); }
    // Starts the LAN side, waits until the controller has loaded its state, and only then begins
    // to count approval cards.
    LocalChatController& started() {
        startLan();
        LocalChatController& controller = chat();
        EXPECT_TRUE(spinUntil([&] { return controller.state().loaded; }));
        QObject::connect(&controller, &NotifierBase::changed, [this, &controller] {
            const DeviceState& state = controller.state();
            // `changed` fires for every change of state, so one open card is seen many times. Only
            // a new number counts: 1, 1, 1, 2 makes two cards.
            if (state.approval && state.approvalNumber && *state.approvalNumber != m_lastApproval) {
                m_lastApproval = *state.approvalNumber;
                ++m_approvalsShown;
            }
        });
        return controller;
    }
    // Makes a conversation and applies the options one after the other, each finished before the
    // next. `manual` makes no call and leaves the mode the conversation starts with.
    QString conversation(bool terminal, ToolApprovalMode mode, const std::optional<QString>& folder = std::nullopt) {
        const QString id = runTask(chat().newConversation());
        if (terminal) runTask(chat().toggleTerminal(id));
        if (mode != ToolApprovalMode::manual) runTask(chat().setApprovalMode(id, mode));
        if (folder) runTask(chat().addFolder(id, *folder));
        return id;
    }
    // The bodies of the chat completions the engine was asked for, in the order of its log;
    // requests to other paths are left out.
    std::vector<Json> chats() const {
        std::vector<Json> bodies;
        for (const auto& request : engine.fake.events("request")) {
            if (request["path"] == "/v1/chat/completions") bodies.push_back(Json::parse(request["body"].dump()));
        }
        return bodies;
    }
    SidePaneController& pane() { return harness.scope->read(sidePaneProvider); }

    test::ScriptedEngine engine;
    std::shared_ptr<ToolScript> m_tools = std::make_shared<ToolScript>();
    int m_approvalsShown = 0;
    // Number of the card counted last; 0 until the first one shows.
    int m_lastApproval = 0;
};

}  // namespace vorblen::test
