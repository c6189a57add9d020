// Sending and streaming through the chat controller: a flavour that runs in this process over a
// scripted host, the real key vault, store and files, the controller's timers on hand-moved time.
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/bridge/storage.h"
#include "app/chat/chat_store.h"
#include "app/chat/device_controller.h"
#include "app/chat/testing/chat_vault.h"
#include "app/core/errors.h"
#include "tests/support/file_bytes.h"
#include "tests/support/in_flight.h"
#include "tests/support/manual_time.h"
#include "tests/support/qt_loop.h"
#include "tests/support/scripted_chat_controller.h"
#include "tests/support/scripted_chat_tools.h"
#include "tests/support/scripted_host_channel.h"
#include "tests/support/task_failure.h"
#include "tests/support/unhandled_error_capture.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;
using test::runTask;
using test::ScriptedChat;
using test::ScriptedChatController;
using test::ScriptedHostChannel;
using test::spinUntil;

// Drives the chat controller through sends, image requests, compactions, searches, tool rounds,
// approvals and forwards, and checks the bodies the host received, the controller's state and, in
// places, the stored file. The fixture fills a scope with test providers, and start() builds a
// loaded, connected controller from it, so it must run before a test touches chat() or state(). A
// test scripts the host by queueing whole answers in m_host->chats, taken in order, or sets byHand
// and feeds chunks through handChats while the call is still out. Tools are scripted through
// m_tools, which the controller's tool kit shares, so changes made after start() still count.
ToolApproval approvalTitled(const QString& title) {
    ToolApproval approval;
    approval.title = title;
    return approval;
}

// A chat answer body: the reply's text, its reasoning when given, and its timings.
std::string replyBody(const std::string& text, const std::optional<std::string>& reasoning = std::nullopt) {
    Json message{{"role", "assistant"}, {"content", text}};
    // The key is left out altogether when there is no reasoning, rather than sent as null.
    if (reasoning) message["reasoning_content"] = *reasoning;
    // The 42.5 here is the figure the first test below finds again as the saved message's speed.
    return Json{{"choices", Json::array({Json{{"message", message}}})},
                {"timings", {{"predicted_n", 12}, {"predicted_per_second", 42.5}}}}
        .dump();
}

// The pieces are the live deltas, each a pair of content and reasoning, while the text is the
// final body that closes the stream. The two are set independently: without pieces the host sends
// no live text and the reply comes from the final body alone.
ScriptedChat answers(const std::string& text, std::vector<std::pair<std::string, std::string>> pieces = {}) {
    ScriptedChat chat;
    chat.pieces = std::move(pieces);
    chat.text = replyBody(text);
    return chat;
}

// The time comes from the real clock, not from m_time. The kind matters to retry(): a question of
// kind image is asked again as an image request, one of kind text as a chat.
ChatMessage spoken(const QString& role, const QString& text, MessageKind kind = MessageKind::text) {
    ChatMessage message{.role = role, .text = text, .at = ChatTime(QDateTime::currentDateTime())};
    message.kind = kind;
    return message;
}

// Members are destroyed in reverse order of declaration, so the time, the vault and the tools
// outlive the scope and the controller that use them. Keep that order when adding a member, since
// the trace callback below also holds a pointer to the fixture.
class SendingTest : public ::testing::Test {
protected:
    SendingTest() {
        m_scope = std::make_unique<AppScope>();
        m_scope->overrideWithValue(keyVaultProvider, m_vault.vault);
        m_scope->overrideWithValue<SecretStore>(secretStoreProvider, m_vault.secrets);
        m_scope->overrideWithValue(deviceDirectoryProvider, std::make_shared<QString>(m_vault.chatDirectory()));
        // Timers and clock both come from m_time, so a delay and a measured duration move together
        // and only when a test calls advance(). With just one of them replaced, the two would
        // disagree about how much time has passed.
        m_scope->overrideWithValue(linkTimerFactoryProvider, std::make_shared<TimerFactory>(m_time.timers()));
        m_scope->overrideWithValue(steadyClockProvider, std::make_shared<SteadyClock>(m_time.clock()));
        // A lost stream fails at once; the reconnecting cases are the host connection's.
        m_scope->overrideWithValue(reconnectWindowProvider, std::make_shared<std::chrono::milliseconds>(0));
        m_scope->overrideWithValue(chatToolKitProvider, std::make_shared<ChatToolKit>(scriptedChatTools(m_tools)));
        // Counts the trace events that are not openings. The throttling test waits on this count
        // to know that a chunk was read before it moves the time on.
        m_scope->overrideWithValue(chatTraceProvider, std::make_shared<ChatTrace>([this](const ChatTraceEvent& event) {
                                       if (!event.open) ++m_itemsRead;
                                   }));
        m_tools->skillLibrary = std::vector<Skill>{};
        // The compaction test's budget is worked out from this context of 4096, so a change here
        // changes which conversations get compacted there.
        m_host->calls["host.info"] = ChatAnswer{200, R"({"running":true,"context":4096})"};
    }
    // The controller was built from the scope, so it goes first. settle() comes last but still
    // inside this body, while the vault, host and tools exist. A test may already have reset the
    // controller itself; resetting an empty pointer again does nothing.
    ~SendingTest() override {
        m_controller.reset();
        m_scope.reset();
        m_time.settle();
    }

    // Loading finishes on the event loop, so the state is polled before connecting. The check is
    // an EXPECT because googletest's ASSERT macros return void and cannot be used in a function
    // that returns a value: a load that runs out of time is recorded and the test goes on.
    ScriptedChatController& start() {
        m_controller = test::startScriptedChat(*m_scope, m_vault.path(QStringLiteral("chat")), m_host);
        EXPECT_TRUE(spinUntil([&] { return m_controller->state().loaded; }));
        runTask(m_controller->connect());
        return *m_controller;
    }
    // Valid only between start() and a reset of m_controller, since the pointer is dereferenced
    // unchecked.
    ScriptedChatController& chat() { return *m_controller; }
    const DeviceState& state() { return m_controller->state(); }
    // Only for a conversation known to exist: the lookup gives a null pointer otherwise. The
    // deletion test therefore asks state().conversation(id) directly.
    const Conversation& conversation(const QString& id) { return *state().conversation(id); }

