// The built-in tool definitions: their order, their shape, the schemas' structure and the details
// of them that the model relies on.
#include "tools/catalogue/tool_catalogues.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/catalogue/catalogue_files.hpp"
#include "workflows/graphs/node_types.hpp"

namespace velmora {
namespace {

Json parse(std::string_view text) { return parse_json(text).value(); }

std::vector<std::string> names_of(const Json& definitions) {
    std::vector<std::string> names;
    for (const Json& d : definitions) names.push_back(d.at("name").get<std::string>());
    return names;
}

const std::vector<std::string> kFixedOrder = {
    "read_page", "click", "fill", "select_option", "scroll", "navigate", "get_current_url", "open_tab", "list_tabs",
    "switch_tab", "close_tab", "get_tasks", "add_task", "complete_task", "delete_task", "get_workflows",
    "save_workflow", "run_workflow", "delete_workflow", "list_workflow_graphs", "save_workflow_graph",
    "run_workflow_graph", "delete_workflow_graph", "screenshot", "screenshot_elements", "move_mouse", "click_at",
    "upload_image", "find_text", "read_selection", "press_key", "wait", "go_back", "remember_page",
    "save_to_memory", "search_memory", "update_plan", "spawn_subagents", "start_long_task",
    // the desktop tools
    "run_command", "read_disk_file", "write_disk_file", "list_directory", "launch_app", "focus_window",
    "list_windows", "manage_window", "system_move_mouse", "system_click", "system_type", "system_press_keys",
    "screenshot_desktop", "read_clipboard", "set_clipboard"};

const Json* find_tool(const Json& definitions, std::string_view name) {
    for (const Json& d : definitions)
        if (d.at("name").get<std::string>() == name) return &d;
    return nullptr;
}

TEST(ToolCatalogues, JoinedListHoldsTheFixedToolsInOrderThenTheMcpTools) {
    const Json fixed = joined_tool_definitions(Json::array());
    EXPECT_EQ(names_of(fixed), kFixedOrder);
    EXPECT_EQ(names_of(browser_tool_definitions()),
              std::vector<std::string>(kFixedOrder.begin(), kFixedOrder.begin() + 39));
    EXPECT_EQ(names_of(desktop_tool_definitions()),
              std::vector<std::string>(kFixedOrder.begin() + 39, kFixedOrder.end()));

    const Json mcp = parse(R"([
      {"name": "mcp__git__log", "description": "[MCP: git] log", "parameters": {"type": "object"}},
      {"name": "mcp__a__z", "description": "[MCP: a] ", "parameters": {"type": "object", "properties": {}}},
      {"name": "mcp__a__b", "description": "[MCP: a] b", "parameters": {}}
    ])");
    const Json joined = joined_tool_definitions(mcp);
    ASSERT_EQ(joined.size(), 57u);
    EXPECT_EQ(joined[53]["name"], "set_clipboard");
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(dump_json(joined[54 + i]), dump_json(mcp[i])) << i;

    // Anything but a list of MCP definitions adds nothing.
    for (const char* not_a_list : {"null", "{}", R"("mcp__x")"})
        EXPECT_EQ(joined_tool_definitions(parse(not_a_list)).size(), 54u) << not_a_list;
}

TEST(ToolCatalogues, FixedNamesAreDistinctAndNeverLookLikeMcpTools) {
    std::set<std::string> seen;
    for (const std::string& name : names_of(joined_tool_definitions(Json::array()))) {
        EXPECT_TRUE(seen.insert(name).second) << name << " twice";
        EXPECT_NE(name.rfind("mcp__", 0), 0u) << name;
    }
}

// Each file's every tool is in the list once: a tool added to a file but not to the order table
// would otherwise never reach the model.
TEST(ToolCatalogues, EveryToolOfTheFilesIsOffered) {
    const std::vector<std::string> offered = names_of(joined_tool_definitions(Json::array()));
    size_t total = 0;
    for (auto [file, count] : std::initializer_list<std::pair<const char*, size_t>>{
             {"page_tools.json", 21}, {"agent_tools.json", 18}, {"desktop_tools.json", 15}}) {
        const Json entries = parse(tool_catalogue_file(file));
        EXPECT_EQ(entries.size(), count) << file;
        for (const Json& e : entries)
            EXPECT_EQ(std::count(offered.begin(), offered.end(), e.at("name").get<std::string>()), 1) << e["name"];
        total += entries.size();
    }
    EXPECT_EQ(total, offered.size());
}

TEST(ToolCatalogues, EveryDefinitionHasNameDescriptionAndParametersInThisOrder) {
    for (const Json& d : joined_tool_definitions(Json::array())) {
        std::vector<std::string> keys;
        for (auto item : d.items()) keys.push_back(item.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"name", "description", "parameters"})) << d["name"];
        EXPECT_TRUE(d["description"].is_string() && !d["description"].get<std::string>().empty()) << d["name"];
        EXPECT_EQ(d["parameters"]["type"], "object") << d["name"];
        EXPECT_TRUE(d["parameters"]["properties"].is_object()) << d["name"];
    }
}

