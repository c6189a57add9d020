// A device reading the skills its host shares: host_driver with a skills folder, device_driver
// paired with it, each in its own process of one keyring session. The fake engine's scripted
// answers call "read_skill_file" on a host skill, whose text the host sent with the list; the
// device's own library is filled, switched and emptied through the controller.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/device_driver/drivers.h"
#include "tests/support/fake_llama_server.h"
#include "tests/support/keyring_session.h"
#include "tests/support/zip_writer.h"

namespace vorblen {
namespace {

using namespace drivers;
using namespace std::chrono_literals;

// Returns void because the ASSERT macros leave the enclosing function with a plain return. A
// failure ends this helper, not the test that called it.
void writeHostFile(const QString& path, const QByteArray& bytes) {
    // QFile creates the file but not its parent folders, so the folders have to exist before
    // open().
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// One streamed answer of the fake engine: the events, then [DONE].
Json engineScript(const std::vector<Json>& events) {
    Json chunks = Json::array();
    for (const Json& event : events) {
        // Each event becomes a chunk of its own. The blank line ends a server-sent event, and
        // base64 keeps the raw bytes intact inside the JSON script.
        chunks.push_back(("data: " + QByteArray::fromStdString(event.dump()) + "\n\n").toBase64().toStdString());
    }
    chunks.push_back(QByteArray("data: [DONE]\n\n").toBase64().toStdString());
    return {{"status", 200}, {"contentType", "text/event-stream"}, {"chunks", chunks}, {"delayMs", 5}};
}

// The whole answer travels in a single delta, so finish comes with it: "tool_calls" makes the
// device run the tool and ask again, "stop" ends the turn.
Json choiceDelta(Json fields, const char* finish) {
    return {{"choices", Json::array({{{"index", 0}, {"delta", std::move(fields)}, {"finish_reason", finish}}})}};
}

TEST(HostSkillsOnFakeEngine, TheDeviceReadsTheHostsSkillsAndAToolReadsTheirFile) {
    // Declared first, so it is destroyed last: the host and device processes both use this keyring
    // session and must be gone before it ends.
    test::KeyringSession keyring;
    QTemporaryDir dir;
    const QString hostDir = QDir(dir.path()).filePath(QStringLiteral("host"));
    writeHostFile(hostDir + "/skills/style/SKILL.md",
                  "---\nname: House Style\ndescription: How we write.\n---\nWrite plainly.\n");
    writeHostFile(hostDir + "/skills/style/ref/words.md", "Say use, not utilise.");
    writeHostFile(hostDir + "/skills/budget/SKILL.md", "---\nname: Budget\n---\nCount.\n");
    writeHostFile(hostDir + "/skills/off/SKILL.md", "---\nname: Aardvark\n---\nOff.\n");
    // Skills are switched by folder name, so "off" here means the skill named Aardvark.
    writeHostFile(hostDir + "/skills/skills.json", R"({"version":1,"enabled":{"off":false}})");

    // The raw string holds two backslashes, which JSON decodes to one, so the tool is asked for
    // ref\words.md while the file was written as ref/words.md. The step must still find it.
    const Json call = choiceDelta(
        {{"role", "assistant"},
         {"tool_calls", Json::array({{{"index", 0},
                                      {"id", "call_s"},
                                      {"type", "function"},
                                      {"function",
                                       {{"name", "read_skill_file"},
                                        {"arguments", R"({"skill":"host:style","path":"ref\\words.md"})"}}}}})}},
        "tool_calls");
    const Json answer = choiceDelta({{"role", "assistant"}, {"content", "Use plain words."}}, "stop");
    // One script per chat request, in order: the first request gets the tool call, the second,
    // carrying the tool's result, gets the final answer.
    const Json scripts{{"chatScripts", Json::array({engineScript({call}), engineScript({answer})})}};
    test::FakeLlamaServer fake(nlohmann::json::parse(scripts.dump()));
    const QString model = writeFakeModel(dir.path());

    const int port = unusedUdpPort();
    Host host(hostDir, 0, HostEngine{fake.executable().toStdString()});
    ASSERT_TRUE(host.startLan(port).is_object());
    ASSERT_FALSE(host.serveModel(model.toStdString()).empty());
    Device device(QDir(dir.path()).filePath(QStringLiteral("device")), unusedUdpPort());
    ASSERT_TRUE(device.loaded());
    // The device has to be given the port the host's LAN server was started with, and a code from
    // a pairing window that is open.
    ASSERT_EQ(device.call("pair", pairArguments(port, host.openPairing())), Json(nullptr));
    device.call("loadHostSkills");
    const Json held = device.call("promptsAndSkills");
    // A host skill's key is "host:" plus its folder name, so House Style is host:style. The third
    // skill is missing because skills.json switches it off.
    EXPECT_EQ(held["hostSkills"], Json::parse(R"([{"key":"host:budget","name":"Budget","enabled":true},)"
                                              R"({"key":"host:style","name":"House Style","enabled":true}])"))
        << held.dump();
    // Host skills are held apart and do not show up in the device's own library.
    EXPECT_EQ(held["skills"], Json::array());

    device.call("setLiveText", {{"on", true}});
    const std::string id = device.call("newConversation", {{"temporary", false}}).get<std::string>();
    device.call("send", {{"id", id}, {"text", "How should I write?"}}, 120s);
    const Json conversation = device.conversation(id);
    const Json& messages = conversation["messages"];
    // The question and the reply. The tool call and its result are no messages of their own but a
    // step inside the reply.
    ASSERT_EQ(messages.size(), 2u) << device.call("state")["device"]["failed"].dump();
    EXPECT_EQ(messages[1].value("text", ""), "Use plain words.");
    ASSERT_EQ(messages[1]["steps"].size(), 1u) << messages[1].dump();
    EXPECT_EQ(messages[1]["steps"][0].value("tool", ""), "read_skill_file");
    // The detail joins key and path as the model wrote them, so the single backslash stays.
    EXPECT_EQ(messages[1]["steps"][0].value("detail", ""), "host:style/ref\\words.md");
    // A step that worked carries no "ok" field at all, so its mere presence means failure.
    EXPECT_FALSE(messages[1]["steps"][0].contains("ok")) << "the step failed";

    std::vector<Json> chats;
    for (const auto& request : fake.events("request")) {
        if (request["path"] == "/v1/chat/completions") chats.push_back(request["body"]);
    }
    ASSERT_EQ(chats.size(), 2u);
    std::vector<std::string> offered;
    for (const Json& tool : chats[0]["tools"]) offered.push_back(tool["function"].value("name", ""));
    EXPECT_NE(std::find(offered.begin(), offered.end(), "load_skill"), offered.end());
    // Reads the first tool offered, so this relies on the tool that lists the skills standing at
    // index 0.
    const std::string catalog = chats[0]["tools"][0]["function"].value("description", "");
    EXPECT_NE(catalog.find("- host:style (House Style): How we write."), std::string::npos) << catalog;
    // The second request ends with the tool's result, which must be the file's exact text with
    // nothing wrapped around it.
    const Json& result = chats[1]["messages"].back();
    EXPECT_EQ(result.value("role", ""), "tool");
    EXPECT_EQ(result.value("content", ""), "Say use, not utilise.");

    // The device's own library beside the host's: installed from a package, switched, deleted.
    const std::string package =
        test::buildZip({{.name = "Notes Skill/SKILL.md", .data = "---\nname: Notes\n---\nTake notes.\n"},
                        {.name = "Notes Skill/ref/a.md", .data = "A"}});
    const Json imported =
        device.call("importSkill", {{"zip", QByteArray::fromStdString(package).toBase64().toStdString()}});
    // The key is "notes" although the package's folder is "Notes Skill", and a skill of the
    // device's own has no "host:" prefix.
    EXPECT_EQ(imported, Json::parse(R"({"key":"notes","name":"Notes","enabled":true})"));
    // The package's top folder is replaced by the key: Notes Skill/ref/a.md lands in
    // skills/notes/ref/a.md.
    EXPECT_TRUE(QFileInfo::exists(QDir(dir.path()).filePath(QStringLiteral("device/skills/notes/ref/a.md"))));
    device.call("setSkillOn", {{"id", "notes"}, {"on", false}});
    // Unlike a skill the host has switched off, the device's own stays listed, with enabled false.
    EXPECT_EQ(device.call("promptsAndSkills")["skills"],
              Json::parse(R"([{"key":"notes","name":"Notes","enabled":false}])"));
    device.call("deleteSkill", {{"id", "notes"}});
    EXPECT_EQ(device.call("promptsAndSkills")["skills"], Json::array());
    // Deleting takes the files from disk too, not just the entry from the list.
    EXPECT_FALSE(QFileInfo::exists(QDir(dir.path()).filePath(QStringLiteral("device/skills/notes"))));
    // The device leaves first, while its host is still running. Each exit code is checked, so a
    // crash during shutdown fails the test as well.
    EXPECT_EQ(device.quit(), 0);
    EXPECT_EQ(host.quit(), 0);
}

}  // namespace
}  // namespace vorblen
