/*
 * Pins down the stored form of conversations and the rules by which copies are derived from them.
 * Most tests run a table of named cases, with SCOPED_TRACE putting the case's name into a failure.
 * Stored forms are largely compared as whole JSON texts, so a key that is missing, added or out of
 * order fails the test. The later tests build conversations in memory and check titles, summaries,
 * edits, forks and times. The cutting of text, which titles rely on, is tested here as well.
 */
#include "app/core/conversation_record.h"

#include <QRegularExpression>
#include <QTimeZone>
#include <set>

#include <gtest/gtest.h>

#include "app/core/json_value.h"
#include "app/core/text_cut.h"
#include "tests/support/qt_print.h"

namespace vorblen {
namespace {

TEST(Conversation, WritesItsKeysInOrderAndLeavesOutDefaults) {
    // 19:05:30.250 at UTC+2 is 17:05:30.250 UTC.
    const QDateTime asked(QDate(2024, 5, 1), QTime(19, 5, 30, 250), QTimeZone(2 * 3600));
    Conversation plain;
    plain.id = QStringLiteral("c-0123456789abcdef");
    plain.createdAt = asked;
    // The second message comes 9 seconds later, so its time is written as 17:05:39.250.
    plain.messages = {{QStringLiteral("user"), QStringLiteral("Hi \"there\""), asked},
                      {QStringLiteral("assistant"), QStringLiteral("Olá"), asked.addSecs(9)}};
    // The settings left at their defaults must not appear, while the empty-or-not message list
    // closes the record.
    EXPECT_EQ(plain.toJson().dump(),
              R"({"version":1,"id":"c-0123456789abcdef","created_at":"2024-05-01T17:05:30.250Z","messages":[)"
              R"({"role":"user","text":"Hi \"there\"","at":"2024-05-01T17:05:30.250Z"},)"
              R"({"role":"assistant","text":"Olá","at":"2024-05-01T17:05:39.250Z"}]})");

    // Reuses the id and time, with the messages emptied so that the expected text shows just the
    // lists and switches.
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
    // With 64 random bits, a repeat among a hundred ids is too unlikely to matter, so a smaller
    // set means the ids are not random.
    for (int i = 0; i < 100; ++i) {
        const QString id = Conversation::newId();
        EXPECT_TRUE(pattern.match(id).hasMatch()) << id.toStdString();
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 100u);
}

// Malformed JSON throws, so a slip in a test's own text fails loudly and is not taken for an
// unreadable record.
Json parsed(const char* text) {
    return Json::parse(text);
}