    // A stored conversation holding these messages.
    QString conversationWith(std::vector<ChatMessage> messages) {
        // Builds the history through the controller itself, first an empty conversation and then
        // an update that fills it, so state and store hold it as they would any other. No request
        // goes to the host.
        const QString id = runTask(chat().newConversation());
        std::function<std::optional<Conversation>(const Conversation&)> update =
            [id, messages](const Conversation& c) -> std::optional<Conversation> {
            // The update may be offered conversations made earlier in the same test; nullopt
            // leaves those as they are, so only the new one receives the messages.
            if (c.id != id) return std::nullopt;
            return c.withMessages(messages);
        };
        runTask(chat().updateConversations(update));
        return id;
    }
    // Reads what is really on disk, not what the state says. The directory has to be the one
    // start() hands to the controller, and the key and label have to match those the store sealed
    // the file with. A missing file gives nullopt, which is how the deletion test sees that
    // nothing was written.
    std::optional<Json> stored(const QString& id) {
        const auto bytes =
            fileBytes(QDir(m_vault.path(QStringLiteral("chat"))).filePath(ChatStore::conversationName(id)));
        if (!bytes) return std::nullopt;
        const std::string key = m_vault.contentKey();
        const std::string label = (QStringLiteral("conversation/") + id).toStdString();
        return Json::parse(openFile({.key = key, .label = label, .sealed = *bytes}));
    }
    // Needs at least one chat request before it, because back() on an empty list is undefined, and
    // a body that is JSON, because parse() throws otherwise. The forward test compares its "not
    // json" body directly for that reason.
    Json lastBody() { return Json::parse(m_host->chatBodies.back()); }

    test::UnhandledErrorCapture m_unhandled;  // a search that ran out of time fails later
    test::ManualTime m_time;
    test::ChatVault m_vault;
    int m_itemsRead = 0;
    std::shared_ptr<ToolScript> m_tools = std::make_shared<ToolScript>();
    std::unique_ptr<AppScope> m_scope;
    // Shared with the controller, so a test can queue answers and read the recorded requests after
    // start().
    std::shared_ptr<ScriptedHostChannel> m_host = std::make_shared<ScriptedHostChannel>();
    std::shared_ptr<ScriptedChatController> m_controller;
};

TEST_F(SendingTest, AStreamedReplyIsShownAndSavedWithItsReasoningAndSpeed) {
    start();
    const QString id = runTask(chat().newConversation());
    ScriptedChat reply = answers("Hello there", {{"Hel", ""}, {"lo there", "thinking"}});
    // The final body replaces the one answers() made and puts blanks around the reasoning. The
    // saved message is expected to hold "thinking", so the reasoning is trimmed just as the
    // question "  hi  " is.
    reply.text = replyBody("Hello there", "  thinking  ");
    m_host->chats.push_back(reply);
    runTask(chat().send(id, QStringLiteral("  hi  ")));

    ASSERT_EQ(m_host->chatBodies.size(), 1u);
    EXPECT_TRUE(m_host->streamFlags[0]);  // the local flavours show live text
    const Json body = lastBody();
    EXPECT_EQ(body["messages"].back(), (Json{{"role", "user"}, {"content", "hi"}}));
    // Live text is asked for by the channel's stream flag, not by the body: the flag is true above
    // while the body still says false.
    EXPECT_EQ(body["stream"], false);
    EXPECT_EQ(body["vorblen_rid"].get<std::string>().size(), 32u);
    const Conversation& saved = conversation(id);
    ASSERT_EQ(saved.messages.size(), 2u);
    EXPECT_EQ(saved.messages[0].text, QStringLiteral("hi"));
    EXPECT_EQ(saved.messages[1].role, QStringLiteral("assistant"));
    EXPECT_EQ(saved.messages[1].text, QStringLiteral("Hello there"));
    EXPECT_EQ(saved.messages[1].reasoning, QStringLiteral("thinking"));
    EXPECT_EQ(saved.messages[1].speed, 42.5);
    // Once the send is over, nothing about it may remain in the state: a leftover sending entry
    // would make the controller ignore the next question in this conversation.
    EXPECT_FALSE(state().sending.contains(id));
    EXPECT_TRUE(state().live.empty());
    EXPECT_TRUE(state().failed.empty());
    // The state alone would not show that the reply was saved, so the sealed file is opened and
    // must hold the question and the answer.
    const auto file = stored(id);
    ASSERT_TRUE(file);
    EXPECT_EQ((*file)["messages"].size(), 2u);
}

TEST_F(SendingTest, BlanksAloneSendNothingAndAnImageAloneSendsAnEmptyQuestion) {
    start();
    const QString id = runTask(chat().newConversation());
    // Text is trimmed before it is judged, so three blanks count as nothing: no request goes out
    // and no empty question is left in the conversation.
    runTask(chat().send(id, QStringLiteral("   ")));
    EXPECT_TRUE(m_host->chatBodies.empty());
    EXPECT_TRUE(conversation(id).messages.empty());

    m_host->chats.push_back(answers("A cat."));
    SendOptions options;
    options.images = {QStringLiteral("aW1n")};
    runTask(chat().send(id, QStringLiteral("  "), options));
    ASSERT_EQ(m_host->chatBodies.size(), 1u);
    // Qt treats a null and an empty string as equal, so this holds whichever of the two the
    // controller stores.
    EXPECT_EQ(conversation(id).messages[0].text, QString());
    const Json content = lastBody()["messages"].back()["content"];
    ASSERT_TRUE(content.is_array());
    EXPECT_EQ(content.size(), 1u);  // no text part, the image part alone
    EXPECT_EQ(content[0]["type"], "image_url");
}

// The check and the start of the request are one step: a press that comes while the question is
// being saved finds the conversation sending, whichever entry point it uses.
TEST_F(SendingTest, EverythingAskedWhileAQuestionIsSavedIsIgnored) {
    start();
    const QString id = conversationWith({spoken("user", "first"), spoken("assistant", "one")});
    m_host->chats.push_back(answers("two"));
    // The task is kept, not run to its end. A QCoro task runs up to its first suspension before
    // the call returns, so the conversation is already marked as sending on the next line, without
    // spinning the event loop.
    auto sending = chat().send(id, QStringLiteral("second"));
    EXPECT_TRUE(state().sending.contains(id));
    runTask(chat().send(id, QStringLiteral("third")));
    runTask(chat().regenerate(id));
    runTask(chat().retry(id));
    runTask(chat().editAndResend(id, 0, QStringLiteral("again")));
    EXPECT_EQ(runTask(chat().compact(id)), CompactOutcome::tooShort);
    runTask(std::move(sending));
    // One answer was queued and one body sent, so none of the five calls above reached the host.
    // The four messages are the two stored ones, "second" and its answer.
    EXPECT_EQ(m_host->chatBodies.size(), 1u);
    ASSERT_EQ(conversation(id).messages.size(), 4u);
    EXPECT_EQ(conversation(id).messages[3].text, QStringLiteral("two"));
}

