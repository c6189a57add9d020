/*
 * Checks that a device entry survives reading and writing unchanged, and that fromJson refuses
 * incomplete or malformed entries. Both tests start from entry(), which yields one valid JSON
 * object with chosen members replaced or removed, so a refused case differs from an accepted one
 * only in the change it names.
 */
#include "app/host/lan/paired_device.h"

#include <QTimeZone>

#include <gtest/gtest.h>

namespace vorblen {
namespace {

const std::string kKeyHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

Json entry(Json changes = Json::object()) {
    Json json{{"key", kKeyHex}, {"name", "Phone"}, {"paired_at", "2024-05-01T10:20:30.000Z"}, {"slot", 3}};
    for (const auto& [key, value] : changes.items()) {
        // A null in the changes removes the member, which is how the "no name" case gets an entry
        // without one.
        if (value.is_null()) {
            json.erase(key);
        } else {
            json[key] = value;
        }
    }
    return json;
}

TEST(PairedDevice, WritesTheKeyAsHexAndThePairingTimeInUtc) {
    const auto device = PairedDevice::fromJson(entry());
    ASSERT_TRUE(device);
    EXPECT_EQ(device->key.size(), 32u);
    EXPECT_EQ(device->keyHex().toStdString(), kKeyHex);
    EXPECT_EQ(device->slot, 3);
    EXPECT_EQ(device->toJson(), entry());

    PairedDevice local = *device;
    // 12:20:30 at two hours ahead of UTC is 10:20:30 UTC, the time entry() holds. The round trip
    // below still matches because QDateTime compares moments, not zones.
    local.pairedAt = QDateTime(QDate(2024, 5, 1), QTime(12, 20, 30), QTimeZone(2 * 3600));
    EXPECT_EQ(local.toJson()["paired_at"], "2024-05-01T10:20:30.000Z");
    EXPECT_EQ(PairedDevice::fromJson(local.toJson()), local);
}

TEST(PairedDevice, AcceptsOnlyACompleteEntry) {
    struct Case {
        const char* name;
        Json changes;
        bool accepted;
    };
    // Slots are tried on both sides of each limit: 1 and 5 pass, 0 and 6 fail. The short key has
    // 62 digits, and 3.0 is refused because it is stored as a floating-point number.
    const Case cases[] = {
        {"as written", Json::object(), true},
        {"slot 1", {{"slot", 1}}, true},
        {"slot 5", {{"slot", 5}}, true},
        {"slot 0", {{"slot", 0}}, false},
        {"slot 6", {{"slot", 6}}, false},
        {"slot as text", {{"slot", "3"}}, false},
        {"slot 3.0", {{"slot", 3.0}}, false},
        {"upper-case key", {{"key", "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF"}}, false},
        {"short key", {{"key", kKeyHex.substr(2)}}, false},
        {"key not hex", {{"key", std::string(64, 'g')}}, false},
        {"no name", {{"name", nullptr}}, false},
        {"empty name", {{"name", ""}}, true},
        {"bad paired_at", {{"paired_at", "yesterday"}}, false},
        {"paired_at as a number", {{"paired_at", 1714558830}}, false},
        {"paired_at without zone", {{"paired_at", "2024-05-01T10:20:30"}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PairedDevice::fromJson(entry(c.changes)).has_value(), c.accepted);
    }
    EXPECT_FALSE(PairedDevice::fromJson(Json::array({entry()})));
}

}  // namespace
}  // namespace vorblen
