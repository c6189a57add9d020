/*
 * Checks how a shared skill is read, which values are refused, how keys and commands are formed,
 * and the exact system text for several skills. The JSON is parsed from literal text, so the cases
 * can hold wrong types and repeated entries just as a reply might.
 */
#include "app/chat/skill.h"

#include <gtest/gtest.h>

#include "app/core/json_value.h"
#include "tests/support/qt_print.h"

namespace vorblen {
namespace {

TEST(Skill, FromSharedReadsAHostSkill) {
    // One value carries many oddities at once: blanks around id and name, a numeric description, a
    // repeated path, and file entries lacking a text, a text path or the object form.
    const auto skill = Skill::fromShared(
        Json::parse(R"({"id":" s1 ","name":" Code Review ","instructions":"Review it.","description":7,"scripts":true,)"
                    R"("files":[{"path":"b.md","text":"B"},{"path":"a.md","text":"A"},{"path":"b.md","text":"B2"},)"
                    R"({"path":"c.md"},{"path":1,"text":"x"},"d.md"]})"));
    ASSERT_TRUE(skill);
    EXPECT_EQ(skill->id, QStringLiteral(" s1 "));  // taken as sent
    EXPECT_EQ(skill->name, QStringLiteral(" Code Review "));
    EXPECT_EQ(skill->key(), QStringLiteral("host: s1 "));
    EXPECT_EQ(skill->command(), QStringLiteral("code-review"));
    EXPECT_TRUE(skill->description.isEmpty());
    // b.md appears twice but is listed once, in its first place and not sorted; the three broken
    // entries add nothing.
    EXPECT_EQ(skill->files, (QStringList{QStringLiteral("b.md"), QStringLiteral("a.md")}));
    // The later text wins.
    EXPECT_EQ(skill->fileTexts.value(QStringLiteral("b.md")), QStringLiteral("B2"));
    EXPECT_TRUE(skill->hasScripts);
    EXPECT_TRUE(skill->enabled);
    EXPECT_TRUE(skill->fromHost);
    EXPECT_FALSE(skill->installedPath);
}

TEST(Skill, FromSharedNeedsIdNameAndInstructions) {
    struct Case {
        const char* name;
        const char* shared;
        bool read;
    };
    // Empty instructions are still a text and therefore accepted, and "scripts" as the text "yes"
    // reads as false without refusing the skill.
    const Case cases[] = {
        {"the three", R"({"id":"s","name":"n","instructions":""})", true},
        {"scripts not exactly true", R"({"id":"s","name":"n","instructions":"","scripts":"yes"})", true},
        {"no instructions", R"({"id":"s","name":"n"})", false},
        {"id a number", R"({"id":1,"name":"n","instructions":"i"})", false},
        {"not an object", R"(["s"])", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto skill = Skill::fromShared(Json::parse(c.shared));
        ASSERT_EQ(skill.has_value(), c.read);
        if (skill) {
            EXPECT_FALSE(skill->hasScripts);
        }
    }
    // A skill not read from the host has no prefix in its key.
    Skill local;
    local.id = QStringLiteral("writer");
    EXPECT_EQ(local.key(), QStringLiteral("writer"));
}

TEST(SkillsBlock, ListsEachSkillUnderItsName) {
    Skill first;
    first.name = QStringLiteral("One");
    first.instructions = QStringLiteral("Do one.");
    Skill second;
    second.name = QStringLiteral("Two");
    second.instructions = QStringLiteral("Do two.");
    // The expected text also fixes the order of the skills and the blank line between parts.
    EXPECT_EQ(skillsBlock({first, second}),
              QStringLiteral("The user enabled the following skills for this conversation. Follow their instructions "
                             "when relevant.\n\n## Skill: One\n\nDo one.\n\n## Skill: Two\n\nDo two."));
}

}  // namespace
}  // namespace vorblen