// Each case fails a first send in a conversation of its own, checks what that leaves behind, then
// has retry() succeed on the same question. Separate conversations keep the entries in failed
// apart, while state().problem is a single value that shows the latest failure.
TEST_F(SendingTest, AFailedAnswerSavesNothingAndRecordsItsProblem) {
    struct Case {
        const char* name;
        ScriptedChat chat;
        LinkProblem problem;
    };
    // The fields in order are the live pieces, the status, the final body, an error carried by the
    // final item, and whether the stream ends with no final item at all.
    ScriptedChat noChoices{{}, 200, R"({"id":"x"})", {}, false};
    ScriptedChat notServing{{}, 503, R"({"error":{"message":"no model"}})", {}, false};
    // Status and body are both good here, yet the error in the final item decides the outcome, so
    // the reply "x" must not be saved.
    ScriptedChat finalError{{}, 200, replyBody("x"), "refused:unavailable", false};
    // A delta arrives before the link is lost. With the reconnect window at 0 the send fails at
    // once, and the partial "par" is neither saved nor left in the live text.
    ScriptedChat lostLink{{{"par", ""}}, 200, {}, {}, true};
    ScriptedChat badBody{{}, 200, "not json", {}, false};
    const Case cases[] = {
        {"200 without choices", noChoices, LinkProblem::failed},
        {"503", notServing, LinkProblem::notRunning},
        {"an error in the final item", finalError, LinkProblem::notRunning},
        {"no final item", lostLink, LinkProblem::unreachable},
        {"200 with a body that is no JSON", badBody, LinkProblem::failed},
    };
    start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString id = runTask(chat().newConversation());
        m_host->chats.push_back(c.chat);
        runTask(chat().send(id, QStringLiteral("question")));
        ASSERT_EQ(conversation(id).messages.size(), 1u);  // the question stays for retry
        EXPECT_EQ(state().failed.at(id), c.problem);
        EXPECT_EQ(state().problem, c.problem);
        EXPECT_FALSE(state().sending.contains(id));
        EXPECT_FALSE(state().live.count(id));
        EXPECT_FALSE(state().queued.count(id));

        m_host->chats.push_back(answers("answer"));
        // retry() sends the stored question again instead of adding it anew, so the count goes
        // from one to two, and success clears the recorded failure.
        runTask(chat().retry(id));
        ASSERT_EQ(conversation(id).messages.size(), 2u);
        EXPECT_FALSE(state().failed.count(id));
    }
}

TEST_F(SendingTest, WithLiveTextOffTheStreamIsOpenedUnflaggedAndOnlyQueuePositionsShow) {
    start();
    runTask(chat().setLiveText(false));
    const QString id = runTask(chat().newConversation());
    m_host->byHand = true;
    auto sending = chat().send(id, QStringLiteral("hi"));
    // The question is saved before the request goes out, so the stream exists only after some
    // turns of the event loop. Reading handChats[0] without this wait could reach past the end of
    // the list.
    ASSERT_TRUE(spinUntil([&] { return m_host->handChats.size() == 1; }));
    EXPECT_FALSE(m_host->streamFlags[0]);
    StreamProducer<ChatChunk> host = m_host->handChats[0];
    host.add(ChatChunk{.queued = 2});
    ASSERT_TRUE(spinUntil([&] { return state().queued.count(id) != 0; }));
    EXPECT_EQ(state().queued.at(id), 2);
    // Position 0 means the wait is over: the entry is removed from queued instead of being kept
    // with the value 0.
    host.add(ChatChunk{.queued = 0});
    ASSERT_TRUE(spinUntil([&] { return state().queued.count(id) == 0; }));
    // The closing chunk carries the status and the whole body. With live text off, this is the
    // only source of the reply's text.
    host.add(ChatChunk{.done = true, .status = 200, .text = replyBody("hello")});
    runTask(std::move(sending));
    EXPECT_FALSE(state().live.count(id));
    EXPECT_EQ(conversation(id).messages.back().text, QStringLiteral("hello"));
}

// Deltas 10 ms apart: the screen gets one update per 80 ms, and the last deltas are shown before
// the reply is saved.
TEST_F(SendingTest, DeltasAreShownAtMostOncePer80MsAndTheLastBeforeTheSave) {
    start();
    const QString id = runTask(chat().newConversation());
    m_host->byHand = true;
    auto sending = chat().send(id, QStringLiteral("count"));
    ASSERT_TRUE(spinUntil([&] { return m_host->handChats.size() == 1; }));
    StreamProducer<ChatChunk> host = m_host->handChats[0];

    std::vector<QString> shown;
    std::vector<std::string> order;
    // The signal also fires for changes that have nothing to do with the text, so a live text is
    // recorded only when it differs from the last one seen. Otherwise the count checked below
    // would include updates that showed nothing new.
    QObject::connect(&chat(), &DeviceController::changed, &chat(), [&] {
        const auto live = state().live.find(id);
        if (live != state().live.end() && (shown.empty() || shown.back() != live->second.text)) {
            shown.push_back(live->second.text);
            order.push_back("live");
        }
        // Two messages means the question and its reply, so this marks the moment the reply enters
        // the conversation. The second condition keeps repeated signals from adding a run of equal
        // marks.
        if (state().conversation(id) && state().conversation(id)->messages.size() == 2 &&
            (order.empty() || order.back() != "saved")) {
            order.push_back("saved");
        }
    });
    QString all;
    for (int i = 0; i < 20; ++i) {
        const std::string piece = std::to_string(i % 10);
        all += QString::fromStdString(piece);
        host.add(ChatChunk{.content = piece});
        // Time may move only after the controller has read this chunk. Without the wait, several
        // chunks could be read after the clock had passed them, and the number of updates would
        // depend on the event loop.
        ASSERT_TRUE(spinUntil([&] { return m_itemsRead == i + 1; }));
        m_time.advance(10ms);
    }
    // 200 ms of deltas: two whole flush periods, and a third begun.
    EXPECT_EQ(shown.size(), 2u);
    // The clock stopped at 200 ms, after updates at 80 and 160 ms, and is not moved again. A third
    // update showing all twenty digits therefore comes from the end of the stream, not from the
    // timer.
    host.add(ChatChunk{.done = true, .status = 200, .text = replyBody(all.toStdString())});
    runTask(std::move(sending));
    ASSERT_GE(shown.size(), 3u);
    EXPECT_EQ(shown.back(), all);
    ASSERT_GE(order.size(), 2u);
    EXPECT_EQ(order[order.size() - 2], "live");
    EXPECT_EQ(order.back(), "saved");
}

