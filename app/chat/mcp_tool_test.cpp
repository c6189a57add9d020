/*
 * Runs a table of JSON values through McpTool::fromJson and compares the dump of toJson with an
 * expected text. Since ordered_json keeps insertion order, the order in which toJson writes its
 * members is checked along with the values. Each accepted tool is then read once more from its
 * stored form.
 */
#include "app/chat/mcp_tool.h"

#include <gtest/gtest.h>

namespace vorblen {
namespace {

using Json = nlohmann::ordered_json;

TEST(McpTool, ReadsToolsAndTheirHints) {
    struct Case {
        const char* name;
        Json value;
        std::optional<std::string> stored;  // none: refused
    };
    // In the case where own hints win, "destructive" true beats the annotation's false, while
    // "readOnly" is left out of the result because neither false nor the text "yes" is a boolean
    // true.
    const Case cases[] = {
        {"not an object", "echo", std::nullopt},
        {"no name", {{"title", "t"}}, std::nullopt},
        {"blank name", {{"name", "  "}}, std::nullopt},
        {"name not a text", {{"name", 5}}, std::nullopt},
        {"bare", {{"name", " echo "}}, R"({"name":"echo","inputSchema":{"type":"object","properties":{}}})"},
        {"schema kept",
         {{"name", "sum"}, {"inputSchema", {{"type", "object"}, {"required", {"a"}}}}},
         R"({"name":"sum","inputSchema":{"type":"object","required":["a"]}})"},
        {"schema of another type replaced",
         {{"name", "s"}, {"inputSchema", {{"type", "string"}}}},
         R"({"name":"s","inputSchema":{"type":"object","properties":{}}})"},
        {"title from the annotations, hints from them",
         {{"name", "get"},
          {"description", "Gets"},
          {"annotations",
           {{"title", "Get it"}, {"readOnlyHint", true}, {"destructiveHint", false}, {"openWorldHint", true}}}},
         R"({"name":"get","title":"Get it","description":"Gets","inputSchema":{"type":"object","properties":{}},)"
         R"("readOnly":true,"destructive":false,"openWorld":true})"},
        {"own title and own hints win",
         {{"name", "rm"},
          {"title", "Remove"},
          {"destructive", true},
          {"readOnly", false},
          {"annotations", {{"title", "other"}, {"destructiveHint", false}, {"readOnlyHint", "yes"}}}},
         R"({"name":"rm","title":"Remove","inputSchema":{"type":"object","properties":{}},"destructive":true})"},
        {"hints that are no booleans are absent",
         {{"name", "x"}, {"readOnly", 1}, {"annotations", {{"openWorldHint", "true"}}}},
         R"({"name":"x","inputSchema":{"type":"object","properties":{}}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto tool = McpTool::fromJson(c.value);
        // Stops the test on a mismatch, so c.stored surely holds a text wherever the tool exists
        // below.
        ASSERT_EQ(tool.has_value(), c.stored.has_value());
        if (!tool) continue;
        EXPECT_EQ(tool->toJson().dump(), *c.stored);
        // This reading finds the hints as direct members, the path that a listing with annotations
        // does not take.
        EXPECT_EQ(McpTool::fromJson(tool->toJson()), tool);  // the stored form reads back the same
    }
}

}  // namespace
}  // namespace vorblen
