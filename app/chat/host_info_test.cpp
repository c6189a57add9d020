/*
 * Checks what HostInfo::fromJson makes of fitting, missing and ill-typed members. The first test
 * fixes the defaults, the second mixes good and bad members in one reply, and the last tries
 * single edge values. Whole records are compared where possible, so a side effect on another field
 * fails the test too.
 */
#include "app/chat/host_info.h"

#include <gtest/gtest.h>

#include "app/core/json_value.h"
#include "tests/support/qt_print.h"

namespace vorblen {
namespace {

TEST(HostInfo, AnythingButAnObjectGivesTheDefault) {
    for (const Json& value : {Json("running"), Json(), Json::array({1}), Json(true)}) {
        SCOPED_TRACE(value.dump());
        EXPECT_EQ(HostInfo::fromJson(value), HostInfo{});
    }
    // The loop above compares with HostInfo{}, which would still match if a default were changed;
    // these literal values pin the defaults themselves.
    const HostInfo none = HostInfo::fromJson(Json("x"));
    EXPECT_FALSE(none.running || none.remote || none.library || none.canSwitch || none.vision);
    EXPECT_EQ(none.modelCount, 0);
    EXPECT_EQ(none.sharedPrompts, 0);
    EXPECT_TRUE(none.textModels.empty() && none.imageModels.empty());
}

TEST(HostInfo, ReadsEachFieldByItsRule) {
    // The misfits are the text "true", the number 1 as a flag, a max_reply of 0, a numeric
    // model_id, the real 2.0 and an object where a list belongs. They must fall back without
    // disturbing their neighbours.
    const HostInfo info = HostInfo::fromJson(Json::parse(
        R"({"running":true,"remote":"true","library":1,"context":8192,"max_reply":0,"host_name":"  Den  ",)"
        R"("model":"Tiny","model_id":7,"can_switch":true,"model_count":3,"vision":true,"shared_prompts":2.0,)"
        R"("text_models":[{"id":"m1","name":"One","vision":true},{"id":"m2"},5,{"id":"m3","name":"Three","vision":"yes"}],)"
        R"("image_models":{},"image":{"id":3,"model":"Pix","width":512,"height":768,"steps":20}})"));
    EXPECT_TRUE(info.running);
    EXPECT_FALSE(info.remote);
    EXPECT_FALSE(info.library);
    // An empty optional never equals a plain value, so this also proves that context was set.
    EXPECT_EQ(info.context, 8192);
    EXPECT_FALSE(info.maxReply);
    EXPECT_EQ(info.hostName, QStringLiteral("Den"));
    EXPECT_EQ(info.model, QStringLiteral("Tiny"));
    EXPECT_FALSE(info.modelId);
    EXPECT_TRUE(info.canSwitch);
    EXPECT_EQ(info.modelCount, 3);
    EXPECT_TRUE(info.vision);
    EXPECT_EQ(info.sharedPrompts, 0);
    // Two of the four elements survive, in their order: m2 has no name and 5 is no object. m3
    // stays, its "yes" read as false.
    const std::vector<HostModelOption> text = {{QStringLiteral("m1"), QStringLiteral("One"), true},
                                               {QStringLiteral("m3"), QStringLiteral("Three"), false}};
    EXPECT_EQ(info.textModels, text);
    EXPECT_TRUE(info.imageModels.empty());
    // The numeric id 3 becomes none, yet the image is kept, because its id is not among the
    // required members.
    const HostImageInfo image{std::nullopt, QStringLiteral("Pix"), 512, 768, 20};
    EXPECT_EQ(info.image, image);
}

TEST(HostInfo, EdgeValuesFallBack) {
    struct Case {
        const char* name;
        const char* reply;
        HostInfo expected;
    };
    HostInfo contextOne;
    contextOne.context = 1;
    // Left at its defaults on purpose: a blank name must give an unset hostName, not an empty
    // text.
    HostInfo blankName;
    const Case cases[] = {
        {"context 0 reads as none", R"({"context":0})", HostInfo{}},
        {"context 1", R"({"context":1})", contextOne},
        {"context as a real", R"({"context":4096.0})", HostInfo{}},
        {"blank host name", R"({"host_name":"   "})", blankName},
        {"image without steps", R"({"image":{"model":"Pix","width":1,"height":1}})", HostInfo{}},
        {"image model not a text", R"({"image":{"model":1,"width":1,"height":1,"steps":1}})", HostInfo{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(HostInfo::fromJson(Json::parse(c.reply)), c.expected);
    }
}

}  // namespace
}  // namespace vorblen
