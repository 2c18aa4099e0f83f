// The node table against every list that is derived from it: the graph tool's enum and the
// graph validator take exactly its keys in its order, each row is run one way, and each flag the
// engine reads sits on the types it sat on before the table held it.
#include "workflows/nodes/node_table.hpp"

#include <functional>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/catalogue/tool_catalogues.hpp"
#include "workflows/graphs/graph_format.hpp"
#include "workflows/graphs/node_types.hpp"

namespace velmora {
namespace {

std::vector<std::string> table_keys() {
    std::vector<std::string> keys;
    for (const NodeTypeRow& row : node_table()) keys.push_back(std::string(row.type));
    return keys;
}

const Json& graph_tool_enum() {
    static const Json types = [] {
        for (const Json& tool : browser_tool_definitions())
            if (tool["name"] == "save_workflow_graph")
                return tool["parameters"]["properties"]["nodes"]["items"]["properties"]["type"]["enum"];
        return Json();
    }();
    return types;
}

TEST(NodeTable, TheGraphToolOffersExactlyTheTablesTypesInItsOrder) {
    const Json& offered = graph_tool_enum();
    ASSERT_TRUE(offered.is_array());
    std::vector<std::string> got;
    for (const Json& type : offered) got.push_back(type.get<std::string>());
    EXPECT_EQ(got, table_keys());
    std::vector<std::string> names(workflow_node_types().begin(), workflow_node_types().end());
    EXPECT_EQ(names, table_keys());
}

TEST(NodeTable, EveryRowHasOneTypeOfItsOwn) {
    std::set<std::string_view> seen;
    for (const NodeTypeRow& row : node_table()) {
        EXPECT_FALSE(row.type.empty());
        EXPECT_TRUE(seen.insert(row.type).second) << row.type;
        EXPECT_EQ(&node_type_row(row.type), &row) << row.type;
    }
}

TEST(NodeTable, TheValidatorAcceptsEveryTypeOfTheTableAndNoOther) {
    for (const NodeTypeRow& row : node_table()) {
        EXPECT_TRUE(is_workflow_node_type(row.type)) << row.type;
        const Json args{{"name", "g"}, {"nodes", Json::array({{{"type", std::string(row.type)}}})}};
        EXPECT_TRUE(normalize_graph_for_save(args).has_value()) << row.type;
    }
    for (const char* type : {"", "AI.prompt", "trigger.", "trigger.later", "flow.foreach", "notes",
                             "data.set", "agent"}) {
        EXPECT_FALSE(is_workflow_node_type(type)) << type;
        const NodeTypeRow& row = node_type_row(type);
        EXPECT_TRUE(row.type.empty()) << type;
        EXPECT_EQ(row.executor, nullptr) << type;
        EXPECT_FALSE(row.uses_credentials || row.passes_input_through || row.joins_branches || row.outside_flow)
            << type;
        EXPECT_EQ(row.engine_step, EngineStep::none) << type;
        const Json args{{"name", "g"}, {"nodes", Json::array({{{"type", type}}})}};
        EXPECT_FALSE(normalize_graph_for_save(args).has_value()) << type;
    }
}

TEST(NodeTable, EveryRowIsRunExactlyOneWay) {
    for (const NodeTypeRow& row : node_table()) {
        const int ways = (row.executor != nullptr) + row.passes_input_through + (row.engine_step != EngineStep::none);
        EXPECT_EQ(ways, 1) << row.type;
    }
}

TEST(NodeTable, EachFlagSitsOnTheseTypes) {
    using Flag = std::function<bool(const NodeTypeRow&)>;
    struct Case { const char* flag; Flag has; std::set<std::string> want; };
    for (const auto& [flag, has, want] : std::initializer_list<Case>{
             {"uses credentials", [](const NodeTypeRow& r) { return r.uses_credentials; },
              {"tool", "mcp.tool", "http.request"}},
             {"passes its input through", [](const NodeTypeRow& r) { return r.passes_input_through; },
              {"trigger.manual", "trigger.schedule", "trigger.webhook", "trigger.chat", "trigger.error", "note",
               "flow.merge", "flow.noop"}},
             {"a loop of the engine", [](const NodeTypeRow& r) { return r.engine_step == EngineStep::for_each; },
              {"flow.forEach"}},
             {"a sub-workflow of the engine",
              [](const NodeTypeRow& r) { return r.engine_step == EngineStep::subworkflow; }, {"flow.subworkflow"}},
             {"joins branches", [](const NodeTypeRow& r) { return r.joins_branches; }, {"flow.merge"}},
             {"outside the flow", [](const NodeTypeRow& r) { return r.outside_flow; }, {"note"}},
             {"a trigger", [](const NodeTypeRow& r) { return is_trigger_type(r.type); },
              {"trigger.manual", "trigger.schedule", "trigger.webhook", "trigger.chat", "trigger.error"}},
         }) {
        std::set<std::string> got;
        for (const NodeTypeRow& row : node_table())
            if (has(row)) got.insert(std::string(row.type));
        EXPECT_EQ(got, want) << flag;
    }
}

TEST(NodeTable, ATriggerIsKnownByItsPrefixEvenOfATypeNotInTheTable) {
    struct Case { const char* type; bool want; };
    for (auto [type, want] : std::initializer_list<Case>{
             {"trigger.manual", true}, {"trigger.later", true}, {"trigger.", true}, {"Trigger.manual", false},
             {" trigger.manual", false}, {"note", false}, {"", false}})
        EXPECT_EQ(is_trigger_type(type), want) << type;
}

}  // namespace
}  // namespace velmora
