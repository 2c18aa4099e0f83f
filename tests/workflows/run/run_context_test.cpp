#include "workflows/run/run_context.hpp"

#include <initializer_list>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace velmora {
namespace {

Json parse(const char* text) { return parse_json(text).value(); }

std::string ids(const std::vector<Json>& values) {
    Json list = Json::array();
    for (const Json& v : values) list.push_back(v);
    return dump_json(list);
}

TEST(SeedRunQueue, TheFirstRuleThatGivesANodeDecides) {
    struct Case {
        const char* graph;
        std::optional<std::string> start;
        const char* want;
    };
    for (const auto& [graph, start, want] : std::initializer_list<Case>{
             {R"({})", std::nullopt, "[]"},
             {R"({"nodes":{"a":1}})", std::nullopt, "[]"},
             {R"({"nodes":[{"id":"n","type":"note"},{"id":"m","type":"note"}]})", std::nullopt, "[]"},
             // The requested start node alone, whatever else the graph has.
             {R"({"nodes":[{"id":"m","type":"trigger.manual"},{"id":"e","type":"trigger.error"}]})", "e", R"(["e"])"},
             // Not there: the manual triggers, both, even beside other roots.
             {R"({"nodes":[{"id":"x","type":"flow.noop"},{"id":"m1","type":"trigger.manual"},{"id":"m2","type":"trigger.manual"}]})",
              "nope", R"(["m1","m2"])"},
             // A start id is a text: the number 7 is never found by it.
             {R"({"nodes":[{"id":7,"type":"flow.noop"},{"id":"b","type":"flow.noop"}],"edges":[{"from":7,"to":"b"}]})", "7",
              "[7]"},
             // Roots: every node that is not a note and has no incoming edge, a schedule among them.
             {R"({"nodes":[{"id":"s","type":"trigger.schedule"},{"id":"n","type":"note"},{"id":"a","type":"flow.noop"},
                  {"id":"b","type":"flow.noop"}],"edges":[{"from":"s","to":"b"}]})",
              std::nullopt, R"(["s","a"])"},
             // An edge to a node that does not exist counts for nothing.
             {R"({"nodes":[{"id":"a","type":"flow.noop"}],"edges":[{"from":"ghost","to":"a"}]})", std::nullopt, R"(["a"])"},
             // A cycle: the first node that is not a note.
             {R"({"nodes":[{"id":"n","type":"note"},{"id":"a","type":"flow.noop"},{"id":"b","type":"flow.noop"}],
                  "edges":[{"from":"a","to":"b"},{"from":"b","to":"a"}]})",
              std::nullopt, R"(["a"])"},
             // A node without an id starts as null.
             {R"({"nodes":[{"type":"trigger.manual"}]})", std::nullopt, "[null]"},
             // A type that is not a text is not the manual trigger.
             {R"({"nodes":[{"id":"a","type":["trigger.manual"]},{"id":"b","type":"flow.noop"}],"edges":[{"from":"a","to":"b"}]})",
              std::nullopt, R"(["a"])"},
         }) {
        // The context points into its graph, which outlives it.
        const Json parsed = parse(graph);
        EXPECT_EQ(ids(seed_run_queue(build_run_context(parsed), start)), want) << graph;
    }
}

TEST(BuildRunContext, CountsEveryEnteredEdgeAndIndexesTheLaterOfTwoEqualIds) {
    const Json graph = parse(R"({"id":"g","nodes":[{"id":"a"},{"id":"b"},{"id":"a","type":"x"},{"id":1}],
        "edges":[{"from":"a","to":"b"},{"from":"a","to":"b","fromPort":"true"},{"from":"b","to":1},{"from":"b","to":"1"},{"to":"b"}]})");
    const GraphRunContext context = build_run_context(graph);
    EXPECT_EQ(context.graph_id, "g");
    EXPECT_EQ(context.node_index.at("s:a"), 2u);
    EXPECT_EQ(context.incoming_count.at("s:b"), 2u);
    EXPECT_EQ(context.incoming_count.at("j:1"), 1u);
    EXPECT_FALSE(context.incoming_count.count("s:1"));
    EXPECT_EQ(context.edges_by_source.at("s:a").size(), 2u);
    EXPECT_TRUE(has_node(context, "j:1"));
    EXPECT_FALSE(has_node(context, "s:1"));
    const Json not_a_graph = parse("[]");
    EXPECT_TRUE(build_run_context(not_a_graph).graph_id.is_null());
    // The nodes and edges are the graph's own, not copies.
    EXPECT_EQ(context.nodes[2], &graph["nodes"][2]);
    EXPECT_EQ(context.edges_by_source.at("s:a")[1], &graph["edges"][1]);
}

TEST(GraphStepList, LeavesOutTriggersAndNotesAndGivesEveryStepATitle) {
    const Json steps = graph_step_list(parse(R"([{"id":"t","type":"trigger.manual"},{"id":"h","type":"http.request","title":"Fetch"},
        {"id":"n","type":"note"},{"id":"s","type":"transform.set","title":""},{"type":"trigger."},{"id":"x","type":"triggers","title":0}])"));
    EXPECT_EQ(dump_json(steps), R"([{"id":"h","type":"http.request","title":"Fetch"},{"id":"s","type":"transform.set","title":""},)"
                                R"({"id":"x","type":"triggers","title":""}])");
    EXPECT_EQ(dump_json(graph_step_list(parse(R"([{"title":"T"}])"))), R"([{"id":null,"type":null,"title":"T"}])");
}

}  // namespace
}  // namespace velmora
