// The shared library's answers through handleLibraryCall on real trees made once per suite, and
// its excerpt queue with searches the test holds.
#include "app/host/library_calls.h"

#include <QByteArray>
#include <QFile>
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/chat/tools/testing/folder_trees.h"
#include "app/core/async/completer.h"
#include "tests/support/qt_loop.h"
#include "tests/support/qt_print.h"
#include "tests/support/temp_dir.h"

namespace vorblen {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using test::qtPathOf;
using test::runTask;

// Whole reply bodies, compared as text, so a change in the wording or in the order of keys fails
// the tests.
const char kInvalid[] = R"({"error":{"message":"Invalid request","type":"bad_request"}})";
const char kNotAvailable[] = R"({"error":{"message":"File not available","type":"library_file"}})";
const char kChanged[] = R"({"error":{"message":"File changed during transfer","type":"library_changed"}})";

// The i / 251 term keeps the pattern from repeating every 256 bytes: byte 0 is 0, byte 256 is
// (1,792 + 1) & 0xFF = 1. The values depend on the position alone, so a longer result begins with
// the shorter one.
std::string patterned(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = char((i * 7 + i / 251) & 0xFF);
    return bytes;
}

// The folder tree is built once and shared, so a test that changes files uses a folder of its own;
// the queue is new for each test, so no admission carries over.
class LibraryCallsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_dir = new test::TempDir;
        const fs::path lib = s_dir->path() / "Lib";
        test::writeTextFile(lib / "a.md", std::string("alpha budget\n"));
        test::writeTextFile(lib / "sub" / "b.txt", std::string("beta\n"));
        test::writeTextFile(lib / "million.bin", patterned(1'000'000));
        test::writeTextFile(s_dir->path() / "Outside" / "secret.txt", std::string("secret"));
        // The name begins with "Lib", so a check that merely compares the start of the path text
        // would wrongly let this file through.
        test::writeTextFile(s_dir->path() / "Lib2" / "near.txt", std::string("near"));
        // The link lies inside the library but its target doesn't, so a check on the path before
        // links are followed would miss it.
        test::makeLink(s_dir->path() / "Outside" / "secret.txt", lib / "link.txt");
        // Nothing writes to this FIFO, so a blocking open of it would hang the test instead of
        // failing it.
        test::makeFifo(lib / "pipe.txt");
        const fs::path large = s_dir->path() / "Large";
        // One file has exactly the largest size and the next one byte more, to test both sides of
        // the limit. Being sparse, they don't take up that space on the disk.
        test::writeSparseFile(large / "edge.dat", std::uintmax_t(kLibraryFetchMaxBytes));
        test::writeSparseFile(large / "over.dat", std::uintmax_t(kLibraryFetchMaxBytes) + 1);
        // One file more than the scan limit of 3,000, so that the count has to be cut.
        for (int i = 0; i < 3001; ++i)
            test::writeTextFile(s_dir->path() / "Many" / ("n" + std::to_string(i) + ".md"), std::string("x"));
    }
    static void TearDownTestSuite() {
        delete s_dir;
        s_dir = nullptr;
    }
    static QString folder(const char* name) { return qtPathOf(s_dir->path() / name); }

    // Runs one call to its end. A folder of nullopt stands for a host that shares none.
    HostAnswer call(std::optional<QString> folder, const char* method, const std::string& body) {
        return runTask(
            handleLibraryCall(m_queue, std::move(folder), QString::fromLatin1(method), QString::fromStdString(body)));
    }
    // For fetches that should succeed. A wrong status is recorded but doesn't stop the test, and
    // an unreadable body gives a discarded value, so callers check for an object before they go
    // on.
    Json fetched(const char* folderName, const Json& request) {
        const HostAnswer answer = call(folder(folderName), "library.fetch", request.dump());
        EXPECT_EQ(answer.status, 200) << answer.body.toStdString();
        return Json::parse(answer.body.toStdString(), nullptr, false);
    }

    static test::TempDir* s_dir;
    std::shared_ptr<LibraryExcerptQueue> m_queue = std::make_shared<LibraryExcerptQueue>();
};

test::TempDir* LibraryCallsTest::s_dir = nullptr;