// Follows one conversation through three requests. Five messages ending in q3 become six with a3;
// the second regenerate drops a3 and asks q3 again, giving six once more; the edit at index 0 then
// cuts everything from there on and leaves two.
TEST_F(SendingTest, RegenerateDropsTheLastReplyAndEditKeepsTheMessagesBefore) {
    start();
    const QString id = conversationWith({spoken("user", "q1"), spoken("assistant", "a1"), spoken("user", "q2"),
                                         spoken("assistant", "a2"), spoken("user", "q3")});
    // Ending with a question: asked again as it is.
    m_host->chats.push_back(answers("a3"));
    runTask(chat().regenerate(id));
    ASSERT_EQ(conversation(id).messages.size(), 6u);
    // Ending with a reply: that reply goes first.
    m_host->chats.push_back(answers("a3 again"));
    runTask(chat().regenerate(id));
    ASSERT_EQ(conversation(id).messages.size(), 6u);
    EXPECT_EQ(conversation(id).messages[5].text, QStringLiteral("a3 again"));
    EXPECT_EQ(lastBody()["messages"].back()["content"], "q3");

    m_host->chats.push_back(answers("fresh"));
    // The edited message and all that follow it are replaced; only those before the index stay,
    // which at index 0 is none. The new text is trimmed like any question.
    runTask(chat().editAndResend(id, 0, QStringLiteral(" new first ")));
    const auto& messages = conversation(id).messages;
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].text, QStringLiteral("new first"));
    EXPECT_EQ(messages[1].text, QStringLiteral("fresh"));
    // A reply is not the user's to edit; an index outside changes nothing.
    runTask(chat().editAndResend(id, 1, QStringLiteral("x")));
    // Index 1 is now the assistant's "fresh" and index 7 lies past the two messages left. Both
    // calls return without a request, so the count stays at three.
    runTask(chat().editAndResend(id, 7, QStringLiteral("x")));
    EXPECT_EQ(m_host->chatBodies.size(), 3u);
}

// A conversation deleted while its question was out: the reply is dropped and nothing written.
TEST_F(SendingTest, AReplyToADeletedConversationIsDroppedAndNothingIsWritten) {
    start();
    const QString id = runTask(chat().newConversation());
    m_host->byHand = true;
    auto sending = chat().send(id, QStringLiteral("hi"));
    ASSERT_TRUE(spinUntil([&] { return m_host->handChats.size() == 1; }));
    runTask(chat().deleteConversation(id));
    // Confirms that the deletion removed the file before the reply arrives, so that finding no
    // file at the end shows the late reply did not bring it back.
    ASSERT_FALSE(stored(id));
    m_host->handChats[0].add(ChatChunk{.done = true, .status = 200, .text = replyBody("late")});
    runTask(std::move(sending));
    EXPECT_EQ(state().conversation(id), nullptr);
    EXPECT_FALSE(stored(id));
    // Dropping the reply must still end the send, or the id of a conversation that is gone would
    // stay marked as sending.
    EXPECT_FALSE(state().sending.contains(id));
}

// A case with a problem expects the question alone and an entry in failed; one without expects a
// second message with the image and its note. In the first case 12345 ms becomes "12.3 s" in the
// note, and when the host gives no figures the note is absent, not empty.
TEST_F(SendingTest, AnImageReplyGetsItsNoteAndFailuresTheirImageProblems) {
    struct Case {
        const char* name;
        ChatAnswer answer;
        std::optional<LinkProblem> problem;
        std::optional<QString> note;
    };
    const Case cases[] = {
        {"an image",
         {200, R"({"images":["aW1n"],"width":1024,"height":768,"elapsed_ms":12345,"model":"m"})"},
         std::nullopt,
         QStringLiteral("1024×768 · 12.3 s · m")},
        {"an image without figures", {200, R"({"images":["aW1n"]})"}, std::nullopt, std::nullopt},
        {"no images", {200, R"({"images":[]})"}, LinkProblem::imageFailed, std::nullopt},
        {"503", {503, R"({"error":{}})"}, LinkProblem::imageUnavailable, std::nullopt},
        {"429", {429, R"({"error":{}})"}, LinkProblem::imageBusy, std::nullopt},
        {"500", {500, R"({"error":{}})"}, LinkProblem::imageFailed, std::nullopt},
    };
    start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_host->calls["image.generate"] = c.answer;
        // The kind of the last question picks the route: retry() calls image.generate for it, and
        // the check after the loop confirms that no chat request was made.
        const QString id = conversationWith({spoken("user", "a red fox", MessageKind::image)});
        runTask(chat().retry(id));
        const auto& messages = conversation(id).messages;
        if (c.problem) {
            EXPECT_EQ(messages.size(), 1u);
            EXPECT_EQ(state().failed.at(id), *c.problem);
        } else {
            ASSERT_EQ(messages.size(), 2u);
            EXPECT_EQ(messages[1].kind, MessageKind::image);
            EXPECT_EQ(messages[1].images, QStringList{QStringLiteral("aW1n")});
            EXPECT_EQ(messages[1].note, c.note);
            EXPECT_FALSE(state().failed.count(id));
        }
        EXPECT_FALSE(state().sending.contains(id));
    }
    EXPECT_TRUE(m_host->chatBodies.empty());
}

// Roles alternate starting with the user, so an odd count ends with a question that retry() can
// answer, and an even count ends with a reply.
std::vector<ChatMessage> longConversation(int count, int chars) {
    std::vector<ChatMessage> messages;
    for (int i = 0; i < count; ++i) {
        messages.push_back(spoken(i % 2 == 0 ? QStringLiteral("user") : QStringLiteral("assistant"),
                                  QString(chars, QLatin1Char('a' + i % 26))));
    }
    return messages;
}

