/*
 * Tests the conversions between Ollama's and OpenAI's JSON by feeding literal inputs through them
 * and comparing the dumped result with an expected text, character for character. Most tests walk
 * a table of named cases, and the listing and description tests build their input from small model
 * fixtures further down. Expected texts are parsed and dumped again first, so they may be laid out
 * freely over several lines. One fixed time stands in for the clock wherever a result carries a
 * time, which keeps the outputs the same on each run. The model fixtures are shared by several
 * tests, so a changed field there changes expectations in more than one place.
 */
#include "app/gateway/ollama_format.h"

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vorblen {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono;

// Compared as text, so a key out of order fails as surely as a wrong value.
std::string canonical(const char* text) {
    // The round trip drops the line breaks and indentation of the raw literals but keeps their key
    // order, because ordered_json stores keys as they were inserted. A typo that makes an expected
    // text invalid JSON throws here and fails the test instead of comparing garbage.
    return Json::parse(text).dump();
}

// 2026-03-04T05:06:07.089Z
const OllamaTime kNow = sys_days{2026y / March / 4} + 5h + 6min + 7s + 89ms;

// The table separates two outcomes for odd input. A wrong type in the part that carries the
// conversation rejects the body as a whole, as with a numeric prompt, missing chat messages or an
// array as the body. A wrong type further in costs only that item: the 7 among the images, the
// stray text among the messages and options given as a list all vanish while the rest converts. A
// missing prompt is no error and becomes an empty user message.
TEST(OllamaToOpenAi, ConvertsRequestBodies) {
    struct Case {
        const char* name;
        bool generate;
        const char* body;
        const char* openAi;  // nullptr: not acceptable
    };
    // Tool call ids count positions in the incoming list from 0, skipped items included: "not a
    // call" takes position 0, so get_weather becomes call_1 and now becomes call_2. Options come
    // out in the converter's order, not the client's: num_predict is first in the input, yet
    // max_tokens is last in the output. Numbers, texts and lists pass as they are, even the text
    // "0.5", while true, null and an object are dropped. A num_predict of 256 sets max_tokens, but
    // 0 and -1 leave the key out.
    const Case cases[] = {
        {"generate without prompt or system", true, R"({})", R"({"messages":[{"role":"user","content":""}]})"},
        {"generate with a number as prompt", true, R"({"prompt":5})", nullptr},
        {"generate with a system text and images, one not a text", true,
         R"({"prompt":"Describe","system":"Be brief","images":["AAA",7,"BBB"],"raw":true})",
         R"({"messages":[{"role":"system","content":"Be brief"},{"role":"user","content":[
              {"type":"text","text":"Describe"},
              {"type":"image_url","image_url":{"url":"data:image/png;base64,AAA"}},
              {"type":"image_url","image_url":{"url":"data:image/png;base64,BBB"}}]}]})"},
        {"generate with an empty system text", true, R"({"prompt":"hi","system":""})",
         R"({"messages":[{"role":"user","content":"hi"}]})"},
        {"chat without messages", false, R"({"model":"tiny"})", nullptr},
        {"chat whose messages are no list", false, R"({"messages":{"role":"user","content":"hi"}})", nullptr},
        {"chat messages holding an object and a text", false,
         R"({"messages":[{"role":"user","content":"hi"},"stray"]})",
         R"({"messages":[{"role":"user","content":"hi"}]})"},
        {"role and content of other types, old thinking dropped", false,
         R"({"messages":[{"role":3,"content":null,"thinking":"earlier"}]})",
         R"({"messages":[{"role":"user","content":""}]})"},
        {"empty content with two images", false,
         R"({"messages":[{"role":"user","content":"","images":["AAA","BBB"]}]})",
         R"({"messages":[{"role":"user","content":[
              {"type":"image_url","image_url":{"url":"data:image/png;base64,AAA"}},
              {"type":"image_url","image_url":{"url":"data:image/png;base64,BBB"}}]}]})"},
        {"empty images list keeps the text", false, R"({"messages":[{"role":"user","content":"hi","images":[]}]})",
         R"({"messages":[{"role":"user","content":"hi"}]})"},
        {"tool calls numbered by position over all items", false,
         R"({"messages":[{"role":"assistant","content":"","tool_calls":[
              "not a call",
              {"function":{"name":"get_weather","arguments":{"city":"Oslo"}}},
              {"function":{"name":"now"}},
              {"function":"not an object"}]}]})",
         R"({"messages":[{"role":"assistant","content":"","tool_calls":[
              {"id":"call_1","type":"function","function":{"name":"get_weather","arguments":"{\"city\":\"Oslo\"}"}},
              {"id":"call_2","type":"function","function":{"name":"now","arguments":"{}"}}]}]})"},
        {"a tool result names its tool, only for the tool role", false,
         R"({"messages":[{"role":"tool","content":"12 C","tool_name":"get_weather"},
                         {"role":"user","content":"thanks","tool_name":"get_weather"}]})",
         R"({"messages":[{"role":"tool","content":"12 C","name":"get_weather"},{"role":"user","content":"thanks"}]})"},
        {"options in the table's order, by type", false,
         R"({"messages":[],"options":{"num_predict":256,"stop":["\n\n","END"],"temperature":"0.5","seed":true,
              "top_k":null,"min_p":{"v":1},"top_p":0.9,"frequency_penalty":1,"num_ctx":4096}})",
         R"({"messages":[],"temperature":"0.5","top_p":0.9,"stop":["\n\n","END"],"frequency_penalty":1,"max_tokens":256})"},
        {"num_predict -1 sets no limit", false, R"({"messages":[],"options":{"seed":42,"num_predict":-1}})",
         R"({"messages":[],"seed":42})"},
        {"num_predict 0 sets no limit", false, R"({"messages":[],"options":{"num_predict":0}})", R"({"messages":[]})"},
        {"options that are no object", false, R"({"messages":[],"options":[{"temperature":1}]})", R"({"messages":[]})"},
        {"format json", false, R"({"messages":[],"format":"json"})",
         R"({"messages":[],"response_format":{"type":"json_object"}})"},
        {"format as a schema", false,
         R"({"messages":[],"format":{"type":"object","properties":{"age":{"type":"integer"}}}})",
         R"({"messages":[],"response_format":{"type":"json_schema","json_schema":{"name":"output",
              "schema":{"type":"object","properties":{"age":{"type":"integer"}}}}}})"},
        {"another format text", false, R"({"messages":[],"format":"yaml"})", R"({"messages":[]})"},
        {"tools and think, other fields dropped", false,
         R"({"model":"tiny","messages":[],"stream":false,"keep_alive":"5m","think":false,
              "tools":[{"type":"function","function":{"name":"now","parameters":{"type":"object"}}}]})",
         R"({"messages":[],"tools":[{"type":"function","function":{"name":"now","parameters":{"type":"object"}}}],
              "chat_template_kwargs":{"enable_thinking":false}})"},
        {"empty tools and a think level", false, R"({"messages":[],"tools":[],"think":"high"})", R"({"messages":[]})"},
        {"a body that is no object", false, R"([1,2])", nullptr},
    };
    for (const auto& c : cases) {
        // Adds the case name to failures raised in this loop pass; without it, each case would
        // report the same source line.
        SCOPED_TRACE(c.name);
        const auto converted = ollamaToOpenAi(Json::parse(c.body), c.generate);
        // A null expectation means the conversion must return none. The continue is needed because
        // the checks below demand a value and would also parse the null pointer as text.
        if (!c.openAi) {
            EXPECT_FALSE(converted.has_value());
            continue;
        }
        // ASSERT rather than EXPECT, since the next line dereferences the optional. A failure here
        // leaves the test function, so the cases after it do not run.
        ASSERT_TRUE(converted.has_value());
        EXPECT_EQ(converted->dump(), canonical(c.openAi));
    }
}