TEST_F(LibraryCallsTest, AnswersEachMethodAsTheWireSays) {
    const std::optional<QString> lib = folder("Lib");
    // The answer to a tool call when the folder is gone; "library.info" reports the same state as
    // a normal answer with "shared" false.
    const std::string missing = R"({"error":{"message":"No shared folder on this host","type":"library_off"}})";
    struct Case {
        const char* name;
        std::optional<QString> folder;
        const char* method;
        std::string body;
        int status;
        std::string reply;
    };
    // The rows sit at the edges of the rules. The question of 8,000 is 7,994 spaces and the 6
    // letters of "budget", and a.md has 13 bytes, so offset 14 is the first one refused. The count
    // of 2 files covers a.md and sub/b.txt; the .bin file, the link to the outside and the FIFO
    // aren't in it. A refused path in a tool call is a 200 with "failed", while one that resolves
    // but can't be read as a file is a 404.
    const Case cases[] = {
        {"no folder", std::nullopt, "library.info", "", 200, R"({"shared":false})"},
        {"deleted folder", folder("gone"), "library.info", "{}", 200, R"({"shared":false})"},
        {"deleted folder, a tool", folder("gone"), "library.tool", "not even JSON", 404, missing},
        {"info, empty body", lib, "library.info", "", 200,
         R"({"shared":true,"name":"Lib","files":2,"truncated":false})"},
        {"info, the body []", lib, "library.info", "[]", 400, kInvalid},
        {"info, bad JSON", lib, "library.info", "{", 400, kInvalid},
        {"3,001 files", folder("Many"), "library.info", "{}", 200,
         R"({"shared":true,"name":"Many","files":3000,"truncated":true})"},
        {"unknown tool", lib, "library.tool", R"({"name":"delete_files"})", 400,
         R"({"error":{"message":"Unknown tool","type":"bad_request"}})"},
        {"tool name not a text", lib, "library.tool", R"({"name":3})", 400,
         R"({"error":{"message":"Unknown tool","type":"bad_request"}})"},
        {"list_files", lib, "library.tool", R"({"name":"list_files","args":{"under":"Lib/sub"}})", 200,
         R"json({"text":"Lib/sub/b.txt  (5 B)"})json"},
        {"read_file", lib, "library.tool", R"({"name":"read_file","args":{"path":"Lib/a.md"}})", 200,
         R"({"text":"alpha budget\n"})"},
        {"read_file outside", lib, "library.tool",
         R"({"name":"read_file","args":{"path":"Lib/../Outside/secret.txt"}})", 200,
         R"({"text":"Not a file in the added folders: Lib/../Outside/secret.txt","failed":true})"},
        {"read_file into a sibling", lib, "library.tool",
         R"({"name":"read_file","args":{"path":"Lib/../Lib2/near.txt"}})", 200,
         R"({"text":"Not a file in the added folders: Lib/../Lib2/near.txt","failed":true})"},
        {"read_file by a link outside", lib, "library.tool", R"({"name":"read_file","args":{"path":"Lib/link.txt"}})",
         200, R"({"text":"Not a file in the added folders: Lib/link.txt","failed":true})"},
        {"read_file of a FIFO", lib, "library.tool", R"({"name":"read_file","args":{"path":"Lib/pipe.txt"}})", 404,
         kNotAvailable},
        {"read_file of a folder", lib, "library.tool", R"({"name":"read_file","args":{"path":"Lib/sub"}})", 404,
         kNotAvailable},
        {"args not an object", lib, "library.tool", R"({"name":"read_file","args":[1]})", 200,
         R"({"text":"Missing path","failed":true})"},
        {"search_files", lib, "library.tool", R"({"name":"search_files","args":{"query":"BETA"}})", 200,
         R"({"text":"Lib/sub/b.txt:1: beta"})"},
        {"a question of 8,000", lib, "library.excerpts", Json{{"question", std::string(7994, ' ') + "budget"}}.dump(),
         200, R"({"excerpts":[{"path":"Lib/a.md","text":"alpha budget"}]})"},
        {"a question of 8,001", lib, "library.excerpts", Json{{"question", std::string(8001, 'q')}}.dump(), 400,
         kInvalid},
        {"no question", lib, "library.excerpts", "{}", 400, kInvalid},
        {"a question not a text", lib, "library.excerpts", R"({"question":5})", 400, kInvalid},
        {"fetch without a path", lib, "library.fetch", R"({"offset":0})", 400, kInvalid},
        {"fetch at a negative offset", lib, "library.fetch", R"({"path":"Lib/a.md","offset":-1})", 400, kInvalid},
        {"fetch at a real offset", lib, "library.fetch", R"({"path":"Lib/a.md","offset":1.5})", 400, kInvalid},
        {"fetch one past the size", lib, "library.fetch", R"({"path":"Lib/a.md","offset":14})", 400, kInvalid},
        {"fetch outside", lib, "library.fetch", R"({"path":"Lib/../Outside/secret.txt"})", 404, kNotAvailable},
        {"fetch a link outside", lib, "library.fetch", R"({"path":"Lib/link.txt"})", 404, kNotAvailable},
        {"fetch a FIFO", lib, "library.fetch", R"({"path":"Lib/pipe.txt"})", 404, kNotAvailable},
        {"fetch a folder", lib, "library.fetch", R"({"path":"Lib/sub"})", 404, kNotAvailable},
        {"fetch the library", lib, "library.fetch", R"({"path":"Lib"})", 404, kNotAvailable},
        {"fetch a missing file", lib, "library.fetch", R"({"path":"Lib/none.txt"})", 404, kNotAvailable},
        {"fetch with another time", lib, "library.fetch", R"({"path":"Lib/a.md","modified":1})", 409, kChanged},
        {"fetch with a time as text", lib, "library.fetch", R"({"path":"Lib/a.md","modified":"1"})", 409, kChanged},
        {"over 512 MiB", folder("Large"), "library.fetch", R"({"path":"Large/over.dat"})", 413,
         R"({"error":{"message":"File is too large","type":"library_too_large"}})"},
        {"unknown method", lib, "library.delete", "{}", 404,
         R"({"error":{"message":"Unknown method","type":"unknown_method"}})"},
    };
    for (const Case& c : cases) {
        // Names the row in a failure's output; the checks below are expectations, so the remaining
        // rows still run.
        SCOPED_TRACE(c.name);
        const HostAnswer answer = call(c.folder, c.method, c.body);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.body.toStdString(), c.reply);
    }
}