TEST_F(SendingTest, ALongConversationIsCompactedBeforeItsSendAndAFailedCompactionWaitsFourMessages) {
    start();
    // Context 4096: a budget of 2816 tokens, compacted above 2112.
    const QString id = conversationWith(longConversation(11, 1000));
    // The order of the two answers matters: the compaction asks first and takes the summary, then
    // the question itself is sent and takes "Noted.".
    m_host->chats.push_back(answers("The user and the assistant traded letters."));
    m_host->chats.push_back(answers("Noted."));
    runTask(chat().retry(id));
    ASSERT_EQ(m_host->chatBodies.size(), 2u);
    const Json summary = Json::parse(m_host->chatBodies[0]);
    EXPECT_EQ(summary["max_tokens"], 1200);
    EXPECT_EQ(summary["messages"][0]["content"].get<std::string>().rfind("Your task is to write", 0), 0u);
    const Conversation& compacted = conversation(id);
    // Six of the eleven messages now stand behind the summary and the last five remain outside it.
    EXPECT_EQ(compacted.summaryUpto, 6);
    EXPECT_EQ(compacted.activeSummary(), QStringLiteral("The user and the assistant traded letters."));
    const Json asked = Json::parse(m_host->chatBodies[1]);
    EXPECT_NE(asked["messages"][0]["content"].get<std::string>().find("<summary>"), std::string::npos);
    // Compacting removes nothing from the conversation: the eleven messages are all still there,
    // and the reply makes twelve. Only what the host is sent gets shorter.
    EXPECT_EQ(compacted.messages.size(), 12u);

    // A compaction that fails leaves the conversation and is not tried again before 4 more messages.
    const QString other = conversationWith(longConversation(11, 1000));
    // The summary request fails with a 500, but the question is still sent and answered. That
    // makes two more requests, four in all, and the failure costs the user nothing but the
    // summary.
    m_host->chats.push_back(ScriptedChat{{}, 500, R"({"error":{}})", {}, false});
    m_host->chats.push_back(answers("reply"));
    runTask(chat().retry(other));
    EXPECT_EQ(m_host->chatBodies.size(), 4u);
    EXPECT_FALSE(conversation(other).summary);
    EXPECT_EQ(conversation(other).messages.size(), 12u);
    m_host->chats.push_back(answers("reply"));
    // The attempt failed at 11 messages, so the next one is due at 15. This question makes 13, so
    // a single request goes out, and the one queued answer goes to the question, not to a summary.
    runTask(chat().send(other, QStringLiteral("more")));
    EXPECT_EQ(m_host->chatBodies.size(), 5u);  // 13 messages: no new attempt
}

TEST_F(SendingTest, TheUsersCompactionNeedsFourMessagesAndReportsWhatHappened) {
    start();
    const QString three = conversationWith(longConversation(3, 10));
    EXPECT_EQ(runTask(chat().compact(three)), CompactOutcome::tooShort);
    // An id that names no conversation gets the same answer as a short one, not an error.
    EXPECT_EQ(runTask(chat().compact(QStringLiteral("c-0000000000000000"))), CompactOutcome::tooShort);

    const QString four = conversationWith(longConversation(4, 10));
    // A reply of blanks is no summary although its status is 200, so the compaction counts as
    // failed.
    m_host->chats.push_back(ScriptedChat{{}, 200, replyBody("   "), {}, false});
    EXPECT_EQ(runTask(chat().compact(four, QStringLiteral("names"))), CompactOutcome::failed);
    const Json asked = lastBody();
    EXPECT_NE(asked["messages"][1]["content"].get<std::string>().find("When summarizing, focus especially on: names"),
              std::string::npos);
    m_host->chats.push_back(answers("Summary."));
    // The failure just before does not hold this back: the wait for four more messages applies to
    // compaction before a send, not to the user's own request. Of the four messages, two end up
    // behind the summary.
    EXPECT_EQ(runTask(chat().compact(four)), CompactOutcome::done);
    EXPECT_EQ(conversation(four).summaryUpto, 2);
    EXPECT_FALSE(state().sending.contains(four));
    EXPECT_FALSE(state().live.count(four));
}

// The two questions differ by one letter, 24 against 25 code points, and each is its own only
// search query. The shorter is taken as a query already and gives nullopt with no request; the
// longer goes to the model.
TEST_F(SendingTest, SearchQueriesAreAskedOnlyForQuestionsThatAreNotAlreadyAQuery) {
    start();
    const QString short24 = QStringLiteral("Where is the Eiffel towr");  // 24 code points
    const QString long25 = QStringLiteral("Where is the Eiffel tower");
    m_tools->parsedQueries = QStringList{QStringLiteral("Eiffel Tower")};
    m_tools->searchQueries = QStringList{short24};
    EXPECT_EQ(runTask(chat().writeSearchQueries(short24)), std::nullopt);
    EXPECT_TRUE(m_host->chatBodies.empty());

    m_tools->searchQueries = QStringList{long25};
    m_host->chats.push_back(answers("Eiffel Tower"));
    EXPECT_EQ(runTask(chat().writeSearchQueries(long25)), QStringList{QStringLiteral("Eiffel Tower")});
    ASSERT_EQ(m_host->chatBodies.size(), 1u);
    const Json body = lastBody();
    EXPECT_EQ(body["max_tokens"], 96);
    EXPECT_EQ(body["temperature"], 0);
    EXPECT_EQ(body["messages"][1]["content"], long25.toStdString());
    // Live text is on, but these queries are never meant for the screen, so their stream is opened
    // unflagged.
    EXPECT_FALSE(m_host->streamFlags[0]);

    // A host that does not answer in 20 s: none, and the stream is let go.
    m_host->byHand = true;
    // The call has to stay pending while the test moves the clock, so it is started in flight and
    // its result read from asking. The 20 s pass on the hand-moved time, without any real waiting.
    auto asking = test::startInFlight(chat().writeSearchQueries(long25));
    ASSERT_TRUE(spinUntil([&] { return m_host->handChats.size() == 1; }));
    m_time.advance(20s);
    ASSERT_TRUE(spinUntil([&] { return asking->done; }));
    ASSERT_TRUE(asking->value);
    EXPECT_EQ(*asking->value, std::nullopt);
    EXPECT_FALSE(m_host->handChats[0].isOpen());
}

