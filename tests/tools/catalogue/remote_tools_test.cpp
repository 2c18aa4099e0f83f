// The cloud's tool list, one definition at a time.
#include "tools/catalogue/remote_tools.hpp"

#include <gtest/gtest.h>

#include "tools/catalogue/tool_catalogues.hpp"

namespace velmora {
namespace {

Json parse(std::string_view text) { return parse_json(text).value(); }

TEST(RemoteTools, StepsOverDefinitionsWithoutATextName) {
    const Json source = parse(R"([7, {"name": 1, "description": "number"}, {"name": "a"}, "text", null,
                                  {"description": "no name"}, {"name": "b", "description": "B", "parameters": []}])");
    auto next = source.cbegin();
    std::optional<RemoteToolEntry> first = next_remote_tool_def(next, source.cend());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->name, "a");
    EXPECT_EQ(first->description, "");
    EXPECT_EQ(dump_json(first->input_schema), R"({"type":"object"})");
    EXPECT_TRUE(next == source.cbegin() + 3);
    std::optional<RemoteToolEntry> second = next_remote_tool_def(next, source.cend());
    ASSERT_TRUE(second);
    EXPECT_EQ(second->name, "b");
    EXPECT_EQ(second->description, "B");
    EXPECT_EQ(dump_json(second->input_schema), "[]");  // whatever its JSON type
    EXPECT_FALSE(next_remote_tool_def(next, source.cend()));
    EXPECT_FALSE(next_remote_tool_def(next, source.cend()));
}

TEST(RemoteTools, AnEmptySourceEndsAtOnce) {
    const Json source = Json::array();
    auto next = source.cbegin();
    EXPECT_FALSE(next_remote_tool_def(next, source.cend()));
    EXPECT_EQ(dump_json(remote_tool_list(source)), "[]");
    EXPECT_EQ(dump_json(remote_tool_list(Json::object())), "[]");
}

TEST(RemoteTools, CloudListHoldsEveryToolInOrder) {
    const Json mcp = parse(R"([{"name": "mcp__git__log", "description": "[MCP: git] log", "parameters": {}}])");
    const Json joined = joined_tool_definitions(mcp);
    const Json list = remote_tool_list(joined);
    ASSERT_EQ(list.size(), 55u);
    for (size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(list[i]["name"], joined[i]["name"]);
        EXPECT_EQ(dump_json(list[i]["input_schema"]), dump_json(joined[i]["parameters"]));
    }
    EXPECT_EQ(dump_json(list.back()), R"({"name":"mcp__git__log","description":"[MCP: git] log","input_schema":{}})");
}

}  // namespace
}  // namespace velmora
