/*
 * Checks which timing blocks are accepted, which are refused whole and which merely lose their
 * prompt speed, then that writing and reading back give the same value. Most cases go straight to
 * fromJson(); a few go through fromBody() to cover finding the block.
 */
#include "app/core/reply_timing.h"

#include <gtest/gtest.h>

namespace vorblen {
namespace {

using Json = nlohmann::ordered_json;

TEST(ReplyTiming, ReadsTimingsByTheRules) {
    struct Case {
        const char* name;
        const char* json;
        std::optional<ReplyTiming> timing;
    };
    // The first five cases yield a value: a bad prompt speed is dropped, and a count of 7.9 is cut
    // to 7. In the others a required field is missing, not positive or not a number, or the JSON
    // is no object, so there is no result.
    const Case cases[] = {
        {"full", R"({"predicted_per_second":40.5,"predicted_n":12,"prompt_per_second":120})",
         ReplyTiming{40.5, 12, 120.0}},
        {"no prompt speed", R"({"predicted_per_second":40,"predicted_n":3})", ReplyTiming{40, 3, std::nullopt}},
        {"prompt speed 0 dropped", R"({"predicted_per_second":40,"predicted_n":3,"prompt_per_second":0})",
         ReplyTiming{40, 3, std::nullopt}},
        {"prompt speed as text dropped", R"({"predicted_per_second":40,"predicted_n":3,"prompt_per_second":"9"})",
         ReplyTiming{40, 3, std::nullopt}},
        {"predicted_n as a real", R"({"predicted_per_second":40,"predicted_n":7.9})", ReplyTiming{40, 7, std::nullopt}},
        {"speed 0", R"({"predicted_per_second":0,"predicted_n":3})", std::nullopt},
        {"count 0", R"({"predicted_per_second":40,"predicted_n":0})", std::nullopt},
        {"negative speed", R"({"predicted_per_second":-1,"predicted_n":3})", std::nullopt},
        {"speed as text", R"({"predicted_per_second":"40","predicted_n":3})", std::nullopt},
        {"missing count", R"({"predicted_per_second":40})", std::nullopt},
        {"not a map", R"([40,3])", std::nullopt},
        {"null", "null", std::nullopt},
    };
    for (const auto& c : cases) {
        // Puts the case's name into a failure message, since all cases share one expectation.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ReplyTiming::fromJson(Json::parse(c.json)), c.timing);
    }
    EXPECT_EQ(ReplyTiming::fromBody(Json::parse(R"({"timings":{"predicted_per_second":2,"predicted_n":1}})")),
              (ReplyTiming{2, 1, std::nullopt}));
    EXPECT_EQ(ReplyTiming::fromBody(Json::parse(R"({"choices":[]})")), std::nullopt);
    // A body that is not an object must give none instead of making the key search fail.
    EXPECT_EQ(ReplyTiming::fromBody(Json::parse(R"("text")")), std::nullopt);
}

TEST(ReplyTiming, JsonRoundTrip) {
    // Comparing the dumped text also pins the key order, which ordered_json keeps as inserted, and
    // shows that an absent prompt speed leaves no key behind.
    EXPECT_EQ((ReplyTiming{40.5, 12, std::nullopt}).toJson().dump(),
              R"({"predicted_per_second":40.5,"predicted_n":12})");
    const ReplyTiming full{40.5, 12, 120.25};
    EXPECT_EQ(full.toJson().dump(), R"({"predicted_per_second":40.5,"predicted_n":12,"prompt_per_second":120.25})");
    EXPECT_EQ(ReplyTiming::fromJson(full.toJson()), full);
}

}  // namespace
}  // namespace vorblen