// Covers three points: gathering is refused while web access is off, an empty result is a list and
// not a failure, and access is checked again after the model has been asked, not just at the
// start.
TEST_F(SendingTest, GatheringSourcesNeedsWebAccessUntilTheEnd) {
    start();
    EXPECT_THROW(runTask(chat().gatherSources(QStringLiteral("search"), QStringLiteral("fox"), std::nullopt)),
                 WebFailure);
    runTask(chat().setWebAccess(true));
    m_tools->pages[QStringLiteral("https://example.org/fox")] =
        WebSource{QStringLiteral("Fox"), QStringLiteral("https://example.org/fox"), QStringLiteral("A fox.")};
    const auto page = runTask(
        chat().gatherSources(QStringLiteral("web"), QStringLiteral("fox"), QStringLiteral("https://example.org/fox")));
    ASSERT_EQ(page.size(), 1u);
    EXPECT_EQ(page[0].title, QStringLiteral("Fox"));

    // Nothing found and no usable queries: an empty list.
    m_tools->wikiSources = std::vector<WebSource>{};
    // A single short query equal to the question means the model is not asked either, so no chat
    // answer needs to be queued here.
    m_tools->searchQueries = QStringList{QStringLiteral("fox")};
    EXPECT_TRUE(runTask(chat().gatherSources(QStringLiteral("research"), QStringLiteral("fox"), std::nullopt)).empty());

    // Web access switched off while the model writes the queries.
    const QString question = QStringLiteral("Which animals live in the northern forests of Europe?");
    m_tools->searchQueries = QStringList{QStringLiteral("animals"), QStringLiteral("forests")};
    m_host->byHand = true;
    auto gathering = test::startInFlight(chat().gatherSources(QStringLiteral("research"), question, std::nullopt));
    ASSERT_TRUE(spinUntil([&] { return m_host->handChats.size() == 1; }));
    // The request for queries is held at the host at this point. The answer that follows is a good
    // one, so the failure can only come from access having been switched off in the meantime.
    runTask(chat().setWebAccess(false));
    m_tools->parsedQueries = QStringList{QStringLiteral("Taiga")};
    m_host->handChats[0].add(ChatChunk{.done = true, .status = 200, .text = replyBody("Taiga")});
    ASSERT_TRUE(spinUntil([&] { return gathering->done; }));
    ASSERT_TRUE(gathering->error);
    EXPECT_THROW(std::rethrow_exception(gathering->error), WebFailure);
    EXPECT_EQ(m_tools->wikiQuestions.size(), 2u);  // the research search, not the one after
}

// ---- the tool loop, approvals, forwarding and host actions ----

// An answer that calls tools: {"name", arguments} pairs, ids "c0", "c1" ...
std::string callsBody(const std::vector<std::pair<std::string, Json>>& calls, const std::string& text = "") {
    Json list = Json::array();
    for (size_t i = 0; i < calls.size(); ++i) {
        // In the chat format a call's arguments are JSON text inside a string, not a nested
        // object, hence the dump(). The ids start at "c0" again in each answer.
        list.push_back(Json{{"id", "c" + std::to_string(i)},
                            {"type", "function"},
                            {"function", {{"name", calls[i].first}, {"arguments", calls[i].second.dump()}}}});
    }
    return Json{
        {"choices", Json::array({Json{{"message", {{"role", "assistant"}, {"content", text}, {"tool_calls", list}}}}})}}
        .dump();
}

ScriptedChat calling(const std::vector<std::pair<std::string, Json>>& calls, const std::string& text = "") {
    return ScriptedChat{{}, 200, callsBody(calls, text), {}, false};
}

// The parameters are taken by value because a coroutine can outlive the call that started it; the
// copies live in its frame, where references could dangle. Without a "q" the result is the prefix
// alone, which the long-result test relies on.
QCoro::Task<QString> echoTool(QString prefix, Json arguments) {
    co_return prefix + QString::fromStdString(arguments.value("q", ""));
}

QCoro::Task<QString> failingTool() {
    throw ToolFailure(QStringLiteral("Missing query"));
    // Never reached, but the co_return is what makes this function a coroutine. The exception is
    // then held in the task and comes out where it is awaited; without this line it would be
    // thrown from the call itself.
    co_return QString();
}

ChatTool namedTool(const QString& name, std::function<QCoro::Task<QString>(Json)> run) {
    ChatTool tool;
    tool.name = name;
    tool.description = QStringLiteral("test tool");
    tool.run = std::move(run);
    // Supplies the detail shown with a step: the call's "q", or "none" when it has none.
    tool.detail = [](const Json& arguments) -> std::optional<QString> {
        return QString::fromStdString(arguments.value("q", "none"));
    };
    return tool;
}

class ToolLoopTest : public SendingTest {
protected:
    // A conversation with a folder, whose folder tools are these.
    QString withFolderTools(std::vector<ChatTool> tools) {
        // The scripted tools are set before the folder is added. They belong to conversations with
        // a folder; one without a folder sends no tools at all, as a test further down checks.
        m_tools->folderTools = std::move(tools);
        m_tools->folderExcerpts = std::vector<TextExcerpt>{};
        const QString id = runTask(chat().newConversation());
        runTask(chat().addFolder(id, m_vault.path(QStringLiteral("docs"))));
        return id;
    }
};

TEST_F(ToolLoopTest, AModelThatAlwaysCallsToolsGetsEightRoundsWithThemAndANinthWithout) {
    start();
    const QString id = withFolderTools({namedTool(QStringLiteral("look"), [](Json a) { return echoTool("saw ", a); })});
    // All nine answers call the tool, with "q" running from 0 to 8, so only the controller's own
    // limit can end the loop.
    for (int i = 0; i < 9; ++i) m_host->chats.push_back(calling({{"look", Json{{"q", std::to_string(i)}}}}));
    runTask(chat().send(id, QStringLiteral("go")));
    ASSERT_EQ(m_host->chatBodies.size(), 9u);
    for (size_t i = 0; i < 9; ++i) {
        SCOPED_TRACE(i);
        const Json body = Json::parse(m_host->chatBodies[i]);
        // Rounds 0 to 7 offer the tools and the ninth request leaves them out. Its answer still
        // holds a call, but that is not run: the answer becomes the reply, which is why eight
        // steps are recorded and the last result is "saw 7".
        EXPECT_EQ(body.contains("tools"), i < 8);
        EXPECT_EQ(body["vorblen_rid"].get<std::string>().size(), 32u);
    }
    const Json last = Json::parse(m_host->chatBodies[8]);
    const Json& messages = last["messages"];
    // The assistant's calls and their results, in order, for each of the eight rounds.
    EXPECT_EQ(messages[messages.size() - 2]["tool_calls"][0]["function"]["name"], "look");
    EXPECT_EQ(messages.back(), (Json{{"role", "tool"}, {"content", "saw 7"}, {"tool_call_id", "c0"}}));
    const ChatMessage& reply = conversation(id).messages.back();
    EXPECT_EQ(reply.role, QStringLiteral("assistant"));
    ASSERT_EQ(reply.steps.size(), 8u);
    EXPECT_EQ(
        reply.steps[3],
        (ToolStep{.tool = QStringLiteral("look"), .detail = QStringLiteral("3"), .ok = true, .label = std::nullopt}));
}

