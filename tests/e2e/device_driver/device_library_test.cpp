// The device's folder and library tools end to end: device_driver with the real tool kit,
// paired with host_driver on the fake engine, whose scripted model calls "list_files" on the
// conversation's folder and "library_list", "library_read" (of a docx) and "library_search" on
// the host's shared folder. Each result and both kinds of excerpts reach the request bodies the
// engine receives.
#include <QDir>
#include <QTemporaryDir>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/chat/tools/testing/folder_trees.h"
#include "app/chat/tools/testing/office_cases.h"
#include "tests/e2e/device_driver/drivers.h"
#include "tests/support/fake_llama_server.h"
#include "tests/support/keyring_session.h"
#include "tests/support/zip_writer.h"

namespace vorblen {
namespace {

using namespace drivers;
using namespace std::chrono_literals;

// Plays a whole tool conversation between a paired device and host, with a fake engine that
// answers from a fixed list of scripts. The helpers build those answers from the inside out: a
// delta or tool call becomes a chat event, the event a server-sent \"data:\" line in base64, and
// the lines a scripted response. The test sets up files, host and model first, then pairs the
// device and sends one question. It checks the saved answer, and then the requests the engine got,
// since each tool result shows up in the request after the one that called it.
std::string librarySseScript(const Json& event) {
    const QByteArray line = "data: " + QByteArray::fromStdString(event.dump()) + "\n\n";
    return line.toBase64().toStdString();
}

// One streamed answer of the fake engine: the event, then [DONE].
Json libraryScript(const Json& event) {
    // The chunks are base64 text and are sent as separate pieces with a short delay, so the
    // reading side has to handle a stream and not one body.
    return {{"status", 200},
            {"contentType", "text/event-stream"},
            {"chunks", Json::array({librarySseScript(event), QByteArray("data: [DONE]\n\n").toBase64().toStdString()})},
            {"delayMs", 5}};
}

// Wraps the fields as the one choice of a streamed chat event. The finish reason is \"tool_calls\"
// when tools are to run and \"stop\" for the final text.
Json libraryDelta(Json fields, const char* finish) {
    return {{"choices", Json::array({{{"index", 0}, {"delta", std::move(fields)}, {"finish_reason", finish}}})}};
}

// The arguments are dumped to a string because the chat completions format carries them as JSON
// text inside the JSON: an empty object is sent as \"{}\".
Json toolCallOf(const std::string& id, const std::string& name, const Json& arguments) {
    return libraryDelta(
        {{"role", "assistant"},
         {"tool_calls", Json::array({{{"index", 0},
                                      {"id", id},
                                      {"type", "function"},
                                      {"function", {{"name", name}, {"arguments", arguments.dump()}}}}})}},
        "tool_calls");
}

// One question leads through four tool calls to a final text, so the engine should see five chat
// requests. The order of the set-up matters: the library folder is set and the model served before
// the device pairs and asks.
TEST(LibraryToolsOnFakeEngine, FolderAndLibraryResultsAndExcerptsReachTheNextRequests) {
    test::KeyringSession keyring;
    QTemporaryDir dir;
    const std::filesystem::path root = dir.path().toStdString();
    test::writeTextFile(root / "notes" / "plan.txt", std::string("Buy milk for the trip."));
    test::writeTextFile(root / "Shelf" / "budget.md", std::string("The trip budget is 900 euros."));
    // A docx is a zip archive with its text in word/document.xml. The entry is deflated, so
    // reading it also takes unpacking.
    test::writeTextFile(root / "Shelf" / "report.docx",
                        test::buildZip({{.name = "word/document.xml",
                                         .data = test::documentXml(test::paragraph("Quarterly numbers went up")),
                                         .deflate = true}}));

    // One script for each expected request, in order. The call ids differ, so each result can be
    // tied to its call.
    const Json scripts{
        {"chatScripts",
         Json::array({libraryScript(toolCallOf("call_1", "list_files", Json::object())),
                      libraryScript(toolCallOf("call_2", "library_list", Json::object())),
                      libraryScript(toolCallOf("call_3", "library_read", {{"path", "Shelf/report.docx"}})),
                      libraryScript(toolCallOf("call_4", "library_search", {{"query", "BUDGET"}})),
                      libraryScript(libraryDelta({{"role", "assistant"}, {"content", "Read it all."}}, "stop"))})}};
    // Goes through text to get from this file's Json to the plain nlohmann::json the server takes.
    test::FakeLlamaServer fake(nlohmann::json::parse(scripts.dump()));
    const QString model = writeFakeModel(dir.path());

    const int port = unusedUdpPort();
    Host host(QDir(dir.path()).filePath(QStringLiteral("host")), 0, HostEngine{fake.executable().toStdString()});
    ASSERT_TRUE(host.startLan(port).is_object());
    host.command({{"cmd", "set"}, {"settings", {{"library_folder", (root / "Shelf").string()}}}});
    ASSERT_FALSE(host.serveModel(model.toStdString()).empty());
    Device device(QDir(dir.path()).filePath(QStringLiteral("device")), unusedUdpPort());
    ASSERT_TRUE(device.loaded());
    // Null means paired; a refusal would come back as a reason.
    ASSERT_EQ(device.call("pair", pairArguments(port, host.openPairing())), Json(nullptr));
    // The host's information, which tells the device that a library is shared, comes after pairing.
    const Json informed = device.stateWhere(
        [](const Json& state) { return state["info"].is_object() && state["info"].value("library", false); }, 0);
    ASSERT_TRUE(informed.is_object()) << "the device never learnt of the host's library";
    device.call("setLiveText", {{"on", true}});
    // Without an id, addFolder answers with the id of the conversation that got the folder, and
    // the question is sent there.
    const std::string id = device.call("addFolder", {{"path", (root / "notes").string()}}).get<std::string>();
    // A longer limit than usual, as this one command spans all the tool rounds and the engine
    // requests between them.
    device.call("send", {{"id", id}, {"text", "What is the trip budget?"}}, 120s);

    const Json conversation = device.conversation(id);
    const Json& messages = conversation["messages"];
    // The question and one answer. The tool rounds are not messages of their own but steps of the
    // answer.
    ASSERT_EQ(messages.size(), 2u) << device.call("state")["device"]["failed"].dump();
    EXPECT_EQ(messages[1].value("text", ""), "Read it all.");
    std::vector<std::string> steps;
    for (const Json& step : messages[1]["steps"]) {
        steps.push_back(step.value("tool", ""));
        EXPECT_FALSE(step.contains("ok")) << step.dump();
    }
    EXPECT_EQ(steps, std::vector<std::string>({"list_files", "library_list", "library_read", "library_search"}));

    std::vector<Json> chats;
    // Other paths may be among the recorded requests, so only the chat completions are counted.
    for (const auto& request : fake.events("request")) {
        if (request["path"] == "/v1/chat/completions") chats.push_back(Json::parse(request["body"].dump()));
    }
    // Four requests that end in a tool call and one that ends in text.
    ASSERT_EQ(chats.size(), 5u);
    std::vector<std::string> offered;
    for (const Json& tool : chats[0]["tools"]) offered.push_back(tool["function"].value("name", ""));
    // All six tools are on offer from the first request, although the script calls four of them.
    EXPECT_EQ(offered, std::vector<std::string>({"list_files", "read_file", "search_files", "library_list",
                                                 "library_read", "library_search"}));
    // The messages are searched as dumped JSON, where quotes and line breaks are escaped; the raw
    // strings below therefore contain real backslashes. The excerpts must be in the first request,
    // before any tool has run.
    const std::string first = chats[0]["messages"].dump();
    EXPECT_NE(first.find(R"(<excerpt path=\"notes/plan.txt\">\nBuy milk for the trip.)"), std::string::npos) << first;
    EXPECT_NE(first.find(R"(<excerpt path=\"Shelf/budget.md\">\nThe trip budget is 900 euros.)"), std::string::npos)
        << first;
    // A tool result is the last message of the request that follows its call, so request 1 ends
    // with the result of call_1 and request 4 with that of call_4.
    const auto resultIn = [&](std::size_t chat) {
        const Json& sent = chats[chat]["messages"];
        EXPECT_EQ(sent.back().value("role", ""), "tool");
        return sent.back().value("content", "");
    };
    // \"Buy milk for the trip.\" is 22 bytes long, and the budget line in the next check is 29.
    // The docx size is read from disk because it depends on the compression.
    EXPECT_EQ(resultIn(1), "notes/plan.txt  (22 B)");
    EXPECT_EQ(resultIn(2), "Shelf/budget.md  (29 B)\nShelf/report.docx  (" +
                               std::to_string(std::filesystem::file_size(root / "Shelf" / "report.docx")) + " B)");
    EXPECT_EQ(resultIn(3), "Quarterly numbers went up");
    // The query was \"BUDGET\" and the file has \"budget\", so the search ignores case. The 1 is
    // the line number.
    EXPECT_EQ(resultIn(4), "Shelf/budget.md:1: The trip budget is 900 euros.");
    EXPECT_EQ(device.quit(), 0);
    EXPECT_EQ(host.quit(), 0);
}

}  // namespace
}  // namespace vorblen