TEST(OllamaFinal, BuildsTheLastObjectFromTheAnswer) {
    struct Case {
        const char* name;
        bool generate;
        // Off stands for the end of a streamed answer: content stays as an empty string and the
        // thinking key disappears, but tool calls must still be there.
        bool withText;
        const char* answer;
        const char* ollama;
    };
    // Counts come from timings first: prompt_n 5 beats the 99 in usage. Only integers qualify, so
    // prompt_n 5.0 falls back to prompt_tokens 4, and predicted_n "3" with no completion_tokens
    // ends at 0. Durations turn from milliseconds into nanoseconds, 12.3456 into 12345600, and are
    // 0 when absent or not a number. The finish reason "length" is kept, while "tool_calls" and a
    // missing reason both give "stop". An answer of the wrong shape still yields a complete object
    // with empty text and zeros.
    const Case cases[] = {
        {"chat with timings before usage", false, true,
         R"({"choices":[{"message":{"role":"assistant","content":"Hi","reasoning_content":"hm"},"finish_reason":"stop"}],
             "usage":{"prompt_tokens":99,"completion_tokens":99},
             "timings":{"prompt_n":5,"prompt_ms":12.3456,"predicted_n":3,"predicted_ms":20}})",
         R"({"model":"tiny:latest","created_at":"2026-03-04T05:06:07.089Z",
             "message":{"role":"assistant","content":"Hi","thinking":"hm"},"done":true,"done_reason":"stop",
             "total_duration":1500000,"load_duration":0,"prompt_eval_count":5,"prompt_eval_duration":12345600,
             "eval_count":3,"eval_duration":20000000})"},
        {"generate with usage and no timings, cut at the limit", true, true,
         R"({"choices":[{"message":{"content":"ok"},"finish_reason":"length"}],
             "usage":{"prompt_tokens":7,"completion_tokens":2}})",
         R"({"model":"tiny:latest","created_at":"2026-03-04T05:06:07.089Z","response":"ok","done":true,
             "done_reason":"length","total_duration":1500000,"load_duration":0,"prompt_eval_count":7,
             "prompt_eval_duration":0,"eval_count":2,"eval_duration":0})"},
        {"counts that are no integers fall back to the usage", false, true,
         R"({"choices":[{"message":{"content":""}}],"timings":{"prompt_n":5.0,"predicted_n":"3","prompt_ms":"1"},
             "usage":{"prompt_tokens":4}})",
         R"({"model":"tiny:latest","created_at":"2026-03-04T05:06:07.089Z","message":{"role":"assistant","content":""},
             "done":true,"done_reason":"stop","total_duration":1500000,"load_duration":0,"prompt_eval_count":4,
             "prompt_eval_duration":0,"eval_count":0,"eval_duration":0})"},
        {"tool calls with their arguments, finish reason tool_calls", false, true,
         R"({"choices":[{"message":{"role":"assistant","content":null,"tool_calls":[
              {"id":"c1","type":"function","function":{"name":"get_weather","arguments":"{\"city\":\"Oslo\"}"}},
              {"function":{"name":"echo","arguments":"not json"}},
              {"function":"no object"},
              {"function":{"name":"now"}},
              {"function":{"name":"add","arguments":{"a":1}}}]},"finish_reason":"tool_calls"}]})",
         R"({"model":"tiny:latest","created_at":"2026-03-04T05:06:07.089Z","message":{"role":"assistant","content":"",
              "tool_calls":[{"function":{"name":"get_weather","arguments":{"city":"Oslo"}}},
                            {"function":{"name":"echo","arguments":"not json"}},
                            {"function":{"name":"now","arguments":{}}},
                            {"function":{"name":"add","arguments":{"a":1}}}]},
             "done":true,"done_reason":"stop","total_duration":1500000,"load_duration":0,"prompt_eval_count":0,
             "prompt_eval_duration":0,"eval_count":0,"eval_duration":0})"},
        {"after a streamed answer the text is left out, the tool calls are not", false, false,
         R"({"choices":[{"message":{"content":"Hi","reasoning_content":"hm",
              "tool_calls":[{"function":{"name":"now","arguments":"{}"}}]}}]})",
         R"({"model":"tiny:latest","created_at":"2026-03-04T05:06:07.089Z","message":{"role":"assistant","content":"",
              "tool_calls":[{"function":{"name":"now","arguments":{}}}]},
             "done":true,"done_reason":"stop","total_duration":1500000,"load_duration":0,"prompt_eval_count":0,
             "prompt_eval_duration":0,"eval_count":0,"eval_duration":0})"},
        {"generate shows thinking and no tool calls", true, true,
         R"({"choices":[{"message":{"content":"4","reasoning_content":"2+2",
              "tool_calls":[{"function":{"name":"now"}}]}}]})",
         R"({"model":"tiny:latest","created_at":"2026-03-04T05:06:07.089Z","response":"4","thinking":"2+2","done":true,
             "done_reason":"stop","total_duration":1500000,"load_duration":0,"prompt_eval_count":0,
             "prompt_eval_duration":0,"eval_count":0,"eval_duration":0})"},
        {"no answer object", false, true, R"({"choices":"none","timings":[1]})",
         R"({"model":"tiny:latest","created_at":"2026-03-04T05:06:07.089Z","message":{"role":"assistant","content":""},
             "done":true,"done_reason":"stop","total_duration":1500000,"load_duration":0,"prompt_eval_count":0,
             "prompt_eval_duration":0,"eval_count":0,"eval_duration":0})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The elapsed 1500 microseconds are where total_duration 1500000 comes from in each
        // expected object, whatever the engine's own timings say.
        const Json last = ollamaFinal(QStringLiteral("tiny:latest"), Json::parse(c.answer), microseconds(1500),
                                      c.generate, c.withText, kNow);
        EXPECT_EQ(last.dump(), canonical(c.ollama));
    }
}

