// The host's shared skills over the real link: a device_peer child calls "skills.list" on the
// LAN controller, which answers from the skills folder as the program reads it.
#include <QByteArray>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/chat/tools/skill_library.h"
#include "app/core/hex.h"
#include "app/host/lan/lan_controller.h"
#include "tests/support/device_peer/device_peer_client.h"
#include "tests/support/lan_test_fixture.h"
#include "tests/support/qt_loop.h"

namespace vorblen {
namespace {

using test::LanTest;
using test::runTask;

// Adds to the LAN fixture the two things this test needs: writing files into the skills folder,
// and asking the peer while the host keeps running.
class SharedSkillsLink : public LanTest {
protected:
    // A failed assertion here leaves only this helper, so the test goes on with the file missing
    // or incomplete. The file is closed when the helper returns, so its bytes are written out
    // before the skills are read.
    void putSkillFile(const QString& relative, const QByteArray& bytes) {
        const QString path = skillsFolder() + u'/' + relative;
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(bytes), bytes.size());
    }

    // The peer's answer to the request, while this process's loop keeps serving.
    static nlohmann::json requestOfPeer(test::DevicePeer& peer, nlohmann::json request) {
        const std::string tag = peer.send(std::move(request));
        std::optional<nlohmann::json> line;
        // Waiting without running the loop would never end, since the host that has to answer
        // lives in this same process. Once an answer is taken, the peer is not asked again.
        test::spinUntil([&] {
            if (!line) line = peer.try_answer(tag);
            return line.has_value();
        });
        // The substitute has neither "conn" nor "status", so the caller's own assertion fails and
        // prints it.
        return line ? *line : nlohmann::json{{"error", "no answer"}};
    }
};

TEST_F(SharedSkillsLink, ADeviceReadsTheEnabledSkillsWithTheirFileTexts) {
    putSkillFile("writer/SKILL.md", "---\nname: Writer\ndescription: Writes.\n---\nWrite well.\n");
    putSkillFile("writer/style.md", "Short sentences.");
    // Longer than the 65,536 bytes the answer carries of one file, so this text must arrive cut.
    putSkillFile("writer/long.txt", QByteArray(70'000, 'l'));
    putSkillFile("writer/scripts/fix.py", "print(1)");
    putSkillFile("analyst/SKILL.md", "---\nname: Analyst\n---\nCount things.\n");
    putSkillFile("hidden/SKILL.md", "---\nname: Aardvark\n---\nSwitched off.\n");
    // The skill is named by its folder, not by the "Aardvark" in its header.
    runTask(setSkillEnabled(skillsFolder(), QStringLiteral("hidden"), false));

    test::DevicePeer peer;
    // The peer gives its key as hex while the paired device holds raw bytes; the host key below
    // goes the other way.
    const std::string peerKey = QByteArray::fromHex(QByteArray::fromStdString(peer.key())).toStdString();
    storeDevices({PairedDevice{peerKey, QStringLiteral("Peer"), QDateTime::currentDateTime(), 1}});
    startLan();
    const std::string hostKey = hexOf(*lan().state().publicKey).toStdString();
    const auto connected = requestOfPeer(peer, {{"op", "connect"}, {"address", address()}, {"host_key", hostKey}});
    // Each later request needs the connection number, so the test cannot go on without it.
    ASSERT_TRUE(connected.contains("conn")) << connected.dump();
    const int conn = connected.at("conn").get<int>();

    const auto answer =
        requestOfPeer(peer, {{"op", "call"}, {"conn", conn}, {"method", "skills.list"}, {"body", "{}"}});
    ASSERT_EQ(answer.value("status", 0), 200) << answer.dump();
    // Keeps the keys in the order they were sent, which the exact text comparison below relies on.
    // A broken body gives a value without "skills" and fails the next assertion.
    const auto body = nlohmann::ordered_json::parse(answer.value("body", ""), nullptr, false);
    ASSERT_TRUE(body.contains("skills")) << answer.dump();
    const auto& skills = body["skills"];
    ASSERT_EQ(skills.size(), 2u) << body.dump().substr(0, 400);
    // A missing description arrives as an empty string, the final newline of the instructions is
    // gone, and a skill without scripts has no "scripts" key.
    EXPECT_EQ(skills[0].dump(),
              R"({"id":"analyst","name":"Analyst","description":"","instructions":"Count things.","files":[]})");
    EXPECT_EQ(skills[1]["id"], "writer");
    EXPECT_EQ(skills[1]["scripts"], true);
    // Four files were written for this skill, but SKILL.md is not listed among them; the others
    // come sorted by path.
    ASSERT_EQ(skills[1]["files"].size(), 3u);
    EXPECT_EQ(skills[1]["files"][0]["path"], "long.txt");
    // The first 65,536 of 70,000 bytes arrive and the last 4,464 are dropped, while the file
    // itself stays in the list.
    EXPECT_EQ(skills[1]["files"][0]["text"], std::string(65'536, 'l'));
    EXPECT_EQ(skills[1]["files"][1]["path"], "scripts/fix.py");
    EXPECT_EQ(skills[1]["files"][2], (nlohmann::ordered_json{{"path", "style.md"}, {"text", "Short sentences."}}));
    requestOfPeer(peer, {{"op", "close"}, {"conn", conn}});
}

}  // namespace
}  // namespace vorblen