TEST_F(ToolLoopTest, UnknownFailingAndLongToolsBecomeResultsTheModelReadsAndStepsInOrder) {
    start();
    // One character over the 12000 that are passed on, so the result is cut and the note must
    // count exactly 1.
    const QString longText(12001, u'x');
    const QString id = withFolderTools(
        {namedTool(QStringLiteral("long"), [longText](Json) { return echoTool(longText, Json::object()); }),
         namedTool(QStringLiteral("broken"), [](Json) { return failingTool(); })});
    // Three calls in one answer: an unknown tool, one that throws and one with too long a result.
    // None of them ends the send; each yields a result message in the order of the calls, and the
    // model reads them in the second request.
    m_host->chats.push_back(
        calling({{"nope", Json::object()}, {"broken", Json{{"q", "a"}}}, {"long", Json::object()}}));
    m_host->chats.push_back(answers("done"));
    std::vector<LiveReply> shown;
    QObject::connect(&chat(), &DeviceController::changed, &chat(), [&] {
        const auto live = state().live.find(id);
        if (live != state().live.end() && live->second.working) shown.push_back(live->second);
    });
    runTask(chat().send(id, QStringLiteral("go")));
    const Json messages = Json::parse(m_host->chatBodies[1])["messages"];
    const size_t n = messages.size();
    EXPECT_EQ(messages[n - 3]["content"], "Unknown tool: nope");
    EXPECT_EQ(messages[n - 2]["content"], "Error: Missing query");
    EXPECT_EQ(messages[n - 1]["content"].get<std::string>(),
              std::string(12000, 'x') + "\n[truncated: 1 more characters]");
    const auto& steps = conversation(id).messages.back().steps;
    ASSERT_EQ(steps.size(), 3u);
    EXPECT_FALSE(steps[0].ok);
    // An unknown tool has no detail function to ask, so its name serves as the detail.
    EXPECT_EQ(steps[0].detail, QStringLiteral("nope"));
    EXPECT_FALSE(steps[1].ok);
    EXPECT_TRUE(steps[2].ok);
    // Each call shown as the step in progress after the finished ones.
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[1].steps.size(), 2u);
    EXPECT_EQ(shown[1].steps[0].tool, QStringLiteral("nope"));
    EXPECT_EQ(shown[1].steps[1].tool, QStringLiteral("broken"));
    EXPECT_TRUE(shown[1].text.isEmpty());
}

TEST_F(ToolLoopTest, WithoutToolsOneRequestIsSentAndItsToolCallsAreTheReply) {
    start();
    const QString id = runTask(chat().newConversation());
    // The answer holds a call as well as text. No tools were offered, so the call is not run, no
    // second request follows and "plain" is the reply.
    m_host->chats.push_back(calling({{"look", Json::object()}}, "plain"));
    runTask(chat().send(id, QStringLiteral("go")));
    EXPECT_EQ(m_host->chatBodies.size(), 1u);
    EXPECT_FALSE(lastBody().contains("tools"));
    EXPECT_EQ(conversation(id).messages.back().text, QStringLiteral("plain"));
}

TEST_F(ToolLoopTest, AutoApprovesCallsWithoutRiskAndANewerApprovalDeniesTheOlder) {
    start();
    const QString id = runTask(chat().newConversation());
    runTask(chat().setApprovalMode(id, ToolApprovalMode::auto_));
    ToolApproval quiet;
    quiet.conversationId = id;
    quiet.title = QStringLiteral("read");
    // No risk was set, so auto mode answers at once and no card appears. The same request marked
    // as a deletion, further down, has to wait for the user.
    EXPECT_EQ(runTask(chat().approveToolCall(quiet)), ApprovalChoice::once);
    EXPECT_FALSE(state().approval);

    ToolApproval risky = quiet;
    risky.risk = ToolRisk::delete_;
    auto first = test::startInFlight(chat().approveToolCall(risky));
    ASSERT_TRUE(state().approval);
    const int firstNumber = *state().approvalNumber;
    // Only one approval can be pending. The newer takes the card and the older is answered with
    // deny, so its caller does not wait for a press that can no longer come.
    auto second = test::startInFlight(chat().requestApproval(approvalTitled(QStringLiteral("other"))));
    ASSERT_TRUE(spinUntil([&] { return first->done; }));
    EXPECT_EQ(first->value, ApprovalChoice::deny);
    EXPECT_EQ(state().approval->title, QStringLiteral("other"));
    // A press meant for the card that went does nothing to the one that came.
    chat().answerApproval(ApprovalChoice::always, firstNumber);
    // Gives a wrongly accepted answer time to arrive; checking done straight away would prove
    // nothing, since the result is delivered through the event loop.
    test::spinFor(5ms);
    EXPECT_FALSE(second->done);
    chat().answerApproval(ApprovalChoice::once, *state().approvalNumber);
    ASSERT_TRUE(spinUntil([&] { return second->done; }));
    EXPECT_EQ(second->value, ApprovalChoice::once);
    EXPECT_FALSE(state().approval);
    EXPECT_FALSE(state().approvalNumber);
    chat().answerApproval(ApprovalChoice::once, firstNumber + 1);  // none pending: nothing

    // The controller's end answers a pending one.
    auto pending = test::startInFlight(chat().requestApproval(approvalTitled(QStringLiteral("late"))));
    // Destroying the controller answers the open request with deny, so a caller still waiting is
    // released and nothing is approved by default.
    m_controller.reset();
    ASSERT_TRUE(spinUntil([&] { return pending->done; }));
    EXPECT_EQ(pending->value, ApprovalChoice::deny);
}

