/*
 * Checks the memory's limits, its reading of damaged stored data, its exact stored form, the
 * system text and new ids. The tests call the functions directly on values built in place, so no
 * file is touched. Expected sizes are worked out from the limits of 50 items, 500 characters each
 * and 4000 in all, and must be changed along with them.
 */
#include "app/chat/memory.h"

#include <QRegularExpression>
#include <set>

#include <gtest/gtest.h>

#include "app/core/json_value.h"
#include "tests/support/qt_print.h"

namespace vorblen {
namespace {

// Ids run from m-0 to count - 1, which lets a case name an item to replace; a count of 8 has no
// m-9.
std::vector<MemoryItem> itemsOf(int count, qsizetype chars) {
    std::vector<MemoryItem> items;
    for (int i = 0; i < count; ++i) items.push_back({QStringLiteral("m-%1").arg(i), QString(chars, u'x'), {}});
    return items;
}

TEST(MemoryFits, HoldsTheLimits) {
    struct Case {
        const char* name;
        std::vector<MemoryItem> items;
        QString text;
        std::optional<QString> replace;
        bool fits;
    };
    // The edit cases turn on the total: eight items of 500 make 4000. Replacing m-0 takes 500 off,
    // so 500 new characters fit again; the unknown m-9 takes nothing off, so a single character is
    // too many.
    const Case cases[] = {
        {"empty text", {}, QStringLiteral("   "), std::nullopt, false},
        {"500 characters", {}, QString(500, u'a'), std::nullopt, true},
        {"501 characters", {}, QString(501, u'a'), std::nullopt, false},
        {"blanks around do not count", {}, QStringLiteral("  ") + QString(500, u'a') + u' ', std::nullopt, true},
        {"a 50th item", itemsOf(49, 1), QStringLiteral("a"), std::nullopt, true},
        {"a 51st item", itemsOf(50, 1), QStringLiteral("a"), std::nullopt, false},
        {"an edit is never refused for the count", itemsOf(50, 1), QStringLiteral("a"), QStringLiteral("m-3"), true},
        {"the total reaches 4000", itemsOf(8, 450), QString(400, u'a'), std::nullopt, true},
        {"the total passes 4000", itemsOf(8, 450), QString(401, u'a'), std::nullopt, false},
        {"an edit's old text does not count", itemsOf(8, 500), QString(500, u'a'), QStringLiteral("m-0"), true},
        {"an edit of an unknown id counts every item", itemsOf(8, 500), QString(1, u'a'), QStringLiteral("m-9"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(memoryFits(c.items, c.text, c.replace), c.fits);
    }
    EXPECT_EQ(memoryChars(itemsOf(3, 7)), 21);
}

TEST(ParseMemory, ReadsWhatItCanOfAStoredFile) {
    const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80");
    Json items = Json::array();
    items.push_back({{"id", "m-1"}, {"text", "  keep me  "}, {"at", "2024-05-01T17:05:30.250001Z"}});
    items.push_back({{"id", 2}, {"text", "id not a text"}});
    items.push_back({{"id", "m-3"}, {"text", "   "}});
    items.push_back(7);
    // 499 characters and a pair that the cut at 500 would split.
    items.push_back({{"id", "m-5"}, {"text", utf8(QString(499, u'a') + emoji)}, {"at", "soon"}});
    // Brings the list to 65 elements, of which the first 50 are the five above and 45 of these.
    for (int i = 0; i < 60; ++i) items.push_back({{"id", "n"}, {"text", "t"}});
    const ParsedMemory parsed = parseMemory({{"on", "false"}, {"items", items}});
    EXPECT_TRUE(parsed.on);  // only exactly false switches it off
    // Of the first 50 elements three are unreadable.
    ASSERT_EQ(parsed.items.size(), 47u);
    EXPECT_EQ(parsed.items[0].text, QStringLiteral("keep me"));
    // The text must come out in UTC with all six decimals, although the next check shows the value
    // is held in local time.
    EXPECT_EQ(parsed.items[0].at.text(), QStringLiteral("2024-05-01T17:05:30.250001Z"));
    EXPECT_EQ(parsed.items[0].at.at.timeSpec(), Qt::LocalTime);
    EXPECT_EQ(parsed.items[1].id, QStringLiteral("m-5"));
    // The emoji takes two QString characters, so a plain cut at 500 would keep half of it; the cut
    // must stop at 499 instead.
    EXPECT_EQ(parsed.items[1].text, QString(499, u'a'));
    // "soon" does not parse and gives way to the current time, which has no fixed value to compare
    // with.
    EXPECT_TRUE(parsed.items[1].at.isValid());

    struct Case {
        const char* name;
        Json stored;
        bool on;
    };
    const Case cases[] = {
        {"not an object", Json::array(), true},
        {"off", {{"on", false}}, false},
        {"items not a list", {{"on", true}, {"items", "x"}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // These values hold no readable list, so the items must be empty while the switch is still
        // read on its own.
        const ParsedMemory read = parseMemory(c.stored);
        EXPECT_EQ(read.on, c.on);
        EXPECT_TRUE(read.items.empty());
    }
}

TEST(MemoryJson, WritesVersionSwitchAndItemsInOrder) {
    const auto at = ChatTime::parse(QStringLiteral("2024-05-01T17:05:30.250Z"));
    // Guards the dereferences of the time below.
    ASSERT_TRUE(at);
    const std::vector<MemoryItem> items = {{QStringLiteral("m-1"), QStringLiteral("Call me Sam"), *at},
                                           {QStringLiteral("m-2"), QStringLiteral("Likes tea"), *at}};
    // Comparing the dump fixes the order of the members as well as their values.
    EXPECT_EQ(memoryJson(false, items).dump(),
              R"({"version":1,"on":false,"items":[{"id":"m-1","text":"Call me Sam","at":"2024-05-01T17:05:30.250Z"},)"
              R"({"id":"m-2","text":"Likes tea","at":"2024-05-01T17:05:30.250Z"}]})");
    // Reads back what was written, with the switch off because on is also the default and would
    // prove nothing.
    const ParsedMemory back = parseMemory(memoryJson(false, items));
    EXPECT_FALSE(back.on);
    ASSERT_EQ(back.items.size(), 2u);
    EXPECT_EQ(back.items[1].text, QStringLiteral("Likes tea"));
    EXPECT_EQ(back.items[1].at, *at);
}

TEST(MemoryBlock, PutsOneItemPerLine) {
    EXPECT_FALSE(memoryBlock({}));
    // The times stay empty since the block uses only the texts. The line break in the first item
    // must become a space, or it would take two lines.
    const std::vector<MemoryItem> items = {{QStringLiteral("m-1"), QStringLiteral("Call me\nSam"), {}},
                                           {QStringLiteral("m-2"), QStringLiteral("Likes tea"), {}}};
    EXPECT_EQ(memoryBlock(items),
              QStringLiteral("The user asked you to remember the following. Use it when relevant; do not repeat it "
                             "unless asked.\n<memory>\n- Call me Sam\n- Likes tea\n</memory>"));
}

TEST(MemoryItem, NewIdsAreEightRandomHexDigits) {
    static const QRegularExpression pattern(QStringLiteral("^m-[0-9a-f]{8}$"));
    std::set<QString> seen;
    for (int i = 0; i < 50; ++i) {
        const QString id = MemoryItem::newId();
        EXPECT_TRUE(pattern.match(id).hasMatch()) << id.toStdString();
        seen.insert(id);
    }
    // Fifty ids make 1225 pairs over 2^32 values, so a chance repeat is about one in 3.5 million.
    EXPECT_EQ(seen.size(), 50u);
}

}  // namespace
}  // namespace vorblen