TEST_F(LibraryCallsTest, FetchesAFileChunkByChunk) {
    const Json first = fetched("Lib", {{"path", "Lib/million.bin"}});
    ASSERT_TRUE(first.is_object());
    EXPECT_EQ(first["name"], "million.bin");
    EXPECT_EQ(first["size"], 1'000'000);
    EXPECT_EQ(first["offset"], 0);
    EXPECT_EQ(first["done"], false);
    const QByteArray one = QByteArray::fromBase64(QByteArray::fromStdString(first["data"].get<std::string>()));
    // A full chunk. In base64 it takes 1,037,656 characters, as 259,414 groups of four.
    EXPECT_EQ(one.size(), 778'240);
    // Continues where the first chunk ended and sends its time back, as a client does to be sure
    // that both chunks belong to one version.
    const Json second =
        fetched("Lib", {{"path", "Lib/million.bin"}, {"offset", 778'240}, {"modified", first["modified"]}});
    ASSERT_TRUE(second.is_object());
    EXPECT_EQ(second["offset"], 778'240);
    EXPECT_EQ(second["done"], true);
    const QByteArray two = QByteArray::fromBase64(QByteArray::fromStdString(second["data"].get<std::string>()));
    // The rest of the file: 1,000,000 - 778,240.
    EXPECT_EQ(two.size(), 221'760);
    // The sizes alone wouldn't show a chunk read from the wrong offset; the pattern does.
    EXPECT_EQ((one + two).toStdString(), patterned(1'000'000));

    // A null offset must act like a missing one and start at 0.
    const Json start = fetched("Lib", {{"path", "Lib/a.md"}, {"offset", nullptr}});
    EXPECT_EQ(start["offset"], 0);
    // The file's 13 bytes make four full groups of three and one byte over, hence 20 characters
    // that end in two padding signs.
    EXPECT_EQ(start["data"], "YWxwaGEgYnVkZ2V0Cg==");
    // An offset equal to the size isn't an error: it gives no data and "done", so a client that
    // asks once more after the last byte gets a clean end.
    const Json atSize = fetched("Lib", {{"path", "Lib/a.md"}, {"offset", 13}});
    EXPECT_EQ(atSize["data"], "");
    EXPECT_EQ(atSize["done"], true);

    // Exactly the largest size passes, because the check refuses just what is greater. Only the
    // first chunk is read, and the holes of a sparse file read as zeros.
    const Json edge = fetched("Large", {{"path", "Large/edge.dat"}});
    EXPECT_EQ(edge["size"], kLibraryFetchMaxBytes);
    EXPECT_EQ(edge["done"], false);
    EXPECT_EQ(QByteArray::fromBase64(QByteArray::fromStdString(edge["data"].get<std::string>())),
              QByteArray(kLibraryFetchChunkBytes, '\0'));
}

TEST_F(LibraryCallsTest, AFileRewrittenBetweenChunksIsRefused) {
    // This folder isn't part of the suite's tree; the test makes it and is free to rewrite the
    // file in it.
    const fs::path file = s_dir->path() / "Shelf" / "draft.txt";
    test::writeTextFile(file, patterned(900'000));
    const Json first = fetched("Shelf", {{"path", "Shelf/draft.txt"}});
    ASSERT_TRUE(first.is_object());
    // The new text begins with all of the old one, so the bytes sent so far still match, and the
    // refusal has to come from the file's status.
    test::writeTextFile(file, patterned(900'001));
    // A rewrite this soon could keep the old time where the file system's clock is coarse, so the
    // time is moved by 5 seconds. The request carries the time and not the size, so a new size
    // alone wouldn't be noticed between two chunks.
    fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(5));
    const HostAnswer second =
        call(folder("Shelf"), "library.fetch",
             Json{{"path", "Shelf/draft.txt"}, {"offset", 778'240}, {"modified", first["modified"]}}.dump());
    EXPECT_EQ(second.status, 409);
    EXPECT_EQ(second.body.toStdString(), kChanged);
}

TEST_F(LibraryCallsTest, ThreeExcerptRequestsAtOnce) {
    const std::string body = Json{{"question", "alpha"}}.dump();
    // The three calls start without the event loop running in between. Each goes on by itself up
    // to its first suspension, so its place in the queue is settled before the next call is made.
    auto first =
        handleLibraryCall(m_queue, folder("Lib"), QStringLiteral("library.excerpts"), QString::fromStdString(body));
    auto second =
        handleLibraryCall(m_queue, folder("Lib"), QStringLiteral("library.excerpts"), QString::fromStdString(body));
    auto third =
        handleLibraryCall(m_queue, folder("Lib"), QStringLiteral("library.excerpts"), QString::fromStdString(body));
    // Holds at once, since the third call was turned away without being counted.
    EXPECT_EQ(m_queue->admitted(), 2);
    // The refused call is awaited first, which shows that its answer doesn't depend on the other
    // two being collected.
    const HostAnswer refused = runTask(std::move(third));
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body.toStdString(), R"({"error":{"message":"Library is busy","type":"library_busy"}})");
    const std::string found = R"({"excerpts":[{"path":"Lib/a.md","text":"alpha budget"}]})";
    EXPECT_EQ(runTask(std::move(first)).body.toStdString(), found);
    EXPECT_EQ(runTask(std::move(second)).body.toStdString(), found);
    // Both admitted calls gave back their places, so the queue is idle again.
    EXPECT_EQ(m_queue->admitted(), 0);
}

TEST(LibraryExcerptQueue, OneRunsOneWaitsAThirdIsRefused) {
    auto queue = std::make_shared<LibraryExcerptQueue>();
    std::vector<std::string> started;
    // These let the test decide when each search ends, so the order is checked without relying on
    // timing.
    Completer<std::vector<Excerpt>> firstDone;
    Completer<std::vector<Excerpt>> secondDone;
    // Makes a search that notes its name when the queue calls it and then stays unfinished until
    // `done` is completed. A name in `started` therefore means that the queue really began that
    // search.
    const auto held = [&started](std::string name, Completer<std::vector<Excerpt>>* done) {
        return [&started, name, done]() -> QCoro::Task<std::vector<Excerpt>> {
            started.push_back(name);
            return done->future();
        };
    };
    auto first = queue->inTurn(held("first", &firstDone));
    auto second = queue->inTurn(held("second", &secondDone));
    // The null completer is never touched, because a refused search isn't called. The exception is
    // kept in the task and comes out when the task is run.
    EXPECT_THROW(runTask(queue->inTurn(held("third", nullptr))), LibraryBusy);
    // The second is admitted but not begun: it waits for the end of the first.
    EXPECT_EQ(started, std::vector<std::string>({"first"}));
    // The first ends with an error on purpose. That error must reach its own caller and still let
    // the second start.
    firstDone.completeError(std::runtime_error("search failed"));
    EXPECT_THROW(runTask(std::move(first)), std::runtime_error);
    // The waiting call is resumed through the event loop, so the test spins it until the start is
    // noted.
    ASSERT_TRUE(test::spinUntil([&] { return started.size() == 2; }));
    EXPECT_EQ(queue->admitted(), 1);
    // While the second runs, one more may wait again.
    Completer<std::vector<Excerpt>> fourthDone;
    // The second is still the newest admitted call, so this one queues behind it although the
    // first has long ended.
    auto fourth = queue->inTurn(held("fourth", &fourthDone));
    EXPECT_EQ(queue->admitted(), 2);
    secondDone.complete({Excerpt{QStringLiteral("p"), QStringLiteral("t")}});
    EXPECT_EQ(runTask(std::move(second)).size(), 1u);
    // The fourth starts just after the second has ended, which shows that the chain holds past the
    // first pair.
    ASSERT_TRUE(test::spinUntil([&] { return started.size() == 3; }));
    fourthDone.complete({});
    EXPECT_TRUE(runTask(std::move(fourth)).empty());
    EXPECT_EQ(queue->admitted(), 0);
    // Searches ran in the order of their admission, and "third" is absent because it was refused
    // rather than put off.
    EXPECT_EQ(started, std::vector<std::string>({"first", "second", "fourth"}));
}

}  // namespace
}  // namespace vorblen