TEST(OllamaChunk, ShowsThinkingOnlyWhenThereIsSome) {
    struct Case {
        const char* name;
        bool generate;
        // An empty text must leave the thinking key out altogether, not write it with an empty
        // value. When present, it follows the content inside the message for chat and follows
        // response at the top level for generate.
        const char* thinking;
        const char* ollama;
    };
    const Case cases[] = {
        {"chat", false, "",
         R"({"model":"m:latest","created_at":"2026-03-04T05:06:07.089Z","message":{"role":"assistant","content":"Hé"},"done":false})"},
        {"chat with thinking", false, "so",
         R"({"model":"m:latest","created_at":"2026-03-04T05:06:07.089Z","message":{"role":"assistant","content":"Hé","thinking":"so"},"done":false})"},
        {"generate", true, "",
         R"({"model":"m:latest","created_at":"2026-03-04T05:06:07.089Z","response":"Hé","done":false})"},
        {"generate with thinking", true, "so",
         R"({"model":"m:latest","created_at":"2026-03-04T05:06:07.089Z","response":"Hé","thinking":"so","done":false})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The content holds a non-ASCII letter to check the way from UTF-16 to UTF-8; dump writes
        // it unescaped, so it matches the expected text directly. The thinking text is a run-time
        // pointer, which QStringLiteral cannot take, hence fromUtf8.
        const Json chunk = ollamaChunk(QStringLiteral("m:latest"), QStringLiteral("Hé"), c.generate,
                                       QString::fromUtf8(c.thinking), kNow);
        EXPECT_EQ(chunk.dump(), canonical(c.ollama));
    }
}

TEST(OllamaFormat, WritesTimesInUtcWithMicrosecondsOnlyWhenThereAreAny) {
    struct Case {
        const char* name;
        std::optional<OllamaTime> time;
        const char* text;
    };
    const OllamaTime midnight = sys_days{2024y / February / 29};
    // The fraction has three digits, or six when microseconds remain: 7 microseconds give .000007
    // with its leading zeros, and 12 ms plus 400 ns give .012. One millisecond before the epoch
    // must give 23:59:59.999 of the previous day, which needs rounding down to the second, not
    // towards zero. The 400ns entry compiles only where system_clock counts nanoseconds or finer,
    // because chrono refuses implicit conversions that lose precision.
    const Case cases[] = {
        {"none is now", std::nullopt, "2026-03-04T05:06:07.089Z"},
        {"a whole second", midnight, "2024-02-29T00:00:00.000Z"},
        {"microseconds", midnight + 23h + 59min + 59s + 999'001us, "2024-02-29T23:59:59.999001Z"},
        {"microseconds below a millisecond", midnight + 7us, "2024-02-29T00:00:00.000007Z"},
        {"nanoseconds are dropped", midnight + 12ms + 400ns, "2024-02-29T00:00:00.012Z"},
        {"before the epoch", sys_days{1970y / January / 1} - 1ms, "1969-12-31T23:59:59.999Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ollama::time(c.time, kNow), c.text);
    }
}

TEST(OllamaFormat, RoundsDurationsHalfAwayFromZero) {
    struct Case {
        double milliseconds;
        int64_t nanoseconds;
    };
    // One millisecond is 1000000 nanoseconds, so 0.0000025 is 2.5 ns and gives 3, its negative
    // gives -3, and 0.0000014 is 1.4 ns and gives 1. Values beyond the range of int64_t must stop
    // at its limits; converting such a double directly is undefined behaviour in C++.
    const Case cases[] = {
        {12.3456, 12'345'600},
        {0.0000025, 3},
        {-0.0000025, -3},
        {0.0000005, 1},
        {-0.0000005, -1},
        {0.0000014, 1},
        {0, 0},
        {1e300, std::numeric_limits<int64_t>::max()},
        {-1e300, std::numeric_limits<int64_t>::min()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.milliseconds);
        EXPECT_EQ(ollama::nanoseconds(c.milliseconds), c.nanoseconds);
    }
}

TEST(OllamaFormat, TakesToolArgumentsOverAsValues) {
    struct Case {
        const char* name;
        // A built value rather than text, so that a JSON string holding "12" and the number 12
        // stay different inputs.
        Json openAi;
        const char* ollama;
    };
    // Json("...") makes a string value and parses nothing, which is the form OpenAI arguments
    // usually arrive in. Text that parses is replaced by its value, so "12" becomes the number 12.
    // Text that does not parse, the empty one included, stays a string. Null stands for missing
    // arguments and becomes an empty object, and values that are no text pass through unchanged.
    const Case cases[] = {
        {"JSON text of an object", Json("{\"a\":[1,2]}"), R"({"a":[1,2]})"},
        {"JSON text of a number", Json("12"), "12"},
        {"text that is no JSON", Json("{oops"), R"("{oops")"},
        {"empty text", Json(""), R"("")"},
        {"missing", Json(), "{}"},
        {"already an object", Json::parse(R"({"b":true})"), R"({"b":true})"},
        {"a number", Json(3), "3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ollama::arguments(c.openAi).dump(), canonical(c.ollama));
    }
}

// The fullest fixture: loaded, with vision, architecture, size label, context length and
// modification time. Its kind is left at the default, which the expectations treat as a text
// model. The API id has no tag, so listings show it as tiny:latest.
ApiModel listedTextModel() {
    ApiModel model;
    model.apiId = QStringLiteral("tiny");
    // The digest is made from this id, so changing it invalidates the digest literals in both the
    // listing test and the digest test.
    model.modelId = QStringLiteral("m-tiny");
    model.name = QStringLiteral("tiny");
    model.loaded = true;
    model.size = 1234567;
    model.architecture = QStringLiteral("llama");
    model.sizeLabel = QStringLiteral("1B");
    model.contextLength = 4096;
    model.vision = true;
    // 250 ms and 5 µs together show up as .250005 in modified_at, so the listings also exercise
    // the six-digit fraction.
    model.modified = sys_days{2025y / December / 1} + 10h + 250ms + 5us;
    return model;
}

// The sparse fixture. It never sets loaded, which keeps it out of the running list, and it has no
// modification time, so modified_at falls back to the time passed in. Its API id already has a tag
// and must not get a second one.
ApiModel taggedModel() {
    ApiModel model;
    model.apiId = QStringLiteral("phi:q4");
    model.modelId = QStringLiteral("m-phi");
    model.name = QStringLiteral("phi:q4");
    model.size = 42;
    model.contextLength = 2048;  // without an architecture: no context key
    return model;
}

// Loaded, so it appears in both lists, but without a size label or context length: parameter_size
// comes out empty and model_info gets no context key.
ApiModel embeddingModel() {
    ApiModel model;
    model.apiId = QStringLiteral("embed");
    model.modelId = QStringLiteral("m-embed");
    model.name = QStringLiteral("embed");
    model.kind = ApiModelKind::embedding;
    model.loaded = true;
    model.size = 7;
    model.architecture = QStringLiteral("bert");
    model.modified = sys_days{2025y / January / 2};
    return model;
}

// Marked as loaded on purpose: its absence from the running list then proves that its kind
// excludes it, not its state.
ApiModel imageModel() {
    ApiModel model;
    model.apiId = QStringLiteral("sd");
    model.modelId = QStringLiteral("m-sd");
    model.name = QStringLiteral("sd");
    model.kind = ApiModelKind::image;
    model.loaded = true;
    model.size = 9;
    return model;
}

// The architecture fills both family and the one-element families list, and the size label becomes
// parameter_size.
constexpr const char* kTinyDetails =
    R"({"parent_model":"","format":"gguf","family":"llama","families":["llama"],"parameter_size":"1B","quantization_level":""})";
// Without an architecture, families must be an empty list, not a list holding one empty text.
constexpr const char* kPhiDetails =
    R"({"parent_model":"","format":"gguf","family":"","families":[],"parameter_size":"","quantization_level":""})";
constexpr const char* kEmbedDetails =
    R"({"parent_model":"","format":"gguf","family":"bert","families":["bert"],"parameter_size":"","quantization_level":""})";

// Fills in the shared details objects, then normalises the text by parsing and dumping it. The
// marks stand unquoted where a value belongs, so a misspelt or unknown mark is invalid JSON and
// throws in the parse.
std::string withDetails(std::string text) {
    const std::pair<std::string, const char*> marks[] = {
        {"$TINY", kTinyDetails}, {"$PHI", kPhiDetails}, {"$EMBED", kEmbedDetails}};
    for (const auto& [mark, details] : marks) {
        // Each search starts again from the beginning of the text. That ends because no details
        // text contains a mark; one that did would be expanded for ever.
        for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark)) {
            text.replace(at, mark.size(), details);
        }
    }
    return Json::parse(text).dump();
}

TEST(OllamaFormat, ListsModelsWithoutImageModels) {
    // The image model comes first, so the test also shows that skipping an entry leaves the others
    // in their given order.
    const std::vector<ApiModel> models{imageModel(), listedTextModel(), taggedModel(), embeddingModel()};
    // Being loaded plays no part here: phi:q4 is listed too, with kNow as its modification time
    // because it has none of its own.
    EXPECT_EQ(ollamaTags(models, kNow).dump(), withDetails(R"({"models":[
        {"name":"tiny:latest","model":"tiny:latest","modified_at":"2025-12-01T10:00:00.250005Z","size":1234567,
         "digest":"215dcfc6bb0b038ea731b141d94ed36a8bd16512af4cacdb196dfcc27c0b9ce5","details":$TINY},
        {"name":"phi:q4","model":"phi:q4","modified_at":"2026-03-04T05:06:07.089Z","size":42,
         "digest":"944306fa53b64125eafdcb7d2207e972d2f766cff22775d291291915af68f4e5","details":$PHI},
        {"name":"embed:latest","model":"embed:latest","modified_at":"2025-01-02T00:00:00.000Z","size":7,
         "digest":"2d27351b5062680fc0c33ec7eb85e1e210d3a512614344ece13fda8116c8f031","details":$EMBED}]})"));

    // Only loaded models remain, so phi:q4 drops out. The entries have no modified_at; instead
    // expires_at lies 24 hours after the time passed in, 4 March becoming 5 March at the same time
    // of day.
    EXPECT_EQ(ollamaRunning(models, kNow).dump(), withDetails(R"({"models":[
        {"name":"tiny:latest","model":"tiny:latest","size":1234567,
         "digest":"215dcfc6bb0b038ea731b141d94ed36a8bd16512af4cacdb196dfcc27c0b9ce5","details":$TINY,
         "expires_at":"2026-03-05T05:06:07.089Z","size_vram":0},
        {"name":"embed:latest","model":"embed:latest","size":7,
         "digest":"2d27351b5062680fc0c33ec7eb85e1e210d3a512614344ece13fda8116c8f031","details":$EMBED,
         "expires_at":"2026-03-05T05:06:07.089Z","size_vram":0}]})"));
}

TEST(OllamaFormat, DescribesAModel) {
    struct Case {
        const char* name;
        ApiModel model;
        const char* show;
    };
    // A copy that differs in vision alone, so the missing "vision" capability is the one
    // difference expected from the first case.
    ApiModel plain = listedTextModel();
    plain.vision = false;
    // The context key is named after the architecture, as in llama.context_length, so it needs
    // both an architecture and a length. The tagged model has a length of 2048 but no
    // architecture, and the embedding model has the reverse; neither gets the key. Vision goes
    // between completion and tools, while an embedding model lists embedding alone.
    const Case cases[] = {
        {"vision text model", listedTextModel(),
         R"({"modelfile":"","parameters":"","template":"","details":$TINY,
             "model_info":{"general.architecture":"llama","llama.context_length":4096},
             "capabilities":["completion","vision","tools"],"modified_at":"2025-12-01T10:00:00.250005Z"})"},
        {"text model without vision", plain,
         R"({"modelfile":"","parameters":"","template":"","details":$TINY,
             "model_info":{"general.architecture":"llama","llama.context_length":4096},
             "capabilities":["completion","tools"],"modified_at":"2025-12-01T10:00:00.250005Z"})"},
        {"no architecture, no modification time", taggedModel(),
         R"({"modelfile":"","parameters":"","template":"","details":$PHI,
             "model_info":{"general.architecture":""},
             "capabilities":["completion","tools"],"modified_at":"2026-03-04T05:06:07.089Z"})"},
        {"embedding model without a context length", embeddingModel(),
         R"({"modelfile":"","parameters":"","template":"","details":$EMBED,
             "model_info":{"general.architecture":"bert"},
             "capabilities":["embedding"],"modified_at":"2025-01-02T00:00:00.000Z"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ollamaShow(c.model, kNow).dump(), withDetails(c.show));
    }
}

