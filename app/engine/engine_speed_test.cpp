/*
 * Checks the parts of the speed measurement that need no running engine: reading and writing a
 * stored DeviceSpeed, building its key, blending two speeds into one and judging whether a
 * device's text is garbled. The tests are tables of inputs and expected values and share no state.
 * The JSON type keeps insertion order, which lets the written form be compared as plain text.
 */
#include "app/engine/engine_speed.h"

#include <gtest/gtest.h>

namespace vorblen {
namespace {

using Json = nlohmann::ordered_json;

TEST(DeviceSpeed, ReadsAndWritesStoredSpeeds) {
    struct Case {
        const char* name;
        const char* json;
        std::optional<DeviceSpeed> speed;
    };
    // Zero is a valid speed, but a negative, missing or textual one voids the whole entry. The
    // "garbled" flag is more lenient: anything but a JSON true reads as false and the speeds are
    // still kept.
    const Case cases[] = {
        {"plain", R"({"gpu":12.5,"cpu":3})", DeviceSpeed{12.5, 3, false}},
        {"garbled", R"({"gpu":0,"cpu":3,"garbled":true})", DeviceSpeed{0, 3, true}},
        {"garbled as text", R"({"gpu":1,"cpu":3,"garbled":"yes"})", DeviceSpeed{1, 3, false}},
        {"garbled as 1", R"({"gpu":1,"cpu":3,"garbled":1})", DeviceSpeed{1, 3, false}},
        {"negative", R"({"gpu":-1,"cpu":3})", std::nullopt},
        {"missing cpu", R"({"gpu":1})", std::nullopt},
        {"text", R"({"gpu":"1","cpu":3})", std::nullopt},
        {"not a map", "[]", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DeviceSpeed::fromJson(Json::parse(c.json)), c.speed);
    }
    // The flag is written only when it is set. Speeds come out as doubles, so a 3 that was read as
    // an integer is written as 3.0.
    EXPECT_EQ((DeviceSpeed{12.5, 3, false}).toJson().dump(), R"({"gpu":12.5,"cpu":3.0})");
    EXPECT_EQ((DeviceSpeed{0, 3, true}).toJson().dump(), R"({"gpu":0.0,"cpu":3.0,"garbled":true})");
}

TEST(DeviceSpeed, KeyIsModelAndDeviceName) {
    EXPECT_EQ(deviceSpeedKey(QStringLiteral("m-0123456789abcdef"), QStringLiteral("AMD Radeon RX 7800 XT")),
              QStringLiteral("m-0123456789abcdef|AMD Radeon RX 7800 XT"));
}

TEST(EngineSpeed, BlendsPromptAndGenerationSpeed) {
    // Only the third value, the prompt speed, differs between the two calls, so its absence alone
    // brings the result from 20 down to 10.
    EXPECT_DOUBLE_EQ(blendedSpeed({40, 48, 120.0}), 20.0);
    EXPECT_DOUBLE_EQ(blendedSpeed({40, 48, std::nullopt}), 10.0);
}

TEST(EngineSpeed, LooksGarbled) {
    const QString english = QStringLiteral("The quarterly review covered the migration of the billing service");
    struct Case {
        const char* name;
        QString device;
        QString processor;
        bool garbled;
    };
    // An empty processor text gives nothing to compare with, so no verdict of garbled follows.
    // Word order, spacing and one extra full stop must not count as differences. The emoji each
    // take two UTF-16 units in a QString, and identical text made of them must still match.
    const Case cases[] = {
        {"whitespace only", QStringLiteral(" \n\t "), english, true},
        {"one character", QStringLiteral("x"), english, true},
        {"empty processor text", QStringLiteral("anything at all"), QString(), false},
        {"same text", english, english, false},
        {"same words reordered", QStringLiteral("the billing service migration covered The quarterly review of the"),
         english, false},
        {"spacing differs only", QStringLiteral("Thequarterly  review\ncovered the migration of thebilling service"),
         english, false},
        {"random symbols", QStringLiteral("#@!%^&*()_+{}|:<>?~`-=[]\\;',./"), english, true},
        {"other script", QStringLiteral("季度审查涵盖了计费服务的迁移"), english, true},
        {"same Chinese text", QStringLiteral("季度审查涵盖了计费服务的迁移"),
         QStringLiteral("季度审查涵盖了计费服务的迁移。"), false},
        {"pairs of astral code points", QStringLiteral("😀😁😂"), QStringLiteral("😀😁😂"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(looksGarbled(c.device, c.processor), c.garbled);
    }
}

}  // namespace
}  // namespace vorblen
