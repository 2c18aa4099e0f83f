// The walk over the stored graphs that finds the nodes of one type: which graphs and nodes count
// as enabled, what a disabled node does with each choice, and the order the nodes come in.
#include "util/js_string.hpp"
#include "workflows/graphs/graph_store.hpp"

#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "workflows/graphs/graph_format.hpp"
#include "workflows/nodes/node_values.hpp"

namespace velmora {
namespace {

Json parse(const char* text) { return parse_json(text).value(); }

// "graph id/node id" of each node found, in order.
std::vector<std::string> found(const Json& graphs, std::string_view type, DisabledNodes disabled) {
    std::vector<std::string> out;
    for (const auto [graph, node] : enabled_nodes_of_type(graphs, type, disabled))
        out.push_back(js_string_or_undefined(json_member(*graph, "id")) + "/" + js_string_or_undefined(json_member(*node, "id")));
    return out;
}

TEST(EnabledNodesOfType, TakeTheNodesOfEnabledGraphsInListAndNodeOrder) {
    const Json graphs = parse(R"([
        {"id":"a","nodes":[{"id":"a1","type":"trigger.schedule"},{"id":"a2","type":"trigger.webhook"},{"id":"a3","type":"trigger.schedule"}]},
        {"id":"off","disabled":true,"nodes":[{"id":"o1","type":"trigger.schedule"}]},
        {"id":"zero","disabled":0,"nodes":[{"id":"z1","type":"trigger.schedule","disabled":""}]},
        {"id":"b","nodes":[{"id":"b1","type":"trigger.schedule","disabled":1},{"id":"b2","type":"trigger.schedule"}]},
        {"id":"odd","nodes":[{"id":"t1","type":["trigger.schedule"]},{"id":"t2","type":"Trigger.schedule"},{"id":"t3","type":" trigger.schedule"}]},
        {"id":"none","nodes":{"id":"n1","type":"trigger.schedule"}},
        "not a graph",
        {"nodes":[{"type":"trigger.schedule"}]}])");
    struct Case { DisabledNodes disabled; std::vector<std::string> want; };
    for (const auto& [disabled, want] : std::initializer_list<Case>{
             {DisabledNodes::skipped, {"a/a1", "a/a3", "zero/z1", "b/b2", "undefined/undefined"}},
             {DisabledNodes::kept, {"a/a1", "a/a3", "zero/z1", "b/b1", "b/b2", "undefined/undefined"}},
         })
        EXPECT_EQ(found(graphs, "trigger.schedule", disabled), want);
}

TEST(EnabledNodesOfType, AListThatIsNoArrayHasNone) {
    for (const char* graphs : {"null", "{}", R"({"nodes":[{"type":"note"}]})", R"("note")"})
        EXPECT_TRUE(found(parse(graphs), "note", DisabledNodes::kept).empty()) << graphs;
}

TEST(NodeHasType, OnlyTheExactTextCounts) {
    struct Case { const char* node; bool want; };
    for (auto [node, want] : std::initializer_list<Case>{{R"({"type":"trigger.chat"})", true},
                                                         {R"({"type":"trigger.chat "})", false},
                                                         {R"({"type":["trigger.chat"]})", false},
                                                         {R"({"type":null})", false},
                                                         {R"({})", false},
                                                         {R"("trigger.chat")", false}})
        EXPECT_EQ(node_has_type(parse(node), "trigger.chat"), want) << node;
}

}  // namespace
}  // namespace velmora
