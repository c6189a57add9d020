/*
 * Checks the state's defaults, copies and lookups, the streamed reply and the prompt parser, then
 * the chat tool kit in its default and its scripted form. Asynchronous kit calls are run to their
 * end with runTask, and failureOf turns a StateError into its message, so one comparison shows
 * both that a call failed and why.
 */
#include "app/chat/device_state.h"

#include <gtest/gtest.h>

#include "app/chat/chat_tool_kit.h"
#include "app/core/errors.h"
#include "app/core/json_value.h"
#include "tests/support/qt_loop.h"
#include "tests/support/qt_print.h"
#include "tests/support/scripted_chat_tools.h"

namespace vorblen {
namespace {

using test::runTask;

TEST(DeviceState, StartsAsTheControllerBeforeLoading) {
    const DeviceState state;
    EXPECT_FALSE(state.loaded || state.storageError || state.promptsLoaded || state.liveText || state.webAccess);
    EXPECT_EQ(state.status, LinkStatus::unpaired);
    EXPECT_EQ(state.memoryNotice, MemoryNotice::none);
    EXPECT_TRUE(state.memoryOn);
    EXPECT_FALSE(state.link || state.problem || state.info || state.current || state.approval);
}

TEST(DeviceState, CopyWithChangesOnlyWhatIsGiven) {
    DeviceState state;
    state.current = QStringLiteral("c-1");
    state.problem = LinkProblem::unreachable;
    state.webAccess = true;
    state.info = HostInfo{};

    // One given field is enough to check the rest: the conversation, the problem, web access and
    // the info were set to values other than their defaults, so a copy that started from a fresh
    // state would be noticed.
    const DeviceState kept = state.copyWith({.loaded = true});
    EXPECT_TRUE(kept.loaded);
    EXPECT_EQ(kept.current, QStringLiteral("c-1"));
    EXPECT_EQ(kept.problem, LinkProblem::unreachable);
    EXPECT_TRUE(kept.webAccess);
    EXPECT_TRUE(kept.info);

    // Designated initializers must follow the order in which DeviceStateChange declares its
    // fields, here problem, current, webAccess. The value false counts as given, so web access is
    // switched off and not left as it was.
    const DeviceState cleared =
        state.copyWith({.problem = std::nullopt, .current = QStringLiteral("c-2"), .webAccess = false});
    EXPECT_FALSE(cleared.problem);
    EXPECT_EQ(cleared.current, QStringLiteral("c-2"));
    EXPECT_FALSE(cleared.webAccess);
    EXPECT_TRUE(cleared.info);

    // Giving std::nullopt clears a field, while leaving the field out keeps it: info and current
    // become empty and the problem stays unreachable.
    const DeviceState none = state.copyWith({.info = std::nullopt, .current = std::nullopt});
    EXPECT_FALSE(none.info);
    EXPECT_FALSE(none.current);
    EXPECT_EQ(none.problem, LinkProblem::unreachable);
}

TEST(DeviceState, FindsByIdAndMergesSkills) {
    DeviceState state;
    Conversation first;
    first.id = QStringLiteral("c-1");
    first.web = true;
    Conversation duplicate;
    duplicate.id = QStringLiteral("c-1");
    // Both conversations carry the id "c-1", and web is set on the first alone, so the flag tells
    // which of them the lookup returned.
    state.conversations = {first, duplicate};
    McpServer files;
    files.id = QStringLiteral("s1");
    files.name = QStringLiteral("Files");
    state.mcpServers = {files};
    state.approvalModes = {{QStringLiteral("c-1"), ToolApprovalMode::auto_}};
    Skill on;
    on.id = QStringLiteral("on");
    Skill off;
    off.id = QStringLiteral("off");
    off.enabled = false;
    Skill shared;
    shared.id = QStringLiteral("on");
    shared.fromHost = true;
    // The disabled skill stands first, so the expected list also shows that the filter goes on
    // after leaving one out.
    state.skills = {off, on};
    state.hostSkills = {shared};

    ASSERT_TRUE(state.conversation(QStringLiteral("c-1")));
    EXPECT_TRUE(state.conversation(QStringLiteral("c-1"))->web);  // the first of that id
    EXPECT_FALSE(state.conversation(QStringLiteral("c-2")));
    EXPECT_EQ(state.approvalModeOf(QStringLiteral("c-1")), ToolApprovalMode::auto_);
    EXPECT_EQ(state.approvalModeOf(QStringLiteral("c-2")), ToolApprovalMode::manual);
    EXPECT_EQ(state.approvalModeOf(std::nullopt), ToolApprovalMode::manual);
    ASSERT_TRUE(state.mcpServer(QStringLiteral("s1")));
    EXPECT_EQ(state.mcpServer(QStringLiteral("s1"))->name, QStringLiteral("Files"));
    EXPECT_FALSE(state.mcpServer(QStringLiteral("s2")));
    QStringList keys;
    for (const auto& skill : state.availableSkills()) keys.push_back(skill.key());
    // The host's skill has the same id as the local one, and key() sets it apart with "host:", so
    // both appear, the local one first.
    EXPECT_EQ(keys, (QStringList{QStringLiteral("on"), QStringLiteral("host:on")}));
}

TEST(LiveReply, DeltasExtendAndStepsStartAfresh) {
    const LiveReply first = LiveReply{}.withDelta(QStringLiteral("Hel"), QStringLiteral("th"));
    const LiveReply second = first.withDelta(QStringLiteral("lo"), QStringLiteral("ink"));
    EXPECT_EQ(second.text, QStringLiteral("Hello"));
    EXPECT_EQ(second.reasoning, QStringLiteral("think"));
    EXPECT_FALSE(second.working);
    // The step is added to a reply that already holds "Hello" and "think", so the empty texts
    // checked next come from withStep and not from a fresh reply.
    const LiveReply working = second.withStep({QStringLiteral("read_file"), QStringLiteral("a.txt"), true, {}});
    EXPECT_TRUE(working.text.isEmpty() && working.reasoning.isEmpty());
    EXPECT_TRUE(working.working);
    ASSERT_EQ(working.steps.size(), 1u);
    // Text that arrives after a step ends the working display but keeps the step in the list.
    const LiveReply after = working.withDelta(QStringLiteral("Done"), {});
    EXPECT_FALSE(after.working);
    EXPECT_EQ(after.steps, working.steps);
}

TEST(ParsePromptList, SkipsUnreadablePrompts) {
    struct Case {
        const char* name;
        const char* reply;
        QStringList ids;
    };
    // In the first case "p2" has nothing but an id and is dropped, while "p1" and "p3" are read
    // with and without fractions of a second in their dates. The last case is a bare list, so it
    // has no "prompts" member to find.
    const Case cases[] = {
        {"two of three readable",
         R"({"prompts":[{"id":"p1","name":"n","description":"","system":"s","updated_by":"u",)"
         R"("updated_at":"2024-05-01T09:30:00.250Z"},{"id":"p2"},{"id":"p3","name":"n","description":"","system":"s",)"
         R"("updated_by":"u","updated_at":"2024-05-01T09:30:00Z"}]})",
         {QStringLiteral("p1"), QStringLiteral("p3")}},
        {"prompts not a list", R"({"prompts":{}})", {}},
        {"not an object", R"([{"id":"p1"}])", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QStringList ids;
        for (const auto& prompt : parsePromptList(Json::parse(c.reply))) ids.push_back(prompt.id);
        EXPECT_EQ(ids, c.ids);
    }
}

// Only a StateError is turned into text. Another exception passes through and fails the test, and
// a task that succeeds gives an empty string.
template <typename T>
QString failureOf(QCoro::Task<T> task) {
    try {
        runTask(std::move(task));
    } catch (const StateError& error) {
        return error.message();
    }
    return {};
}

TEST(ChatToolKit, TheDefaultOffersNoToolsAndFailsEveryAction) {
    const ChatToolKit kit = missingChatToolKit();
    EXPECT_TRUE(kit.folderTools({QStringLiteral("/a")}).empty());
    EXPECT_TRUE(kit.skillTools({}, {}).empty());
    EXPECT_TRUE(kit.webTools(std::make_shared<WebSession>(), {}).empty());
    const QString notBuilt = QString::fromLatin1(kChatToolsNotBuilt);
    EXPECT_EQ(failureOf(kit.folderExcerpts({QStringLiteral("/a")}, QStringLiteral("q"))), notBuilt);
    EXPECT_EQ(failureOf(kit.fetchPage(QStringLiteral("https://a.example/"), {})), notBuilt);
    EXPECT_EQ(failureOf(kit.wikiSources(QStringLiteral("q"), 100, {}, 3, std::nullopt)), notBuilt);
    // These two throw from the call itself, so no task has to be run to see the error.
    EXPECT_THROW(kit.searchQueriesFor(QStringLiteral("q")), StateError);
    EXPECT_THROW(kit.parseSearchQueries(QStringLiteral("q")), StateError);
    // The default kit still hands out a library client, and it is the client's calls that fail, so
    // code holding one needs no null check for this kit.
    const auto library = kit.libraryClient(nullptr);
    ASSERT_TRUE(library);
    EXPECT_EQ(failureOf(library->info()), notBuilt);
    EXPECT_EQ(failureOf(library->excerpts(QStringLiteral("q"))), notBuilt);
    EXPECT_TRUE(library->tools({.shared = true, .name = std::nullopt}).empty());
}

TEST(ChatToolKit, AScriptedKitAnswersWhatTheTestPutIn) {
    // The script is shared with the kit, so the test can read afterwards what the kit recorded in
    // it.
    auto script = std::make_shared<ToolScript>();
    script->pages[QStringLiteral("https://a.example/")] = {QStringLiteral("A"), QStringLiteral("https://a.example/"),
                                                           QStringLiteral("text")};
    const ChatToolKit kit = scriptedChatTools(script);
    EXPECT_EQ(runTask(kit.fetchPage(QStringLiteral("https://a.example/"), {})).title, QStringLiteral("A"));
    EXPECT_THROW(runTask(kit.fetchPage(QStringLiteral("https://b.example/"), {})), WebFailure);
    // The access check runs first and stops the fetch.
    EXPECT_THROW(runTask(kit.fetchPage(QStringLiteral("https://a.example/"),
                                       [] { throw WebFailure(QStringLiteral("Web access is off")); })),
                 WebFailure);
    // Three fetches were asked for and two recorded: the known page and the unknown one. The third
    // was stopped by its access check before it counted.
    EXPECT_EQ(script->fetched.size(), 2u);
    EXPECT_EQ(failureOf(kit.libraryClient(nullptr)->info()), QString::fromLatin1(kChatToolsNotBuilt));
}

}  // namespace
}  // namespace vorblen