// A stored conversation with every key written, read and written again, gives the same text.
TEST(Conversation, StoredFormReadsAndWritesBackUnchanged) {
    struct Case {
        const char* name;
        const char* stored;
    };
    // Each text must already be in the exact written form, with UTC times of at least three
    // decimals and no key that holds its default. In the second case ".000999" shows that
    // microseconds survive even when the milliseconds are zero. In the third, 2.0 must not come
    // back as 2.
    const Case cases[] = {
        {"every key in written order",
         R"({"version":1,"id":"c-0123456789abcdef","created_at":"2024-05-01T17:05:30.250Z","system":"Be brief",)"
         R"("prompt_name":"Editor","group":"Work","parent":"c-fedcba9876543210","forked_at":2,"title":"Mine",)"
         R"("temperature":0.7,"max_tokens":512,"thinking":false,"folders":["/a","/b"],"skills":["host:s1","s2"],)"
         R"("web":true,"terminal":true,"mcp":["m1"],"summary":"Earlier talk","summary_upto":1,"messages":[)"
         R"({"role":"user","text":"Hi","at":"2024-05-01T17:05:30.250Z","images":["aGk="],"kind":"image",)"
         R"("mode":"research","files":[{"name":"a.txt","text":"abc","chars":10}],)"
         R"("sources":[{"title":"T","url":"https://example.org/","text":"page"}]},)"
         R"({"role":"assistant","text":"Hello","at":"2024-05-01T17:05:39.000Z","reasoning":"think",)"
         R"("note":"512x512","speed":12.5,"steps":[{"tool":"read_file","detail":"a.txt","ok":false,"label":"Files"}]}]})"},
        {"microseconds kept", R"({"version":1,"id":"c-0123456789abcdef","created_at":"2024-05-01T17:05:30.250001Z",)"
                              R"("messages":[{"role":"user","text":"Hi","at":"2024-05-01T17:05:30.000999Z"}]})"},
        {"temperature held as a real",
         R"({"version":1,"id":"c-0123456789abcdef","created_at":"2024-05-01T17:05:30.000Z",)"
         R"("temperature":2.0,"messages":[]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto conversation = Conversation::fromJson(parsed(c.stored));
        // Stops the test here, because the lines below dereference the result.
        ASSERT_TRUE(conversation);
        EXPECT_FALSE(conversation->temporary);
        // dump returns a std::string, so this compares the characters and not two pointers.
        EXPECT_EQ(conversation->toJson().dump(), c.stored);
    }
}

TEST(Conversation, TimesAreWrittenInUtcAndComparedAsInstants) {
    struct Case {
        const char* name;
        const char* stored;
        const char* written;
    };
    // In the first case 19:05:30.25 at two hours ahead of UTC becomes 17:05:30.250. Digits past
    // the sixth are cut and not rounded: .123456789 gives .123456, where rounding would give
    // .123457.
    const Case cases[] = {
        {"offset", "2024-05-01T19:05:30.25+02:00", "2024-05-01T17:05:30.250Z"},
        {"no fraction", "2024-05-01T17:05:30Z", "2024-05-01T17:05:30.000Z"},
        {"nanoseconds cut to microseconds", "2024-05-01T17:05:30.123456789Z", "2024-05-01T17:05:30.123456Z"},
        {"space and lower-case zone", "2024-05-01 17:05:30.5z", "2024-05-01T17:05:30.500Z"},
        {"minutes only", "2024-05-01T17:05Z", "2024-05-01T17:05:00.000Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto time = ChatTime::parse(QString::fromLatin1(c.stored));
        ASSERT_TRUE(time);
        EXPECT_EQ(time->text(), QString::fromLatin1(c.written));
    }
    // Month 13 and hour 25 must be refused, not carried over into the next year or day.
    for (const char* bad : {"", "yesterday", "2024-13-01T00:00:00Z", "2024-05-01T25:00:00Z"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(ChatTime::parse(QString::fromLatin1(bad)));
    }
    // The second value shows 18:00 at one hour ahead of UTC, which is the same instant.
    const QDateTime utc(QDate(2024, 5, 1), QTime(17, 0), Qt::UTC);
    EXPECT_EQ(ChatTime(utc), ChatTime(utc.toOffsetFromUtc(3600)));
    // The second argument counts microseconds on top of the time's milliseconds, so 999 of them
    // still lie before the next millisecond.
    EXPECT_LT(ChatTime(utc, 1), ChatTime(utc, 2));
    EXPECT_LT(ChatTime(utc, 999), ChatTime(utc.addMSecs(1)));
}

TEST(Conversation, OnlyAMissingIdentityRejectsTheWhole) {
    struct Case {
        const char* name;
        const char* stored;
        bool read;
    };
    // The first six cases each spoil the id, the creation time or the object itself. The last has
    // a valid identity and a wrong type or value in each of the other keys, and must still be
    // read.
    const Case cases[] = {
        {"upper-case id", R"({"id":"c-0123456789ABCDEF","created_at":"2024-05-01T17:05:30Z"})", false},
        {"short id", R"({"id":"c-0123","created_at":"2024-05-01T17:05:30Z"})", false},
        {"id not a text", R"({"id":12,"created_at":"2024-05-01T17:05:30Z"})", false},
        {"created_at unparsable", R"({"id":"c-0123456789abcdef","created_at":"soon"})", false},
        {"created_at missing", R"({"id":"c-0123456789abcdef"})", false},
        {"not an object", R"(["c-0123456789abcdef"])", false},
        {"every other key of the wrong type",
         R"({"id":"c-0123456789abcdef","created_at":"2024-05-01T17:05:30Z","version":"x","system":1,)"
         R"("prompt_name":[],"group":{},"parent":"c-1","forked_at":-1,"title":true,"temperature":"1",)"
         R"("max_tokens":1.5,"thinking":"yes","folders":"a","skills":{},"web":"true","terminal":1,"mcp":[1],)"
         R"("summary":3,"summary_upto":"2","messages":{}})",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto conversation = Conversation::fromJson(parsed(c.stored));
        ASSERT_EQ(conversation.has_value(), c.read);
        // A rejected record has nothing to write, so the comparison below is for readable ones.
        if (!c.read) continue;
        // What remains is the smallest record: the identity, the version written anew as 1, and an
        // empty message list.
        EXPECT_EQ(conversation->toJson().dump(),
                  R"({"version":1,"id":"c-0123456789abcdef","created_at":"2024-05-01T17:05:30.000Z","messages":[]})");
    }
}

// Each case stores one key beside a valid identity; a kept value is written back as stored.
TEST(Conversation, FieldsOutOfRangeFallBackToNone) {
    // Exactly the longest title allowed; one more character makes the failing case.
    const QString eighty(80, u'x');
    struct Case {
        const char* name;
        const char* key;
        // Held as JSON, so that a case can tell the integer 512 from the real 512.0.
        Json value;
        bool kept;
    };
    // Limits are tested in pairs, the last value kept beside the first one dropped: 80 and 81, 40
    // and 41, 65536 and 65537. "Kept" means written back unchanged. So a false "web" counts as not
    // kept, since a default is left out, and so does the folder list, which comes back shorter.
    const Case cases[] = {
        {"title of 80", "title", utf8(eighty), true},
        {"title of 81", "title", utf8(eighty + u'x'), false},
        {"blank title", "title", "   ", false},
        {"group of 40", "group", std::string(40, 'g'), true},
        {"group of 41", "group", std::string(41, 'g'), false},
        {"group of 40 with blanks around stays untrimmed", "group", " " + std::string(38, 'g') + " ", true},
        {"blank group", "group", " \t", false},
        {"temperature 2", "temperature", 2.0, true},
        {"temperature 0", "temperature", 0.0, true},
        {"temperature 2.5", "temperature", 2.5, false},
        {"temperature below 0", "temperature", -0.1, false},
        {"temperature as text", "temperature", "1.0", false},
        {"max_tokens 65536", "max_tokens", 65536, true},
        {"max_tokens 1", "max_tokens", 1, true},
        {"max_tokens 0", "max_tokens", 0, false},
        {"max_tokens 65537", "max_tokens", 65537, false},
        {"max_tokens real", "max_tokens", 512.0, false},
        {"forked_at 0", "forked_at", 0, true},
        {"forked_at negative", "forked_at", -1, false},
        {"parent of the id form", "parent", "c-00000000000000ff", true},
        {"parent of another form", "parent", "c-00000000000000FF", false},
        {"thinking false", "thinking", false, true},
        {"web exactly true", "web", true, true},
        {"web false is the default", "web", false, false},
        {"folders drop empty and non-texts", "folders", Json::array({"", 1, "/a"}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json stored = parsed(R"({"id":"c-0123456789abcdef","created_at":"2024-05-01T17:05:30Z"})");
        // Each case starts from a fresh record, so its key is the sole addition to the identity.
        stored[c.key] = c.value;
        const auto conversation = Conversation::fromJson(stored);
        ASSERT_TRUE(conversation);
        const Json written = conversation->toJson();
        // The presence test must come first: the subscript operator on a constant JSON object
        // requires the key to exist.
        EXPECT_EQ(written.contains(c.key) && written[c.key] == c.value, c.kept) << written.dump();
    }
    // The table shows merely that this list changed; here the exact remainder is checked.
    const auto folders = Conversation::fromJson(
        parsed(R"({"id":"c-0123456789abcdef","created_at":"2024-05-01T17:05:30Z","folders":["",1,"/a"]})"));
    ASSERT_TRUE(folders);
    EXPECT_EQ(folders->folders, QStringList{QStringLiteral("/a")});
}

TEST(Conversation, UnreadableMessagesAreSkippedAndTheRestRead) {
    // Five elements are stored. The first four fail in turn on the role, the missing time, the
    // text that is a number, and not being an object. The fifth is readable but carries faulty
    // optional fields.
    const auto conversation = Conversation::fromJson(parsed(
        R"({"id":"c-0123456789abcdef","created_at":"2024-05-01T17:05:30Z","messages":[)"
        R"({"role":"system","text":"x","at":"2024-05-01T17:05:30Z"},)"
        R"({"role":"user","text":"no time"},)"
        R"({"role":"user","text":5,"at":"2024-05-01T17:05:30Z"},)"
        R"(7,)"
        R"({"role":"user","text":"kept","at":"2024-05-01T17:05:31Z","kind":"video","mode":"chat","speed":"fast",)"
        R"("images":["a",2],"files":[{"name":"f","text":"abc"},{"name":"g"},{"name":"h","text":"xy","chars":"9"}],)"
        R"("steps":[{"detail":"no tool"},{"tool":"t","ok":"false"}],"sources":[{"title":"t","url":"u"}]}]})"));
    ASSERT_TRUE(conversation);
    // Guards the call to front below, which needs a message to be there.
    ASSERT_EQ(conversation->messages.size(), 1u);
    const ChatMessage& message = conversation->messages.front();
    EXPECT_EQ(message.text, QStringLiteral("kept"));
    // "video" is no known kind, so the default stands.
    EXPECT_EQ(message.kind, MessageKind::text);
    EXPECT_FALSE(message.mode);
    EXPECT_FALSE(message.speed);
    // The number 2 among the images is skipped, and its neighbour stays.
    EXPECT_EQ(message.images, QStringList{QStringLiteral("a")});
    // The second file has no text and is dropped, which leaves "f" and "h".
    ASSERT_EQ(message.files.size(), 2u);
    EXPECT_EQ(message.files[0].chars, 3);  // a missing count is the text's length
    // The count was stored as the text "9", which is no integer, so the length of "xy" is used.
    EXPECT_EQ(message.files[1].chars, 2);
    // The step without a tool is skipped.
    ASSERT_EQ(message.steps.size(), 1u);
    // The stored "false" is a text and not a boolean, so the step falls back to ok.
    EXPECT_TRUE(message.steps[0].ok);
    EXPECT_TRUE(message.steps[0].detail.isEmpty());
    // The one stored source has no "text" and is dropped.
    EXPECT_TRUE(message.sources.empty());
}

TEST(Conversation, TitleComesFromTheUserThenTheFirstQuestionThenThePrompt) {
    const ChatTime at(QDateTime(QDate(2024, 5, 1), QTime(12, 0), Qt::UTC));
    auto question = [&](const QString& text) { return ChatMessage{QStringLiteral("user"), text, at}; };
    auto answer = [&](const QString& text) { return ChatMessage{QStringLiteral("assistant"), text, at}; };
    struct Case {
        const char* name;
        Conversation conversation;
        QString title;
    };
    Conversation base;
    base.id = QStringLiteral("c-0123456789abcdef");
    base.createdAt = at;
    // Changes a copy, so what one case sets cannot leak into the next.
    auto with = [&](auto change) {
        Conversation c = base;
        change(c);
        return c;
    };
    // The cases walk down the order of precedence and end with forks. The fallback passed in is
    // "New chat", so that title means nothing better was found.
    const Case cases[] = {
        {"nothing at all", base, QStringLiteral("New chat")},
        {"the prompt's name", with([](Conversation& c) { c.promptName = QStringLiteral("Editor"); }),
         QStringLiteral("Editor")},
        {"the user's title trimmed", with([&](Conversation& c) {
             // A question is present as well, to show that the user's title wins over it.
             c.customTitle = QStringLiteral("  Mine ");
             c.messages = {question(QStringLiteral("Q"))};
         }),
         QStringLiteral("Mine")},
        {"a blank title gives way", with([&](Conversation& c) {
             c.customTitle = QStringLiteral("   ");
             // The answer is passed over although it comes first. The outer blanks go, and the
             // line break with its tab becomes one blank.
             c.messages = {answer(QStringLiteral("A")), question(QStringLiteral(" Where\n\tnow? "))};
         }),
         QStringLiteral("Where now?")},
        {"a long question shortened",
         with([&](Conversation& c) { c.messages = {question(QStringLiteral("abcdefghijklmnopqrstuvwxyz"))}; }),
         QStringLiteral("abcdefghijklmnopqrstuvwx…")},
        {"24 characters kept whole",
         with([&](Conversation& c) { c.messages = {question(QStringLiteral("abcdefghijklmnopqrstuvwx"))}; }),
         QStringLiteral("abcdefghijklmnopqrstuvwx")},
        {"a blank question gives the prompt", with([&](Conversation& c) {
             c.promptName = QStringLiteral("Editor");
             // Trimming leaves nothing of this question, so the prompt's name is used.
             c.messages = {question(QStringLiteral(" \n "))};
         }),
         QStringLiteral("Editor")},
        {"a fork's own question first", with([&](Conversation& c) {
             // The search starts at index 1, so the copied question at index 0 is not chosen.
             c.forkedAt = 1;
             c.messages = {question(QStringLiteral("parent's")), question(QStringLiteral("own"))};
         }),
         QStringLiteral("own")},
        {"a fork without its own question: the parent's", with([&](Conversation& c) {
             // From index 1 on there is just an answer, so the search is repeated over the whole
             // list.
             c.forkedAt = 1;
             c.messages = {question(QStringLiteral("parent's")), answer(QStringLiteral("A"))};
         }),
         QStringLiteral("parent's")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.conversation.title(QStringLiteral("New chat")), c.title);
    }
}

// A cut at 24 characters that falls inside a surrogate pair keeps the pair out, not half of it.
TEST(Conversation, TitleCutNeverSplitsASurrogatePair) {
    const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80");  // two UTF-16 code units
    Conversation conversation;
    // The pair takes the 24th and 25th code units, so a cut after 24 would fall between its
    // halves. The title therefore keeps the 23 letters and adds the ellipsis.
    conversation.messages = {{QStringLiteral("user"), QString(23, u'a') + emoji + QStringLiteral("tail"), {}}};
    const QString title = conversation.title({});
    EXPECT_EQ(title, QString(23, u'a') + QStringLiteral("…"));
    // Half a pair left at the end would make the text invalid UTF-16.
    EXPECT_TRUE(title.isValidUtf16());
}

TEST(TextCut, KeepsWholeCharacters) {
    const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80");
    struct Case {
        const char* name;
        QString text;
        qsizetype count;
        QString cut;
    };
    // Counts are in UTF-16 code units, and "ab" with the emoji has four. A cut at 3 would split
    // the pair and steps back to "ab", while a cut at 4 keeps it whole.
    const Case cases[] = {
        {"shorter than the cut", QStringLiteral("abc"), 5, QStringLiteral("abc")},
        {"plain", QStringLiteral("abcdef"), 3, QStringLiteral("abc")},
        {"through a pair", QStringLiteral("ab") + emoji, 3, QStringLiteral("ab")},
        {"after a pair", QStringLiteral("ab") + emoji + u'c', 4, QStringLiteral("ab") + emoji},
        {"nothing", QStringLiteral("abc"), 0, QString()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(firstChars(c.text, c.count), c.cut);
    }
}

TEST(Conversation, SummaryIsWrittenOnlyWhileItCoversTheMessages) {
    Conversation conversation;
    conversation.id = QStringLiteral("c-0123456789abcdef");
    // The times stay at their default, as the number of messages is what counts here.
    for (int i = 0; i < 10; ++i) conversation.messages.push_back({QStringLiteral("user"), QString::number(i), {}});
    struct Case {
        const char* name;
        QString summary;
        std::optional<int> upto;
        bool active;
    };
    // Ten messages are there, so 10 is the largest count that is active. A blank text or a missing
    // count makes the summary inactive whatever the other field holds.
    const Case cases[] = {
        {"all ten", QStringLiteral(" sum "), 10, true},
        {"eleven of ten", QStringLiteral("sum"), 11, false},
        {"none", QStringLiteral("sum"), 0, false},
        {"blank", QStringLiteral("  "), 3, false},
        {"no count", QStringLiteral("sum"), std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Conversation copy = conversation;
        // Set directly on the fields, so that pairs that do not fit together can be tried.
        copy.summary = c.summary;
        copy.summaryUpto = c.upto;
        const Json written = copy.toJson();
        EXPECT_EQ(copy.activeSummary().has_value(), c.active);
        // Both keys must appear or vanish together, for one without the other would tell a reader
        // nothing.
        EXPECT_EQ(written.contains("summary"), c.active);
        EXPECT_EQ(written.contains("summary_upto"), c.active);
        if (c.active) {
            // The stored text is trimmed, though the field holds blanks around it.
            EXPECT_EQ(written["summary"], "sum");
        }
    }
}

TEST(Conversation, EditsKeepTheSummaryOnlyWhileItsLastMessageStays) {
    const ChatTime at(QDateTime(QDate(2024, 5, 1), QTime(12, 0), Qt::UTC));
    Conversation conversation;
    for (int i = 0; i < 6; ++i) conversation.messages.push_back({QStringLiteral("user"), QString::number(i), at});
    // The summary replaces indexes 0 to 4, so the message at index 4 decides each case below.
    conversation = conversation.withSummary(QStringLiteral("sum"), 5);
    const ChatMessage added{QStringLiteral("assistant"), QStringLiteral("new"), at};
    // Takes a leading part of the list; n must not exceed the six messages.
    auto firstOf = [&](size_t n) {
        return std::vector<ChatMessage>(conversation.messages.begin(), conversation.messages.begin() + n);
    };
    struct Case {
        const char* name;
        std::vector<ChatMessage> messages;
        bool kept;
    };
    std::vector<ChatMessage> appended = conversation.messages;
    appended.push_back(added);
    // Four messages in all, fewer than the five the summary replaces, so the count alone drops it.
    std::vector<ChatMessage> threeAndNew = firstOf(3);
    threeAndNew.push_back(added);
    std::vector<ChatMessage> fifthRetimed = conversation.messages;
    // The same message but for one microsecond, which is enough to make it a different one.
    fifthRetimed[4].at = ChatTime(at.at, 1);
    std::vector<ChatMessage> sixthChanged = conversation.messages;
    // Index 5 lies behind the summarised part, so editing it must not cost the summary.
    sixthChanged[5].text = QStringLiteral("edited");
    const Case cases[] = {
        {"appended", appended, true},
        {"first three and a new one", threeAndNew, false},
        {"the fifth a microsecond later", fifthRetimed, false},
        {"a later message edited", sixthChanged, true},
        {"exactly the five", firstOf(5), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The source is left unchanged, so each case starts from the same six messages.
        const Conversation edited = conversation.withMessages(c.messages);
        EXPECT_EQ(edited.messages.size(), c.messages.size());
        // The text and its count must be dropped together.
        EXPECT_EQ(edited.summaryUpto.has_value(), c.kept);
        EXPECT_EQ(edited.summary.has_value(), c.kept);
    }
}

TEST(Conversation, ForkCopiesSettingsAndTheMessagesItKeeps) {
    const ChatTime at(QDateTime(QDate(2024, 5, 1), QTime(12, 0), Qt::UTC));
    Conversation source;
    source.id = QStringLiteral("c-0123456789abcdef");
    source.createdAt = at;
    // Set so that the test can show a fork does not inherit it; the same goes for the title below.
    source.temporary = true;
    source.customTitle = QStringLiteral("Mine");
    source.system = QStringLiteral("sys");
    source.group = QStringLiteral("Work");
    source.temperature = 0.5;
    source.web = true;
    source.mcp = {QStringLiteral("m1")};
    source.messages = {{QStringLiteral("user"), QStringLiteral("first question"), at},
                       {QStringLiteral("assistant"), QStringLiteral("a"), at},
                       {QStringLiteral("user"), QStringLiteral("second"), at}};
    // The summary replaces the first question and its answer.
    source = source.withSummary(QStringLiteral("sum"), 2);
    const ChatTime later(at.at.addSecs(60));
    struct Case {
        const char* name;
        std::optional<int> keep;
        int kept;
        bool summary;
    };
    // The summary survives from two kept messages upwards. The last case asks for 9 of 3 and gets
    // 3.
    const Case cases[] = {
        {"all", std::nullopt, 3, true}, {"the summary's two", 2, 2, true},   {"one", 1, 1, false},
        {"none", 0, 0, false},          {"more than there are", 9, 3, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Conversation fork = source.fork(later, QStringLiteral("c-00000000000000aa"), c.keep);
        EXPECT_EQ(fork.id, QStringLiteral("c-00000000000000aa"));
        EXPECT_EQ(fork.createdAt, later);
        // Compares an optional with a plain value, so a missing parent fails the check and nothing
        // is dereferenced.
        EXPECT_EQ(fork.parent, source.id);
        EXPECT_EQ(fork.forkedAt, c.kept);
        EXPECT_EQ(fork.messages.size(), static_cast<size_t>(c.kept));
        EXPECT_EQ(fork.summary.has_value(), c.summary);
        EXPECT_EQ(fork.summaryUpto.has_value(), c.summary);
        EXPECT_FALSE(fork.customTitle);
        // A fork of a temporary conversation is an ordinary one.
        EXPECT_FALSE(fork.temporary);
        EXPECT_EQ(fork.system, source.system);
        EXPECT_EQ(fork.group, source.group);
        EXPECT_EQ(fork.temperature, source.temperature);
        EXPECT_TRUE(fork.web);
        EXPECT_EQ(fork.mcp, source.mcp);
    }
    // The title is not copied: a fork is named by its own first question, and until it has one
    // by the first question it copied.
    const Conversation none = source.fork(later, QStringLiteral("c-00000000000000bb"), 0);
    // The source's own title and question must not show through: this fork has no messages and no
    // prompt name.
    EXPECT_EQ(none.title(QStringLiteral("New chat")), QStringLiteral("New chat"));
    std::vector<ChatMessage> asked = none.messages;
    asked.push_back({QStringLiteral("user"), QStringLiteral("own question"), later});
    // The fork begins at 0, so the added question at index 0 is already its own.
    EXPECT_EQ(none.withMessages(asked).title({}), QStringLiteral("own question"));
    const Conversation two = source.fork(later, QStringLiteral("c-00000000000000cc"), 2);
    // The fork begins at 2 and holds nothing from there on, so the copied question names it.
    EXPECT_EQ(two.title({}), QStringLiteral("first question"));
}

TEST(Conversation, SettingsAndMetaChangeOnlyWhatIsGiven) {
    Conversation conversation;
    conversation.system = QStringLiteral("sys");
    conversation.temperature = 1.0;
    conversation.maxTokens = 100;
    conversation.customTitle = QStringLiteral("Mine");
    conversation.group = QStringLiteral("Work");
    // A count of 0 makes the summary inactive, yet the fields are set, which lets the test see
    // that other changes carry them along.
    conversation = conversation.withSummary(QStringLiteral("sum"), 0);

    // A field left out stays as it is, while std::nullopt is a change in its own right and clears
    // the value. The temperature goes, and maxTokens stays at 100.
    const Conversation changed = conversation.withSettings({.temperature = std::nullopt, .thinking = true});
    EXPECT_EQ(changed.system, QStringLiteral("sys"));
    EXPECT_FALSE(changed.temperature);
    EXPECT_EQ(changed.maxTokens, 100);
    EXPECT_EQ(changed.thinking, true);
    EXPECT_EQ(changed.summary, QStringLiteral("sum"));

    // "c-1" is not of the form a stored parent needs, but withMeta takes it as given.
    const Conversation moved = conversation.withMeta({.group = std::nullopt, .parentId = QStringLiteral("c-1")});
    EXPECT_EQ(moved.customTitle, QStringLiteral("Mine"));
    EXPECT_FALSE(moved.group);
    EXPECT_EQ(moved.parent, QStringLiteral("c-1"));
}

TEST(Conversation, UpdatedAtIsTheLaterOfCreationAndTheLastMessage) {
    const QDateTime created(QDate(2024, 5, 1), QTime(12, 0), Qt::UTC);
    Conversation conversation;
    conversation.createdAt = created;
    EXPECT_EQ(conversation.updatedAt(), ChatTime(created));
    // This message is five seconds older than the conversation, so the creation time still wins.
    conversation.messages = {{QStringLiteral("user"), QStringLiteral("q"), ChatTime(created.addSecs(-5))}};
    EXPECT_EQ(conversation.updatedAt(), ChatTime(created));
    // Seven microseconds past creation, within the same millisecond: a comparison of milliseconds
    // alone would miss it.
    conversation.messages.push_back({QStringLiteral("assistant"), QStringLiteral("a"), ChatTime(created, 7)});
    EXPECT_EQ(conversation.updatedAt(), ChatTime(created, 7));
}

}  // namespace
}  // namespace vorblen
