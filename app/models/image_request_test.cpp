/*
 * Checks which JSON values become a request and what a request looks like when written again. The
 * first test looks at acceptance alone, case by case; the second reads the parsed fields and the
 * written JSON, including a full round trip.
 */
#include "app/models/image_request.h"

#include <gtest/gtest.h>

namespace vorblen {
namespace {

TEST(ImageRequest, FromJsonKeepsEveryLimit) {
    // One character past the 4000 allowed for either prompt.
    const std::string longText(4001, 'a');
    struct Case {
        const char* name;
        Json value;
        bool accepted;
    };
    // Each refused size breaks a different rule: 1000 is in range but no multiple of 64, 192 is a
    // multiple but below 256, 2112 is 33 times 64 but above 2048, and 512.0 is whole but a
    // floating-point number.
    const Case cases[] = {
        {"only a prompt", Json{{"prompt", "a red fox"}}, true},
        {"everything",
         Json::parse(R"({"prompt":"x","negative_prompt":"y","width":1024,"height":256,"steps":150,"seed":7})"), true},
        {"a null negative prompt", Json{{"prompt", "x"}, {"negative_prompt", nullptr}}, true},
        {"seed -1", Json{{"prompt", "x"}, {"seed", -1}}, true},
        {"not an object", Json::array({"prompt"}), false},
        {"no prompt", Json{{"seed", 1}}, false},
        {"a blank prompt", Json{{"prompt", " \n\t "}}, false},
        {"a prompt that is not text", Json{{"prompt", 5}}, false},
        {"a prompt too long", Json{{"prompt", longText}}, false},
        {"a negative prompt too long", Json{{"prompt", "x"}, {"negative_prompt", longText}}, false},
        {"a negative prompt that is not text", Json{{"prompt", "x"}, {"negative_prompt", false}}, false},
        {"a width of 1000", Json{{"prompt", "x"}, {"width", 1000}}, false},
        {"a width of 192", Json{{"prompt", "x"}, {"width", 192}}, false},
        {"a height of 2112", Json{{"prompt", "x"}, {"height", 2112}}, false},
        {"a width of 512.0", Json{{"prompt", "x"}, {"width", 512.0}}, false},
        {"steps of 0", Json{{"prompt", "x"}, {"steps", 0}}, false},
        {"steps of 151", Json{{"prompt", "x"}, {"steps", 151}}, false},
        {"a seed of -2", Json{{"prompt", "x"}, {"seed", -2}}, false},
        {"a seed as text", Json{{"prompt", "x"}, {"seed", "7"}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ImageRequest::fromJson(c.value).has_value(), c.accepted);
    }
}

TEST(ImageRequest, TrimsAndDefaultsAndWritesBack) {
    const auto request = ImageRequest::fromJson(Json{{"prompt", "  a red fox \n"}, {"negative_prompt", " blur "}});
    ASSERT_TRUE(request);
    EXPECT_EQ(request->prompt, QStringLiteral("a red fox"));
    EXPECT_EQ(request->negativePrompt, QStringLiteral("blur"));
    EXPECT_EQ(request->seed, -1);
    EXPECT_FALSE(request->width || request->height || request->steps);
    // Comparing the text also pins the key order, with prompt before negative_prompt.
    EXPECT_EQ(request->toJson().dump(), R"({"prompt":"a red fox","negative_prompt":"blur","seed":-1})");

    // The seed is 2^53 + 1, which a double cannot hold, so equality shows that it stays a 64-bit
    // integer on the way through.
    const Json full = Json::parse(R"({"prompt":"x","width":512,"height":768,"steps":30,"seed":9007199254740993})");
    EXPECT_EQ(ImageRequest::fromJson(full)->toJson(), full);
    // Blanks are trimmed to nothing, and an empty negative prompt is left out on writing.
    const auto noNegative = ImageRequest::fromJson(Json{{"prompt", "x"}, {"negative_prompt", "   "}});
    EXPECT_FALSE(noNegative->toJson().contains("negative_prompt"));
}

}  // namespace
}  // namespace vorblen
