#include "tools/mcp/mcp_registry.hpp"

#include <initializer_list>
#include <string>

#include <gtest/gtest.h>

#include "tools/mcp/mcp_fixture.hpp"

namespace velmora {
namespace {

using testing::McpFixture;

Json parse(const char* text) { return parse_json(text).value(); }

Json record(const std::string& server, const std::string& tool, const std::string& description = "",
            Json schema = Json{{"type", "object"}, {"properties", Json::object()}}) {
    Json r = Json::object();
    r["serverId"] = server;
    r["serverName"] = "Name of " + server;
    r["name"] = tool;
    r["description"] = description;
    r["inputSchema"] = std::move(schema);
    return r;
}

TEST(McpToolNames, AreMadeOfTheSanitisedServerAndToolNames) {
    const std::string long_server(40, 's');
    const std::string long_tool(40, 't');
    struct Case {
        std::string server, tool, name;
    };
    for (const auto& c : std::initializer_list<Case>{
             {"git", "read.file", "mcp__git__read_file"},
             {"my server", "list-items", "mcp__my_server__list-items"},
             {"äöü", "x", "mcp_______x"},  // three non-ASCII letters: three "_"
             {"s", "snake_case", "mcp__s__snake_case"},
             {"s", "", "mcp__s__"},
             {long_server, long_tool, ("mcp__" + long_server + "__" + long_tool).substr(0, 64)},
         })
        EXPECT_EQ(mcp_tool_name(c.server, c.tool), c.name) << c.server << " " << c.tool;
    EXPECT_EQ(sanitize_mcp_name("a\xff" "b"), "a_b");  // a byte that begins no character is one character
}

TEST(McpToolNames, EveryExposedNameIsUniqueAndReachesItsOwnServer) {
    const std::string cut_server(30, 'k');
    const std::string same_start(40, 'x');
    struct Case {
        const char* what;
        std::vector<Json> records;
        std::vector<std::string> names;
    };
    for (const auto& c : std::initializer_list<Case>{
             {"ids that sanitise alike", {record("a.b", "tool"), record("a_b", "tool")},
              {"mcp__a_b__tool", "mcp__a_b__tool_2"}},
             {"a third clash", {record("a.b", "t"), record("a b", "t"), record("a_b", "t")},
              {"mcp__a_b__t", "mcp__a_b__t_2", "mcp__a_b__t_3"}},
             {"names that differ only after the cut",
              {record(cut_server, same_start + "1"), record(cut_server, same_start + "2")},
              {("mcp__" + cut_server + "__" + same_start).substr(0, 64),
               ("mcp__" + cut_server + "__" + same_start).substr(0, 62) + "_2"}},
             {"a suffix that another tool already has", {record("s", "x"), record("s", "x_2"), record("t", "x")},
              {"mcp__s__x", "mcp__s__x_2", "mcp__t__x"}},
             {"a taken suffix is skipped", {record("s", "x_2"), record("s", "x"), record("s", "x")},
              {"mcp__s__x_2", "mcp__s__x", "mcp__s__x_3"}},
         }) {
        Json records = Json::array();
        for (const auto& r : c.records) records.push_back(r);
        const McpRegistration reg = mcp_registration(records);
        ASSERT_EQ(reg.definitions.size(), c.names.size()) << c.what;
        for (size_t i = 0; i < c.names.size(); ++i) {
            EXPECT_EQ(reg.definitions[i]["name"], c.names[i]) << c.what;
            EXPECT_LE(c.names[i].size(), 64u) << c.what;
            EXPECT_EQ(reg.panel_list[i]["name"], c.names[i]) << c.what;
            auto target = reg.exposed.find(c.names[i]);
            ASSERT_NE(target, reg.exposed.end()) << c.what;
            EXPECT_EQ(target->second.server_id, c.records[i]["serverId"]) << c.what;
            EXPECT_EQ(target->second.tool, c.records[i]["name"]) << c.what;
        }
        EXPECT_EQ(reg.exposed.size(), c.names.size()) << c.what;
    }
}

TEST(McpRegistration, DefinitionsAndThePanelListCarryTheRecordsInOrder) {
    Json records = Json::array();
    records.push_back(record("git", "read.file", "Reads a file",
                             parse(R"({"type": "object", "properties": {"path": {"type": "string"}}})")));
    records.push_back(record("git", "status"));
    const McpRegistration reg = mcp_registration(records);
    EXPECT_EQ(dump_json(reg.definitions), dump_json(parse(R"([
        {"name": "mcp__git__read_file", "description": "[MCP: Name of git] Reads a file",
         "parameters": {"type": "object", "properties": {"path": {"type": "string"}}}},
        {"name": "mcp__git__status", "description": "[MCP: Name of git] ",
         "parameters": {"type": "object", "properties": {}}}])")));
    EXPECT_EQ(dump_json(reg.panel_list[0]), dump_json(parse(R"(
        {"name": "mcp__git__read_file", "server": "Name of git", "tool": "read.file", "description": "Reads a file",
         "schema": {"type": "object", "properties": {"path": {"type": "string"}}}})")));
}

TEST(McpRegistration, DescriptionsAreCutToTheirFirst1024Characters) {
    struct Case {
        std::string description;
        size_t chars;
    };
    const std::string prefix = "[MCP: Name of s] ";
    for (const auto& c : std::initializer_list<Case>{
             {std::string(2000, 'd'), 1024},
             {std::string(1024 - prefix.size(), 'd'), 1024},
             {std::string(100, 'd'), prefix.size() + 100},
         }) {
        Json records = Json::array({record("s", "t", c.description)});
        const std::string got = mcp_registration(records).definitions[0]["description"];
        EXPECT_EQ(got.size(), c.chars) << c.description.size();
        EXPECT_TRUE(got.starts_with(prefix));
    }
    // Characters, not bytes.
    std::string wide;
    for (int i = 0; i < 1500; ++i) wide += "é";
    const std::string got = mcp_registration(Json::array({record("s", "t", wide)})).definitions[0]["description"];
    EXPECT_EQ(got.size(), prefix.size() + (1024 - prefix.size()) * 2);
}

TEST(McpResultText, ReadsTheContentItemsForTheModel) {
    struct Case {
        const char* result;
        const char* text;
    };
    for (auto [result, text] : std::initializer_list<Case>{
             {"null", "(no result)"},
             {R"("plain")", "plain"},
             {R"({"content": [{"type": "text", "text": "hello"}, {"type": "image", "data": "AAAA"}]})",
              "hello\n[image omitted]"},
             {R"({"content": [{"type": "text", "text": "  padded  "}]})", "padded"},
             {R"({"content": [{"type": "text", "text": 12}, {"type": "text", "text": ""}, {"type": "text"}]})", "12"},
             {R"({"content": [{"type": "text", "text": [1, null, "a"]}, {"type": "text", "text": {"k": 1}}]})",
              "1,,a\n[object Object]"},
             {R"({"content": [{"type": "resource", "resource": {"uri": "file:///a", "text": "body"}}]})", "body"},
             {R"({"content": [{"type": "resource", "resource": {"uri": "file:///a"}}]})", "file:///a"},
             {R"({"content": [{"type": "resource", "resource": {"mimeType": "x"}}]})", R"({"mimeType":"x"})"},
             {R"({"content": [{"type": "resource", "resource": null}]})", R"({"type":"resource","resource":null})"},
             {R"({"content": [{"type": "audio"}, [1, 2], 3.5, true, null, "s"]})",
              "{\"type\":\"audio\"}\n[1,2]\n3.5\ntrue\nnull\ns"},
             {R"({"content": [], "isError": true})", R"(MCP tool error: {"content":[],"isError":true})"},
             {R"({"content": [{"type": "text", "text": "bad"}], "isError": 1})", "MCP tool error: bad"},
             {R"({"content": [{"type": "text", "text": "fine"}], "isError": false})", "fine"},
             {R"({"structured": 1})", R"({"structured":1})"},
             {"42", "42"},
             {"true", "true"},
             {"[1, 2]", "[1,2]"},
         })
        EXPECT_EQ(mcp_result_text(parse(result)), text) << result;
}

class McpPublication : public McpFixture {};

TEST_F(McpPublication, AnOlderSnapshotFinishingLastChangesNothing) {
    auto registry = manager->registry();
    McpSnapshot newer;
    newer.seq = 2;
    newer.tools.push_back(record("b", "tool"));
    newer.status["b"] = parse(R"({"name": "b", "status": "ready", "error": "", "tools": 1})");
    McpSnapshot older;
    older.seq = 1;
    older.tools.push_back(record("a", "tool"));
    older.status["a"] = parse(R"({"name": "a", "status": "ready", "error": "", "tools": 1})");

    EXPECT_TRUE(run_task(register_mcp_tools(newer, brain, registry)));
    EXPECT_FALSE(run_task(register_mcp_tools(older, brain, registry)));
    EXPECT_TRUE(registry->has_tool("mcp__b__tool"));
    EXPECT_FALSE(registry->has_tool("mcp__a__tool"));
    EXPECT_EQ(dump_json(store->store_get("mcpStatus")), dump_json(newer.status));
    const auto lists = mirror->of_type("mcp_tools");
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(lists[0]["list"][0]["name"], "mcp__b__tool");
}

}  // namespace
}  // namespace velmora
