/*
 * Pins the JSON form of a shared prompt down to key order and time text, then gives the reader
 * incomplete records and the time parser accepted and refused spellings. The record tests start
 * from a complete prompt made by one helper and change only the parts they are about.
 */
#include "app/core/shared_prompt.h"

#include <QTimeZone>

#include <gtest/gtest.h>

namespace vorblen {
namespace {

using Json = nlohmann::ordered_json;

// Only the id and the system text vary. The time has 250 ms so that a lost fraction would show in
// the written text.
SharedPrompt prompt(const char* id, const char* system) {
    return {QString::fromLatin1(id),
            QStringLiteral("Reviewer"),
            QStringLiteral("Reads code"),
            QString::fromUtf8(system),
            QStringLiteral("laptop"),
            QDateTime(QDate(2024, 5, 1), QTime(9, 30, 0, 250), Qt::UTC),
            nullptr};
}

// Builds a chain of three versions, current, "old" and "oldest", and expects only the first two in
// the JSON.
TEST(SharedPrompt, WritesItsKeysInOrderWithOneStepOfHistory) {
    SharedPrompt older = prompt("p-0123456789abcdef", "old");
    older.previous = std::make_shared<const SharedPrompt>(prompt("p-0123456789abcdef", "oldest"));
    SharedPrompt current = prompt("p-0123456789abcdef", "Be brief. 简洁");
    // Two hours east of UTC: 11:00:00.007 here must be written as 09:00:00.007Z, which tests the
    // conversion and the zeros before the 7.
    current.updatedAt = QDateTime(QDate(2024, 5, 1), QTime(11, 0, 0, 7), QTimeZone(2 * 3600));
    current.previous = std::make_shared<const SharedPrompt>(older);

    const Json json = current.toJson();
    // Comparing the dumped text also fixes the order of the keys and shows that Chinese is written
    // as UTF-8, not as escapes.
    EXPECT_EQ(json.dump(),
              R"({"id":"p-0123456789abcdef","name":"Reviewer","description":"Reads code","system":"Be brief. 简洁",)"
              R"("updated_by":"laptop","updated_at":"2024-05-01T09:00:00.007Z",)"
              R"("previous":{"id":"p-0123456789abcdef","name":"Reviewer","description":"Reads code","system":"old",)"
              R"("updated_by":"laptop","updated_at":"2024-05-01T09:30:00.250Z"}})");
    EXPECT_FALSE(current.toJson({.withPrevious = false}).contains("previous"));

    const auto back = SharedPrompt::fromJson(json);
    ASSERT_TRUE(back.has_value());
    // The history's own history is not written, so it does not come back.
    SharedPrompt expected = current;
    expected.previous = std::make_shared<const SharedPrompt>(older.withoutPrevious());
    // The time read back is in UTC and the expected one is at +02:00; they are equal because
    // QDateTime compares the instant.
    EXPECT_EQ(*back, expected);
    EXPECT_EQ(back->previous->previous, nullptr);
}

TEST(SharedPrompt, ReadsOnlyCompleteRecords) {
    // The id is shorter than a real one, which is fine here: reading checks that it is a text, not
    // its form. This record has no "previous" key.
    const Json good = prompt("p-1", "text").toJson();
    struct Case {
        const char* name;
        Json value;
        bool reads;
        bool hasPrevious;
    };
    // Assigning through the key replaces a value in place or adds a missing key, which is how
    // "previous" gets into the copy.
    auto with = [&](const char* key, Json value) {
        Json changed = good;
        changed[key] = std::move(value);
        return changed;
    };
    auto without = [&](const char* key) {
        Json changed = good;
        changed.erase(key);
        return changed;
    };
    // A fault in one of the six required keys refuses the whole record, while a fault inside
    // "previous" costs only the history. The name of 500 characters is far over kMaxName and still
    // reads.
    const Case cases[] = {
        {"complete", good, true, false},
        {"not an object", Json::array({good}), false, false},
        {"no updated_by", without("updated_by"), false, false},
        {"numeric name", with("name", 7), false, false},
        {"null description", with("description", nullptr), false, false},
        {"updated_at not a time", with("updated_at", "yesterday"), false, false},
        {"updated_at a number", with("updated_at", 1714555800), false, false},
        {"lengths are not checked", with("name", std::string(500, 'n')), true, false},
        {"valid previous", with("previous", good), true, true},
        {"invalid previous is dropped alone", with("previous", without("system")), true, false},
        {"previous not an object", with("previous", "p-0"), true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = SharedPrompt::fromJson(c.value);
        ASSERT_EQ(read.has_value(), c.reads);
        if (read) {
            // Compared only for records that were read, so hasPrevious has no effect in the
            // refused rows.
            EXPECT_EQ(read->previous != nullptr, c.hasPrevious);
        }
    }
    // A previous version is read without a history of its own.
    const auto noHistory = SharedPrompt::fromJson(with("previous", good), {.allowPrevious = false});
    ASSERT_TRUE(noHistory.has_value());
    EXPECT_EQ(noHistory->previous, nullptr);
}

TEST(SharedPrompt, ParsesTheIsoFormsOfAStoredList) {
    const QDateTime utc(QDate(2024, 5, 1), QTime(9, 30, 0), Qt::UTC);
    struct Case {
        const char* text;
        std::optional<QDateTime> time;
    };
    // Offsets are taken off to reach UTC: 11:30 at +02:00 and 04:00 at -05:30 are both 09:30. A
    // fraction is a decimal part of a second, so ".5" is 500 ms, and ".250123" is cut to 250 ms.
    // The two texts without a zone are expected in local time, so the rows hold whatever zone the
    // machine is set to.
    const Case cases[] = {
        {"2024-05-01T09:30:00.000Z", utc},
        {"2024-05-01T09:30:00Z", utc},
        {"2024-05-01T09:30Z", utc},
        {"2024-05-01 09:30:00z", utc},
        {"2024-05-01T09:30:00.250123Z", utc.addMSecs(250)},
        {"2024-05-01T09:30:00.5Z", utc.addMSecs(500)},
        {"2024-05-01T11:30:00+02:00", utc},
        {"2024-05-01T04:00:00-0530", utc},
        {"20240501T093000Z", utc},
        {"2024-05-01", QDateTime(QDate(2024, 5, 1), QTime(0, 0), Qt::LocalTime).toUTC()},
        {"2024-05-01T09:30:00", QDateTime(QDate(2024, 5, 1), QTime(9, 30), Qt::LocalTime).toUTC()},
        {"2024-02-30T00:00:00Z", std::nullopt},
        {"2024-05-01T25:00:00Z", std::nullopt},
        {"2024-05-01T09:30:00+", std::nullopt},
        {"May 1, 2024", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Comparing optionals covers both outcomes: two empty ones are equal, and a time never
        // equals an empty one.
        EXPECT_EQ(parseSharedPromptTime(QString::fromLatin1(c.text)), c.time);
    }
    EXPECT_EQ(sharedPromptTimeText(utc.addMSecs(7)), QStringLiteral("2024-05-01T09:30:00.007Z"));
}

}  // namespace
}  // namespace vorblen