TEST(ToolCatalogues, EveryCallGivesAnEqualListOfItsOwn) {
    Json first = browser_tool_definitions();
    const std::string before = dump_json(first);
    first[0]["description"] = "changed by a caller";
    first.erase(first.begin() + 1);
    EXPECT_EQ(dump_json(browser_tool_definitions()), before);
    Json desktop = desktop_tool_definitions();
    desktop.clear();
    EXPECT_EQ(desktop_tool_definitions().size(), 15u);
}

// --- the structural check of every schema ----------------------------------------------------

const std::set<std::string> kTypes = {"string", "integer", "number", "boolean", "object", "array"};

void check_property(const Json& schema, const std::string& at, std::vector<std::string>& problems);

// An object schema with "properties" (the top level, an array's object elements).
void check_object_schema(const Json& schema, const std::string& at, bool required_key,
                         std::vector<std::string>& problems) {
    std::vector<std::string> keys;
    for (auto item : schema.items()) keys.push_back(item.key());
    const std::vector<std::string> want = required_key ? std::vector<std::string>{"type", "properties", "required"}
                                                       : std::vector<std::string>{"type", "properties"};
    if (keys != want) problems.push_back(at + ": keys are not " + dump_json(Json(want)));
    if (schema.value("type", Json()) != "object") problems.push_back(at + ": type is not \"object\"");
    const Json& properties = schema.value("properties", Json());
    if (!properties.is_object()) {
        problems.push_back(at + ": properties is not an object");
        return;
    }
    for (auto item : properties.items()) check_property(item.value(), at + "." + item.key(), problems);
    if (!required_key) return;
    const Json& required = schema.value("required", Json());
    if (!required.is_array()) {
        problems.push_back(at + ": required is not an array");
        return;
    }
    std::set<std::string> seen;
    for (const Json& name : required) {
        if (!name.is_string() || !properties.contains(name.get<std::string>()))
            problems.push_back(at + ": required " + dump_json(name) + " is not a property");
        else if (!seen.insert(name.get<std::string>()).second)
            problems.push_back(at + ": required " + dump_json(name) + " twice");
    }
}