TEST(OllamaFormat, DigestDependsOnlyOnTheModelId) {
    ApiModel model = listedTextModel();
    EXPECT_EQ(ollamaDigest(model), QStringLiteral("215dcfc6bb0b038ea731b141d94ed36a8bd16512af4cacdb196dfcc27c0b9ce5"));

    ApiModel renamed = model;
    renamed.apiId = QStringLiteral("other");
    renamed.name = QStringLiteral("other");
    renamed.size = 1;
    // Has to run before the model id is changed below: renamed keeps the old id, so the two
    // digests would differ afterwards.
    EXPECT_EQ(ollamaDigest(renamed), ollamaDigest(model));

    // The id's UTF-8 bytes are hashed, not its UTF-16 units.
    model.modelId = QStringLiteral("Modèle");
    // The accented letter takes two bytes in UTF-8, so the six characters of this id are hashed as
    // seven bytes.
    EXPECT_EQ(ollamaDigest(model), QStringLiteral("d75adfa0e6787be4d8f6307791ab4cc4286860d799527d3df8eff548ce49f435"));
}

TEST(OllamaFormat, NamesAndErrors) {
    EXPECT_EQ(ollamaName(listedTextModel()), QStringLiteral("tiny:latest"));
    EXPECT_EQ(ollamaName(taggedModel()), QStringLiteral("phi:q4"));
    // The quotes inside the message must come out escaped, or the error body would not be valid
    // JSON. The raw literal keeps its backslashes, so it shows the exact characters expected.
    EXPECT_EQ(ollamaError(QStringLiteral("model \"x\" not found")),
              QStringLiteral(R"({"error":"model \"x\" not found"})"));
}

}  // namespace
}  // namespace vorblen
