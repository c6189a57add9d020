// The page tool in the host's own chat: the fake engine's model calls "read_browser_page" while
// the side pane's real page engine shows a page from a loopback server.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/core/content_folders.h"
#include "app/host/browser/browser_chat.h"
#include "app/host/local_chat_controller.h"
#include "app/host/terminal/side_pane_controller.h"
#include "tests/support/lan_test_fixture.h"
#include "tests/support/page_server.h"
#include "tests/support/scripted_chat_tools.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;
using test::runTask;
using test::spinUntil;
using Json = nlohmann::ordered_json;

// One scripted answer of the fake engine: a streamed chat completion with a single event, then the
// [DONE] line that ends the stream. Each chunk is base64 text, so the bytes pass through JSON
// unchanged.
Json pageRound(const Json& delta, const char* finish) {
    const Json event{{"choices", Json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}};
    return {{"status", 200},
            {"contentType", "text/event-stream"},
            {"chunks", Json::array({test::sseEvent(event).toBase64().toStdString(),
                                    QByteArray("data: [DONE]\n\n").toBase64().toStdString()})}};
}

// The model reads the page, then answers.
Json readsThePage() {
    // The arguments are JSON text inside a string, as the chat completions format has them, so a
    // call without arguments carries "{}" and not an object.
    const Json call{{"index", 0},
                    {"id", "call_0"},
                    {"type", "function"},
                    {"function", {{"name", "read_browser_page"}, {"arguments", "{}"}}}};
    // Two rounds for one question: the first request is answered with the tool call, the second,
    // which carries the tool's result, with the final words. A caller of ask therefore expects two
    // bodies.
    return Json::array({pageRound({{"role", "assistant"}, {"tool_calls", Json::array({call})}}, "tool_calls"),
                        pageRound({{"role", "assistant"}, {"content", "Read it."}}, "stop")});
}

// Sets up the chat with scripted tools and with BrowserChat as the one extra source. The overrides
// are made in the constructor, before chat() or pane() first reads a controller out of the scope.
class BrowserChatTest : public test::LanTest {
protected:
    BrowserChatTest() {
        AppScope& scope = *harness.scope;
        scope.overrideWithValue(localChatDirectoryProvider,
                                std::make_shared<QString>(harness.dir.filePath(QStringLiteral("host-chat"))));
        scope.overrideWithValue(deviceDirectoryProvider,
                                std::make_shared<QString>(harness.dir.filePath(QStringLiteral("device"))));
        m_tools->skillLibrary = std::vector<Skill>{};
        m_tools->folderExcerpts = std::vector<TextExcerpt>{};
        scope.overrideWithValue(chatToolKitProvider, std::make_shared<ChatToolKit>(scriptedChatTools(m_tools)));
        scope.overrideWithValue(
            localChatToolSourcesProvider,
            std::make_shared<ChatToolSources>(ChatToolSources{{[](AppScope& scope, ChatToolSourceOwner owner) {
                return std::make_shared<BrowserChat>(scope, std::move(owner));
            }}}));
        session = engine.session;
        // The blanks around the title are there for the label, which has to come out trimmed.
        server.html("/news", test::htmlPage(" News of the day ", "<p>Rain later.</p>"));
        // A drawing has no HTML body, which makes it the page without readable text.
        server.html("/drawing", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\"></svg>",
                    "image/svg+xml");
    }
    ~BrowserChatTest() override {
        // Reading the provider would build the controller just to dispose it, so a test that never
        // used the chat skips this.
        if (harness.scope->isBuilt(localChatControllerProvider)) chat().dispose();
    }

    LocalChatController& chat() { return harness.scope->read(localChatControllerProvider); }
    SidePaneController& pane() { return harness.scope->read(sidePaneProvider); }
    QString address(const std::string& path) const { return QString::fromStdString(server.url(path, "127.0.0.1")); }
    // One request of a new conversation; the bodies the engine got for it.
    std::vector<Json> ask(const Json& scripts) {
        // The engine's record grows over the whole test, so only the tail is returned: with one
        // body before and three after, the last two.
        const size_t before = bodies().size();
        // The scripts have to be in place before the message is sent.
        engine.fake.setFaults({{"chatScripts", scripts}});
        m_asked = runTask(chat().newConversation());
        runTask(chat().send(m_asked, QStringLiteral("What is on this page?")));
        std::vector<Json> all = bodies();
        return std::vector<Json>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    }
    std::vector<Json> bodies() const {
        std::vector<Json> out;
        for (const auto& request : engine.fake.events("request")) {
            // Other paths are left out. The body is dumped and parsed again to get it as the
            // ordered Json used here.
            if (request["path"] == "/v1/chat/completions") out.push_back(Json::parse(request["body"].dump()));
        }
        return out;
    }
    // The pointer leads into the body passed in and is valid only as long as that body; null means
    // that the tool was not offered.
    static const Json* offered(const Json& body) {
        if (!body.contains("tools")) return nullptr;
        for (const Json& tool : body["tools"]) {
            if (tool["function"]["name"] == "read_browser_page") return &tool["function"];
        }
        return nullptr;
    }