void check_property(const Json& schema, const std::string& at, std::vector<std::string>& problems) {
    if (!schema.is_object() || schema.empty()) {
        problems.push_back(at + ": not a schema object");
        return;
    }
    if (schema.begin().key() != "type") problems.push_back(at + ": \"type\" is not the first key");
    const Json& type = schema.value("type", Json());
    if (!type.is_string() || !kTypes.count(type.get<std::string>())) problems.push_back(at + ": unknown type");
    int enum_at = -1, description_at = -1, position = 0;
    for (auto item : schema.items()) {
        const std::string& key = item.key();
        if (key == "enum") enum_at = position;
        if (key == "description") description_at = position;
        ++position;
        if (key == "type") continue;
        if (key == "enum") {
            const Json& values = item.value();
            std::set<std::string> seen;
            bool ok = values.is_array() && !values.empty() && type == "string";
            for (const Json& v : values) ok = ok && v.is_string() && seen.insert(v.get<std::string>()).second;
            if (!ok) problems.push_back(at + ": enum is not a non-empty list of distinct texts");
        } else if (key == "description") {
            if (!item.value().is_string() || item.value().get<std::string>().empty())
                problems.push_back(at + ": description is not a text");
        } else if (key == "items") {
            if (type != "array") problems.push_back(at + ": items on a non-array");
            const Json& items = item.value();
            if (items.is_object() && items.value("type", Json()) == "object")
                check_object_schema(items, at + "[]", true, problems);
            else
                check_property(items, at + "[]", problems);
        } else {
            problems.push_back(at + ": keyword " + key + " is not allowed");
        }
    }
    if (type == "array" && !schema.contains("items")) problems.push_back(at + ": array without items");
    if (enum_at >= 0 && description_at >= 0 && enum_at > description_at)
        problems.push_back(at + ": enum after description");
}

TEST(ToolCatalogues, EverySchemaPassesTheStructuralCheck) {
    for (const Json& d : joined_tool_definitions(Json::array())) {
        const std::string name = d["name"].get<std::string>();
        std::vector<std::string> problems;
        check_object_schema(d["parameters"], name, name != "spawn_subagents", problems);
        EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
    }
}

// The check itself catches each kind of fault.
TEST(ToolCatalogues, StructuralCheckRefusesBrokenSchemas) {
    for (const char* broken : {
             R"({"type":"object","properties":{"a":{"type":"text"}},"required":[]})",
             R"({"type":"object","properties":{"a":{"type":"string"}},"required":["b"]})",
             R"({"type":"object","properties":{"a":{"type":"string","enum":[]}},"required":[]})",
             R"({"type":"object","properties":{"a":{"type":"integer","minimum":1}},"required":[]})",
             R"({"type":"object","properties":{"a":{"description":"d","type":"string"}},"required":[]})",
             R"({"type":"object","properties":{"a":{"type":"array"}},"required":[]})",
             R"({"type":"object","properties":{"a":{"type":"string","description":"d","enum":["x"]}},"required":[]})",
             R"({"type":"object","properties":{"a":{"type":"array","items":{"type":"object","properties":{}}}},"required":[]})",
             R"({"type":"object","properties":{"a":{"type":"string","enum":"@workflow_node_types"}},"required":[]})",
             R"({"properties":{},"type":"object","required":[]})",
         }) {
        std::vector<std::string> problems;
        check_object_schema(parse(broken), "t", true, problems);
        EXPECT_FALSE(problems.empty()) << broken;
    }
}

// --- details the model relies on ------------------------------------------------------------

TEST(ToolCatalogues, GraphToolOffersExactlyTheNodeTypesTheValidatorAccepts) {
    const Json tools = browser_tool_definitions();
    const Json* graph = find_tool(tools, "save_workflow_graph");
    ASSERT_NE(graph, nullptr);
    const Json& types = (*graph)["parameters"]["properties"]["nodes"]["items"]["properties"]["type"]["enum"];
    Json want = Json::array();
    for (std::string_view t : workflow_node_types()) want.push_back(std::string(t));
    EXPECT_EQ(dump_json(types), dump_json(want));
    ASSERT_EQ(types.size(), 36u);
    EXPECT_EQ(types.front(), "trigger.manual");
    EXPECT_EQ(types.back(), "note");
    EXPECT_TRUE(is_workflow_node_type("mcp.tool"));
    EXPECT_FALSE(is_workflow_node_type(" ai.prompt"));
    EXPECT_FALSE(is_workflow_node_type("AI.prompt"));
}

TEST(ToolCatalogues, LongDescriptionsKeepTheirLines) {
    const Json tools = browser_tool_definitions();
    const std::string graph = (*find_tool(tools, "save_workflow_graph"))["description"].get<std::string>();
    EXPECT_EQ(std::count(graph.begin(), graph.end(), '\n'), 33);
    EXPECT_NE(graph.find("Upserts by id when supplied, otherwise by name.\n\nNODE TYPES and their params object:\n"
                         "• trigger.manual {} — start point (Run button)\n"),
              std::string::npos);
    EXPECT_TRUE(graph.ends_with("is evaluated as JavaScript.")) << graph;
    EXPECT_EQ(dump_json(joined_tool_definitions(Json::array())).find("@workflow_node_types"), std::string::npos);
}

