#include "app/core/conversation_record.h"

#include <QRegularExpression>
#include <QTimeZone>
#include <set>

#include <gtest/gtest.h>

namespace vorblen {
namespace {

TEST(Conversation, WritesItsKeysInOrderAndLeavesOutDefaults) {
    // 19:05:30.250 at UTC+2 is 17:05:30.250 UTC.
    const QDateTime asked(QDate(2024, 5, 1), QTime(19, 5, 30, 250), QTimeZone(2 * 3600));
    Conversation plain;
    plain.id = QStringLiteral("c-0123456789abcdef");
    plain.createdAt = asked;
    plain.messages = {{QStringLiteral("user"), QStringLiteral("Hi \"there\""), asked},
                      {QStringLiteral("assistant"), QStringLiteral("Olá"), asked.addSecs(9)}};
    EXPECT_EQ(plain.toJson().dump(),
              R"({"version":1,"id":"c-0123456789abcdef","created_at":"2024-05-01T17:05:30.250Z","messages":[)"
              R"({"role":"user","text":"Hi \"there\"","at":"2024-05-01T17:05:30.250Z"},)"
              R"({"role":"assistant","text":"Olá","at":"2024-05-01T17:05:39.250Z"}]})");

    Conversation full = plain;
    full.messages.clear();
    full.temporary = true;  // never stored, so never written
    full.folders = {QStringLiteral("/a")};
    full.skills = {QStringLiteral("host:s1")};
    full.web = true;
    full.terminal = true;
    full.mcp = {QStringLiteral("m1"), QStringLiteral("m2")};
    EXPECT_EQ(full.toJson().dump(),
              R"({"version":1,"id":"c-0123456789abcdef","created_at":"2024-05-01T17:05:30.250Z",)"
              R"("folders":["/a"],"skills":["host:s1"],"web":true,"terminal":true,"mcp":["m1","m2"],"messages":[]})");
}

TEST(Conversation, NewIdsAreSixteenRandomHexDigits) {
    static const QRegularExpression pattern(QStringLiteral("^c-[0-9a-f]{16}$"));
    std::set<QString> seen;
    for (int i = 0; i < 100; ++i) {
        const QString id = Conversation::newId();
        EXPECT_TRUE(pattern.match(id).hasMatch()) << id.toStdString();
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace vorblen