    test::PageServer server;
    test::ScriptedEngine engine;
    QString m_asked;  // the conversation of the last request
    std::shared_ptr<ToolScript> m_tools = std::make_shared<ToolScript>();
};

TEST_F(BrowserChatTest, TheModelReadsTheOpenPageAndOnlyWhileOneIsOpen) {
    startLan();
    // Questions are asked only once the chat has loaded its state.
    ASSERT_TRUE(spinUntil([&] { return chat().state().loaded; }));
    const Json says = Json::array({pageRound({{"role", "assistant"}, {"content", "Hi."}}, "stop")});

    // No tab, then a tab without an engine: no tool.
    std::vector<Json> sent = ask(says);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(offered(sent[0]), nullptr);
    // A tab opened without an address has no engine yet, so there is no open page to offer.
    const std::shared_ptr<BrowserTab> tab = pane().newBrowserTab();
    sent = ask(says);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(offered(sent[0]), nullptr);

    ASSERT_TRUE(runTask(pane().navigate(tab, address("/news"))));
    // The answer of navigate says that the address was accepted, not that the page is there, so
    // the title is awaited too.
    ASSERT_TRUE(
        spinUntil([&] { return !tab->loading && tab->title.trimmed() == QStringLiteral("News of the day"); }, 30s))
        << tab->title.toStdString() << " " << tab->error.value_or(QString()).toStdString();
    sent = ask(readsThePage());
    // One body for the question and one that returns the tool's result; a single body would mean
    // the tool was never run.
    ASSERT_EQ(sent.size(), 2u);
    // Points into sent[0], so it is used up before sent is assigned again below.
    const Json* tool = offered(sent[0]);
    ASSERT_NE(tool, nullptr);
    EXPECT_EQ((*tool)["description"].get<std::string>(),
              "Read the web page that is open in the user's built-in browser panel (title, URL and visible text). "
              "The page open now is \"News of the day\" (" +
                  address("/news").toStdString() +
                  "). Use it when the user asks about \"this page\", \"the page\" or what they are looking at.");
    EXPECT_EQ((*tool)["parameters"]["type"], "object");
    EXPECT_EQ((*tool)["parameters"]["properties"], Json::object());
    EXPECT_EQ((*tool)["parameters"].size(), 2u);
    // The tool's result is the last message of the second request: title, address, an empty line,
    // then the visible text.
    const Json& answer = sent[1]["messages"].back();
    EXPECT_EQ(answer.value("role", ""), "tool");
    EXPECT_EQ(answer.value("content", ""),
              "Title: News of the day\nURL: " + address("/news").toStdString() + "\n\nRain later.");
    const ChatMessage& reply = chat().state().conversation(m_asked)->messages.back();
    ASSERT_EQ(reply.steps.size(), 1u);
    // The step shown to the user carries the same trimmed label as the description.
    EXPECT_EQ(reply.steps[0].detail, QStringLiteral("News of the day"));

    // A page without readable text fails the call with the text the model reads.
    ASSERT_TRUE(runTask(pane().navigate(tab, address("/drawing"))));
    // The old title can stay for a moment after navigate, so the wait is for it to go, not only
    // for loading to end.
    ASSERT_TRUE(spinUntil([&] { return !tab->loading && !tab->title.contains(QStringLiteral("News")); }, 30s));
    sent = ask(readsThePage());
    ASSERT_EQ(sent.size(), 2u);
    ASSERT_NE(offered(sent[0]), nullptr);
    // Only the address in brackets is checked, as the label depends on what title the engine gives
    // a drawing.
    EXPECT_NE((*offered(sent[0]))["description"].get<std::string>().find("(" + address("/drawing").toStdString() + ")"),
              std::string::npos);
    // The ToolFailure thrown by the tool does not end the chat: its message reaches the model
    // behind "Error: " and the second round still takes place.
    EXPECT_EQ(sent[1]["messages"].back().value("content", ""), "Error: The page has no readable text");

    // Closed: no tool again.
    pane().closeBrowserTab(tab);
    sent = ask(says);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(offered(sent[0]), nullptr);
}

}  // namespace
}  // namespace vorblen