TEST(ToolCatalogues, SchemaDetailsTheModelRelyOn) {
    struct Case {
        const char* tool;
        const char* pointer;  // into the parameters
        const char* want;     // compact JSON; "absent" when the key must not be there
    };
    const Json all = joined_tool_definitions(Json::array());
    for (auto [tool, pointer, want] : std::initializer_list<Case>{
             {"read_page", "", R"({"type":"object","properties":{},"required":[]})"},
             {"scroll", "/properties/direction", R"({"type":"string","enum":["up","down","top","bottom"]})"},
             {"press_key", "/properties/key/enum",
              R"(["Enter","Tab","Escape","ArrowDown","ArrowUp","Backspace"])"},
             {"upload_image", "/properties/source/enum", R"(["last","file","screenshot","path"])"},
             {"upload_image", "/required", "[]"},
             {"open_tab", "/required", "[]"},
             {"wait", "/properties/seconds", R"j({"type":"integer","description":"Seconds to wait (1-10)"})j"},
             {"switch_tab", "/properties/id/type", R"("integer")"},
             {"complete_task", "/properties/id", R"({"type":"string"})"},
             {"delete_workflow_graph", "", R"({"type":"object","properties":{"id":{"type":"string"},)"
                                           R"("name":{"type":"string"}},"required":[]})"},
             {"spawn_subagents", "/required", "absent"},
             {"spawn_subagents", "/properties/chain/items/required", R"(["instructions"])"},
             {"update_plan", "/properties/steps/items/required", R"(["text"])"},
             {"save_workflow_graph", "/properties/nodes/items/properties/x", R"({"type":"number"})"},
             {"save_workflow_graph", "/properties/edges/items/properties/from/type", R"("string")"},
             {"save_workflow_graph", "/required", R"(["name","nodes"])"},
             {"start_long_task", "/properties/requirements",
              R"({"type":"array","items":{"type":"string"},)"
              R"("description":"Optional hard requirements/constraints the rounds must respect."})"},
             {"list_windows", "", R"({"type":"object","properties":{},"required":[]})"},
             {"system_click", "/required", "[]"},
             {"launch_app", "/properties/args", R"({"type":"array","items":{"type":"string"}})"},
             {"manage_window", "/properties/action/enum",
              R"(["focus","minimize","maximize","restore","close","kill"])"},
         }) {
        const Json* d = find_tool(all, tool);
        ASSERT_NE(d, nullptr) << tool;
        const Json::json_pointer ptr(pointer);
        const Json& parameters = (*d)["parameters"];
        if (std::string_view(want) == "absent")
            EXPECT_FALSE(parameters.contains(ptr)) << tool << pointer;
        else
            EXPECT_EQ(dump_json(parameters.at(ptr)), want) << tool << pointer;
    }
}

// Windows paths in the examples hold two backslashes where the text shows them; a double quote
// is one character.
TEST(ToolCatalogues, ExampleTextsKeepTheirBackslashesAndQuotes) {
    const Json all = joined_tool_definitions(Json::array());
    const std::string upload = (*find_tool(all, "upload_image"))["description"].get<std::string>();
    EXPECT_NE(upload.find(R"(e.g. "upload C:\\Users\\me\\photo.jpg".)"), std::string::npos);
    const std::string launch = (*find_tool(all, "launch_app"))["description"].get<std::string>();
    EXPECT_NE(launch.find(R"("C:\\path\\file.docx")"), std::string::npos);
    const std::string navigate =
        (*find_tool(all, "navigate"))["parameters"]["properties"]["url"]["description"].get<std::string>();
    EXPECT_EQ(navigate, "Full URL, e.g. https://example.com");
}

}  // namespace
}  // namespace velmora
