/*
 * Runs the prompt library over an in-memory store whose operations a test can hold open or make
 * fail. A table of call sequences checks replies, status codes and the number of writes, while
 * separate tests overlap calls to check turn order, failed writes, failed reads and clearing.
 * Stored content is built as JSON text and placed in the store before the library first reads it.
 * Many scenarios end by listing through a second library on the same store, which shows whether
 * the cached list and the stored one agree.
 */
#include "app/host/lan/shared_prompt_library.h"

#include <QRegularExpression>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/core/errors.h"
#include "tests/support/memory_secret_store.h"
#include "tests/support/qt_loop.h"

namespace vorblen {
namespace {

using Json = nlohmann::ordered_json;
using test::MemorySecretStore;
using test::runTask;
using test::spinUntil;

const QString kSecret = SharedPromptLibrary::kSecretName;

Json parsed(const QString& text) {
    // With exceptions switched off, text that is not JSON gives a discarded value that is no
    // object, so a bad reply fails an assertion instead of throwing out of the test.
    return Json::parse(text.toStdString(), nullptr, false);
}

// A clock that moves one second per reading, from a fixed start.
SharedPromptLibrary::Clock ticking() {
    // Held by shared pointer so that copies of the returned function advance one common time; the
    // first reading is 09:00:01.
    auto now = std::make_shared<QDateTime>(QDate(2024, 5, 1), QTime(9, 0), Qt::UTC);
    return [now] {
        *now = now->addSecs(1);
        return *now;
    };
}

Json storedPrompt(int n, const char* updatedBy = "host") {
    // The id is "p-" and 16 digits, 14 zeros followed by n in two decimal digits: 7 gives
    // "p-0000000000000007". That holds for n from 0 to 99; 100 would make the id one digit too
    // long.
    Json prompt{{"id", "p-" + std::string(14, '0') + (n < 10 ? "0" : "") + std::to_string(n)},
                {"name", "prompt " + std::to_string(n)},
                {"description", ""},
                {"system", "system " + std::to_string(n)},
                {"updated_by", updatedBy},
                {"updated_at", "2024-04-01T08:00:00.000Z"}};
    return prompt;
}

std::string storedList(std::vector<Json> prompts) {
    // Made an array explicitly, so that no prompts would give [] and not null.
    Json list = Json::array();
    for (auto& prompt : prompts) list.push_back(std::move(prompt));
    return Json{{"version", 1}, {"prompts", list}}.dump();
}

std::string manyStored(int count) {
    std::vector<Json> prompts;
    for (int n = 0; n < count; ++n) prompts.push_back(storedPrompt(n));
    return storedList(prompts);
}

std::vector<std::string> names(const Json& list) {
    std::vector<std::string> found;
    // The reply must have "prompts": reading a missing key of a const object is undefined, so an
    // error reply must not be passed in.
    for (const Json& prompt : list["prompts"]) found.push_back(prompt["name"]);
    return found;
}

// The stored list as another library over the same store reads it.
Json listedAfterRestart(const std::shared_ptr<MemorySecretStore>& store) {
    // This library starts without a cache, so its first list has to be read from the store,
    // whatever the library under test has cached.
    SharedPromptLibrary fresh(store);
    return parsed(runTask(fresh.handle(QStringLiteral("prompts.list"), {}, QStringLiteral("x"))).body);
}

using Check = std::function<void(const Json& reply)>;

// Compares the whole reply, so an additional field fails too. Objects of this JSON type compare in
// key order, which puts "message" before "type". The pointer is captured, not the text, so the
// message has to outlive the check, as a literal does.
Check failsWith(const char* message) {
    return [message](const Json& reply) {
        EXPECT_EQ(reply, (Json{{"error", {{"message", message}, {"type", "vorblen_error"}}}}));
    };
}

Check listsNames(std::vector<std::string> expected) {
    return [expected](const Json& reply) { EXPECT_EQ(names(reply), expected); };
}

// One step of a case. Steps run in order on the same library, so each starts from the list the
// earlier ones left. An empty check means that only the status, the write count and the reply
// being an object are tested.
struct Call {
    const char* method;
    std::string body;  // "$id" stands for the id of the last prompt a call answered
    int status;
    Check check;
};

TEST(SharedPromptLibrary, AnswersEachPromptCallAsDesigned) {
    // 44 characters in all: two blanks, 40 characters, a tab and a blank. It is accepted only if
    // the limit of 40 is applied after trimming.
    const QString spaced40 = QStringLiteral("  ") + QString(40, u'名') + QStringLiteral("\t ");
    const std::string name40 = spaced40.toStdString();
    const std::string name41 = QString(41, u'名').toStdString();
    struct Case {
        const char* name;
        // No value leaves the secret absent, which is a different start from a secret with
        // unreadable content.
        std::optional<std::string> stored;  // the secret's bytes before the first call
        std::vector<Call> calls;
    };
    const Case cases[] = {
        {"a name of 40 with blanks around is stored trimmed; 41 is refused",
         std::nullopt,
         {{"prompts.put", Json{{"name", name40}, {"system", " s "}}.dump(), 200,
           [](const Json& reply) {
               // The system text is trimmed as well, from " s " to "s", and a newly created prompt
               // has no "previous" key at all.
               EXPECT_EQ(QString::fromStdString(reply["name"]), QString(40, u'名'));
               EXPECT_EQ(reply["system"], "s");
               EXPECT_TRUE(QRegularExpression(QStringLiteral("^p-[0-9a-f]{16}$"))
                               .match(QString::fromStdString(reply["id"]))
                               .hasMatch());
               EXPECT_EQ(reply["updated_by"], "laptop");
               EXPECT_FALSE(reply.contains("previous"));
           }},
          {"prompts.put", Json{{"name", name41}, {"system", "s"}}.dump(), 400, failsWith("Invalid prompt")},
          {"prompts.list", "", 200, [&](const Json& reply) { EXPECT_EQ(reply["prompts"].size(), 1u); }}}},
        {"description: missing is empty, a number is refused",
         std::nullopt,
         {{"prompts.put", R"({"name":"a","system":"s"})", 200, [](const Json& r) { EXPECT_EQ(r["description"], ""); }},
          {"prompts.put", R"({"name":"a","system":"s","description":null})", 200,
           [](const Json& r) { EXPECT_EQ(r["description"], ""); }},
          {"prompts.put", R"({"name":"a","system":"s","description":5})", 400, failsWith("Invalid prompt")},
          {"prompts.put", R"({"name":"  ","system":"s"})", 400, failsWith("Invalid prompt")},
          {"prompts.put", R"({"name":"a","system":"s","description":")" + std::string(201, 'd') + "\"}", 400,
           failsWith("Invalid prompt")},
          {"prompts.put", Json{{"name", "a"}, {"system", std::string(8001, 's')}}.dump(), 400,
           failsWith("Invalid prompt")},
          {"prompts.put", R"({"name":"a"})", 400, failsWith("Invalid prompt")}}},
        {"an empty id is not found; a numeric id creates",
         std::nullopt,
         {{"prompts.put", R"({"id":"","name":"a","system":"s"})", 404, failsWith("Not found")},
          {"prompts.put", R"({"id":12,"name":"b","system":"s"})", 200, [](const Json& r) { EXPECT_NE(r["id"], 12); }},
          {"prompts.list", "{}", 200, listsNames({"b"})}}},
        {"with 100 stored no new one, a change still works",
         manyStored(100),
         {{"prompts.put", R"({"name":"new","system":"s"})", 409, failsWith("Too many prompts")},
          {"prompts.put", R"({"id":"p-0000000000000042","name":"changed","system":"s"})", 200,
           [](const Json& r) { EXPECT_EQ(r["previous"]["name"], "prompt 42"); }},
          {"prompts.list", "", 200,
           [](const Json& r) {
               // Has to stop on another size, because reading element 42 past the end of a const
               // array is undefined. The assertion leaves only this lambda; the case goes on.
               ASSERT_EQ(r["prompts"].size(), 100u);
               EXPECT_EQ(r["prompts"][42]["name"], "changed");  // keeps its place
           }}}},
        {"delete: a numeric id, an unknown one, a known one",
         storedList({storedPrompt(1), storedPrompt(2)}),
         {{"prompts.delete", R"({"id":1})", 400, failsWith("Invalid id")},
          {"prompts.delete", "", 400, failsWith("Invalid id")},
          {"prompts.delete", R"({"id":"p-0000000000000009"})", 404, failsWith("Not found")},
          {"prompts.delete", R"({"id":"p-0000000000000001"})", 200,
           [](const Json& r) {
               EXPECT_EQ(r, (Json{{"ok", true}}));
           }},
          {"prompts.list", "", 200, listsNames({"prompt 2"})}}},
        {"bodies: a broken one and one that is no object are refused, empty ones list",
         storedList({storedPrompt(1)}),
         {{"prompts.list", "{", 400, failsWith("Invalid JSON")},
          {"prompts.put", "[1]", 400, failsWith("Invalid JSON")},
          {"prompts.rename", "\"x\"", 400, failsWith("Invalid JSON")},
          {"prompts.rename", "{}", 404, failsWith("Unknown method")},
          {"prompts.list", " \n", 200, listsNames({"prompt 1"})},
          {"prompts.list", "{}", 200, listsNames({"prompt 1"})}}},
        {"two changes keep the latest earlier version; restoring swaps, twice returns",
         std::nullopt,
         {{"prompts.put", R"({"name":"v1","system":"s1"})", 200, {}},
          {"prompts.put", R"({"id":"$id","name":"v2","system":"s2"})", 200, {}},
          {"prompts.put", R"({"id":"$id","name":"v3","system":"s3","description":"d"})", 200,
           [](const Json& r) {
               // Only one earlier version is kept: v3 pushed v2 into "previous" and v1 is gone, so
               // the kept version must not have a "previous" of its own.
               EXPECT_EQ(r["previous"]["name"], "v2");
               EXPECT_FALSE(r["previous"].contains("previous"));
           }},
          {"prompts.restore", R"({"id":"$id"})", 200,
           [](const Json& r) {
               // v2 was put without a description, so the empty one shows that restoring takes the
               // whole version and leaves nothing of v3's "d" behind.
               EXPECT_EQ(r["name"], "v2");
               EXPECT_EQ(r["system"], "s2");
               EXPECT_EQ(r["description"], "");
               EXPECT_EQ(r["updated_by"], "laptop");
               EXPECT_EQ(r["previous"]["name"], "v3");
           }},
          {"prompts.restore", R"({"id":"$id"})", 200,
           [](const Json& r) {
               // The second restore swaps the same two versions again, so v3 returns with its
               // description and v2 is once more the earlier one.
               EXPECT_EQ(r["name"], "v3");
               EXPECT_EQ(r["description"], "d");
               EXPECT_EQ(r["previous"]["name"], "v2");
           }}}},
        {"restore: unknown, without an id, without a previous version",
         storedList({storedPrompt(1)}),
         {{"prompts.restore", R"({"id":"p-0000000000000002"})", 404, failsWith("Not found")},
          {"prompts.restore", "{}", 404, failsWith("Not found")},
          {"prompts.restore", R"({"id":"p-0000000000000001"})", 409, failsWith("No previous version")}}},
        {"an element without updated_by is left out",
         storedList({storedPrompt(1),
                     [] {
                         // Only this one field is missing, and the prompts on both sides of it
                         // must survive: one bad element does not cost the whole list.
                         Json broken = storedPrompt(2);
                         broken.erase("updated_by");
                         return broken;
                     }(),
                     storedPrompt(3)}),
         {{"prompts.list", "", 200, listsNames({"prompt 1", "prompt 3"})}}},
        {"content that is not UTF-8 reads as empty and the next change replaces it",
         std::string("{\"version\":1,\"prompts\":[\"\xff\"]}"),
         {{"prompts.list", "", 200, listsNames({})},
          {"prompts.put", R"({"name":"a","system":"s"})", 200, {}},
          {"prompts.list", "", 200, listsNames({"a"})}}},
        {"content that is not JSON or has no list reads as empty",
         std::string("{\"version\":1,\"prompts\":{}}"),
         {{"prompts.list", "", 200, listsNames({})}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own store and library, so neither prompts nor write counts carry over.
        auto store = std::make_shared<MemorySecretStore>();
        if (c.stored) store->setText(kSecret, encodeSecretText(*c.stored));
        SharedPromptLibrary library(store, ticking());
        std::string lastId;
        int changes = 0;
        for (size_t i = 0; i < c.calls.size(); ++i) {
            const Call& call = c.calls[i];
            // The body is cut to 80 bytes to keep the trace readable for the cases with thousands
            // of characters.
            SCOPED_TRACE(std::to_string(i) + ": " + call.method + " " + call.body.substr(0, 80));
            QString body = QString::fromStdString(call.body);
            // Before any reply with an id, this puts in an empty string, so a case may use "$id"
            // only after a call that answered a prompt.
            body.replace(QStringLiteral("$id"), QString::fromStdString(lastId));
            const int writesBefore = store->writeCount();
            const HostAnswer answer =
                runTask(library.handle(QString::fromLatin1(call.method), body, QStringLiteral("laptop")));
            EXPECT_EQ(answer.status, call.status) << answer.body.toStdString();
            const Json reply = parsed(answer.body);
            // Leaves the whole test, remaining cases included, since the check below indexes into
            // the reply as an object.
            ASSERT_TRUE(reply.is_object()) << answer.body.toStdString();
            // Calling an empty std::function would throw, and some steps have no check.
            if (call.check) call.check(reply);
            // Lists, errors and the reply to a delete have no id at the top level, so the id of
            // the last prompt stays usable after them.
            if (reply.contains("id") && reply["id"].is_string()) lastId = reply["id"];
            // Decided from the expected status, not the answered one. A successful put, delete or
            // restore must each cost exactly one write, so a change that wrote twice would fail
            // just as one that wrote nothing.
            const bool changing = call.status == 200 && std::string(call.method) != "prompts.list";
            changes += changing ? 1 : 0;
            // A refused request leaves the store alone.
            EXPECT_EQ(store->writeCount(), writesBefore + (changing ? 1 : 0));
        }
        EXPECT_EQ(store->writeCount(), changes);
        // What the cache shows is what the store holds.
        const Json listed = parsed(runTask(library.handle(QStringLiteral("prompts.list"), {}, {})).body);
        EXPECT_EQ(listedAfterRestart(store), listed);
        EXPECT_EQ(runTask(library.count()), static_cast<int>(listed["prompts"].size()));
    }
}

// Starts a call the test does not wait for. The pointers are used after the first suspension, so
// the library, answer and flag must outlive the returned task. The flag is set after the answer,
// so once it is true the answer is complete. If the call throws, the flag stays false and the
// error stays in the task.
QCoro::Task<> handleInto(SharedPromptLibrary* library, QString method, QString body, HostAnswer* answer, bool* done) {
    auto handling = library->handle(std::move(method), std::move(body), QStringLiteral("phone"));
    *answer = co_await std::move(handling);
    *done = true;
}

// Follows the same rules as handleInto: the flag must outlive the task, and a clear that throws
// leaves it false.
QCoro::Task<> clearInto(SharedPromptLibrary* library, bool* done) {
    co_await library->clear();
    *done = true;
}

// Both puts start from an empty store. Had each read the list before waiting, both would have seen
// it empty and the later write would have dropped the earlier prompt.
TEST(SharedPromptLibrary, OverlappingChangesBothSurvive) {
    auto store = std::make_shared<MemorySecretStore>();
    SharedPromptLibrary library(store);
    store->holdWrites();
    HostAnswer first, second;
    bool firstDone = false, secondDone = false;
    auto a = handleInto(&library, QStringLiteral("prompts.put"), R"({"name":"a","system":"s"})", &first, &firstDone);
    auto b = handleInto(&library, QStringLiteral("prompts.put"), R"({"name":"b","system":"s"})", &second, &secondDone);
    // One held write and not two: the second put is still waiting for its turn and has not reached
    // the store.
    ASSERT_TRUE(spinUntil([&] { return store->heldWrites() == 1; }));
    store->releaseWrites();
    ASSERT_TRUE(spinUntil([&] { return firstDone && secondDone; }));
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(second.status, 200);
    const Json listed = parsed(runTask(library.handle(QStringLiteral("prompts.list"), {}, {})).body);
    // The order also shows that turns are given in the order the calls were made.
    EXPECT_EQ(names(listed), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(listedAfterRestart(store), listed);
}

TEST(SharedPromptLibrary, PutWaitingBehindAClearLandsInTheEmptyList) {
    auto store = std::make_shared<MemorySecretStore>();
    store->setText(kSecret, encodeSecretText(storedList({storedPrompt(1), storedPrompt(2)})));
    SharedPromptLibrary library(store);
    store->holdWrites();
    HostAnswer changed, added;
    bool changedDone = false, cleared = false, addedDone = false;
    auto change = handleInto(&library, QStringLiteral("prompts.put"),
                             R"({"id":"p-0000000000000001","name":"x","system":"s"})", &changed, &changedDone);
    // Makes sure the change has its turn and has already read the two prompts before the clear and
    // the second put queue up behind it.
    ASSERT_TRUE(spinUntil([&] { return store->heldWrites() == 1; }));
    auto clearing = clearInto(&library, &cleared);
    auto add =
        handleInto(&library, QStringLiteral("prompts.put"), R"({"name":"after","system":"s"})", &added, &addedDone);
    // From here the order is change, clear, put. The put reads the list only in its own turn; a
    // list read while queuing would bring back the two cleared prompts.
    store->releaseWrites();
    ASSERT_TRUE(spinUntil([&] { return changedDone && cleared && addedDone; }));
    EXPECT_EQ(added.status, 200);
    const Json listed = parsed(runTask(library.handle(QStringLiteral("prompts.list"), {}, {})).body);
    EXPECT_EQ(names(listed), std::vector<std::string>{"after"});
    EXPECT_EQ(listedAfterRestart(store), listed);
}

// The tasks are kept directly, without handleInto, so that the error of the waiting call comes out
// of runTask.
TEST(SharedPromptLibrary, AChangeWaitingWhenTheLibraryGoesFailsAsClosed) {
    auto store = std::make_shared<MemorySecretStore>();
    auto library = std::make_unique<SharedPromptLibrary>(store);
    store->holdWrites();
    auto writing = library->handle(QStringLiteral("prompts.put"), R"({"name":"a","system":"s"})", {});
    auto waiting = library->handle(QStringLiteral("prompts.put"), R"({"name":"b","system":"s"})", {});
    ASSERT_TRUE(spinUntil([&] { return store->heldWrites() == 1; }));
    // Both calls are suspended at this point, one inside the store's write and one waiting for its
    // turn, and both have to finish without touching the destroyed library.
    library.reset();
    store->releaseWrites();
    // The write reaches the store, so its caller still gets a success although no cache is left to
    // update.
    EXPECT_EQ(runTask(std::move(writing)).status, 200) << "the write under way ends";
    // Caught by hand because the message is checked too; "Bad state: " is put before the library's
    // own text by errorText.
    try {
        runTask(std::move(waiting));
        ADD_FAILURE() << "the waiting change went on without its library";
    } catch (const StateError& error) {
        EXPECT_EQ(errorText(error), QStringLiteral("Bad state: Shared prompt library closed"));
    }
    // Only the first put wrote; the waiting one ended before it reached the store.
    EXPECT_EQ(store->writeCount(), 1);
}

TEST(SharedPromptLibrary, ChangeIsShownOnlyOnceWritten) {
    auto store = std::make_shared<MemorySecretStore>();
    store->setText(kSecret, encodeSecretText(storedList({storedPrompt(1)})));
    SharedPromptLibrary library(store);

    // A write that fails: the error reaches the caller, and neither store nor list changed.
    store->failOn(MemorySecretStore::Operation::Write);
    EXPECT_THROW(runTask(library.handle(QStringLiteral("prompts.put"), R"({"name":"lost","system":"s"})", {})),
                 SecretStoreError);
    // Updating the cache before the write would show "lost" here, although the store never
    // received it.
    EXPECT_EQ(names(parsed(runTask(library.handle(QStringLiteral("prompts.list"), {}, {})).body)),
              std::vector<std::string>{"prompt 1"});
    EXPECT_EQ(store->writeCount(), 0);
    store->clearFailure(MemorySecretStore::Operation::Write);

    // A write held open: a list meanwhile shows the stored list, then the written one.
    store->holdWrites();
    HostAnswer put;
    bool putDone = false;
    auto putting =
        handleInto(&library, QStringLiteral("prompts.put"), R"({"name":"kept","system":"s"})", &put, &putDone);
    ASSERT_TRUE(spinUntil([&] { return store->heldWrites() == 1; }));
    // A list does not wait for a turn. If it did, this call could not finish, because the held
    // write is released only afterwards.
    EXPECT_EQ(names(parsed(runTask(library.handle(QStringLiteral("prompts.list"), {}, {})).body)),
              std::vector<std::string>{"prompt 1"});
    store->releaseWrites();
    ASSERT_TRUE(spinUntil([&] { return putDone; }));
    EXPECT_EQ(names(parsed(runTask(library.handle(QStringLiteral("prompts.list"), {}, {})).body)),
              (std::vector<std::string>{"prompt 1", "kept"}));
}

// Both kinds of failure must reach the caller as an error, from a plain count as well as from a
// change.
TEST(SharedPromptLibrary, UnreadableStoreIsAnErrorNotAnEmptyList) {
    for (const auto kind : {SecretStoreError::Kind::Unavailable, SecretStoreError::Kind::Denied}) {
        SCOPED_TRACE(SecretStoreError::kindName(kind).toStdString());
        auto store = std::make_shared<MemorySecretStore>();
        store->setText(kSecret, encodeSecretText(storedList({storedPrompt(1), storedPrompt(2)})));
        SharedPromptLibrary library(store);
        store->failOn(MemorySecretStore::Operation::Read, kind);
        EXPECT_THROW(runTask(library.count()), SecretStoreError);
        // A put has to read the list before it can add to it, so it must stop at the failed read.
        EXPECT_THROW(runTask(library.handle(QStringLiteral("prompts.put"), R"({"name":"a","system":"s"})", {})),
                     SecretStoreError);
        EXPECT_EQ(store->writeCount(), 0) << "a one-prompt list was written over the stored ones";
        // Nothing was cached: once the store answers, the stored prompts are there.
        store->clearFailure(MemorySecretStore::Operation::Read);
        // The same library reads again and finds both prompts, so a failed read is neither
        // remembered nor cached as an empty list.
        EXPECT_EQ(runTask(library.count()), 2);
    }
}

TEST(SharedPromptLibrary, ClearEmptiesStoreAndListForGood) {
    auto store = std::make_shared<MemorySecretStore>();
    store->setText(kSecret, encodeSecretText(storedList({storedPrompt(1)})));
    SharedPromptLibrary library(store);
    // Fills the cache first, so that the clear has a cached list to empty as well as a stored one.
    EXPECT_EQ(runTask(library.count()), 1);
    runTask(library.clear());
    EXPECT_FALSE(store->contains(kSecret));
    // Later calls start from the empty list without reading the store.
    store->failOn(MemorySecretStore::Operation::Read);
    // With reads failing, 0 can only come from the cache: the clear leaves a known empty list and
    // not an unread one.
    EXPECT_EQ(runTask(library.count()), 0);
    // A clear that fails keeps what is stored and shown.
    store->clearFailure(MemorySecretStore::Operation::Read);
    runTask(library.handle(QStringLiteral("prompts.put"), R"({"name":"a","system":"s"})", {}));
    // The removal has to succeed before the cache is emptied; in the other order the count below
    // would be 0 while the secret still existed.
    store->failOn(MemorySecretStore::Operation::Remove);
    EXPECT_THROW(runTask(library.clear()), SecretStoreError);
    EXPECT_EQ(runTask(library.count()), 1);
    EXPECT_TRUE(store->contains(kSecret));
}

}  // namespace
}  // namespace vorblen
