/*
 * Checks the groups by sending stored text through fromJson and toJson and comparing the dumped
 * result, and checks the fork walk on one small list of conversations. Both tests run a table of
 * named cases, and the name is traced so that a failure tells which row it came from.
 */
#include "app/chat/chat_groups.h"

#include <gtest/gtest.h>

#include "app/core/json_value.h"
#include "tests/support/qt_print.h"

namespace vorblen {
namespace {

TEST(ChatGroups, ReadsLenientlyAndWritesItsKeys) {
    struct Case {
        const char* name;
        const char* stored;
        // Compared as text, so the key order and the left-out keys are checked as well as the
        // values.
        const char* written;
    };
    // Of the two long names, the one with 40 letters is kept and the one a letter longer is
    // dropped. The text "true" and the number 1 are not booleans, so both read as false.
    const Case cases[] = {
        {"not an object", R"([1,2])", R"({"version":1,"groups":[],"recent_collapsed":false})"},
        {"every field",
         R"({"version":1,"groups":[{"name":"Work","collapsed":true,"instructions":" Be formal ","folders":["/w"]}],)"
         R"("recent_collapsed":true})",
         R"({"version":1,"groups":[{"name":"Work","collapsed":true,"instructions":" Be formal ","folders":["/w"]}],)"
         R"("recent_collapsed":true})"},
        {"the same name twice: only the first",
         R"({"groups":[{"name":"Work","collapsed":true},{"name":"Work"},{"name":"Home"}]})",
         R"({"version":1,"groups":[{"name":"Work","collapsed":true},{"name":"Home","collapsed":false}],)"
         R"("recent_collapsed":false})"},
        {"unreadable groups skipped",
         R"({"groups":[5,{"name":""},{"name":"   "},{"name":1},{"name":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},)"
         R"({"name":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}],"recent_collapsed":"true"})",
         R"({"version":1,"groups":[{"name":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","collapsed":false}],)"
         R"("recent_collapsed":false})"},
        {"fields of the wrong type fall back",
         R"({"groups":[{"name":"W","collapsed":1,"instructions":"  ","folders":["",3,"/a"]}]})",
         R"({"version":1,"groups":[{"name":"W","collapsed":false,"folders":["/a"]}],"recent_collapsed":false})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ChatGroups::fromJson(Json::parse(c.stored)).toJson().dump(), c.written);
    }
}

TEST(DescendantsOf, FollowsForksThroughEveryGeneration) {
    auto conversation = [](const char* id, std::optional<const char*> parent) {
        Conversation c;
        c.id = QString::fromLatin1(id);
        if (parent) c.parent = QString::fromLatin1(*parent);
        return c;
    };
    // Holds a tree under root, the pair of other and cousin, which must not turn up in root's
    // result, and a loop.
    const std::vector<Conversation> list = {
        conversation("root", std::nullopt),
        conversation("child", "root"),
        conversation("grandchild", "child"),
        conversation("other", std::nullopt),
        conversation("sibling", "root"),
        conversation("cousin", "other"),
        // A loop of parent links: a and b name each other.
        conversation("a", "b"),
        conversation("b", "a"),
    };
    struct Case {
        const char* name;
        const char* id;
        // A set, because descendantsOf gives no order.
        QSet<QString> found;
    };
    // From a the walk finds b, then meets a again and leaves it out. An id that no conversation
    // has gives an empty set, just like a leaf.
    const Case cases[] = {
        {"the tree under root",
         "root",
         {QStringLiteral("child"), QStringLiteral("grandchild"), QStringLiteral("sibling")}},
        {"a leaf", "grandchild", {}},
        {"a loop ends and leaves out the start", "a", {QStringLiteral("b")}},
        {"an unknown id", "nobody", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(descendantsOf(list, QString::fromLatin1(c.id)), c.found);
    }
}

}  // namespace
}  // namespace vorblen