// A body with an id goes to the host byte for byte. One without gets a 32-character id added as
// its second key, and text that is not JSON is passed on unchanged for the host to answer.
TEST_F(ToolLoopTest, AForwardKeepsItsOwnIdAndGivesOneToABodyWithout) {
    start();
    const std::string own =
        R"({"messages":[{"role":"user","content":"hi"}],"vorblen_rid":"0123456789abcdef0123456789abcdef"})";
    m_host->chats.push_back(answers("one"));
    const HostAnswer answered = runTask(chat().forwardRaw(QString::fromStdString(own)));
    EXPECT_EQ(answered.status, 200);
    EXPECT_EQ(m_host->chatBodies.back(), own);
    EXPECT_FALSE(m_host->streamFlags.back());

    m_host->chats.push_back(answers("two"));
    runTask(chat().forwardRaw(QStringLiteral(R"({"messages":[]})")));
    const Json given = lastBody();
    EXPECT_EQ(given.size(), 2u);
    EXPECT_EQ(given["vorblen_rid"].get<std::string>().size(), 32u);

    m_host->chats.push_back(answers("three"));
    EXPECT_EQ(runTask(chat().forwardRaw(QStringLiteral("not json"))).status, 200);
    EXPECT_EQ(m_host->chatBodies.back(), "not json");
}

// A lost link is retried once, and only while no output has come, because a second try after
// output would repeat text already passed on. A refusal is not retried. Failures come back as an
// answer with an error body: 502 when the host is unreachable, 403 when it rejects.
TEST_F(ToolLoopTest, AForwardTriesTwiceOnlyBeforeOutputAndAnswersLinkProblemsAsErrorBodies) {
    start();
    struct Case {
        const char* name;
        std::vector<ScriptedChat> chats;
        bool stream;
        int status;
        size_t tries;
        const char* message;
    };
    ScriptedChat lost{{}, 200, {}, {}, true};
    ScriptedChat lostAfterOutput{{{"par", ""}}, 200, {}, {}, true};
    ScriptedChat refused{{}, 200, {}, "refused:not_paired", false};
    const Case cases[] = {
        {"lost before output, then answered", {lost, answers("ok")}, true, 200, 2, nullptr},
        {"lost twice", {lost, lost}, false, 502, 2, "Vorblen host: unreachable"},
        {"lost after output", {lostAfterOutput, answers("never")}, true, 502, 1, "Vorblen host: unreachable"},
        {"refused", {refused}, false, 403, 1, "Vorblen host: rejected"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Replaces the queue instead of adding to it: the case lost after output leaves its second
        // answer unused, and the next case would otherwise receive it.
        m_host->chats.assign(c.chats.begin(), c.chats.end());
        const size_t before = m_host->chatBodies.size();
        int deltas = 0;
        ChatDeltaSink sink;
        if (c.stream) sink = [&deltas](const QString&, const QString&) { ++deltas; };
        const HostAnswer answer = runTask(chat().forwardRaw(QStringLiteral(R"({"messages":[]})"), sink));
        EXPECT_EQ(answer.status, c.status);
        ASSERT_EQ(m_host->chatBodies.size() - before, c.tries);
        if (c.tries == 2) {
            // The body came in without an id, so one is made for it. Equal bodies show that the
            // second try repeats that id and does not make a new one.
            EXPECT_EQ(m_host->chatBodies[before], m_host->chatBodies[before + 1]);
        }
        if (c.message) {
            const Json body = Json::parse(answer.body.toStdString());
            EXPECT_EQ(body["error"]["message"], c.message);
            EXPECT_EQ(body["error"]["type"], "vorblen_error");
        }
    }
}

TEST_F(ToolLoopTest, ACancelEndsAHeldForwardAtOnce) {
    start();
    m_host->byHand = true;
    const auto cancel = std::make_shared<ForwardCancel>();
    auto forwarding = test::startInFlight(chat().forwardRaw(QStringLiteral("{}"), {}, cancel));
    ASSERT_TRUE(spinUntil([&] { return m_host->handChats.size() == 1; }));
    cancel->cancel();
    ASSERT_TRUE(spinUntil([&] { return forwarding->done; }));
    EXPECT_FALSE(m_host->handChats[0].isOpen());
    // No output had come, which after a lost link would allow a second try. A cancel does not lead
    // to one, and it is not recorded as a link problem either.
    EXPECT_EQ(m_host->chatBodies.size(), 1u);
    EXPECT_FALSE(state().problem);
}

TEST_F(ToolLoopTest, ModelSwitchesAreToldApartByTheHostsAnswer) {
    start();
    struct Case {
        int status;
        std::optional<LinkProblem> problem;
    };
    const Case cases[] = {{200, std::nullopt},
                          {403, LinkProblem::modelSwitchNotAllowed},
                          {409, LinkProblem::modelSwitchBusy},
                          {404, LinkProblem::modelSwitchFailed}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        m_host->calls["model.select"] = ChatAnswer{static_cast<uint16_t>(c.status), "{}"};
        // Remembers where the next method call will be recorded, so each case looks at its own
        // calls. The host's description is asked for after a refused switch as well as after a
        // successful one.
        const size_t asked = m_host->askedMethods.size();
        EXPECT_EQ(runTask(chat().switchModel(QStringLiteral("m-1"), false)), c.problem);
        // The switch, then the host's description again.
        EXPECT_EQ(m_host->askedMethods[asked], "model.select");
        EXPECT_EQ(m_host->askedMethods.back(), "host.info");
    }
    m_host->calls["image.select"] = ChatAnswer{200, "{}"};
    // The second argument picks the kind of model: true goes to image.select, false to
    // model.select as in the loop above.
    EXPECT_EQ(runTask(chat().switchModel(QStringLiteral("x-1"), true)), std::nullopt);
}

TEST_F(ToolLoopTest, AnImageRequestIsAskedForAndABlankPromptDoesNothing) {
    start();
    const QString id = runTask(chat().newConversation());
    runTask(chat().generateImage(id, QStringLiteral("   ")));
    EXPECT_TRUE(conversation(id).messages.empty());
    m_host->calls["image.generate"] = ChatAnswer{200, R"({"images":["aW1n"],"model":"sd"})"};
    runTask(chat().generateImage(id, QStringLiteral(" a fox ")));
    const auto& messages = conversation(id).messages;
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].kind, MessageKind::image);
    EXPECT_EQ(messages[0].text, QStringLiteral("a fox"));
    // The host gave a model but no size or time, so the note holds the model's name alone, with no
    // separators.
    EXPECT_EQ(messages[1].note, QStringLiteral("sd"));
    EXPECT_EQ(Json::parse(m_host->askedMethodBodies.back())["prompt"], "a fox");
}

}  // namespace
}  // namespace vorblen
