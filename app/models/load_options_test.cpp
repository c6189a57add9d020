/*
 * Checks that load options read leniently, write only what differs from the defaults and copy
 * without losing fields. The main table runs stored JSON through fromJson and back through toJson,
 * so a rejected value shows up as a missing key. A second test sets all the keys at once to fix
 * their order and the round trip, and the last covers copyWith, which can hold values that reading
 * never gives. A new option belongs in the table and in the full object.
 */
#include "app/models/load_options.h"

#include <functional>

#include <gtest/gtest.h>

namespace vorblen {
namespace {

Json parse(const char* text) {
    return Json::parse(text);
}

// Covers null, a list, a bare string, an empty object and an object with only unknown keys. "CTX"
// is among the unknown ones because keys are matched with their case.
TEST(LoadOptions, AnythingButAnObjectOfKnownKeysIsTheDefault) {
    for (const char* text : {"null", "[1, 2]", "\"ctx\"", "{}", "{\"unknown\": 1, \"CTX\": 4096}"}) {
        SCOPED_TRACE(text);
        const LoadOptions options = LoadOptions::fromJson(parse(text));
        EXPECT_EQ(options, LoadOptions());
        // The result must be an empty object, not null.
        EXPECT_EQ(options.toJson(), Json::object());
        EXPECT_TRUE(options.isDefault());
    }
}

// Each case reads one stored object and names what must come back out of toJson.
TEST(LoadOptions, ReadsEachKeyOnItsOwn) {
    struct Case {
        const char* name;
        const char* stored;
        const char* written;
        // Does nothing unless a row supplies its own check, so most rows are judged by the written
        // JSON alone.
        std::function<void(const LoadOptions&)> check = [](const LoadOptions&) {};
    };
    // The strings built here sit on either side of a limit: 8001 against 8000 characters of
    // prompt, and "V" plus 32 or 31 letters for device names of 33 and 32. They must outlive the
    // table, whose rows keep only their c_str() pointers.
    const std::string longSystem = "{\"system\": \"" + std::string(8001, 's') + "\"}";
    const std::string device33 = "{\"device\":\"V" + std::string(32, 'a') + "\"}";
    const std::string device32 = "{\"device\":\"V" + std::string(31, 'a') + "\"}";
    const std::string fullSystem = "{\"system\": \"" + std::string(8000, 's') + "\"}";
    // Most rows probe one side of a bound. Seed 2147483648 is one more than an int can hold, and
    // the huge batch is the largest unsigned 64-bit number, which must not wrap into range. The
    // long draft is "m-" plus 64 digits, 66 in all against a limit of 64. In the shards row four
    // bad entries are skipped, "/a" and "/d" to "/j" fill the eight places, and "/k" is left out.
    const Case cases[] = {
        {"ctx below", R"({"ctx": 2047})", "{}"},
        {"ctx above", R"({"ctx": 262145})", "{}"},
        {"ctx low bound", R"({"ctx": 2048})", R"({"ctx":2048})"},
        {"ctx high bound", R"({"ctx": 262144})", R"({"ctx":262144})"},
        {"ctx as a real", R"({"ctx": 4096.0})", "{}"},
        {"ngl all", R"({"ngl": -1})", R"({"ngl":-1})"},
        {"ngl below", R"({"ngl": -2})", "{}"},
        {"cpu_moe zero", R"({"cpu_moe": 0})", R"({"cpu_moe":0})"},
        {"fit as text", R"({"fit": "false"})", "{}", [](const LoadOptions& o) { EXPECT_TRUE(o.fitMemory); }},
        {"fit false", R"({"fit": false})", R"({"fit":false})", [](const LoadOptions& o) { EXPECT_FALSE(o.fitMemory); }},
        {"kv_offload false", R"({"kv_offload": false, "fit": true})", R"({"kv_offload":false})"},
        {"kv wrong case", R"({"kv": "Q8_0"})", "{}",
         [](const LoadOptions& o) { EXPECT_EQ(o.kvCacheType, KvCacheType::F16); }},
        {"kv_v alone", R"({"kv_v": "q4_0"})", R"({"kv_v":"q4_0"})",
         [](const LoadOptions& o) {
             // Setting the V type alone must leave the main cache type at its default.
             EXPECT_EQ(o.kvCacheType, KvCacheType::F16);
             EXPECT_EQ(o.vCacheType, KvCacheType::Q4_0);
         }},
        {"enumerations by name",
         R"({"fa": "on", "kv": "q8_0", "load": "mmapMlock", "spec": "mtp", "lazy": "off", "reasoning": "on"})",
         R"({"fa":"on","kv":"q8_0","load":"mmapMlock","spec":"mtp","lazy":"off","reasoning":"on"})"},
        {"defaults by name are not written", R"({"fa": "auto", "kv": "f16", "spec": "auto"})", "{}"},
        {"spec off is written", R"({"spec": "off"})", R"({"spec":"off"})"},
        {"temp integer is a real", R"({"temp": 5})", R"({"temp":5.0})",
         [](const LoadOptions& o) { EXPECT_EQ(o.temperature, 5.0); }},
        {"presence below", R"({"presence_penalty": -2.5})", "{}"},
        {"presence bound", R"({"presence_penalty": -2})", R"({"presence_penalty":-2.0})"},
        {"top_p above", R"({"top_p": 1.01, "min_p": 0})", R"({"min_p":0.0})"},
        {"rope_base zero", R"({"rope_base": 0})", "{}"},
        {"rope_scale", R"({"rope_scale": 0.25, "rope_base": 1e6})", R"({"rope_base":1000000.0,"rope_scale":0.25})"},
        {"seed above", R"({"seed": 2147483648})", "{}"},
        {"seed bound", R"({"seed": 2147483647})", R"({"seed":2147483647})"},
        {"huge unsigned", R"({"batch": 18446744073709551615})", "{}"},
        {"system too long", longSystem.c_str(), "{}"},
        {"system at its bound", fullSystem.c_str(), fullSystem.c_str() /* compared after parsing */},
        {"system with NUL", R"({"system": "a\u0000b"})", "{}"},
        {"empty system", R"({"system": ""})", "{}"},
        {"blank extra_args held, not written", R"({"extra_args": "   "})", "{}",
         [](const LoadOptions& o) { EXPECT_EQ(o.extraArgs, QStringLiteral("   ")); }},
        {"extra_args untrimmed", R"({"extra_args": " --mlock "})", R"({"extra_args":" --mlock "})"},
        {"device none", R"({"device": "none"})", R"({"device":"none"})"},
        {"device starts with a digit", R"({"device": "0Vulkan"})", "{}"},
        {"device of 33", device33.c_str(), "{}"},
        {"device of 32", device32.c_str(), device32.c_str()},
        {"device with a line feed", R"({"device": "Vulkan0\n"})", "{}"},
        {"engine upper case", R"({"engine": "Vulkan"})", "{}"},
        {"engine", R"({"engine": "vulkan"})", R"({"engine":"vulkan"})"},
        {"draft empty", R"({"draft": ""})", R"({"draft":""})"},
        {"draft too long", R"({"draft": "m-0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"})", "{}"},
        {"shards", R"({"shards": ["/a", "/b,c", "/t\tab", "", 7, "/d", "/e", "/f", "/g", "/h", "/i", "/j", "/k"]})",
         R"({"shards":["/a","/d","/e","/f","/g","/h","/i","/j"]})"},
        {"shards not a list", R"({"shards": "/a"})", "{}"},
        {"one bad key leaves the others", R"({"ctx": "big", "threads": 4, "batch": 31, "ubatch": 512})",
         R"({"threads":4,"ubatch":512})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const LoadOptions options = LoadOptions::fromJson(parse(c.stored));
        // Looks at the typed value, which the JSON cannot always show: blank extra_args are held
        // yet written as nothing, and a refused "Q8_0" writes the same {} as the default.
        c.check(options);
        // Compares parsed values, so spacing in the expected text does not matter; the full prompt
        // row has a space after its colon that a dump would not contain.
        EXPECT_EQ(options.toJson(), parse(c.written));
        // Options count as default exactly when nothing is written, even if they hold blank
        // extra_args.
        EXPECT_EQ(options.isDefault(), parse(c.written).empty());
    }
}

// All the keys appear here in the order toJson writes them, so a new key must be inserted at the
// matching place. Values such as reasoning_budget 0 and rope_scale 1.0 show that an optional
// number is written whenever it is set, however ordinary it looks.
TEST(LoadOptions, WritesKeysInTheirOrderAndReadsThemBack) {
    const char* all = R"({"ctx":8192,"device":"Vulkan0","ngl":-1,"threads":8,"threads_batch":8,"batch":2048,)"
                      R"("ubatch":512,"fa":"off","kv":"q8_0","load":"mlock","fit":false,"kv_offload":false,)"
                      R"("cpu_moe":-1,"experts_used":2,"moe_cache_mib":1024,"rope_base":10000.0,"rope_scale":1.0,)"
                      R"("spec":"draft","draft":"m-0bbedb14324a09d7","draft_n":16,"engine":"cpu","kv_v":"q4_0",)"
                      R"("lazy":"on","shards":["/m/b.gguf"],"system":"Be brief.","temp":0.7,"top_k":40,"top_p":0.9,)"
                      R"("min_p":0.05,"repeat_penalty":1.1,"presence_penalty":0.5,"seed":42,"reasoning":"off",)"
                      R"("reasoning_budget":0,"reasoning_budget_message":"Enough.","ctx_checkpoints":8,)"
                      R"("chat_template_file":"/t/chat.jinja","extra_args":"--mlock"})";
    const LoadOptions options = LoadOptions::fromJson(parse(all));
    // Comparing the dumped text makes the key order part of the check.
    EXPECT_EQ(options.toJson().dump(), parse(all).dump());
    // Equality covers each field, so one written under a key that reads back differently would
    // fail here.
    EXPECT_EQ(LoadOptions::fromJson(options.toJson()), options);
}

TEST(LoadOptions, CopySetsClearsAndKeeps) {
    const LoadOptions start = LoadOptions::fromJson(parse(R"({"ctx": 8192, "device": "Vulkan0", "fa": "on"})"));
    // One field is set, one is cleared with std::nullopt and one without an absent state is
    // replaced. "fa" is not mentioned and must stay On.
    const LoadOptions copy =
        start.copyWith({.contextSize = 4096, .device = std::nullopt, .kvCacheType = KvCacheType::Q8_0});
    EXPECT_EQ(copy.contextSize, 4096);
    EXPECT_FALSE(copy.device);
    EXPECT_EQ(copy.flashAttention, FlashAttentionMode::On);
    EXPECT_EQ(copy.kvCacheType, KvCacheType::Q8_0);
    // An empty Changes must give an equal value, because copyWith builds a new object and has to
    // carry over what is not given.
    EXPECT_EQ(start.copyWith({}), start);
    // Values a copy may hold that reading never gives are still written by the rules.
    EXPECT_EQ(start.copyWith({.systemPrompt = QString(), .extraArgs = QStringLiteral("\t")}).toJson(), start.toJson());
}

}  // namespace
}  // namespace vorblen
